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

// A record described once: a table of its fields (key, member, how a missing
// member reads), from which come the key order of its JSON form, its strict
// reader and its writer.
//
//   constexpr auto kEntryFields = record_fields::table(
//       record_fields::field("id", &Entry::id),                        // required
//       record_fields::field("runId", &Entry::run_id),                 // std::optional: absent
//       record_fields::field("count", &Entry::count, record_fields::or_default(std::uint64_t{0})),
//       record_fields::field("items", &Entry::items, record_fields::or_empty));
//
//   kEntryFields.read(value, source, "struct Entry")   // ObjectReader messages
//   kEntryFields.write(writer, entry)                   // every key, in table order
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
//   std::optional<std::string | std::uint64_t | std::vector<std::string> | nlohmann::json>
//   another record                                      read_record / write_record by ADL
//
// How a missing member reads (the policy):
//   required (the default for all but std::optional)    "missing field `{}`"
//   optional (the default for std::optional)            absent; null reads as absent too
//   or_default(value or function)                       the default; null is a type error
//   or_empty                                            an empty list
namespace kestrin_common::record_fields {

namespace sj = kestrin_common::strict_json;

struct Required {};
struct Optional {};
struct OrEmpty {};
template <class V>
struct OrDefault {
  V fallback;  // a value, or a function that gives one
};

template <class P>
struct IsOrDefault : std::false_type {};
template <class V>
struct IsOrDefault<OrDefault<V>> : std::true_type {};

inline constexpr Required required{};
inline constexpr Optional optional{};
inline constexpr OrEmpty or_empty{};
template <class V>
constexpr OrDefault<V> or_default(V fallback) {
  return OrDefault<V>{fallback};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R, class M, class Policy>
struct Field {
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
  } else {
    static_assert(std::is_same_v<M, std::uint64_t>, "or_default reads strings and numbers");
    return r.u64_or(i, fallback);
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
  explicit constexpr Table(F... fields) : fields_(fields...), keys_{fields.key...} {}

  // The keys in table order, for an ObjectReader opened by other means.
  constexpr std::span<const std::string_view> keys() const { return keys_; }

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

  // Writes the record as an object with every key in table order.
  void write(sj::Writer& w, const R& value) const {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          ((w.key(f.key), detail::write_member(w, value.*(f.member))), ...);
        },
        fields_);
    w.end_object();
  }

 private:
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
    if constexpr (std::is_same_v<Policy, Optional>) {
      // Null reads as absent: the member is a std::optional, whose scan takes null.
      if constexpr (IsOptional<M>::value) return sj::scan_value(s, member);
      return s.fail();
    } else if constexpr (std::is_same_v<Policy, Required> || std::is_same_v<Policy, OrEmpty> ||
                         IsOrDefault<Policy>::value) {
      return sj::scan_value(s, member);
    } else {
      return s.fail();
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
    if constexpr (std::is_same_v<Policy, Optional> || std::is_same_v<Policy, OrEmpty>) {
      member = M{};
      return true;
    } else if constexpr (IsOrDefault<Policy>::value) {
      if constexpr (std::is_invocable_v<const decltype(f.policy.fallback)&>) {
        member = M(f.policy.fallback());
      } else {
        member = M(f.policy.fallback);
      }
      return true;
    } else {
      return false;
    }
  }

  std::tuple<F...> fields_;
  std::array<std::string_view, sizeof...(F)> keys_;
};

template <class R, class M0, class P0, class... M, class... P>
constexpr auto table(Field<R, M0, P0> first, Field<R, M, P>... rest) {
  return Table<R, Field<R, M0, P0>, Field<R, M, P>...>(first, rest...);
}

}  // namespace kestrin_common::record_fields
