/*
 * Covers the UTF-8 and text helpers: validation, lossy conversion, counting and cutting by scalar
 * value, trimming, and line splitting. The functions are called directly on small literals, many
 * written as byte escapes so that malformed sequences and invisible characters are explicit. The
 * cases share no state and can run in any order.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrin_common::text;

TEST(TextUtf8, ValidatesWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The case with a NUL gives its length explicitly, because a string built from a plain literal
  // would stop at the NUL.
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"中文。", true},
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a scalar value
      {"\xC0\xAF", false},             // overlong "/"
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xE4\xB8", false},             // truncated
      {"caf\xE9", false},              // Latin-1 é
      {"\x80", false},                 // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    // PrintToString shows the bytes in escaped form, which keeps a failure readable when the input
    // is not valid UTF-8.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(TextUtf8, LossyConversionReplacesMaximalBadSubsequences) {
  EXPECT_EQ(to_utf8_lossy("ok"), "ok");
  EXPECT_EQ(to_utf8_lossy("caf\xE9.txt"), "caf\xEF\xBF\xBD.txt");
  // A truncated three-byte sequence becomes one replacement character.
  EXPECT_EQ(to_utf8_lossy("\xE4\xB8x"), "\xEF\xBF\xBDx");
  // 0xFF can never begin a sequence, so each one is replaced separately instead of the pair
  // sharing one replacement.
  EXPECT_EQ(to_utf8_lossy("\xFF\xFF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextScalars, CountsScalarValuesNotBytes) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("中文"), 2u);
  EXPECT_EQ(scalar_count("\xF0\x9F\x98\x80"), 1u);  // one scalar, two UTF-16 units
  // The cut falls after 6 bytes, between characters, because each of these takes 3 bytes.
  EXPECT_EQ(first_scalars("中文字", 2), "中文");
  // Asking for more than there is returns the whole text.
  EXPECT_EQ(first_scalars("ab", 5), "ab");
}

TEST(TextWhiteSpace, TrimsByTheUnicodeProperty) {
  EXPECT_EQ(trim("\u3000\u00A0 text\t\u2028"), "text");
  EXPECT_EQ(trim_start("  a b  "), "a b  ");
  EXPECT_EQ(trim_end("  a b  "), "  a b");
  // U+200B ZERO WIDTH SPACE is not White_Space, and neither is U+180E.
  EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");
  EXPECT_TRUE(is_blank(" \u3000\r\n\u0085"));
  EXPECT_FALSE(is_blank("\u200B"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(contains_white_space("a\u2009b"));
  EXPECT_FALSE(contains_white_space("https://x.org/a_b"));
  // U+2000 to U+200A are all White_Space, and U+200B just after them is not, so the upper bound
  // matters.
  for (char32_t c = 0x2000; c <= 0x200A; ++c) EXPECT_TRUE(is_white_space(c));
  EXPECT_FALSE(is_white_space(0x1C));
}

TEST(TextLines, SplitsAtLineFeedAndDropsOneCarriageReturn) {
  using V = std::vector<std::string_view>;
  // Empty text has no lines, while a lone line feed has one empty line. A final line feed ends the
  // last line and does not start another.
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a"), V{"a"});
  EXPECT_EQ(split_lines("a\n"), V{"a"});
  // The outer parentheses stop the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(split_lines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  // Only the carriage return next to the line feed is dropped; the one before it belongs to the
  // line.
  EXPECT_EQ(split_lines("a\r\r\n"), V{"a\r"});
  EXPECT_EQ(split_lines("\n"), V{""});
}

}  // namespace
