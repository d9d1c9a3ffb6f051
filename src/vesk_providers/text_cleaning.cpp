#include "vesk_providers/text_cleaning.h"

#include <optional>
#include <string_view>

#include "common/text.h"

namespace vesk_providers::vesk_text_cleaning {

namespace {

using kestrin_common::text::is_white_space;
using kestrin_common::text::next_scalar;

bool is_foldable_mark(char32_t c) {
  switch (c) {
    case U'!': case U',': case U'.': case U':': case U';': case U'?':
    case U'\uFF01': case U'\uFF0C': case U'\uFF1A': case U'\uFF1B': case U'\uFF1F':
    case U'\u3001': case U'\u3002':
      return true;
    default:
      return false;
  }
}

// Whether any mark is followed, after nothing or only white space, by itself.
bool has_repeated_mark(std::string_view text) {
  std::optional<char32_t> held;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_scalar(text, pos);
    if (is_white_space(c)) continue;
    if (held && c == *held) return true;
    held = is_foldable_mark(c) ? std::optional<char32_t>(c) : std::nullopt;
  }
  return false;
}

}  // namespace

std::string clean_text_for_vesk(std::string text) {
  if (!has_repeated_mark(text)) return text;

  const std::string_view in(text);
  std::string out;
  out.reserve(in.size());
  std::optional<char32_t> held;
  std::size_t pending_begin = 0;  // white space seen after the held mark,
  std::size_t pending_end = 0;    // kept as a byte range of the input
  for (std::size_t pos = 0; pos < in.size();) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(in, pos);
    if (is_white_space(c)) {
      if (!held) {
        out.append(in.substr(start, pos - start));
      } else {
        if (pending_begin == pending_end) pending_begin = start;
        pending_end = pos;
      }
      continue;
    }
    if (held && c == *held) {
      pending_begin = pending_end = 0;  // the repeated mark and the white space before it go
      continue;
    }
    out.append(in.substr(pending_begin, pending_end - pending_begin));
    pending_begin = pending_end = 0;
    out.append(in.substr(start, pos - start));
    held = is_foldable_mark(c) ? std::optional<char32_t>(c) : std::nullopt;
  }
  out.append(in.substr(pending_begin, pending_end - pending_begin));
  return out;
}

}  // namespace vesk_providers::vesk_text_cleaning
