#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/model.h"

// Builds translatable blocks and cuts them into segments, the units the
// translation engine translates one at a time. A block of up to
// `kChunkBudget` characters (Unicode scalar values) is one segment; a longer
// block is cut after sentence ends and packed into chunks of about that size.
// Pure functions over records in memory; safe from any thread.
namespace kestrin_store::segmenter {

inline constexpr std::size_t kChunkBudget = 1800;

// A new translatable block: status "pending", `shouldTranslate` true, `path`
// "blocks.{n}", no file id and no translation yet.
kestrin_store::model::KestrinBlock translatable_block(std::string id, std::string type, std::string text,
                                       std::uint64_t block_number,
                                       std::optional<nlohmann::json> style);

// Appends the segments of one block's text to `segments` and advances
// `segment_counter` by the number appended. The first segment's id ends in
// "-segment-1" while its `segmentIndexInBlock` is 0.
void push_segments_for_block(std::vector<kestrin_store::model::Segment>& segments, const std::string& block_id,
                             const std::string& kind, std::uint64_t block_number,
                             std::string_view text, std::uint64_t& segment_counter);

// The chunk texts `push_segments_for_block` makes for `text`, in order.
std::vector<std::string> chunk_text(std::string_view text);

// Stamps `file_id` on every block and segment.
void apply_file_id(std::vector<kestrin_store::model::KestrinBlock>& blocks, std::vector<kestrin_store::model::Segment>& segments,
                   const std::string& file_id);

// Renumbers blocks in list order and segments by their previous (block order,
// order); leaves both counters one past the last number used.
void renumber_blocks_and_segments(std::vector<kestrin_store::model::KestrinBlock>& blocks,
                                  std::vector<kestrin_store::model::Segment>& segments,
                                  std::uint64_t& next_block_number,
                                  std::uint64_t& next_segment_number);

}  // namespace kestrin_store::segmenter
