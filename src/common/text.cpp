/*
 * Checks, decodes, encodes, trims and splits UTF-8 text by moving a byte offset through a string
 * view. sequence_length judges whether bytes form a character, and the validator, the lossy
 * converter and next_scalar rest on it. Counting, trimming and the white-space search step with
 * next_scalar, while line splitting and ASCII lowering work on raw bytes. No state is kept between
 * calls, and returned views point into the caller's buffer, which must outlive them.
 */
#include "common/text.h"

#include <cstdint>

namespace kestrin_common::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence starting at `pos`, or 0 when the bytes
// there do not form one. Follows the table of well-formed byte sequences of
// the Unicode standard (chapter 3), which rules out overlong forms, surrogates
// and values above U+10FFFF.
std::size_t sequence_length(std::string_view s, std::size_t pos, char32_t* value) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Requires pos < s.size(), since the lead byte is read unconditionally. Each branch then checks
  // `left` before it reads further bytes, so a sequence cut off by the end of the text gives 0.
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    if (value) *value = b0;
    return 1;
  }
  auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80, which are
  // overlong. For C3 A9 the value is 3 << 6 | 0x29 = 0xE9.
  if (in(b0, 0xC2, 0xDF)) {
    if (left < 2 || !in(byte(pos + 1), 0x80, 0xBF)) return 0;
    if (value) *value = (char32_t{b0} & 0x1F) << 6 | (char32_t{byte(pos + 1)} & 0x3F);
    return 2;
  }
  if (in(b0, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    const unsigned char b1 = byte(pos + 1);
    // Only the second byte has a narrowed range. After E0, anything below A0 would be overlong (E0
    // 9F BF is U+07FF); after ED, anything above 9F would be a surrogate (ED A0 80 is U+D800).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!in(b1, lo, hi) || !in(byte(pos + 2), 0x80, 0xBF)) return 0;
    if (value) {
      *value = (char32_t{b0} & 0x0F) << 12 | (char32_t{b1} & 0x3F) << 6 |
               (char32_t{byte(pos + 2)} & 0x3F);
    }
    return 3;
  }
  if (in(b0, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    const unsigned char b1 = byte(pos + 1);
    // Same narrowing for four bytes: F0 8F BF BF would be U+FFFF, which fits in three bytes, and
    // F4 90 80 80 would be U+110000, past the last code point.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!in(b1, lo, hi) || !in(byte(pos + 2), 0x80, 0xBF) || !in(byte(pos + 3), 0x80, 0xBF)) {
      return 0;
    }
    if (value) {
      *value = (char32_t{b0} & 0x07) << 18 | (char32_t{b1} & 0x3F) << 12 |
               (char32_t{byte(pos + 2)} & 0x3F) << 6 | (char32_t{byte(pos + 3)} & 0x3F);
    }
    return 4;
  }
  return 0;
}

// For lossy conversion: how many bytes from `pos` form the maximal prefix of
// a well-formed sequence (at least 1), replaced by one U+FFFD together.
std::size_t maximal_invalid_prefix(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need && pos + len < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[pos + len]);
    const bool ok = i == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++len;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Fast path over ASCII runs, which is most of any document.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t len = sequence_length(bytes, pos, nullptr);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a lone FF grows from one byte to the three bytes EF BF BD, so the
  // string may still reallocate.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t len = sequence_length(bytes, pos, nullptr);
    if (len > 0) {
      out.append(bytes.substr(pos, len));
      pos += len;
    } else {
      append_utf8(out, kReplacement);
      pos += maximal_invalid_prefix(bytes, pos);
    }
  }
  return out;
}

// Skips a single byte on bad input, unlike to_utf8_lossy: E2 82 41 yields two replacements here
// and one there. The step is never zero, which is what ends the loops built on it.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  char32_t value = 0;
  const std::size_t len = sequence_length(text, pos, &value);
  if (len == 0) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return value;
}

// Inverse of the decoding in sequence_length: U+20AC becomes E2 82 AC. The value is not
// range-checked, so the caller must pass a scalar value; a surrogate would come out as three bytes
// that is_valid_utf8 rejects.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // These 11 code points and the 14 cases above make up the 25 of the property. U+200B lies
      // just outside and is not white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      next_scalar(text, pos);
    }
    ++count;
  }
  return count;
}

// Stops at whichever comes first, the count or the end of the text, so a large count returns the
// whole text and 0 returns an empty view.
std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) next_scalar(text, pos);
  return text.substr(0, pos);
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes on a copy of the offset, so that `pos` still stands before the first non-white
    // character when the loop breaks.
    std::size_t next = pos;
    if (!is_white_space(next_scalar(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk forwards, remembering where the last non-white character ended, so
  // that a multi-byte character is never split when scanning from the back.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_scalar(text, pos);
    // `pos` is already past `c` here, so `end` includes it. Text that is all white space leaves
    // `end` at 0 and gives an empty view.
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

bool is_blank(std::string_view text) {
  return trim_start(text).empty();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters are 0x80 or above and never fall in A-Z, so this cannot
    // damage them.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_white_space(next_scalar(text, pos))) return true;
  }
  return false;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // The `end > start` test keeps an empty line from looking at the byte before its own start.
    // "a\r\n\nb" gives "a", "" and "b"; a "\r" at the end of the text with no "\n" after it stays
    // in the line.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace kestrin_common::text
