#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 text helpers shared by the importers, the segmenter, export and the
// translation engine. Every length that limits behaviour in the application
// counts Unicode scalar values, and "white space" is always the Unicode
// White_Space property, never the C locale's isspace: a document full of
// ideographic spaces (U+3000) must trim the same way as one full of blanks.
//
// All functions are pure and safe from any thread. Functions that walk scalar
// values expect valid UTF-8 (check with `is_valid_utf8` at the boundary where
// bytes come in); on invalid input they never read out of bounds and count each
// bad byte as one replacement character.
namespace kestrin_common::text {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, no
// value above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD, the
// usual lossy conversion used to show file names and paths as text.
std::string to_utf8_lossy(std::string_view bytes);

// Decodes the scalar value at `pos` and advances `pos` past it. A byte that
// does not start a well-formed sequence gives U+FFFD and advances by one.
// Requires pos < text.size().
char32_t next_scalar(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `scalar` to `out`.
void append_utf8(std::string& out, char32_t scalar);

// The Unicode White_Space property (25 code points).
bool is_white_space(char32_t scalar);

// Number of Unicode scalar values in `text`.
std::size_t scalar_count(std::string_view text);

// The leading part of `text` holding at most `count` scalar values.
std::string_view first_scalars(std::string_view text, std::size_t count);

// Trimming by White_Space; the views point into `text`.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Empty after trimming.
bool is_blank(std::string_view text);

// `text` with the ASCII letters A-Z lowered; every other byte is kept.
std::string ascii_lower(std::string_view text);

// True when `text` holds at least one White_Space character.
bool contains_white_space(std::string_view text);

// Splits at "\n", dropping one "\r" directly before each "\n". The text after
// the last "\n" is a line only when it is not empty, so "a\n" is one line and
// "" is none. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace kestrin_common::text
