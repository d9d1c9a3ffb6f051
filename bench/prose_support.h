// Real prose as the translation of benchmark units.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kestrin_bench {

// The text of a prose fixture without its line breaks, handed out in order in
// slices of whole characters; a slice that would run past the end starts from
// the beginning again (bench/pdf_engine_baseline.py slices the same way).
class ChineseProse {
 public:
  explicit ChineseProse(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    for (auto it = std::istreambuf_iterator<char>(in); it != std::istreambuf_iterator<char>(); ++it) {
      if (*it != '\n') text_.push_back(*it);
    }
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) starts_.push_back(i);
    }
    if (starts_.empty()) {
      std::fprintf(stderr, "no prose in %s\n", file.c_str());
      std::exit(1);
    }
    starts_.push_back(text_.size());
  }

  // The next `chars` characters.
  std::string next(std::size_t chars) {
    const std::size_t count = starts_.size() - 1;
    if (chars > count) chars = count;
    if (cursor_ + chars > count) cursor_ = 0;
    std::string out = text_.substr(starts_[cursor_], starts_[cursor_ + chars] - starts_[cursor_]);
    cursor_ += chars;
    return out;
  }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;
  std::size_t cursor_ = 0;
};

}  // namespace kestrin_bench
