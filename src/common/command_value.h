#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

// The two hooks a record type provides to travel through the command bridge,
// found by argument-dependent lookup in the record's own namespace:
//
//   std::expected<T, std::string> from_command_arg(const nlohmann::json&, std::type_identity<T>);
//   std::string to_command_json(const T&);   // compact JSON text
//
// A reader answers the reason of a failure in the JSON reader's words ("missing
// field `jobId`", "invalid type: ..."); the bridge wraps it into its
// invalid-argument text.
namespace kestrin_common {

// PNG or PDF bytes: travel as a binary body, never as JSON.
struct BinaryResult {
  std::vector<std::uint8_t> bytes;
};

// A JSON object handed through unread, for arguments whose record reader has
// not landed yet.
struct AnyJsonObject {
  nlohmann::json value;
};

// A result already written as compact JSON text.
struct RawJson {
  std::string text;
};

// A result already written as the compact JSON text of a `T`, by a command
// that writes it from data it shares rather than copy into a `T` first (a
// listing of thousands of jobs). The interface sees a `T`.
template <class T>
struct JsonTextOf {
  using Of = T;
  std::string text;
};

// Describes a JSON value the way the reader's type errors name it.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace kestrin_common
