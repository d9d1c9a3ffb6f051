/*
 * Turns each unit's source text into a plan of parts plus one flat chunk list shared by the
 * window's units, and later fills the plan with translations. On the way in, text is normalized,
 * split at placeholders, tested for letters, packed by sentence and, where a sentence is too big,
 * by word. On the way out, the plan's parts are rendered in order with spacing that depends on the
 * target language. The two halves meet through chunk indices: the translations must come back in
 * the order of the chunk list, one per chunk.
 */
#include "pdf/provider_chunks.h"

#include <unicode/uchar.h>

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "common/text.h"

namespace kestrin_pdf::pdf2zh_invoke {

namespace text = kestrin_common::text;

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The last scalar value of a non-empty UTF-8 text.
char32_t last_scalar(std::string_view s) {
  // The text must not be empty, or this subtraction wraps around. The loop then steps back over
  // UTF-8 continuation bytes (10xxxxxx): for "é", bytes C3 A9, it moves from A9 to C3 and decodes
  // from there.
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return text::next_scalar(s, pos);
}

// False for empty output too, so callers that add a space when this holds never start the output
// with one.
bool ends_without_white_space(const std::string& out) {
  return !out.empty() && !text::is_white_space(last_scalar(out));
}

// Runs of white space collapsed to one space, ends trimmed.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t begin = pos;
    const char32_t c = text::next_scalar(s, pos);
    if (text::is_white_space(c)) {
      // White space is only remembered here and written once a later visible character arrives.
      // Leading white space finds `out` empty and is dropped; trailing white space is never
      // written.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(s.substr(begin, pos - begin));
  }
  return out;
}

// The words are views into `s`, so the text behind it must outlive the result.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t begin = pos;
    const char32_t c = text::next_scalar(s, pos);
    if (text::is_white_space(c)) {
      if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, begin - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = begin;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

// A placeholder token "{v<digits>}" starting at `pos`: its length, or 0.
std::size_t placeholder_at(std::string_view s, std::size_t pos) {
  // The shortest token, "{v0}", is four bytes long. At least one digit and the closing brace are
  // required, so "{v}" and "{v1" give 0, while "{v12}" gives 5.
  if (pos + 4 > s.size() || s[pos] != '{' || s[pos + 1] != 'v') return 0;
  std::size_t i = pos + 2;
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  if (i == pos + 2 || i >= s.size() || s[i] != '}') return 0;
  return i + 1 - pos;
}

// Whether a text segment is sent for translation: at least three letters, or
// one or two letters in a text that is not pure ASCII.
bool needs_translation(std::string_view s) {
  std::size_t letters = 0;
  bool non_ascii = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = text::next_scalar(s, pos);
    if (c >= 0x80) non_ascii = true;
    if (u_isUAlphabetic(static_cast<UChar32>(c))) ++letters;
  }
  // "ab" and "12.5" stay as they are and "abc" is translated. A single letter is enough beside any
  // non-ASCII character: "é" alone qualifies, and so does "x ≤ 3".
  return letters >= 3 || (letters >= 1 && non_ascii);
}

bool is_ascii_punctuation(char c) {
  // Bytes of multi-byte UTF-8 characters fall outside these ranges whether `char` is signed or
  // not, so testing the first byte of a text is enough.
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

void drop_blank(std::vector<std::string>& pieces) {
  std::erase_if(pieces, [](const std::string& p) { return text::is_blank(p); });
}

}  // namespace

float text_cost(std::string_view s) {
  // The fixed 12 is charged once per text, so two sentences joined cost less than the sum of their
  // separate costs. "abcd" costs 12 + 4 × 0.25 = 13.
  float cost = 12.0f;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = text::next_scalar(s, pos);
    if (c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r' || c == U' ') {
      cost += 0.1f;
    } else if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) {
      cost += 0.25f;
    } else if (c < 0x80) {
      cost += 0.35f;
    } else {
      cost += 1.0f;
    }
  }
  return cost;
}

bool fits_budget(std::string_view s, std::uint32_t budget) {
  // The limit is inclusive: 240 ASCII letters cost 12 + 60 = 72 and fit a budget of 72, while one
  // letter more gives 72.25, rounds up to 73 and does not.
  return std::ceil(text_cost(s)) <= static_cast<float>(budget);
}

std::string normalize_pdf_text(std::string_view s) {
  // "trans- lation" is a word a line break cut: the hyphen and the space go.
  // Only between a letter and a lowercase letter, though: "-- and", "pre- and
  // post-", "x- or y-axis" and hyphens of addresses are the text's own.
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string joined;
  joined.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t hit = s.find("- ", pos);
    if (hit == std::string_view::npos) {
      joined.append(s.substr(pos));
      break;
    }
    // A letter directly before the hyphen is not enough when another hyphen stands before that
    // letter: in "a-b- c" the second hyphen is kept.
    const bool after_letter = hit > 0 && is_letter(s[hit - 1]) && (hit < 2 || s[hit - 2] != '-');
    const std::size_t next = hit + 2;
    std::size_t word_end = next;
    while (word_end < s.size() && is_letter(s[word_end])) ++word_end;
    const std::string_view next_word = s.substr(next, word_end - next);
    const bool before_lower = next < s.size() && s[next] >= 'a' && s[next] <= 'z';
    // These words mark a suspended hyphen, as in "pre- and post-", where removing it would fuse
    // two words into "preand". The whole run of letters is compared, so "trans- portation" is
    // still joined.
    const bool conjunction = next_word == "and" || next_word == "or" || next_word == "to" ||
                             next_word == "et" || next_word == "ou" || next_word == "und";
    joined.append(s.substr(pos, hit - pos));
    // For "trans- lation" all the conditions hold and nothing is added, so the next append
    // continues the word as "translation". Otherwise the two characters skipped by the search are
    // put back.
    if (!(after_letter && before_lower && !conjunction)) joined.append("- ");
    pos = hit + 2;
  }
  return collapse_white_space(joined);
}

std::vector<std::string> split_sentences(std::string_view t) {
  std::vector<std::string> sentences;
  std::size_t start = 0;
  auto cut = [&](std::size_t end) {
    auto sentence = text::trim(t.substr(start, end - start));
    if (!sentence.empty()) sentences.emplace_back(sentence);
    // The start moves even when the trimmed sentence was empty, so no text is taken twice.
    start = end;
  };
  std::size_t pos = 0;
  std::size_t prev_begin = std::string_view::npos;
  while (pos < t.size()) {
    const std::size_t begin = pos;
    const char32_t c = text::next_scalar(t, pos);
    if (c == U'！' || c == U'；' || c == U'？' || c == U'。') {
      // `pos` is already past the mark, so the mark stays with the sentence it ends. The
      // full-width marks need no white space after them.
      cut(pos);
    } else if (c == U'!' || c == U'.' || c == U';' || c == U'?') {
      bool ends = pos >= t.size();
      // An ASCII mark counts only before white space or the end. "3.5" is therefore not cut, and
      // in "Wait... what" only the last of the three dots cuts.
      if (!ends) {
        std::size_t next = pos;
        ends = text::is_white_space(text::next_scalar(t, next));
      }
      const bool decimal_point = c == U'.' && prev_begin != std::string_view::npos &&
                                 is_ascii_digit(t[prev_begin]) && pos < t.size() &&
                                 is_ascii_digit(t[pos]);
      if (ends && !decimal_point) cut(pos);
    }
    prev_begin = begin;
  }
  auto rest = text::trim(t.substr(start));
  if (!rest.empty()) sentences.emplace_back(rest);
  // Blank input found no sentence, so it is returned unchanged as the only element; the result is
  // never empty.
  if (sentences.empty()) sentences.emplace_back(t);
  return sentences;
}

std::vector<std::string> split_oversized_chunk_with_budget(std::string_view chunk, TextBudget budget) {
  // The hard budget decides whether to split, the soft one how large the pieces get. With the
  // provider budget a chunk costing 80 stays whole, and one costing 89 is repacked into pieces of
  // up to 72.
  if (fits_budget(chunk, budget.hard)) return {std::string(chunk)};
  std::vector<std::string> pieces;
  std::string current;
  for (auto word : split_words(chunk)) {
    std::string candidate = current.empty() ? std::string(word) : current + " " + std::string(word);
    if (fits_budget(candidate, budget.soft)) {
      current = std::move(candidate);
      continue;
    }
    if (!text::is_blank(current)) pieces.push_back(std::move(current));
    // The word that did not fit opens the next piece untested. A single word above the soft
    // budget, such as a long address, thus becomes a piece of its own, uncut.
    current = std::string(word);
  }
  if (!text::is_blank(current)) pieces.push_back(std::move(current));
  return pieces;
}

std::vector<std::string> split_pdf_text_with_budget(std::string_view input, TextBudget budget) {
  const std::string normalized = normalize_pdf_text(input);
  const std::string t(text::trim(normalized));
  // Empty input gives one empty piece, not an empty list, so callers have to filter blank pieces.
  if (t.empty() || fits_budget(t, budget.hard)) return {t};
  std::vector<std::string> packed;
  std::string current;
  for (auto& sentence : split_sentences(t)) {
    // This copies the sentence, which is still intact when the candidate fails and it is moved
    // into `current` below.
    std::string candidate = current.empty() ? sentence : current + " " + sentence;
    if (fits_budget(candidate, budget.soft)) {
      current = std::move(candidate);
      continue;
    }
    auto trimmed = text::trim(current);
    if (!trimmed.empty()) packed.emplace_back(trimmed);
    current = std::move(sentence);
  }
  auto trimmed = text::trim(current);
  if (!trimmed.empty()) packed.emplace_back(trimmed);
  std::vector<std::string> pieces;
  for (const auto& chunk : packed) {
    // Packed groups of several sentences are already within the soft budget, so only a lone
    // sentence above the hard budget is really cut into words here.
    for (auto& piece : split_oversized_chunk_with_budget(chunk, budget)) pieces.push_back(std::move(piece));
  }
  drop_blank(pieces);
  return pieces;
}

std::vector<std::string> split_pdf_text_for_lightning(std::string_view input) {
  const std::string normalized = normalize_pdf_text(input);
  const std::string_view t = text::trim(normalized);
  struct Marker {
    std::size_t pos;
    std::uint64_t number;
  };
  std::vector<Marker> markers;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '[') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::uint64_t number = 0;
    bool overflow = false;
    while (j < t.size() && is_ascii_digit(t[j])) {
      number = number * 10 + static_cast<std::uint64_t>(t[j] - '0');
      // The flag stays set once the number passes 32 bits, so a digit run long enough to wrap the
      // 64-bit value still cannot pass as a marker.
      if (number > std::numeric_limits<std::uint32_t>::max()) overflow = true;
      ++j;
    }
    if (j > i + 1 && j < t.size() && t[j] == ']' && !overflow) {
      markers.push_back({i, number});
      i = j + 1;
    } else {
      // Only the bracket is skipped after a failed match, so the inner marker of "[[1]" is still
      // found.
      ++i;
    }
  }
  bool cut = false;
  for (std::size_t k = 1; k < markers.size(); ++k) {
    // Entries of a list are numbered in sequence with some text between them. Citations such as
    // "[1][2]" stand 3 bytes apart and do not count. The distance is in bytes, not characters.
    if (markers[k].number == markers[k - 1].number + 1 && markers[k].pos - markers[k - 1].pos >= 40) {
      cut = true;
    }
  }
  std::vector<std::string> parts;
  if (cut) {
    auto push = [&](std::string_view piece) {
      auto trimmed = text::trim(piece);
      if (!trimmed.empty()) parts.emplace_back(trimmed);
    };
    if (markers.front().pos > 0) push(t.substr(0, markers.front().pos));
    // One qualifying pair is enough to cut at every marker, including those out of sequence. Each
    // part keeps its own marker at the front.
    for (std::size_t k = 0; k < markers.size(); ++k) {
      const std::size_t end = k + 1 < markers.size() ? markers[k + 1].pos : t.size();
      push(t.substr(markers[k].pos, end - markers[k].pos));
    }
  } else {
    parts.emplace_back(t);
  }
  std::vector<std::string> pieces;
  for (const auto& part : parts) {
    for (auto& piece : split_pdf_text_with_budget(part, kLightningBudget)) pieces.push_back(std::move(piece));
  }
  drop_blank(pieces);
  return pieces;
}

PreparedChunks prepare_provider_chunks(const std::vector<ProviderTranslationUnit>& units,
                                       ChunkBudgets budgets) {
  PreparedChunks prepared;
  // Cuts one text into chunks within the budget and appends them to the plan
  // as one part (none when every piece is blank).
  const auto add_chunks = [&](const std::string& text, UnitChunkPlan& plan) {
    auto pieces = budgets == ChunkBudgets::Provider
                      ? split_pdf_text_with_budget(text, kProviderBudget)
                      : split_pdf_text_for_lightning(text);
    ChunksPart part;
    for (auto& piece : pieces) {
      if (text::is_blank(piece)) continue;
      // The index is the chunk's position in the shared list, so it must be read before the push.
      // `render_unit_plan` uses the same number to look up the translation.
      const auto index = static_cast<std::uint64_t>(prepared.chunks.size());
      prepared.chunks.push_back({std::move(piece), index});
      part.indices.push_back(index);
    }
    // The index list of a part is never empty, and a plan may end up with no parts, which renders
    // as an empty text.
    if (!part.indices.empty()) plan.parts.emplace_back(std::move(part));
  };
  for (const auto& unit : units) {
    const std::string_view s = unit.source_text;
    struct Segment {
      bool placeholder;
      std::string_view text;
    };
    std::vector<Segment> segments;
    std::size_t text_start = 0;
    // Stepping by bytes is fine because "{" never occurs inside a multi-byte UTF-8 character. "Let
    // {v1} be" gives the segments "Let ", "{v1}" and " be".
    for (std::size_t pos = 0; pos < s.size();) {
      if (const std::size_t length = placeholder_at(s, pos); length > 0) {
        if (pos > text_start) segments.push_back({false, s.substr(text_start, pos - text_start)});
        segments.push_back({true, s.substr(pos, length)});
        pos += length;
        text_start = pos;
      } else {
        ++pos;
      }
    }
    if (text_start < s.size()) segments.push_back({false, s.substr(text_start)});

    UnitChunkPlan plan;
    // A sentence goes to the model whole, its formula placeholders inside
    // it, so the model sees what it translates; only a unit with nothing to
    // translate besides its placeholders is kept as its pieces.
    std::string words;
    for (const auto& segment : segments) {
      // Placeholders are left out because the "v" in each token would count as a letter:
      // "{v1}{v2}{v3}" would look translatable.
      if (!segment.placeholder) words.append(segment.text);
    }
    const std::string whole = normalize_pdf_text(s);
    // "x {v1} y" has two ASCII letters and falls through to become verbatim, placeholder,
    // verbatim. "where {v1} is" has enough letters and is chunked whole, tokens included. A unit
    // without placeholders is one segment and goes through the loop below.
    if (segments.size() > 1 && needs_translation(normalize_pdf_text(words))) {
      add_chunks(whole, plan);
      prepared.plans[unit.unit_id] = std::move(plan);
      continue;
    }
    for (const auto& segment : segments) {
      if (segment.placeholder) {
        plan.parts.emplace_back(PlaceholderPart{std::string(segment.text)});
        continue;
      }
      const std::string normalized = normalize_pdf_text(segment.text);
      if (normalized.empty()) continue;
      if (!needs_translation(normalized)) {
        plan.parts.emplace_back(VerbatimPart{normalized});
        continue;
      }
      add_chunks(normalized, plan);
    }
    prepared.plans[unit.unit_id] = std::move(plan);
  }
  return prepared;
}

bool is_compact_target_lang(std::string_view lang) {
  const std::string l = text::ascii_lower(text::trim(lang));
  if (l == "zh" || l == "ja" || l == "ko") return true;
  // The third character must be a hyphen, so "zh-CN" matches while "zha" and "zh_CN" do not. The
  // size check keeps `l[2]` in range.
  if (l.size() < 3 || l[2] != '-') return false;
  const std::string_view head = std::string_view(l).substr(0, 2);
  return head == "zh" || head == "ja" || head == "ko";
}

std::string join_translated_chunks(const std::vector<std::string>& translations,
                                   std::string_view target_lang) {
  const bool compact = is_compact_target_lang(target_lang);
  std::string out;
  for (const auto& translation : translations) {
    const auto trimmed = text::trim(translation);
    // Skipping blank translations before the separator is added avoids double spaces between their
    // neighbours.
    if (trimmed.empty()) continue;
    if (!out.empty() && !compact) out.push_back(' ');
    out.append(trimmed);
  }
  return out;
}

std::expected<std::string, std::string> render_unit_plan(
    const UnitChunkPlan& plan, const std::vector<std::string>& chunk_translations,
    std::string_view target_lang) {
  const bool compact = is_compact_target_lang(target_lang);
  std::string out;
  for (const auto& part : plan.parts) {
    if (const auto* chunks = std::get_if<ChunksPart>(&part)) {
      std::vector<std::string> translations;
      for (const auto index : chunks->indices) {
        // A translation list shorter than the chunk list ends in an error here rather than an
        // out-of-range read or a text with a silent gap.
        if (index >= chunk_translations.size()) {
          return std::unexpected(fmt::format("missing translated chunk {}", index));
        }
        translations.push_back(chunk_translations[index]);
      }
      const std::string joined = join_translated_chunks(translations, target_lang);
      const auto trimmed = text::trim(joined);
      if (trimmed.empty()) continue;
      if (!compact && ends_without_white_space(out)) out.push_back(' ');
      out.append(trimmed);
    } else if (const auto* placeholder = std::get_if<PlaceholderPart>(&part)) {
      if (compact) {
        out.append(placeholder->token);
      } else {
        // Spaces go on both sides of the token, so the parts "x", "{v1}", "y" become "x {v1} y"; a
        // compact language gives "x{v1}y". A space left at the end is removed by the final
        // collapse.
        if (ends_without_white_space(out)) out.push_back(' ');
        out.append(placeholder->token);
        out.push_back(' ');
      }
    } else {
      // This branch takes whatever is not one of the two types above, so a new alternative in
      // `UnitPlanPart` needs its own branch or `std::get` throws.
      const auto trimmed = text::trim(std::get<VerbatimPart>(part).text);
      if (trimmed.empty()) continue;
      if (!compact && ends_without_white_space(out) && !is_ascii_punctuation(trimmed.front())) {
        out.push_back(' ');
      }
      out.append(trimmed);
    }
  }
  // Compact output is only trimmed; white space inside the translations stays as it came.
  if (compact) return std::string(text::trim(out));
  return collapse_white_space(out);
}

std::expected<std::vector<PdfUnitTranslation>, std::string> build_unit_outputs(
    const std::vector<ProviderTranslationUnit>& units, const PreparedChunks& prepared,
    const std::vector<std::string>& chunk_translations, std::string_view target_lang) {
  std::vector<PdfUnitTranslation> outputs;
  outputs.reserve(units.size());
  for (const auto& unit : units) {
    const auto plan = prepared.plans.find(unit.unit_id);
    if (plan == prepared.plans.end()) {
      return std::unexpected(fmt::format("missing prepared chunks for unit {}", unit.unit_id));
    }
    auto rendered = render_unit_plan(plan->second, chunk_translations, target_lang);
    // The first unit that fails ends the whole call, so callers get outputs for all units, in
    // input order, or an error.
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    // The count must be taken before the text is moved out on the next line.
    const auto chars = static_cast<std::uint64_t>(text::scalar_count(*rendered));
    outputs.push_back({unit.unit_id, std::move(*rendered), chars});
  }
  return outputs;
}

bool is_truncation_message(std::string_view message) {
  // Both markers are matched as exact, case-sensitive substrings anywhere in the message, so
  // "truncated = true" with spaces does not count.
  return message.find("truncated=true") != std::string_view::npos ||
         message.find("stop_type=limit") != std::string_view::npos;
}

}  // namespace kestrin_pdf::pdf2zh_invoke
