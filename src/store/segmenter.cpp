/*
 * Turns block text into numbered segments and later renumbers both kinds of record.
 * push_segments_for_block gets its pieces from chunk_text and numbers them from a counter that the
 * caller carries from block to block. Blocks and segments start without a file id, which
 * apply_file_id fills in. Segments refer to their block by id, and renumber_blocks_and_segments
 * relies on that link to give them their block's new number.
 */
#include "store/segmenter.h"

#include <fmt/core.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/text.h"

namespace kestrin_store::segmenter {

namespace text = kestrin_common::text;

namespace {

// The characters after which a long block may be cut. Commas, colons,
// ellipses and line breaks are deliberately not among them: cutting there
// would hand the model half a sentence.
bool is_sentence_end(char32_t c) {
  switch (c) {
    case U'!':
    case U'.':
    case U';':
    case U'?':
    case U'\uFF01':
    case U'\uFF1B':
    case U'\uFF1F':
    case U'\u3002':
      return true;
    default:
      return false;
  }
}

}  // namespace

kestrin_store::model::KestrinBlock translatable_block(std::string id, std::string type, std::string source_text,
                                       std::uint64_t block_number,
                                       std::optional<nlohmann::json> style) {
  kestrin_store::model::KestrinBlock block;
  block.id = std::move(id);
  block.file_id = std::nullopt;
  block.type = std::move(type);
  block.source_text = std::move(source_text);
  block.translated_text = std::nullopt;
  block.should_translate = true;
  block.order = block_number;
  block.path = fmt::format("blocks.{}", block_number);
  block.style = std::move(style);
  block.status = "pending";
  return block;
}

std::vector<std::string> chunk_text(std::string_view source) {
  // Counts characters of the untrimmed source, not bytes: exactly 1800 still stays whole. A blank
  // source gives one empty chunk.
  if (text::scalar_count(source) <= kChunkBudget) {
    return {std::string(text::trim(source))};
  }

  // Cut after every sentence end; each sentence keeps its white space for now.
  std::vector<std::string_view> sentences;
  std::size_t sentence_start = 0;
  std::size_t pos = 0;
  while (pos < source.size()) {
    // Moves pos past the character read, so the slice below includes the sentence end: for "a.b"
    // the first piece is "a." and the next starts at 2.
    const char32_t c = text::next_scalar(source, pos);
    if (is_sentence_end(c)) {
      sentences.push_back(source.substr(sentence_start, pos - sentence_start));
      sentence_start = pos;
    }
  }
  // Text after the last sentence end is a piece too. It is the only one that can be blank, as the
  // others end in a sentence mark.
  if (sentence_start < source.size()) sentences.push_back(source.substr(sentence_start));

  // Pack the sentences. The budget test weighs the sentence as cut (untrimmed)
  // against the buffer before the joining space, so a chunk may reach one
  // character over the budget; a single sentence longer than the budget is
  // never cut and becomes a chunk of its own.
  std::vector<std::string> chunks;
  std::string buffer;
  std::size_t buffer_count = 0;
  for (const std::string_view sentence : sentences) {
    const std::size_t sentence_count = text::scalar_count(sentence);
    // With 1000 characters buffered, a sentence of 800 makes 1800 and is joined, giving 1801 with
    // the space; one of 801 makes 1801 and starts a new chunk.
    if (!buffer.empty() && buffer_count + sentence_count > kChunkBudget) {
      chunks.emplace_back(text::trim(buffer));
      buffer.clear();
      buffer_count = 0;
    } else if (!buffer.empty()) {
      buffer.push_back(' ');
      ++buffer_count;
    }
    // Trimming here turns the white space between two joined sentences, line breaks included, into
    // the single space added above.
    const std::string_view trimmed = text::trim(sentence);
    buffer.append(trimmed);
    buffer_count += text::scalar_count(trimmed);
  }
  if (const std::string_view rest = text::trim(buffer); !rest.empty()) chunks.emplace_back(rest);
  // Reached when a source over the budget is all white space; the result therefore always has at
  // least one chunk, and a block at least one segment.
  if (chunks.empty()) chunks.emplace_back(text::trim(source));
  return chunks;
}

void push_segments_for_block(std::vector<kestrin_store::model::Segment>& segments, const std::string& block_id,
                             const std::string& kind, std::uint64_t block_number,
                             std::string_view source, std::uint64_t& segment_counter) {
  std::vector<std::string> chunks = chunk_text(source);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    kestrin_store::model::Segment segment;
    segment.id = fmt::format("{}-segment-{}", block_id, k + 1);
    segment.block_id = block_id;
    segment.file_id = std::nullopt;
    // The counter stays put during the loop: starting at 5, three chunks get 5, 6 and 7, and the
    // counter ends at 8.
    segment.order = segment_counter + k;
    segment.source_text = std::move(chunks[k]);
    segment.translated_text = std::nullopt;
    segment.source_lang = "en";
    segment.target_lang = "zh-CN";
    segment.kind = kind;
    segment.preserve_whitespace = true;
    segment.status = "pending";
    segment.block_order = block_number;
    segment.segment_index_in_block = k;
    segment.error = std::nullopt;
    segment.translation_history.clear();
    segments.push_back(std::move(segment));
  }
  segment_counter += chunks.size();
}

void apply_file_id(std::vector<kestrin_store::model::KestrinBlock>& blocks, std::vector<kestrin_store::model::Segment>& segments,
                   const std::string& file_id) {
  // Overwrites any id already present, so call this before records of different files are merged
  // into one list.
  for (auto& block : blocks) block.file_id = file_id;
  for (auto& segment : segments) segment.file_id = file_id;
}

void renumber_blocks_and_segments(std::vector<kestrin_store::model::KestrinBlock>& blocks,
                                  std::vector<kestrin_store::model::Segment>& segments,
                                  std::uint64_t& next_block_number,
                                  std::uint64_t& next_segment_number) {
  std::unordered_map<std::string, std::uint64_t> block_numbers;
  block_numbers.reserve(blocks.size());
  for (auto& block : blocks) {
    const std::uint64_t n = next_block_number++;
    block.order = n;
    // The path repeats the block's number and has to change together with order.
    block.path = fmt::format("blocks.{}", n);
    // Block ids should be unique across the list: for a repeated id the last number wins, and the
    // segments of both blocks would get it.
    block_numbers.insert_or_assign(block.id, n);
  }

  // Order by the numbers the segments carried before this call.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const kestrin_store::model::Segment& a, const kestrin_store::model::Segment& b) {
                     // A segment without a block order sorts as if it were 0. Full ties keep their
                     // list order, as the sort is stable.
                     const std::uint64_t ab = a.block_order.value_or(0);
                     const std::uint64_t bb = b.block_order.value_or(0);
                     if (ab != bb) return ab < bb;
                     return a.order < b.order;
                   });
  for (auto& segment : segments) {
    // Overwrites a sort key, so this loop must come after the sort.
    segment.order = next_segment_number++;
    const auto it = block_numbers.find(segment.block_id);
    // A segment whose block is not in the list still gets an order number, but its block order is
    // cleared instead of keeping a stale one.
    segment.block_order =
        it == block_numbers.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  }
}

}  // namespace kestrin_store::segmenter
