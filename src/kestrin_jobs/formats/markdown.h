#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin_jobs/formats/parse_result.h"

// A line-based Markdown reader: it recognises just enough structure (fences,
// headings, list items, quotes, bare links, blank lines) to translate the text
// and to write the markers back on export. Everything else, tables and HTML
// included, is paragraph text. Nesting is not recorded.
namespace kestrin_jobs::formats::markdown {

// The parser's working state while it walks the lines.
struct MarkdownState {
  std::string_view id_prefix;
  ParseResult result;
  std::uint64_t block_number = 1;
  std::uint64_t segment_counter = 1;
  std::vector<std::string_view> paragraph_lines;
};

// Never fails; block ids are "{id_prefix}-block-{n}".
ParseResult parse_markdown(std::string_view id_prefix, std::string_view text);

// Closes the pending paragraph (its lines joined with "\n", untrimmed).
void flush_markdown_paragraph(MarkdownState& state);

// Adds a translatable block and its segments.
void push_markdown_translatable(MarkdownState& state, const std::string& type, std::string text,
                                std::optional<nlohmann::json> style);

// Adds a block that is kept for layout only: status "skipped", no segments.
void push_skipped_markdown_block(MarkdownState& state, const std::string& type, std::string text,
                                 std::optional<nlohmann::json> style);

}  // namespace kestrin_jobs::formats::markdown
