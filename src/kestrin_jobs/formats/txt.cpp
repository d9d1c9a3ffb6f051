/*
 * Splits plain text at blank lines into trimmed paragraphs, then turns each into one numbered
 * block and its segments, with the segment counter running on across the blocks.
 */
#include "kestrin_jobs/formats/txt.h"

#include <fmt/core.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "store/segmenter.h"

namespace kestrin_jobs::formats::txt {

namespace text = kestrin_common::text;

ParseResult parse_txt(std::string_view id_prefix, std::string_view source) {
  // Inner lines keep their own leading and trailing white space; only the
  // paragraph as a whole is trimmed.
  std::vector<std::string> paragraphs;
  // Views into source; the text is copied only when a paragraph closes.
  std::vector<std::string_view> pending;
  auto close_paragraph = [&] {
    // Several blank lines in a row, or one at the start, close nothing, so no empty paragraph
    // arises.
    if (pending.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined.append(pending[i]);
    }
    paragraphs.emplace_back(text::trim(joined));
    pending.clear();
  };
  for (const std::string_view line : text::split_lines(source)) {
    if (text::is_blank(line)) {
      close_paragraph();
    } else {
      pending.push_back(line);
    }
  }
  // The last paragraph has no blank line after it to close it.
  close_paragraph();

  ParseResult result;
  std::uint64_t block_number = 1;
  std::uint64_t segment_counter = 1;
  for (auto& paragraph : paragraphs) {
    std::string id = fmt::format("{}-block-{}", id_prefix, block_number);
    // Segments come first because the block below takes id and paragraph by move.
    kestrin_store::segmenter::push_segments_for_block(result.segments, id, "paragraph", block_number, paragraph,
                                       segment_counter);
    result.blocks.push_back(kestrin_store::segmenter::translatable_block(
        std::move(id), "paragraph", std::move(paragraph), block_number, std::nullopt));
    ++block_number;
  }
  return result;
}

}  // namespace kestrin_jobs::formats::txt
