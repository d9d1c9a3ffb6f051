#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_scan.h"

// The one strict JSON reader and writer behind every store file and every
// record that arrives in command arguments.
//
// Reading happens in two steps. `parse` turns text into a `Value` tree that
// keeps what nlohmann::json throws away: every member of an object in document
// order (so a key given twice can be reported) and the byte offset at which each
// value and key ends (so an error can name its line and column). Record readers
// then walk the tree with `ObjectReader`, which gives the fixed messages
// ("missing field `{}`", "duplicate field `{}`", "invalid type: {}, expected {}",
// "invalid value: {}, expected {}") followed by " at line {} column {}" when the
// value came from text. Command arguments arrive as nlohmann::json; `from_json`
// converts them to the same tree without offsets, so the same reader gives the
// same messages without a position.
//
// Text that reads (nearly every store file) takes a faster road: `read_text`
// first scans it in one pass straight into the records (json_scan.h), and
// falls back to the two steps above only where the scan gives up, so every
// refusal still carries the tree reader's message.
//
// Writing goes through `Writer`, which produces either the pretty file form (two
// blanks of indent per level, one member or element per line, "[]" and "{}" for
// empty containers, no final newline) or the compact command form, byte for byte
// the same as nlohmann's dump(2) and dump() would, with non-ASCII text written
// as UTF-8 rather than escapes.
//
// Everything here is pure and safe from any thread.
namespace kestrin_common::strict_json {

inline constexpr std::size_t kNoOffset = std::numeric_limits<std::size_t>::max();

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Boolean, Negative, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t negative = 0;   // Kind::Negative: an integer below zero
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned
  double floating = 0;         // Kind::Float
  std::string text;            // Kind::String: the string; Kind::Float: the number as written
  std::vector<Value> elements;  // Kind::Array
  std::vector<Member> members;  // Kind::Object, in document order, duplicates kept
  std::size_t end = kNoOffset;  // byte offset just past the value in the parsed text

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
};

struct Member {
  std::string key;
  std::size_t key_end = kNoOffset;  // byte offset just past the key's closing quote
  Value value;
};

// Parses one JSON text; only white space may follow the value. The error is the
// parser's text followed by " at line {} column {}".
std::expected<Value, std::string> parse(std::string_view text);

// Values nested deeper than this are refused with "recursion limit exceeded":
// the tree is walked recursively, and no store file or argument comes near it.
inline constexpr std::size_t kMaxDepth = 128;

// The tree of an already parsed value (command arguments); no offsets. Parts
// nested deeper than kMaxDepth come out as null; `from_json_checked` refuses
// them instead.
Value from_json(const nlohmann::json& value);
std::expected<Value, std::string> from_json_checked(const nlohmann::json& value);

// A value as nlohmann::json. Object members are assigned in document order, so
// for a key given twice the last one wins.
nlohmann::json to_json(const Value& value);

// How type errors name a value: "null", "boolean `true`", "integer `-1`",
// "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

// The text a reader works on, used only to turn offsets into positions. Empty
// for values that came from command arguments.
class Source {
 public:
  Source() = default;
  explicit Source(std::string_view text) : text_(text), has_text_(true) {}

  // " at line {} column {}" for an offset in the text, or "" without one.
  std::string position(std::size_t offset) const;
  // `message` followed by the position just past `value`.
  std::string fail(const Value& value, std::string message) const;

  // A source whose tree the reader may take strings out of, because nothing
  // reads the tree afterwards (`read_text` owns it). Saves a copy of every
  // string of a large store file.
  static Source consumed_once(std::string_view text) {
    Source source(text);
    source.take_strings_ = true;
    return source;
  }
  bool takes_strings() const { return take_strings_; }

 private:
  std::string_view text_;
  bool has_text_ = false;
  bool take_strings_ = false;
};

// A Source over parsed text (positions are reported even for an empty text).
inline Source text_source(std::string_view text) { return Source(text); }

// Reads the members of one object by a fixed table of keys. Keys are matched
// exactly and case-sensitively; members with other keys are skipped whatever
// their value; a key given twice fails the read.
class ObjectReader {
 public:
  // Fails with "invalid type: {}, expected {}" (the expectation being e.g.
  // "struct Segment") unless `value` is an object, and with "duplicate field
  // `{}`" when a table key occurs twice. `keys` must outlive the reader.
  static std::expected<ObjectReader, std::string> open(const Value& value,
                                                       std::string_view expected,
                                                       std::span<const std::string_view> keys,
                                                       const Source& source);

  // The member with table index `i`, or nullptr when missing.
  const Value* find(std::size_t i) const { return found_[i]; }
  const Source& source() const { return *source_; }

  // Required members: "missing field `{}`" when missing; null is a type error.
  std::expected<std::string, std::string> string(std::size_t i) const;
  std::expected<std::uint64_t, std::string> u64(std::size_t i) const;
  std::expected<std::uint32_t, std::string> u32(std::size_t i) const;
  std::expected<bool, std::string> boolean(std::size_t i) const;
  // Members with a default: the default when missing; null is a type error.
  std::expected<std::string, std::string> string_or(std::size_t i, std::string_view fallback) const;
  std::expected<std::uint64_t, std::string> u64_or(std::size_t i, std::uint64_t fallback) const;
  // Optional members: missing or null read as absent.
  std::expected<std::optional<std::string>, std::string> optional_string(std::size_t i) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::size_t i) const;
  std::expected<std::optional<std::vector<std::string>>, std::string> optional_strings(
      std::size_t i) const;
  // Any JSON value; missing or null read as absent.
  std::optional<nlohmann::json> optional_any(std::size_t i) const;
  // A required object from string to string. A key given twice fails the read.
  std::expected<std::unordered_map<std::string, std::string>, std::string> string_map(
      std::size_t i) const;

  // A list of records; `required` false reads a missing member as an empty list.
  template <class T>
  std::expected<std::vector<T>, std::string> list(std::size_t i, bool required) const;

  std::string missing(std::size_t i) const;

 private:
  ObjectReader() = default;

  // One slot per table key; kept inline for the usual tables, as a record
  // reader runs once per element of files with many thousands of records.
  class Slots {
   public:
    void assign(std::size_t count, const Value* value) {
      if (count > inline_.size()) spill_.assign(count, value);
      inline_.fill(value);
      count_ = count;
    }
    const Value*& operator[](std::size_t i) {
      return count_ > inline_.size() ? spill_[i] : inline_[i];
    }
    const Value* operator[](std::size_t i) const {
      return count_ > inline_.size() ? spill_[i] : inline_[i];
    }

   private:
    std::array<const Value*, 24> inline_{};
    std::vector<const Value*> spill_;
    std::size_t count_ = 0;
  };

  const Value* object_ = nullptr;
  std::span<const std::string_view> keys_;
  const Source* source_ = nullptr;
  Slots found_;
};

// Scalar readers shared by ObjectReader and the list reader.
std::expected<std::string, std::string> read_string(const Value& value, const Source& source);
std::expected<std::uint64_t, std::string> read_u64(const Value& value, const Source& source);
std::expected<std::uint32_t, std::string> read_u32(const Value& value, const Source& source);

// ---- Generic reading ---------------------------------------------------------

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A record whose reader or writer is written by hand, beside or instead of a table.
template <class T>
concept HasReadRecord = requires(const Value& value, const Source& source) {
  read_record(value, source, std::type_identity<T>{});
};

// Such a record is not scanned in one pass: its own reader answers.
template <class T>
  requires HasReadRecord<T>
inline constexpr bool kScanByTable<T> = false;

// Reads a T from a tree: a std::vector is read element by element, std::string
// as a string, std::uint32_t as a number, bool as a boolean, anything else through
// `read_record(value, source, std::type_identity<T>{})` found by argument-dependent lookup in T's
// namespace, or else through its record table.
template <class T>
std::expected<T, std::string> read_value(const Value& value, const Source& source) {
  if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if (!value.is_array()) {
      return std::unexpected(
          source.fail(value, "invalid type: " + describe(value) + ", expected a sequence"));
    }
    T out;
    out.reserve(value.elements.size());
    for (const auto& element : value.elements) {
      auto item = read_value<E>(element, source);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(value, source);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32(value, source);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.kind != Value::Kind::Boolean) {
      return std::unexpected(
          source.fail(value, "invalid type: " + describe(value) + ", expected a boolean"));
    }
    return value.boolean;
  } else if constexpr (HasReadRecord<T>) {
    return read_record(value, source, std::type_identity<T>{});
  } else {
    return kRecordTable<T>.read(value, source);
  }
}

template <class T>
std::expected<std::vector<T>, std::string> ObjectReader::list(std::size_t i, bool required) const {
  const Value* value = found_[i];
  if (value == nullptr) {
    if (required) return std::unexpected(missing(i));
    return std::vector<T>{};
  }
  return read_value<std::vector<T>>(*value, *source_);
}

// Parses text into a tree and reads a T from it; errors carry the position in
// the text. The reader that explains: `read_text` answers with it wherever its
// one pass gives up.
template <class T>
std::expected<T, std::string> read_text_by_tree(std::string_view text) {
  auto tree = parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read_value<T>(*tree, Source::consumed_once(text));
}

// Reads a T from text; errors carry the position in the text. Records with a
// scan (json_scan.h) are read in one pass when the text reads; any other
// text, and any other type, goes through the tree, whose answer it is.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  if constexpr (Scannable<T>::value) {
    if (auto scanned = scan_text<T>(text)) return std::move(*scanned);
  }
  return read_text_by_tree<T>(text);
}

// Reads a T from an already parsed value; errors carry no position.
template <class T>
std::expected<T, std::string> read_parsed(const nlohmann::json& json) {
  const auto tree = from_json_checked(json);
  if (!tree) return std::unexpected(tree.error());
  return read_value<T>(*tree, Source{});
}

// ---- Writing -------------------------------------------------------------------

enum class Form { Pretty, Compact };

class Writer {
 public:
  explicit Writer(Form form) : form_(form) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; the value follows with one of the calls below.
  void key(std::string_view key);

  void string(std::string_view text);
  void null();
  void boolean(bool value);
  void u64(std::uint64_t value);
  void optional_string(const std::optional<std::string>& text);
  void optional_u64(const std::optional<std::uint64_t>& value);
  void strings(const std::vector<std::string>& texts);
  // Any JSON value; objects come out with their keys in ascending byte order.
  void any(const nlohmann::json& value);

  // Shorthands for one member.
  void member(std::string_view k, std::string_view text) { key(k), string(text); }
  void member(std::string_view k, const std::string& text) { key(k), string(text); }
  void member(std::string_view k, const std::optional<std::string>& text) {
    key(k), optional_string(text);
  }
  void member(std::string_view k, std::uint64_t value) { key(k), u64(value); }
  void member(std::string_view k, bool value) { key(k), boolean(value); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void escaped(std::string_view text);

  Form form_;
  std::string out_;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> open_;
  bool after_key_ = false;
};

// Writes a T: a std::vector as an array, std::string as a string, anything else
// through `write_record(writer, value)` found by argument-dependent lookup, or
// else through its record table.
template <class T>
void write_value(Writer& writer, const T& value) {
  if constexpr (IsVector<T>::value) {
    writer.begin_array();
    for (const auto& element : value) write_value(writer, element);
    writer.end_array();
  } else if constexpr (std::is_same_v<T, std::string>) {
    writer.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    writer.u64(value);
  } else if constexpr (requires { write_record(writer, value); }) {
    write_record(writer, value);
  } else {
    kRecordTable<T>.write(writer, value);
  }
}

template <class T>
std::string write_text(const T& value, Form form) {
  Writer writer(form);
  write_value(writer, value);
  return writer.take();
}

// The compact form, as command results and events carry a record.
template <class T>
std::string compact_text(const T& value) {
  return write_text(value, Form::Compact);
}

}  // namespace kestrin_common::strict_json
