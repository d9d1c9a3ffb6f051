#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"

// A record described once: a table of its name and fields (key, member, how a
// missing member reads), from which come the key order of its JSON form, its
// strict reader, its writer and its type on the interface's side.
//
// A record declares its table beside its struct, in the struct's namespace:
//
//   constexpr auto record_table(std::type_identity<Entry>) {
//     namespace rf = kestrin_common::record_fields;
//     return rf::table("Entry",
//         rf::field("id", &Entry::id),                          // required
//         rf::field("runId", &Entry::run_id),                   // std::optional: absent
//         rf::field("count", &Entry::count, rf::or_default(std::uint64_t{0})),
//         rf::field("items", &Entry::items, rf::or_empty));
//   }
//
// and nothing else: the strict reader and writer (strict_json's read_value and
// write_value), the command bridge's argument reading and result writing, the
// event payloads and the interface's TypeScript (common/typescript.h) all find
// that table by argument-dependent lookup. A record that needs a form the table
// cannot give (an array of members, a checked value) keeps its table for the
// rest and provides only that hook by hand.
//
//   kEntryFields.read(value, source)      // ObjectReader messages, "struct Entry"
//   kEntryFields.write(writer, entry)     // every key, in table order
//
// Reading goes through strict_json::ObjectReader, so a record read from its
// table answers exactly the messages of the reader's calls: the members are
// read in table order and the first failure is the answer. Writing puts every
// key, always, with null for an absent optional value.
//
// What a member's C++ type says:
//   std::string, std::uint64_t, std::uint32_t, bool     a scalar (any unsigned integer
//                                                       when only written)
//   std::vector<T>                                      a list (of strings or of records)
//   std::unordered_map<std::string, std::string>        an object of strings, written in
//                                                       the map's own order
//   std::optional<std::string | std::uint64_t | std::vector<std::string> | nlohmann::json | an
//   enum> another record                                      read_record / write_record by ADL
//
//   an enum with `enum_words(std::type_identity<E>)`   one of its words (see below)
//
// How a missing member reads (the policy):
//   required (the default for all but std::optional)    "missing field `{}`"
//   optional (the default for std::optional)            absent; null reads as absent too
//   or_default(value or function)                       the default; null is a type error
//   null_or_default(value)                              the default, for null too
//   or_empty                                            an empty list
//   omitted_when_absent                                 like optional, but an absent value
//                                                       is written as no key at all
//
// An enum crosses as a word: its namespace declares the words once,
//
//   constexpr auto enum_words(std::type_identity<Phase>) {
//     return record_fields::words<Phase>({{Phase::Idle, "idle"}, {Phase::Done, "done"}});
//   }
//
// and `word_of(value)` / `from_word<E>(text)` give the word and back; a record
// member of that enum is written as its word, read from it, and typed on the
// interface's side as the union of the words.
namespace kestrin_common::record_fields {

namespace sj = kestrin_common::strict_json;

struct Required {};
struct Optional {};
struct OrEmpty {};
struct OmittedWhenAbsent {};
template <class V>
struct OrDefault {
  V fallback;  // a value, or a function that gives one
};
template <class V>
struct NullOrDefault {
  V fallback;
};

template <class P>
struct IsOrDefault : std::false_type {};
template <class V>
struct IsOrDefault<OrDefault<V>> : std::true_type {};

inline constexpr Required required{};
inline constexpr Optional optional{};
inline constexpr OrEmpty or_empty{};
inline constexpr OmittedWhenAbsent omitted_when_absent{};
template <class V>
constexpr OrDefault<V> or_default(V fallback) {
  return OrDefault<V>{fallback};
}
template <class V>
constexpr NullOrDefault<V> null_or_default(V fallback) {
  return NullOrDefault<V>{fallback};
}

template <class P>
struct IsNullOrDefault : std::false_type {};
template <class V>
struct IsNullOrDefault<NullOrDefault<V>> : std::true_type {};

// ---- Enums as words ----------------------------------------------------------

template <class E, std::size_t N>
struct Words {
  std::array<std::pair<E, std::string_view>, N> entries;
};

template <class E, std::size_t N>
constexpr Words<E, N> words(const std::pair<E, std::string_view> (&entries)[N]) {
  Words<E, N> out{};
  for (std::size_t i = 0; i < N; ++i) out.entries[i] = entries[i];
  return out;
}

template <class E>
concept HasWords = std::is_enum_v<E> && requires { enum_words(std::type_identity<E>{}); };

template <class E>
inline constexpr auto kWords = enum_words(std::type_identity<E>{});

// The word of a value; "" for a value the table does not name.
template <HasWords E>
constexpr std::string_view word_of(E value) {
  for (const auto& [e, word] : kWords<E>.entries) {
    if (e == value) return word;
  }
  return {};
}

// The value of a word, exactly and case-sensitively.
template <HasWords E>
constexpr std::optional<E> from_word(std::string_view text) {
  for (const auto& [e, word] : kWords<E>.entries) {
    if (word == text) return e;
  }
  return std::nullopt;
}

template <HasWords E>
std::expected<E, std::string> read_word(const sj::Value& value, const sj::Source& source) {
  auto text = sj::read_string(value, source);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto e = from_word<E>(*text)) return *e;
  std::string expected;
  for (const auto& [e, word] : kWords<E>.entries) {
    if (!expected.empty()) expected += ", ";
    expected += "`" + std::string(word) + "`";
  }
  return std::unexpected(
      source.fail(value, "unknown variant `" + *text + "`, expected one of " + expected));
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R, class M, class Policy>
struct Field {
  using Record = R;
  using PolicyType = Policy;

  std::string_view key;
  M R::*member;
  Policy policy;
};

// A field whose policy follows from its type: optional for std::optional,
// required for everything else.
template <class R, class M>
constexpr auto field(std::string_view key, M R::*member) {
  if constexpr (IsOptional<M>::value) {
    return Field<R, M, Optional>{key, member, optional};
  } else {
    return Field<R, M, Required>{key, member, required};
  }
}

template <class R, class M, class Policy>
constexpr Field<R, M, Policy> field(std::string_view key, M R::*member, Policy policy) {
  return Field<R, M, Policy>{key, member, policy};
}

namespace detail {

template <class T>
using Result = std::expected<T, std::string>;

// A member that must be there.
template <class M>
Result<M> read_required(const sj::ObjectReader& r, std::size_t i) {
  if constexpr (std::is_same_v<M, std::string>) {
    return r.string(i);
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return r.u64(i);
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    return r.u32(i);
  } else if constexpr (std::is_same_v<M, bool>) {
    return r.boolean(i);
  } else if constexpr (sj::IsVector<M>::value) {
    return r.list<typename M::value_type>(i, true);
  } else if constexpr (std::is_same_v<M, std::unordered_map<std::string, std::string>>) {
    return r.string_map(i);
  } else if constexpr (HasWords<M>) {
    const sj::Value* value = r.find(i);
    if (value == nullptr) return std::unexpected(r.missing(i));
    return read_word<M>(*value, r.source());
  } else {
    const sj::Value* value = r.find(i);
    if (value == nullptr) return std::unexpected(r.missing(i));
    return sj::read_value<M>(*value, r.source());
  }
}

// A std::optional member: missing or null is absent.
template <class M>
Result<M> read_optional(const sj::ObjectReader& r, std::size_t i) {
  using T = typename M::value_type;
  if constexpr (std::is_same_v<T, std::string>) {
    return r.optional_string(i);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return r.optional_u64(i);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return r.optional_strings(i);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return r.optional_any(i);
  } else if constexpr (HasWords<T>) {
    const sj::Value* value = r.find(i);
    if (value == nullptr || value->is_null()) return M{};
    auto read = read_word<T>(*value, r.source());
    if (!read) return std::unexpected(std::move(read.error()));
    return M(*read);
  } else {
    const sj::Value* value = r.find(i);
    if (value == nullptr || value->is_null()) return M{};
    auto read = sj::read_value<T>(*value, r.source());
    if (!read) return std::unexpected(std::move(read.error()));
    return M(std::move(*read));
  }
}

template <class M, class V>
Result<M> read_or_default(const sj::ObjectReader& r, std::size_t i, const V& fallback) {
  if constexpr (std::is_invocable_v<const V&>) {
    return read_or_default<M>(r, i, fallback());
  } else if constexpr (std::is_same_v<M, std::string>) {
    return r.string_or(i, fallback);
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return r.u64_or(i, fallback);
  } else {
    if (r.find(i) == nullptr) return M(fallback);
    return read_required<M>(r, i);
  }
}

template <class M, class Policy>
Result<M> read_member(const sj::ObjectReader& r, std::size_t i, const Policy& policy) {
  if constexpr (std::is_same_v<Policy, Required>) {
    return read_required<M>(r, i);
  } else if constexpr (std::is_same_v<Policy, Optional>) {
    return read_optional<M>(r, i);
  } else if constexpr (std::is_same_v<Policy, OrEmpty>) {
    return r.list<typename M::value_type>(i, false);
  } else if constexpr (std::is_same_v<Policy, OmittedWhenAbsent>) {
    return read_optional<M>(r, i);
  } else if constexpr (IsNullOrDefault<Policy>::value) {
    const sj::Value* value = r.find(i);
    if (value == nullptr || value->is_null()) return M(policy.fallback);
    return read_required<M>(r, i);
  } else {
    return read_or_default<M>(r, i, policy.fallback);
  }
}

template <class M>
void write_member(sj::Writer& w, const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<M, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
    w.u64(value);
  } else if constexpr (HasWords<M>) {
    w.string(word_of(value));
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    w.any(value);
  } else if constexpr (std::is_same_v<M, std::unordered_map<std::string, std::string>>) {
    // A hash map: written in its own order, which nothing may rely on.
    w.begin_object();
    for (const auto& [key, text] : value) w.member(key, text);
    w.end_object();
  } else if constexpr (IsOptional<M>::value) {
    if (value) {
      write_member(w, *value);
    } else {
      w.null();
    }
  } else {
    sj::write_value(w, value);
  }
}

}  // namespace detail

// The fields of one record R, in the order of its keys.
template <class R, class... F>
class Table {
 public:
  explicit constexpr Table(std::string_view name, F... fields)
      : name_(name), fields_(fields...), keys_{fields.key...} {}

  // The record's name: "Segment" (its type errors say "struct Segment").
  constexpr std::string_view name() const { return name_; }
  // The keys in table order, for an ObjectReader opened by other means.
  constexpr std::span<const std::string_view> keys() const { return keys_; }
  constexpr const std::tuple<F...>& fields() const { return fields_; }

  // Reads an object named by the table's own name in a type error.
  std::expected<R, std::string> read(const sj::Value& value, const sj::Source& source) const {
    if (!value.is_object()) {
      // The expectation is built only for the failure, so that reading the
      // many records of a large file makes no string per record.
      return std::unexpected(source.fail(
          value, "invalid type: " + sj::describe(value) + ", expected struct " + std::string(name_)));
    }
    auto reader = sj::ObjectReader::open(value, name_, keys(), source);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return read_fields(*reader);
  }

  // Reads an object; `expected` names it in a type error ("struct Segment").
  std::expected<R, std::string> read(const sj::Value& value, const sj::Source& source,
                                     std::string_view expected) const {
    auto reader = sj::ObjectReader::open(value, expected, keys(), source);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return read_fields(*reader);
  }

  // Reads the members of an opened reader whose keys are `keys()`.
  std::expected<R, std::string> read_fields(const sj::ObjectReader& reader) const {
    R out{};
    std::string error;
    const bool ok = read_each(reader, out, error, std::index_sequence_for<F...>{});
    if (!ok) return std::unexpected(std::move(error));
    return out;
  }

  // Reads an object in one pass (common/json_scan.h): false where the strict
  // reader must answer instead (a key given twice, a missing required member,
  // a value the field cannot take).
  bool scan(sj::Scanner& s, R& out) const {
    if (!s.open('{')) return false;
    std::array<bool, sizeof...(F)> seen{};
    std::size_t next = 0;
    bool first = true;
    std::string& key = s.key_buffer();
    while (s.more('}', first)) {
      if (!s.key(key)) return false;
      const std::size_t i = find_key(key, next);
      if (i == sizeof...(F)) {
        if (!s.skip()) return false;
        continue;
      }
      if (seen[i]) return s.fail();
      seen[i] = true;
      next = i + 1;
      if (!scan_at(s, out, i, std::index_sequence_for<F...>{})) return false;
    }
    if (s.failed()) return false;
    return fill_missing(out, seen, std::index_sequence_for<F...>{}) ? true : s.fail();
  }

  // Writes the record as an object with every key in table order (but those
  // omitted when absent, which are left out then).
  void write(sj::Writer& w, const R& value) const {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, f, value), ...); }, fields_);
    w.end_object();
  }

 private:
  template <class Fd>
  static void write_field(sj::Writer& w, const Fd& f, const R& value) {
    const auto& member = value.*(f.member);
    if constexpr (std::is_same_v<typename Fd::PolicyType, OmittedWhenAbsent>) {
      if (!member) return;
    }
    w.key(f.key);
    detail::write_member(w, member);
  }

  template <std::size_t... I>
  bool read_each(const sj::ObjectReader& reader, R& out, std::string& error,
                 std::index_sequence<I...>) const {
    // Left to right, stopping at the first failure.
    return (read_one<I>(reader, out, error) && ...);
  }

  template <std::size_t I>
  bool read_one(const sj::ObjectReader& reader, R& out, std::string& error) const {
    const auto& f = std::get<I>(fields_);
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto read = detail::read_member<M>(reader, I, f.policy);
    if (!read) {
      error = std::move(read.error());
      return false;
    }
    out.*(f.member) = std::move(*read);
    return true;
  }

  // The table index of a key, trying the one after the last first (files
  // are written in table order); sizeof...(F) for a key not in the table.
  std::size_t find_key(std::string_view key, std::size_t next) const {
    if (next < keys_.size() && keys_[next] == key) return next;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return i;
    }
    return keys_.size();
  }

  template <std::size_t... I>
  bool scan_at(sj::Scanner& s, R& out, std::size_t i, std::index_sequence<I...>) const {
    bool ok = false;
    ((i == I ? (ok = scan_one<I>(s, out), true) : false) || ...);
    return ok;
  }

  template <std::size_t I>
  bool scan_one(sj::Scanner& s, R& out) const {
    const auto& f = std::get<I>(fields_);
    using Policy = std::remove_cvref_t<decltype(f.policy)>;
    auto& member = out.*(f.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<Policy, Optional> ||
                  std::is_same_v<Policy, OmittedWhenAbsent>) {
      // Null reads as absent: the member is a std::optional, whose scan takes null.
      if constexpr (IsOptional<M>::value && HasWords<typename M::value_type>) {
        if (s.take_null()) {
          member.reset();
          return true;
        }
        typename M::value_type value{};
        if (!scan_member(s, value)) return false;
        member = value;
        return true;
      } else if constexpr (IsOptional<M>::value) {
        return sj::scan_value(s, member);
      }
      return s.fail();
    } else if constexpr (IsNullOrDefault<Policy>::value) {
      if (s.take_null()) {
        member = fallback_of<M>(f.policy.fallback);
        return true;
      }
      return scan_member(s, member);
    } else if constexpr (std::is_same_v<Policy, Required> || std::is_same_v<Policy, OrEmpty> ||
                         IsOrDefault<Policy>::value) {
      return scan_member(s, member);
    } else {
      return s.fail();
    }
  }

  // A member's value; an enum reads one of its words (anything else, and an
  // unknown word, is left to the strict reader and its message).
  template <class M>
  static bool scan_member(sj::Scanner& s, M& member) {
    if constexpr (HasWords<M>) {
      std::string word;
      if (!s.string(word)) return false;
      const auto value = from_word<M>(word);
      if (!value) return s.fail();
      member = *value;
      return true;
    } else {
      return sj::scan_value(s, member);
    }
  }

  template <class M, class V>
  static M fallback_of(const V& fallback) {
    if constexpr (std::is_invocable_v<const V&>) {
      return M(fallback());
    } else {
      return M(fallback);
    }
  }

  // The members the text left out, as the strict reader reads them; false
  // for a required one.
  template <std::size_t... I>
  bool fill_missing(R& out, const std::array<bool, sizeof...(F)>& seen,
                    std::index_sequence<I...>) const {
    return ((seen[I] || fill_one<I>(out)) && ...);
  }

  template <std::size_t I>
  bool fill_one(R& out) const {
    const auto& f = std::get<I>(fields_);
    using Policy = std::remove_cvref_t<decltype(f.policy)>;
    auto& member = out.*(f.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<Policy, Optional> || std::is_same_v<Policy, OrEmpty> ||
                  std::is_same_v<Policy, OmittedWhenAbsent>) {
      member = M{};
      return true;
    } else if constexpr (IsOrDefault<Policy>::value || IsNullOrDefault<Policy>::value) {
      member = fallback_of<M>(f.policy.fallback);
      return true;
    } else {
      return false;
    }
  }

  std::string_view name_;
  std::tuple<F...> fields_;
  std::array<std::string_view, sizeof...(F)> keys_;
};

// A named table: the record's one declaration.
template <class R, class M0, class P0, class... M, class... P>
constexpr auto table(std::string_view name, Field<R, M0, P0> first, Field<R, M, P>... rest) {
  return Table<R, Field<R, M0, P0>, Field<R, M, P>...>(name, first, rest...);
}

// A table without a name, for a record read or written only by its own code
// (a model server's answer) that never meets the interface.
template <class R, class M0, class P0, class... M, class... P>
constexpr auto table(Field<R, M0, P0> first, Field<R, M, P>... rest) {
  return Table<R, Field<R, M0, P0>, Field<R, M, P>...>(std::string_view{}, first, rest...);
}

}  // namespace kestrin_common::record_fields
