/*
 * Splits Markdown into an ordered list of blocks, one line at a time, without building a syntax
 * tree. Headings, list items, quotes and paragraphs become translatable blocks with segments,
 * while code, blank lines and bare links are kept as skipped blocks. MarkdownState carries the
 * numbering and the lines of the open paragraph between the helpers. A paragraph stays open until
 * another kind of line arrives or the text ends, so it must be flushed before a different block is
 * pushed, or block numbers would stop following the source order.
 */
#include "kestrin_jobs/formats/markdown.h"

#include <fmt/core.h>

#include <utility>

#include "common/text.h"
#include "store/segmenter.h"

namespace kestrin_jobs::formats::markdown {

namespace text = kestrin_common::text;

namespace {

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(lines[i]);
  }
  return joined;
}

// Built member by member: an initializer list would first be inspected and
// copied as a candidate array, which shows in the parser's profile.
nlohmann::json one_member_style(const char* key, std::string_view value) {
  nlohmann::json style(nlohmann::json::value_t::object);
  style.emplace(key, std::string(value));
  return style;
}

nlohmann::json marker_style(std::string_view marker) {
  return one_member_style("marker", marker);
}

nlohmann::json kind_style(std::string_view kind) {
  return one_member_style("markdownKind", kind);
}

// Empty input counts as digits, which lets a line starting with ". " pass as a numbered item with
// the marker ".".
bool is_ascii_digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void flush_markdown_paragraph(MarkdownState& state) {
  // With no open paragraph this does nothing, so callers can flush unconditionally.
  if (state.paragraph_lines.empty()) return;
  std::string joined = join_lines(state.paragraph_lines);
  state.paragraph_lines.clear();
  push_markdown_translatable(state, "paragraph", std::move(joined), kind_style("paragraph"));
}

void push_markdown_translatable(MarkdownState& state, const std::string& type, std::string body,
                                std::optional<nlohmann::json> style) {
  const std::uint64_t n = state.block_number;
  std::string id = fmt::format("{}-block-{}", state.id_prefix, n);
  // Segments are made first because the id and body are moved into the block just below.
  kestrin_store::segmenter::push_segments_for_block(state.result.segments, id, type, n, body,
                                     state.segment_counter);
  state.result.blocks.push_back(
      kestrin_store::segmenter::translatable_block(std::move(id), type, std::move(body), n, std::move(style)));
  ++state.block_number;
}

void push_skipped_markdown_block(MarkdownState& state, const std::string& type, std::string body,
                                 std::optional<nlohmann::json> style) {
  // Skipped blocks draw from the same counter as translatable ones, so ids and order stay in one
  // sequence, but no segments are made for them.
  const std::uint64_t n = state.block_number;
  kestrin_store::model::KestrinBlock block;
  block.id = fmt::format("{}-block-{}", state.id_prefix, n);
  block.file_id = std::nullopt;
  block.type = type;
  block.source_text = std::move(body);
  block.translated_text = std::nullopt;
  block.should_translate = false;
  block.order = n;
  block.path = fmt::format("blocks.{}", n);
  block.style = std::move(style);
  block.status = "skipped";
  state.result.blocks.push_back(std::move(block));
  ++state.block_number;
}

ParseResult parse_markdown(std::string_view id_prefix, std::string_view source) {
  MarkdownState state;
  state.id_prefix = id_prefix;
  std::vector<std::string_view> code_lines;
  bool in_code = false;

  const std::vector<std::string_view> lines = text::split_lines(source);
  // A line makes at most one block: reserving up front spares the repeated
  // moves of large records while the lists grow.
  state.result.blocks.reserve(lines.size());
  for (const std::string_view line : lines) {
    const std::string_view t = text::trim(line);
    // Keeps trailing blanks, so "- " with nothing after it still matches as a list item, with an
    // empty body.
    const std::string_view s = text::trim_start(line);

    // A fence of either kind opens or closes a code block.
    if (t.starts_with("```") || t.starts_with("~~~")) {
      flush_markdown_paragraph(state);
      // Both fence lines are stored with the code, so the block holds the complete fenced text.
      code_lines.push_back(line);
      if (in_code) {
        push_skipped_markdown_block(state, "code", join_lines(code_lines), std::nullopt);
        code_lines.clear();
      }
      in_code = !in_code;
      continue;
    }
    // Must come before the tests below, so that blank lines, hashes and dashes inside code stay in
    // the code block.
    if (in_code) {
      code_lines.push_back(line);
      continue;
    }
    if (t.empty()) {
      flush_markdown_paragraph(state);
      push_skipped_markdown_block(state, "metadata", std::string(), kind_style("blank"));
      continue;
    }

    // Heading: one to six hashes followed by a blank (a tab does not count).
    const std::size_t hashes = s.find_first_not_of('#');
    const std::size_t run = hashes == std::string_view::npos ? s.size() : hashes;
    // "## Title" gives run 2, marker "##" and body "Title". Seven hashes, or hashes with nothing
    // after them, fail here and go on to the later tests.
    if (run >= 1 && run <= 6 && run < s.size() && s[run] == ' ') {
      flush_markdown_paragraph(state);
      push_markdown_translatable(state, "heading", std::string(text::trim(s.substr(run))),
                                 marker_style(s.substr(0, run)));
      continue;
    }

    if (s.size() >= 2 && (s.starts_with("- ") || s.starts_with("* ") || s.starts_with("+ "))) {
      flush_markdown_paragraph(state);
      push_markdown_translatable(state, "list_item", std::string(text::trim(s.substr(2))),
                                 marker_style(s.substr(0, 1)));
      continue;
    }

    // Numbered item: only the first ". " of the line is looked at, and the
    // digit run before it may be empty.
    if (const std::size_t dot = s.find(". ");
        dot != std::string_view::npos && is_ascii_digits(s.substr(0, dot))) {
      // For "12. Item" the dot is at 2, giving marker "12." and body "Item". In "1.5. x" the first
      // ". " follows "1.5", which is not all digits, so the line is not an item.
      flush_markdown_paragraph(state);
      push_markdown_translatable(state, "list_item", std::string(text::trim(s.substr(dot + 2))),
                                 marker_style(s.substr(0, dot + 1)));
      continue;
    }

    if (s.starts_with('>')) {
      // Each quoted line is its own block, and only the first ">" is removed: ">> a" keeps "> a"
      // as its body.
      flush_markdown_paragraph(state);
      push_markdown_translatable(state, "blockquote", std::string(text::trim(s.substr(1))),
                                 marker_style(">"));
      continue;
    }

    if ((t.starts_with("http://") || t.starts_with("https://")) && !text::contains_white_space(t)) {
      // Only a line that is nothing but a link is skipped; a link within a sentence stays in the
      // translatable paragraph.
      flush_markdown_paragraph(state);
      push_skipped_markdown_block(state, "metadata", std::string(line), kind_style("url"));
      continue;
    }

    state.paragraph_lines.push_back(line);
  }

  // A fence that never closed takes every following line into its block.
  if (in_code && !code_lines.empty()) {
    push_skipped_markdown_block(state, "code", join_lines(code_lines), std::nullopt);
  }
  // At most one of the two buffers still holds lines here, since an opening fence flushes the
  // paragraph and code lines never reach it.
  flush_markdown_paragraph(state);
  // A member of a local is not moved implicitly, so without std::move the lists would be copied.
  return std::move(state.result);
}

}  // namespace kestrin_jobs::formats::markdown
