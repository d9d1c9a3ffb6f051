// The Markdown and plain-text parsers with the segmenter on arbitrary input:
// no crash, and every segment's text comes from the source (a trimmed slice
// of its block for short blocks; for long blocks, each sentence is a
// trimmed slice of the block, joined by single blanks).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "kestrin_jobs/formats/markdown.h"
#include "kestrin_jobs/formats/txt.h"
#include "store/segmenter.h"

namespace {

namespace text = kestrin_common::text;

// A block's text comes from the source, line by line.
void check_lines_from_source(const kestrin_store::model::KestrinBlock& block,
                             std::string_view source) {
  for (const std::string_view line : text::split_lines(block.source_text)) {
    if (source.find(line) == std::string_view::npos) std::abort();
  }
}

void check(const kestrin_jobs::formats::ParseResult& result, std::string_view source) {
  std::size_t next_block = 0;
  for (const auto& segment : result.segments) {
    // Find the segment's block (segments come in block order).
    while (next_block < result.blocks.size() && result.blocks[next_block].id != segment.block_id) {
      ++next_block;
    }
    if (next_block == result.blocks.size()) std::abort();
    const auto& block = result.blocks[next_block];
    if (!block.should_translate) std::abort();
    check_lines_from_source(block, source);
    if (text::scalar_count(block.source_text) <= kestrin_store::segmenter::kChunkBudget) {
      if (segment.source_text != text::trim(block.source_text)) std::abort();
    } else if (!segment.source_text.empty()) {
      // Every blank-separated word of a chunk occurs in the block.
      std::size_t start = 0;
      const std::string& s = segment.source_text;
      while (start <= s.size()) {
        const std::size_t end = std::min(s.find(' ', start), s.size());
        if (block.source_text.find(std::string_view(s).substr(start, end - start)) ==
            std::string::npos) {
          std::abort();
        }
        start = end + 1;
      }
    }
  }
  for (const auto& block : result.blocks) {
    if (!block.should_translate) check_lines_from_source(block, source);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  // The importers only ever hand valid UTF-8 to the parsers.
  if (!text::is_valid_utf8(source)) return 0;
  check(kestrin_jobs::formats::markdown::parse_markdown("d", source), source);
  check(kestrin_jobs::formats::txt::parse_txt("d", source), source);
  return 0;
}
