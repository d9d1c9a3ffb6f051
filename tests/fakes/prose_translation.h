// Real prose as a stand-in translation, for benchmarks that must render text
// in the target script rather than a tagged copy of the source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace kestrin_test {

// The "translation" of a text is a slice of a prose file (line breaks left
// out) half as many characters long as the text (at least one), starting at a
// place given by the text's hash (moved to the next character that is not a
// space): the same text always gets the same prose, so
// the fake model server started with --prose and a benchmark that renders
// without it agree, whatever order the requests come in.
class ProseTranslation {
 public:
  explicit ProseTranslation(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    for (auto it = std::istreambuf_iterator<char>(in); it != std::istreambuf_iterator<char>(); ++it) {
      if (*it != '\n' && *it != '\r') text_.push_back(*it);
    }
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) starts_.push_back(i);
    }
    if (starts_.empty()) throw std::runtime_error("no prose in " + file.string());
    starts_.push_back(text_.size());
  }

  std::string translate(std::string_view source) const {
    std::size_t source_chars = 0;
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (const char c : source) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++source_chars;
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    const std::size_t count = starts_.size() - 1;
    std::size_t chars = source_chars / 2;
    if (chars == 0) chars = 1;
    if (chars > count) chars = count;
    std::size_t first = static_cast<std::size_t>(hash % (count - chars + 1));
    // A model answers a word with a word: a slice of spaces alone (a short
    // text's slice falls on the gap between two words about once in seven in
    // French) would be a blank answer, which the clients rightly refuse. The
    // slice starts at the next letter instead, or ends at the prose's last.
    while (first + chars < count && is_space(first)) ++first;
    while (first > 0 && is_space(first)) --first;
    return text_.substr(starts_[first], starts_[first + chars] - starts_[first]);
  }

 private:
  bool is_space(std::size_t character) const {
    std::size_t at = starts_[character];
    return kestrin_common::text::is_white_space(kestrin_common::text::next_scalar(text_, at));
  }

  std::string text_;
  std::vector<std::size_t> starts_;
};

}  // namespace kestrin_test
