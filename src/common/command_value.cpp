/*
 * Words a JSON value for an error message: scalars other than null show their value, as in integer
 * `5`, while containers give only their kind.
 */
#include "common/command_value.h"

#include <fmt/core.h>

namespace kestrin_common {

std::string describe_json_value(const nlohmann::json& value) {
  using V = nlohmann::json::value_t;
  switch (value.type()) {
    case V::null: return "null";
    case V::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case V::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    // A separate case, since a value above the int64 maximum would come out wrong through the
    // signed read.
    case V::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case V::number_float: return fmt::format("floating point `{}`", value.dump());
    // Quotes and escapes the string; invalid UTF-8 is replaced, where dump's default handler would
    // throw.
    case V::string: return fmt::format("string {}", value.dump(-1, ' ', false,
                                                              nlohmann::json::error_handler_t::replace));
    case V::array: return "sequence";
    case V::object: return "map";
    case V::binary: return "byte array";
    case V::discarded: return "invalid value";
  }
  return "value";
}

}  // namespace kestrin_common
