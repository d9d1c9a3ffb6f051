#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// One pass over JSON text straight into records, for text that reads.
//
// The strict reader (strict_json.h) explains every refusal with the parser's
// own message or a record message and a line and column; producing those
// messages needs the whole value tree and nlohmann's lexer, and costs two
// passes over the text and a copy of every value. Nearly every store file
// reads, so the scanner below reads them in one pass without a tree: it
// checks the text as strictly as the parser does (the same grammar, the same
// escapes, the same UTF-8 rule, the same depth limit) and fills the record as
// it goes. It explains nothing: at the first thing that is not plainly what
// the record expects (a syntax error, a type it cannot take, a key given
// twice, a missing field, but also anything unusual it leaves to the strict
// reader, such as a byte order mark or a float where an integer is read) it
// gives up, and `strict_json::read_text` reads the text again the strict way,
// whose answer, accepted or refused, is then the answer. What the scanner
// accepts, the strict reader accepts as the same record; tests and the fuzz
// target compare the two.
//
// Records take part through their field table (record_fields.h), found like
// the strict reader finds it; a record whose strict reader is written by hand
// (strict_json.h marks it) and any other type make the scan give up at once.
namespace kestrin_common::strict_json {

class Scanner {
 public:
  explicit Scanner(std::string_view text);

  // Opens an object or array: '{' or '['. Deeper nesting than the strict
  // reader allows is left to it.
  bool open(char bracket);
  // Between members or elements: true when another one follows (after its
  // comma), false at the closing bracket (consumed) or on a failure.
  bool more(char close, bool& first);
  // A member's key, decoded, and its colon.
  bool key(std::string& out);

  bool string(std::string& out);
  bool u64(std::uint64_t& out);
  bool boolean(bool& out);
  // Consumes a null when one comes next.
  bool take_null();
  // Any value, checked and passed over.
  bool skip();
  // Any value as nlohmann::json.
  bool any(nlohmann::json& out);
  // Only white space is left.
  bool finish();

  bool failed() const { return failed_; }
  bool fail() {
    failed_ = true;
    return false;
  }

  // A buffer for keys, reused across the whole text.
  std::string& key_buffer() { return key_; }

 private:
  void white_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }
  void plain_runs();
  bool escape(std::string& out);
  bool hex4(std::uint32_t& out);
  bool number();
  bool literal(std::string_view word);

  const char* at_;
  const char* end_;
  // The whole text is UTF-8 (checked at once, up front): strings are then
  // only searched for their end, escapes and control characters.
  bool valid_utf8_ = false;
  std::size_t depth_ = 0;
  bool failed_ = false;
  std::string key_;
};

template <class T>
struct IsStdVector : std::false_type {};
template <class T>
struct IsStdVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};

// A record declared by a field table (common/record_fields.h): its namespace
// provides `record_table(std::type_identity<T>)`, found by argument-dependent
// lookup, and the table gives its reader, its writer and its scan.
template <class T>
concept HasRecordTable = requires { record_table(std::type_identity<T>{}); };

template <class T>
inline constexpr auto kRecordTable = record_table(std::type_identity<T>{});

// Whether the scan reads a T through its table; strict_json.h turns it off
// for a record whose strict reader is written by hand, since the table alone
// would then accept what that reader refuses.
template <class T>
inline constexpr bool kScanByTable = HasRecordTable<T>;

// Reads a T where the strict reader would read one; false when the scan gives
// up (the record is then left half read).
template <class T>
bool scan_value(Scanner& s, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return s.string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return s.boolean(out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return s.u64(out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    std::uint64_t wide = 0;
    if (!s.u64(wide) || wide > std::numeric_limits<std::uint32_t>::max()) return s.fail();
    out = static_cast<std::uint32_t>(wide);
    return true;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return s.any(out);
  } else if constexpr (IsStdOptional<T>::value) {
    if (s.take_null()) {
      out.reset();
      return true;
    }
    return scan_value(s, out.emplace());
  } else if constexpr (IsStdVector<T>::value) {
    if (!s.open('[')) return false;
    out.clear();
    bool first = true;
    while (s.more(']', first)) {
      if (!scan_value(s, out.emplace_back())) return false;
    }
    return !s.failed();
  } else if constexpr (std::is_same_v<T, std::unordered_map<std::string, std::string>>) {
    if (!s.open('{')) return false;
    out.clear();
    bool first = true;
    std::string text;
    while (s.more('}', first)) {
      if (!s.key(s.key_buffer()) || !s.string(text)) return false;
      if (!out.emplace(s.key_buffer(), std::move(text)).second) return s.fail();
    }
    return !s.failed();
  } else if constexpr (requires(Scanner& scanner) { out.scan_json(scanner); }) {
    // A reader that takes the value its own way (say, element by element
    // without keeping them all).
    return out.scan_json(s);
  } else if constexpr (kScanByTable<T>) {
    return kRecordTable<T>.scan(s, out);
  } else {
    return s.fail();
  }
}

// Types the scan can read: records with a scan, lists of them, strings and
// numbers. `read_text` of anything else goes straight to the strict reader.
template <class T>
struct Scannable : std::bool_constant<kScanByTable<T> || std::is_same_v<T, std::string> ||
                                      std::is_same_v<T, std::uint64_t> ||
                                      std::is_same_v<T, std::uint32_t>> {};
template <class E>
struct Scannable<std::vector<E>> : Scannable<E> {};

// The one pass alone: the record, or nothing where the strict reader must
// answer instead.
template <class T>
  requires Scannable<T>::value
std::optional<T> scan_text(std::string_view text) {
  Scanner scanner(text);
  std::optional<T> out(std::in_place);
  if (!scan_value(scanner, *out) || !scanner.finish()) return std::nullopt;
  return out;
}

}  // namespace kestrin_common::strict_json
