#include "common/json_scan.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include "common/strict_json.h"

namespace kestrin_common::strict_json {

namespace {

// What a byte starts inside a string, by the rule the parser checks: plain
// ASCII, the end or an escape or a control character (which stop the plain
// run), or the lead byte of a UTF-8 sequence with the range its second byte
// must fall in (the ranges that exclude overlong forms, surrogates and code
// points past U+10FFFF). Anything else is not UTF-8.
enum Class : std::uint8_t {
  kPlain,
  kStop,
  kTwo,        // C2..DF, then 80..BF
  kThreeE0,    // E0, then A0..BF, 80..BF
  kThree,      // E1..EC, EE..EF, then 80..BF twice
  kThreeED,    // ED, then 80..9F, 80..BF
  kFourF0,     // F0, then 90..BF, 80..BF twice
  kFour,       // F1..F3, then 80..BF three times
  kFourF4,     // F4, then 80..8F, 80..BF twice
  kBad,
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> c{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\') {
      c[b] = kStop;
    } else if (b < 0x80) {
      c[b] = kPlain;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c[b] = kTwo;
    } else if (b == 0xE0) {
      c[b] = kThreeE0;
    } else if (b == 0xED) {
      c[b] = kThreeED;
    } else if (b >= 0xE1 && b <= 0xEF) {
      c[b] = kThree;
    } else if (b == 0xF0) {
      c[b] = kFourF0;
    } else if (b >= 0xF1 && b <= 0xF3) {
      c[b] = kFour;
    } else if (b == 0xF4) {
      c[b] = kFourF4;
    } else {
      c[b] = kBad;
    }
  }
  return c;
}

constexpr auto kClasses = make_classes();

inline bool in(unsigned char b, unsigned char low, unsigned char high) {
  return b >= low && b <= high;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first quote, backslash or byte below 0x20 from `at` on, or `end`.
const char* string_stop(const char* at, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Bytes below 0x20 are those whose value, less 0x20 with the sign flipped,
  // compares below -128 + 0x20 as signed.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i below = _mm_set1_epi8(static_cast<char>(0x80 + 0x20));
  while (end - at >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(_mm_xor_si128(v, flip), below));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return at + __builtin_ctz(static_cast<unsigned>(mask));
    at += 16;
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - at >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, at, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // The zero-byte test; it may flag bytes after a true hit, which the loop
    // below passes over.
    if ((((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
         ((backslash - kOnes) & ~backslash)) &
        kHigh) {
      break;
    }
    at += 8;
  }
#endif
  while (at != end) {
    const auto b = static_cast<unsigned char>(*at);
    if (b < 0x20 || b == '"' || b == '\\') return at;
    ++at;
  }
  return at;
}

}  // namespace

Scanner::Scanner(std::string_view text)
    : at_(text.data()),
      end_(text.data() + text.size()),
      valid_utf8_(simdjson::validate_utf8(text.data(), text.size())) {}

bool Scanner::open(char bracket) {
  white_space();
  if (at_ == end_ || *at_ != bracket) return fail();
  // The strict reader refuses a container opened at its depth limit; the
  // scan stops a little short of it and lets that reader decide.
  if (depth_ + 4 >= kMaxDepth) return fail();
  ++at_;
  ++depth_;
  return true;
}

bool Scanner::more(char close, bool& first) {
  white_space();
  if (at_ == end_) return fail();
  if (*at_ == close) {
    // A closing bracket right after a comma is a syntax error: `first` is
    // false then, and the comma branch below has already moved past it.
    ++at_;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (*at_ != ',') return fail();
  ++at_;
  white_space();
  // "[1,]" and "{"a":1,}" do not parse.
  if (at_ == end_ || *at_ == close) return fail();
  return true;
}

bool Scanner::key(std::string& out) {
  if (!string(out)) return false;
  white_space();
  if (at_ == end_ || *at_ != ':') return fail();
  ++at_;
  return true;
}

bool Scanner::string(std::string& out) {
  white_space();
  if (at_ == end_ || *at_ != '"') return fail();
  ++at_;
  out.clear();
  const char* run = at_;
  if (valid_utf8_) {
    // Every byte is part of a valid UTF-8 character: only a quote, a
    // backslash or a control character stops the run.
    for (;;) {
      at_ = string_stop(at_, end_);
      if (at_ == end_) return fail();
      out.append(run, at_);
      if (*at_ == '"') {
        ++at_;
        return true;
      }
      if (*at_ != '\\' || !escape(out)) return fail();
      run = at_;
    }
  }
  for (;;) {
    plain_runs();
    if (at_ == end_) return fail();
    const auto b = static_cast<unsigned char>(*at_);
    switch (kClasses[b]) {
      case kPlain:
        ++at_;
        continue;
      case kStop:
        out.append(run, at_);
        if (b == '"') {
          ++at_;
          return true;
        }
        if (b != '\\' || !escape(out)) return fail();
        run = at_;
        continue;
      case kTwo:
        if (end_ - at_ < 2 || !in(at_[1], 0x80, 0xBF)) return fail();
        at_ += 2;
        continue;
      case kThreeE0:
      case kThree:
      case kThreeED: {
        if (end_ - at_ < 3) return fail();
        const auto c1 = static_cast<unsigned char>(at_[1]);
        const bool second = kClasses[b] == kThreeE0   ? in(c1, 0xA0, 0xBF)
                            : kClasses[b] == kThreeED ? in(c1, 0x80, 0x9F)
                                                      : in(c1, 0x80, 0xBF);
        if (!second || !in(at_[2], 0x80, 0xBF)) return fail();
        at_ += 3;
        continue;
      }
      case kFourF0:
      case kFour:
      case kFourF4: {
        if (end_ - at_ < 4) return fail();
        const auto c1 = static_cast<unsigned char>(at_[1]);
        const bool second = kClasses[b] == kFourF0   ? in(c1, 0x90, 0xBF)
                            : kClasses[b] == kFourF4 ? in(c1, 0x80, 0x8F)
                                                     : in(c1, 0x80, 0xBF);
        if (!second || !in(at_[2], 0x80, 0xBF) || !in(at_[3], 0x80, 0xBF)) return fail();
        at_ += 4;
        continue;
      }
      default:
        return fail();
    }
  }
}

// Passes over what needs no decoding in bulk: eight plain ASCII bytes at a
// time, and three-byte characters of the common lead bytes (most of Chinese
// text) one after another. The byte-wise loop of `string` checks the rest.
void Scanner::plain_runs() {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  for (;;) {
    const char* before = at_;
    while (end_ - at_ >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, at_, 8);
      // A byte with the high bit, one below 0x20, a quote or a backslash
      // (the zero-byte test; it may also flag bytes after a true hit, which
      // only ends the run early).
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      const std::uint64_t flagged = (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                     ((backslash - kOnes) & ~backslash)) &
                                    kHigh;
      if (flagged != 0) break;
      at_ += 8;
    }
    while (end_ - at_ >= 3) {
      const auto b = static_cast<unsigned char>(at_[0]);
      if (b < 0xE1 || b > 0xEF || b == 0xED) break;
      if ((static_cast<unsigned char>(at_[1]) & 0xC0) != 0x80 ||
          (static_cast<unsigned char>(at_[2]) & 0xC0) != 0x80) {
        break;
      }
      at_ += 3;
    }
    if (at_ == before) return;
  }
}

bool Scanner::hex4(std::uint32_t& out) {
  if (end_ - at_ < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *at_++;
    out <<= 4;
    if (c >= '0' && c <= '9') {
      out |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      out |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      out |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

// At a backslash: appends what the escape stands for, as the parser decodes
// it (a \u escape of a high surrogate must be followed by one of a low
// surrogate; a lone low surrogate is refused; \u0000 is a NUL character).
bool Scanner::escape(std::string& out) {
  ++at_;
  if (at_ == end_) return false;
  switch (*at_++) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': {
      std::uint32_t cp = 0;
      if (!hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
        at_ += 2;
        std::uint32_t low = 0;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(out, cp);
      return true;
    }
    default: return false;
  }
}

bool Scanner::u64(std::uint64_t& out) {
  white_space();
  if (at_ == end_ || !is_digit(*at_)) return fail();
  std::uint64_t value = 0;
  if (*at_ == '0') {
    ++at_;
  } else {
    while (at_ != end_ && is_digit(*at_)) {
      // A number past the integer range is a float to the strict reader.
      if (__builtin_mul_overflow(value, 10u, &value) ||
          __builtin_add_overflow(value, static_cast<std::uint64_t>(*at_ - '0'), &value)) {
        return fail();
      }
      ++at_;
    }
  }
  // A fraction or exponent makes a float, and "01" is two tokens: the strict
  // reader's business either way.
  if (at_ != end_ && (is_digit(*at_) || *at_ == '.' || *at_ == 'e' || *at_ == 'E')) return fail();
  out = value;
  return true;
}

bool Scanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - at_) < word.size() ||
      std::string_view(at_, word.size()) != word) {
    return fail();
  }
  at_ += word.size();
  return true;
}

bool Scanner::boolean(bool& out) {
  white_space();
  if (at_ == end_) return fail();
  if (*at_ == 't') {
    out = true;
    return literal("true");
  }
  if (*at_ == 'f') {
    out = false;
    return literal("false");
  }
  return fail();
}

bool Scanner::take_null() {
  white_space();
  if (static_cast<std::size_t>(end_ - at_) >= 4 && std::string_view(at_, 4) == "null") {
    at_ += 4;
    return true;
  }
  return false;
}

// A number by the JSON grammar. The parser refuses a number whose value is
// not finite ("1e999", or an integer of hundreds of digits, which it reads as
// a float); such a number is checked the same way.
bool Scanner::number() {
  const char* start = at_;
  if (at_ != end_ && *at_ == '-') ++at_;
  if (at_ == end_ || !is_digit(*at_)) return fail();
  if (*at_ == '0') {
    ++at_;
  } else {
    while (at_ != end_ && is_digit(*at_)) ++at_;
  }
  bool plain_integer = true;
  if (at_ != end_ && *at_ == '.') {
    plain_integer = false;
    ++at_;
    if (at_ == end_ || !is_digit(*at_)) return fail();
    while (at_ != end_ && is_digit(*at_)) ++at_;
  }
  if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
    plain_integer = false;
    ++at_;
    if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
    if (at_ == end_ || !is_digit(*at_)) return fail();
    while (at_ != end_ && is_digit(*at_)) ++at_;
  }
  if (plain_integer && at_ - start <= 18) return true;
  const std::string token(start, at_);
  return std::isfinite(std::strtod(token.c_str(), nullptr)) ? true : fail();
}

bool Scanner::skip() {
  white_space();
  if (at_ == end_) return fail();
  switch (*at_) {
    case '"': return string(key_);
    case '{': {
      if (!open('{')) return false;
      bool first = true;
      while (more('}', first)) {
        if (!key(key_) || !skip()) return false;
      }
      return !failed_;
    }
    case '[': {
      if (!open('[')) return false;
      bool first = true;
      while (more(']', first)) {
        if (!skip()) return false;
      }
      return !failed_;
    }
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return number();
  }
}

bool Scanner::any(nlohmann::json& out) {
  white_space();
  const char* start = at_;
  if (!skip()) return false;
  // Checked above; nlohmann's reading of these bytes gives the value the
  // strict reader would (the last of a key given twice wins there too).
  out = nlohmann::json::parse(start, at_, nullptr, false);
  return out.is_discarded() ? fail() : true;
}

bool Scanner::finish() {
  if (failed_) return false;
  white_space();
  return at_ == end_ ? true : fail();
}

}  // namespace kestrin_common::strict_json
