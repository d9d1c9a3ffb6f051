#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/command_value.h"
#include "common/record_fields.h"
#include "common/strict_json.h"

// How a C++ value that crosses to the web interface is typed on the
// interface's side. The C++ type is the one declaration: the generator of the
// interface's bindings (src/app/bindings_main.cpp) names every command argument,
// command result and event payload through `typescript_type<T>`, and every
// record met on the way becomes an interface written from its field table.
//
//   std::string                     string
//   bool                            boolean
//   integers, floating point        number
//   std::optional<T>                T | null
//   std::vector<T>                  T[]
//   a map from string to string     Record<string, string>
//   AnyJsonObject                   Record<string, unknown>
//   nlohmann::json, RawJson         unknown (a value written by hand)
//   BinaryResult                    Uint8Array
//   void                            null
//   a record with a field table     its name, with an interface of its fields
//   a type with `typescript_type(std::type_identity<T>)` found by
//   argument-dependent lookup       the text that function answers (a union of
//                                   words, a tagged union written by hand)
//
// A field whose table policy lets it be missing (optional, a default, an empty
// list) is optional on the interface's side (`key?: T`) in a record the
// interface sends; see Records.
namespace kestrin_common::typescript {

// The interfaces met while naming types, by name, in the order first met.
//
// A record that the interface sends (one met, directly or inside another,
// while naming a command argument) marks the members that the back end may find
// missing as optional (`key?:`); in a record the interface only receives, every
// key is there, as the back end writes every key. Naming therefore takes two
// passes: the first, over the arguments alone, collects the records sent
// (`collect_inputs`); the second names everything with that set known.
class Records {
 public:
  // Pass one: every record named from now on is one the interface sends.
  void collect_inputs() { collecting_ = true; }
  // Pass two: a fresh collection that knows the records sent.
  Records for_output() const {
    Records out;
    out.inputs_ = inputs_;
    return out;
  }
  bool collecting() const { return collecting_; }
  // Marks a record as sent; true the first time.
  bool mark_input(std::string_view name) { return inputs_.emplace(name).second; }
  bool is_input(std::string_view name) const { return inputs_.contains(std::string(name)); }

  // Whether `name` still needs its interface; marks it as being written, so a
  // record that contains itself is named without recursing.
  bool claim(std::string_view name) {
    return claimed_.emplace(std::string(name), claimed_.size()).second;
  }
  // Adds the interface text of a claimed record. Two different C++ records
  // with the same name would give the interface one type for both: that ends
  // the generator with a message naming it.
  void add(std::string_view name, std::string body) {
    if (collecting_) return;
    auto [it, inserted] = bodies_.emplace(std::string(name), body);
    if (!inserted && it->second != body) {
      std::fprintf(stderr, "[typescript] two records are named %s\n", it->first.c_str());
      std::exit(2);
    }
  }
  // Every interface, in the order the records were first met.
  std::vector<std::pair<std::string, std::string>> in_order() const {
    std::vector<std::pair<std::string, std::string>> out(bodies_.begin(), bodies_.end());
    std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
      return claimed_.at(a.first) < claimed_.at(b.first);
    });
    return out;
  }

 private:
  bool collecting_ = false;
  std::set<std::string> inputs_;
  std::map<std::string, std::size_t> claimed_;
  std::map<std::string, std::string> bodies_;
};

template <class T>
std::string typescript_type(Records& records);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsJsonTextOf : std::false_type {};
template <class T>
struct IsJsonTextOf<JsonTextOf<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept HasOwnTypescript = requires {
  typescript_type(std::type_identity<T>{});
};

// Element types that need parentheses before "[]".
inline std::string element(std::string text) {
  if (text.find(' ') != std::string::npos) return "(" + text + ")[]";
  return text + "[]";
}

template <class Table>
std::string interface_of(const Table& table, Records& records) {
  const bool sent = records.is_input(table.name());
  std::string body;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(field)>;
              using M =
                  std::remove_cvref_t<decltype(std::declval<typename F::Record&>().*field.member)>;
              using Policy = typename F::PolicyType;
              const bool may_be_missing =
                  std::is_same_v<Policy, record_fields::OmittedWhenAbsent> ||
                  (sent && !std::is_same_v<Policy, record_fields::Required>);
              body += "  ";
              body += field.key;
              body += may_be_missing ? "?: " : ": ";
              body += typescript_type<M>(records);
              body += ";\n";
            }(),
            ...);
      },
      table.fields());
  return body;
}

}  // namespace detail

template <class T>
std::string typescript_type(Records& records) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_void_v<D> || std::is_same_v<D, std::nullptr_t>) {
    return "null";
  } else if constexpr (detail::HasOwnTypescript<D>) {
    return std::string(typescript_type(std::type_identity<D>{}));
  } else if constexpr (record_fields::HasWords<D>) {
    std::string out;
    for (const auto& [value, word] : record_fields::kWords<D>.entries) {
      if (!out.empty()) out += " | ";
      out += "\"" + std::string(word) + "\"";
    }
    return out;
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<D, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<D>) {
    return "number";
  } else if constexpr (detail::IsOptional<D>::value) {
    std::string inner = typescript_type<typename D::value_type>(records);
    if (inner == "unknown") return inner;
    return inner + " | null";
  } else if constexpr (detail::IsJsonTextOf<D>::value) {
    return typescript_type<typename D::Of>(records);
  } else if constexpr (detail::IsVector<D>::value) {
    return detail::element(typescript_type<typename D::value_type>(records));
  } else if constexpr (std::is_same_v<D, std::unordered_map<std::string, std::string>> ||
                       std::is_same_v<D, std::map<std::string, std::string>>) {
    return "Record<string, string>";
  } else if constexpr (std::is_same_v<D, AnyJsonObject>) {
    return "Record<string, unknown>";
  } else if constexpr (std::is_same_v<D, nlohmann::json> ||
                       std::is_same_v<D, nlohmann::ordered_json> || std::is_same_v<D, RawJson>) {
    return "unknown";
  } else if constexpr (std::is_same_v<D, BinaryResult>) {
    return "Uint8Array";
  } else if constexpr (strict_json::HasRecordTable<D>) {
    const auto& table = strict_json::kRecordTable<D>;
    static_assert(requires { table.name(); });
    const std::string name(table.name());
    if (name.empty()) {
      std::fprintf(stderr, "[typescript] a record without a name crosses to the interface\n");
      std::exit(2);
    }
    const bool newly_sent = records.collecting() && records.mark_input(name);
    if (records.claim(name) || newly_sent) records.add(name, detail::interface_of(table, records));
    return name;
  } else {
    static_assert(sizeof(D) == 0,
                  "this type crosses to the interface without a field table or a typescript_type");
  }
}

}  // namespace kestrin_common::typescript
