/*
 * Turns JSON text or an nlohmann::json value into a Value tree, reads typed fields out of that
 * tree, and writes JSON text. parse runs nlohmann's SAX parser over a CountingIterator, whose
 * published pointer tells TreeBuilder where a token ended; convert builds the same tree without
 * offsets. ObjectReader::open indexes an object's members once, and its accessors then fetch
 * fields by table index and word their errors through Source. Writer keeps a stack of open
 * containers, so its calls must come in document order, with a key before each member's value.
 */
#include "common/strict_json.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include <fmt/core.h>
#include <fmt/format.h>

#include "common/text.h"

namespace kestrin_common::strict_json {

namespace {

// An input iterator over the text that publishes how far nlohmann's lexer has
// read. SAX events carry no position, but each event is delivered right after
// its token was scanned, so the published offset is where the token ends (one
// character further for numbers, whose end the lexer finds by looking ahead).
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // Copies share the pointer that published refers to, so whichever copy the lexer advances,
  // TreeBuilder sees the new position.
  CountingIterator(const char* at, const char** published) : at_(at), published_(published) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *published_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_ = nullptr;
  const char** published_ = nullptr;
};

// Lets add tell the last character of a number from the one the lexer read ahead.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Receives the SAX events and assembles the tree from the inside out. Scalars go through add,
// containers through open and close, and a finished value ends in place, which hands it to the
// innermost open container or makes it the root. An event that returns false stops the parser.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const char** published)
      : text_(text), published_(published) {}

  bool null() override { return add(Value{}); }
  bool boolean(bool value) override {
    Value v;
    v.kind = Value::Kind::Boolean;
    v.boolean = value;
    return add(std::move(v));
  }
  // Integers written with a minus sign arrive here, the others at number_unsigned. One too large
  // for 64 bits arrives at number_float instead, with its digits intact in raw.
  bool number_integer(number_integer_t value) override {
    Value v;
    v.kind = Value::Kind::Negative;
    v.negative = value;
    return add(std::move(v), true);
  }
  bool number_unsigned(number_unsigned_t value) override {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_value = value;
    return add(std::move(v), true);
  }
  bool number_float(number_float_t value, const string_t& raw) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.floating = value;
    // Kept as written, so an error quotes 1e3 and not a reformatted number.
    v.text = raw;
    return add(std::move(v), true);
  }
  bool string(string_t& value) override {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(value);
    return add(std::move(v));
  }
  // JSON text has no binary values. Returning false without setting error_ is the case that parse
  // covers with its general message.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& value) override {
    // Keys arrive only inside an object, so depth_ is at least 1. The key waits in its own frame
    // because the value that follows may be an object whose keys would overwrite a shared one.
    Frame& frame = frames_[depth_ - 1];
    frame.pending_key = std::move(value);
    frame.pending_key_end = offset();
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line
    // 1, column 2: syntax error while parsing value - ..."; keep the reason and
    // put our own position after it.
    std::string_view what = error.what();
    if (const auto colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
    error_ = std::string(what) + Source(text_).position(std::min(position, text_.size()));
    return false;
  }

  // Moves the error or the tree out, so it gives a meaningful answer once per builder.
  std::expected<Value, std::string> result() {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(root_);
  }

 private:
  // Belongs to the current token only while its event is being handled; the pointer moves on with
  // the next token.
  std::size_t offset() const { return static_cast<std::size_t>(*published_ - text_.data()); }

  // One open container. Its members or elements gather in vectors that are
  // kept per depth and reused, and move into an exactly sized vector when the
  // container closes: large files hold hundreds of thousands of small objects,
  // and growing each one's vector by doubling dominated the parse.
  struct Frame {
    Value::Kind kind = Value::Kind::Null;
    std::vector<Member> members;
    std::vector<Value> elements;
    std::string pending_key;
    std::size_t pending_key_end = kNoOffset;
  };

  void place(Value&& value) {
    // No container is open, so this is the value of the whole text.
    if (depth_ == 0) {
      root_ = std::move(value);
      return;
    }
    Frame& parent = frames_[depth_ - 1];
    if (parent.kind == Value::Kind::Array) {
      parent.elements.push_back(std::move(value));
    } else {
      parent.members.push_back(
          Member{std::move(parent.pending_key), parent.pending_key_end, std::move(value)});
    }
  }

  bool add(Value&& value, bool number = false) {
    std::size_t end = offset();
    // In [12,3] the event for 12 comes after the comma was read: the offset is 4, text_[3] is a
    // comma, and the end becomes 3. A number that ends the text has nothing after it to read
    // ahead, so its last character is a digit and the offset stays.
    if (number && end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    value.end = end;
    place(std::move(value));
    return true;
  }
  bool open(Value::Kind kind) {
    // With 128 containers open, the next one is refused. The text goes into error_ because
    // nlohmann calls no parse_error when a handler itself returns false.
    if (depth_ >= kMaxDepth) {
      error_ = "recursion limit exceeded" + Source(text_).position(offset());
      return false;
    }
    // Frames are reused by depth, so one is added just when this depth is reached for the first
    // time. Depth grows by one at a time, so one is enough.
    if (frames_.size() <= depth_) frames_.emplace_back();
    Frame& frame = frames_[depth_];
    frame.kind = kind;
    frame.members.clear();
    frame.elements.clear();
    ++depth_;
    return true;
  }
  bool close() {
    // The reference stays valid to the end of close, since place adds to a frame's vectors but
    // never to frames_.
    Frame& frame = frames_[depth_ - 1];
    Value value;
    value.kind = frame.kind;
    value.end = offset();
    if (frame.kind == Value::Kind::Object) {
      value.members.reserve(frame.members.size());
      std::move(frame.members.begin(), frame.members.end(), std::back_inserter(value.members));
      frame.members.clear();
    } else {
      value.elements.reserve(frame.elements.size());
      std::move(frame.elements.begin(), frame.elements.end(), std::back_inserter(value.elements));
      frame.elements.clear();
    }
    // Lowered before place so that the parent counts as the innermost container. For the outermost
    // container depth_ becomes 0 and the value becomes the root.
    --depth_;
    place(std::move(value));
    return true;
  }

  std::string_view text_;
  const char** published_;
  Value root_;
  // Never shrinks: frames_[depth_ - 1] is the innermost open container, and entries from depth_ on
  // are closed ones kept for their capacity.
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  // Set by parse_error or open; once set, result returns it and ignores root_.
  std::optional<std::string> error_;
};

std::string invalid_type(const Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

}  // namespace

// The iterators and the builder all point at the local published, so none of them may outlive this
// call. The tree owns its strings and does not refer to text.
std::expected<Value, std::string> parse(std::string_view text) {
  const char* published = text.data();
  TreeBuilder builder(text, &published);
  CountingIterator first(text.data(), &published);
  CountingIterator last(text.data() + text.size(), &published);
  const bool ok = nlohmann::json::sax_parse(first, last, &builder);
  auto result = builder.result();
  // Covers a parser that stopped although no handler recorded a reason; the position is then the
  // end of the text.
  if (!ok && result) return std::unexpected("invalid JSON" + Source(text).position(text.size()));
  return result;
}

namespace {

// Does for parsed values what TreeBuilder does for text. too_deep is shared by the whole recursion
// and never cleared, so one part that is too deep marks the entire conversion while its siblings
// are still built.
Value convert(const nlohmann::json& json, std::size_t depth, bool& too_deep) {
  using T = nlohmann::json::value_t;
  Value v;
  // Just containers are limited, and the outermost has depth 0, so 128 nested ones pass, as in
  // parse. A scalar inside the innermost is still converted.
  if ((json.is_array() || json.is_object()) && depth >= kMaxDepth) {
    too_deep = true;
    return v;
  }
  switch (json.type()) {
    case T::null:
    case T::discarded:
      break;
    case T::boolean:
      v.kind = Value::Kind::Boolean;
      v.boolean = json.get<bool>();
      break;
    case T::number_integer: {
      const auto n = json.get<std::int64_t>();
      // nlohmann stores a plain int such as 5 as number_integer. It has to become Unsigned here,
      // because read_unsigned refuses the Negative kind whatever number it holds.
      if (n < 0) {
        v.kind = Value::Kind::Negative;
        v.negative = n;
      } else {
        v.kind = Value::Kind::Unsigned;
        v.unsigned_value = static_cast<std::uint64_t>(n);
      }
      break;
    }
    case T::number_unsigned:
      v.kind = Value::Kind::Unsigned;
      v.unsigned_value = json.get<std::uint64_t>();
      break;
    case T::number_float:
      v.kind = Value::Kind::Float;
      v.floating = json.get<double>();
      // describe prints a Float from its text and not from floating, so nlohmann's spelling is
      // stored, such as 2.0.
      v.text = json.dump();
      break;
    case T::string:
      v.kind = Value::Kind::String;
      v.text = json.get<std::string>();
      break;
    case T::array:
      v.kind = Value::Kind::Array;
      v.elements.reserve(json.size());
      for (const auto& element : json) v.elements.push_back(convert(element, depth + 1, too_deep));
      break;
    case T::object:
      v.kind = Value::Kind::Object;
      v.members.reserve(json.size());
      for (const auto& [key, element] : json.items()) {
        // Without an offset, Source::position adds nothing to a message about this key.
        v.members.push_back(Member{key, kNoOffset, convert(element, depth + 1, too_deep)});
      }
      break;
    case T::binary:
      // Bytes become a sequence of integers from 0 to 255, so the tree needs no kind of its own
      // for them.
      v.kind = Value::Kind::Array;
      for (const auto byte : json.get_binary()) {
        Value b;
        b.kind = Value::Kind::Unsigned;
        b.unsigned_value = byte;
        v.elements.push_back(std::move(b));
      }
      break;
  }
  return v;
}

}  // namespace

Value from_json(const nlohmann::json& json) {
  bool too_deep = false;
  return convert(json, 0, too_deep);
}

std::expected<Value, std::string> from_json_checked(const nlohmann::json& json) {
  bool too_deep = false;
  Value v = convert(json, 0, too_deep);
  if (too_deep) return std::unexpected(std::string("recursion limit exceeded"));
  return v;
}

// Recursive; trees from parse or convert are at most kMaxDepth containers deep, which bounds the
// stack.
nlohmann::json to_json(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Boolean: return value.boolean;
    case Value::Kind::Negative: return value.negative;
    case Value::Kind::Unsigned: return value.unsigned_value;
    case Value::Kind::Float: return value.floating;
    case Value::Kind::String: return value.text;
    case Value::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : value.elements) out.push_back(to_json(element));
      return out;
    }
    case Value::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& member : value.members) out[member.key] = to_json(member.value);
      return out;
    }
  }
  return nullptr;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Boolean: return fmt::format("boolean `{}`", value.boolean);
    case Value::Kind::Negative: return fmt::format("integer `{}`", value.negative);
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_value);
    case Value::Kind::Float: return fmt::format("floating point `{}`", value.text);
    case Value::Kind::String: {
      // A compact Writer adds the quotes and escapes, so a string with a line break still gives a
      // message on one line.
      Writer writer(Form::Compact);
      writer.string(value.text);
      return "string " + writer.take();
    }
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// ---- Positions -------------------------------------------------------------------

std::string Source::position(std::size_t offset) const {
  if (!has_text_ || offset == kNoOffset) return {};
  offset = std::min(offset, text_.size());
  const std::string_view before = text_.substr(0, offset);
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto last_newline = before.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? offset
                                                                    : offset - last_newline - 1;
  return fmt::format(" at line {} column {}", line, column);
}

std::string Source::fail(const Value& value, std::string message) const {
  return message + position(value.end);
}

// ---- Scalars -----------------------------------------------------------------------

std::expected<std::string, std::string> read_string(const Value& value, const Source& source) {
  // With a source that takes strings, a value can be read just once: a second read would find the
  // text already moved out.
  if (!value.is_string()) return std::unexpected(source.fail(value, invalid_type(value, "a string")));
  // The tree of a consumed source is a non-const temporary of read_text that no
  // one reads again; moving its strings out is safe.
  if (source.takes_strings()) return std::move(const_cast<Value&>(value).text);
  return value.text;
}

namespace {
// Reads an integer that must fit U. An integer out of range, negative ones included, is an invalid
// value; any other kind is an invalid type, so 2.0 is refused even though it is whole.
template <class U>
std::expected<U, std::string> read_unsigned(const Value& value, const Source& source,
                                            std::string_view expected) {
  if (value.kind == Value::Kind::Unsigned) {
    // For u32, 4294967295 passes and 4294967296 is refused. For u64 the test can't be true, as the
    // stored number has the same range.
    if (value.unsigned_value > std::numeric_limits<U>::max()) {
      return std::unexpected(source.fail(
          value, fmt::format("invalid value: integer `{}`, expected {}", value.unsigned_value,
                             expected)));
    }
    return static_cast<U>(value.unsigned_value);
  }
  if (value.kind == Value::Kind::Negative) {
    return std::unexpected(source.fail(
        value, fmt::format("invalid value: integer `{}`, expected {}", value.negative, expected)));
  }
  return std::unexpected(source.fail(value, invalid_type(value, expected)));
}
}  // namespace

std::expected<std::uint64_t, std::string> read_u64(const Value& value, const Source& source) {
  return read_unsigned<std::uint64_t>(value, source, "u64");
}

std::expected<std::uint32_t, std::string> read_u32(const Value& value, const Source& source) {
  return read_unsigned<std::uint32_t>(value, source, "u32");
}

// ---- ObjectReader ---------------------------------------------------------------------

std::expected<ObjectReader, std::string> ObjectReader::open(const Value& value,
                                                            std::string_view expected,
                                                            std::span<const std::string_view> keys,
                                                            const Source& source) {
  if (!value.is_object()) return std::unexpected(source.fail(value, invalid_type(value, expected)));
  ObjectReader reader;
  // The reader keeps pointers to the value, its members and the source, so these must stay alive
  // and unmoved as long as the reader is used, just like keys.
  reader.object_ = &value;
  reader.keys_ = keys;
  reader.source_ = &source;
  reader.found_.assign(keys.size(), nullptr);
  for (const auto& member : value.members) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Compares with the table in order and stops at the first match. A member that matches no
      // key falls through, so an unknown key may even occur twice.
      if (keys[i] != member.key) continue;
      // found_ was filled with nullptr, so a filled slot means an earlier member had this key. The
      // position reported is that of the second occurrence.
      if (reader.found_[i] != nullptr) {
        return std::unexpected(fmt::format("duplicate field `{}`", member.key) +
                               source.position(member.key_end));
      }
      reader.found_[i] = &member.value;
      break;
    }
  }
  return reader;
}

// There is no member to point at, so the position is the end of the enclosing object, just past
// its closing brace.
std::string ObjectReader::missing(std::size_t i) const {
  return fmt::format("missing field `{}`", keys_[i]) + source_->position(object_->end);
}

// The accessors share this pattern: i is an index into the key table, is not range-checked, and a
// null slot means the member was missing.
std::expected<std::string, std::string> ObjectReader::string(std::size_t i) const {
  if (found_[i] == nullptr) return std::unexpected(missing(i));
  return read_string(*found_[i], *source_);
}

std::expected<std::uint64_t, std::string> ObjectReader::u64(std::size_t i) const {
  if (found_[i] == nullptr) return std::unexpected(missing(i));
  return read_u64(*found_[i], *source_);
}

std::expected<std::uint32_t, std::string> ObjectReader::u32(std::size_t i) const {
  if (found_[i] == nullptr) return std::unexpected(missing(i));
  return read_u32(*found_[i], *source_);
}

std::expected<bool, std::string> ObjectReader::boolean(std::size_t i) const {
  if (found_[i] == nullptr) return std::unexpected(missing(i));
  const Value& value = *found_[i];
  if (value.kind != Value::Kind::Boolean) {
    return std::unexpected(source_->fail(value, invalid_type(value, "a boolean")));
  }
  return value.boolean;
}

std::expected<std::string, std::string> ObjectReader::string_or(std::size_t i,
                                                                std::string_view fallback) const {
  // Just a missing member gets the fallback. A null is present, so it goes on to read_string and
  // fails as a type error.
  if (found_[i] == nullptr) return std::string(fallback);
  return read_string(*found_[i], *source_);
}

std::expected<std::uint64_t, std::string> ObjectReader::u64_or(std::size_t i,
                                                               std::uint64_t fallback) const {
  if (found_[i] == nullptr) return fallback;
  return read_u64(*found_[i], *source_);
}

std::expected<std::optional<std::string>, std::string> ObjectReader::optional_string(
    std::size_t i) const {
  // Missing and null both give an engaged result holding an empty optional, which callers can tell
  // from an error.
  if (found_[i] == nullptr || found_[i]->is_null()) return std::optional<std::string>{};
  auto text = read_string(*found_[i], *source_);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<std::uint64_t>, std::string> ObjectReader::optional_u64(
    std::size_t i) const {
  if (found_[i] == nullptr || found_[i]->is_null()) return std::optional<std::uint64_t>{};
  auto number = read_u64(*found_[i], *source_);
  if (!number) return std::unexpected(std::move(number.error()));
  return std::optional<std::uint64_t>(*number);
}

std::expected<std::optional<std::vector<std::string>>, std::string> ObjectReader::optional_strings(
    std::size_t i) const {
  using Out = std::optional<std::vector<std::string>>;
  if (found_[i] == nullptr || found_[i]->is_null()) return Out{};
  // Null is accepted for the whole list but not inside it: the first element that is not a string
  // fails the read.
  auto list = read_value<std::vector<std::string>>(*found_[i], *source_);
  if (!list) return std::unexpected(std::move(list.error()));
  return Out(std::move(*list));
}

std::optional<nlohmann::json> ObjectReader::optional_any(std::size_t i) const {
  if (found_[i] == nullptr || found_[i]->is_null()) return std::nullopt;
  return to_json(*found_[i]);
}

std::expected<std::unordered_map<std::string, std::string>, std::string> ObjectReader::string_map(
    std::size_t i) const {
  if (found_[i] == nullptr) return std::unexpected(missing(i));
  const Value& value = *found_[i];
  if (!value.is_object()) return std::unexpected(source_->fail(value, invalid_type(value, "a map")));
  std::unordered_map<std::string, std::string> out;
  out.reserve(value.members.size());
  for (const auto& member : value.members) {
    // The value is read before the key is checked, so a repeated key with a value of the wrong
    // type reports the type error.
    auto text = read_string(member.value, *source_);
    if (!text) return std::unexpected(std::move(text.error()));
    // emplace leaves the map unchanged and returns false when the key is already there, which is
    // how a duplicate is found without a separate lookup.
    if (!out.emplace(member.key, std::move(*text)).second) {
      return std::unexpected(fmt::format("duplicate field `{}`", member.key) +
                             source_->position(member.key_end));
    }
  }
  return out;
}

// ---- Writer ----------------------------------------------------------------------------

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Writes what must stand before a value or key. In {"a":1,"b":2} the key a finds open_.back()
// false and sets it, the 1 finds after_key_ set and adds nothing, and the key b finds open_.back()
// true and gets the comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value outside any container needs neither comma nor indent.
  if (open_.empty()) return;
  if (open_.back()) out_.push_back(',');
  open_.back() = true;
  if (form_ == Form::Pretty) newline_indent(open_.size());
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value, which must still see the parent's entry; false means no member yet.
  open_.push_back(false);
}

void Writer::end_object() {
  // Needs an open container, as back on an empty vector is undefined. An empty object skips the
  // line break and comes out as {}.
  const bool had_members = open_.back();
  open_.pop_back();
  // The entry is already popped, so the brace is indented like the line that opened the object.
  if (had_members && form_ == Form::Pretty) newline_indent(open_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(false);
}

void Writer::end_array() {
  const bool had_elements = open_.back();
  open_.pop_back();
  if (had_elements && form_ == Form::Pretty) newline_indent(open_.size());
  out_.push_back(']');
}

void Writer::key(std::string_view key) {
  before_value();
  escaped(key);
  out_.push_back(':');
  if (form_ == Form::Pretty) out_.push_back(' ');
  // Tells the next before_value that the comma and indent were written with the key. Set last,
  // since the call above would otherwise clear it.
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  escaped(text);
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void Writer::u64(std::uint64_t value) {
  before_value();
  // Formats into a buffer inside the object, so no temporary string is allocated per number.
  const fmt::format_int digits(value);
  out_.append(digits.data(), digits.size());
}

void Writer::optional_string(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

void Writer::optional_u64(const std::optional<std::uint64_t>& value) {
  if (value) {
    u64(*value);
  } else {
    null();
  }
}

void Writer::strings(const std::vector<std::string>& texts) {
  begin_array();
  for (const auto& text : texts) string(text);
  end_array();
}

// Containers and strings are replayed through the Writer's own calls, so they get its indent and
// escaping at the current depth; the remaining scalars take nlohmann's spelling.
void Writer::any(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::object:
      // nlohmann::json keeps object members in a std::map: ascending byte order.
      begin_object();
      for (const auto& [k, v] : value.items()) {
        key(k);
        any(v);
      }
      end_object();
      break;
    case T::array:
      begin_array();
      for (const auto& element : value) any(element);
      end_array();
      break;
    case T::string:
      string(value.get_ref<const std::string&>());
      break;
    case T::null:
    case T::discarded:
      null();
      break;
    default:  // booleans, numbers and binary values
      // The dumped text bypasses the other calls, so the comma and indent have to be written here
      // first.
      before_value();
      out_.append(value.dump());
      break;
  }
}

void Writer::escaped(std::string_view text) {
  // Text that is not UTF-8 (a path read from the disk) is written with U+FFFD in
  // place of the bad bytes, so the output is always valid JSON.
  std::string repaired;
  if (!kestrin_common::text::is_valid_utf8(text)) {
    repaired = kestrin_common::text::to_utf8_lossy(text);
    // The view now points into repaired, which is declared outside this block so that it lives
    // through the loop.
    text = repaired;
  }
  out_.push_back('"');
  // Start of the run not yet copied. Ordinary characters are appended in whole runs: for a"b the
  // quote at index 1 flushes a, writes the escape and sets this to 2, and the final append adds b.
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so the bytes of a multi-byte UTF-8 character are 0x80 or more and pass through; as
    // negative chars they would be taken for control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\f': out_.append("\\f"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(escape, 6);
      }
    }
  }
  // Copies the rest after the last escape, or the whole text when nothing needed one.
  out_.append(text.substr(plain_from));
  out_.push_back('"');
}

}  // namespace kestrin_common::strict_json
