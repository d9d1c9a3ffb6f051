/*
 * Writes the kept stamps as lines of text and reads them back. Writing builds the whole text in
 * memory and hands it to the atomic write; reading loads the whole file and passes it line by line
 * to a tokenizer. Both sides must agree on the order of the figures, so a change to one needs the
 * same change in the other. Reading is all or nothing: one unfit line also drops the jobs read
 * before it.
 */
#include "store/kept_stamps.h"

#include <fmt/core.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string_view>

#include "common/atomic_file.h"

namespace kestrin_store::kept_stamps {

namespace {

constexpr std::string_view kFirstLine = "kestrin-kept-stamps 1";

bool plain_token(std::string_view token) {
  if (token.empty()) return false;
  for (const char c : token) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') return false;
  }
  return true;
}

// Splits a line at single spaces.
class Tokens {
 public:
  explicit Tokens(std::string_view line) : rest_(line) {}
  // Two spaces in a row give an empty token and fail: "a  b" yields "a", then false. The views
  // handed out point into the line and last no longer than it does.
  bool next(std::string_view& out) {
    if (rest_.empty()) return false;
    const auto space = rest_.find(' ');
    out = rest_.substr(0, space);
    rest_ = space == std::string_view::npos ? std::string_view{} : rest_.substr(space + 1);
    return !out.empty();
  }
  template <class Int>
  bool number(Int& out) {
    std::string_view token;
    if (!next(token)) return false;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
    // The figure must fill the token: "12x" stops at the x and is refused, as is a value too large
    // for Int.
    return error == std::errc() && end == token.data() + token.size();
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool read_line(std::string_view line, KeptJobs& jobs) {
  Tokens tokens(line);
  std::string_view id;
  std::string_view tag;
  std::size_t count = 0;
  // The cap is checked before the resize below, so a damaged count cannot ask for a huge
  // allocation: 64 passes, 65 fails the line.
  if (!tokens.next(id) || !tokens.next(tag) || !tokens.number(count) || count > 64) return false;
  Kept kept;
  kept.tag = std::string(tag);
  kept.stamps.resize(count);
  for (FileStamp& stamp : kept.stamps) {
    int present = 0;
    std::int64_t size = 0;
    if (!tokens.number(present) || !tokens.number(stamp.device) || !tokens.number(stamp.inode) ||
        !tokens.number(size) || !tokens.number(stamp.modified_ns) ||
        !tokens.number(stamp.changed_ns) || (present != 0 && present != 1)) {
      return false;
    }
    stamp.present = present == 1;
    stamp.size = static_cast<off_t>(size);
  }
  if (!tokens.done()) return false;
  // Reached only after the whole line was read, so `jobs` gets no half-filled entry; for an id
  // given twice the later line wins.
  jobs.insert_or_assign(std::string(id), std::move(kept));
  return true;
}

}  // namespace

KeptJobs read_kept(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return {};
  std::string_view rest(text);
  KeptJobs jobs;
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Every line ends with a line break: a file cut short is not trusted.
    if (end == std::string_view::npos) return {};
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first) {
      if (line != kFirstLine) return {};
      first = false;
      continue;
    }
    if (!read_line(line, jobs)) return {};
  }
  if (first) return {};
  return jobs;
}

std::expected<void, std::string> write_kept(const fs::path& file, const KeptJobs& jobs) {
  std::string text(kFirstLine);
  text += '\n';
  for (const auto& [id, kept] : jobs) {
    // With the id "a b", read_line would take "b" as the tag and the real tag as the count, and
    // the whole file would read as empty.
    if (!plain_token(id) || !plain_token(kept.tag)) continue;
    fmt::format_to(std::back_inserter(text), "{} {} {}", id, kept.tag, kept.stamps.size());
    for (const FileStamp& s : kept.stamps) {
      fmt::format_to(std::back_inserter(text), " {} {} {} {} {} {}", s.present ? 1 : 0,
                     static_cast<std::uint64_t>(s.device), static_cast<std::uint64_t>(s.inode),
                     static_cast<std::int64_t>(s.size), s.modified_ns, s.changed_ns);
    }
    text += '\n';
  }
  return kestrin_common::atomic_file::write_atomic(file, text,
                                                   kestrin_common::atomic_file::Parents::MustExist);
}

}  // namespace kestrin_store::kept_stamps
