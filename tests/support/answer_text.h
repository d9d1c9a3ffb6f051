// The text a command's answer crosses to the interface as, written exactly as
// the command bridge writes it: a JSON value built by hand with nlohmann's
// compact dump (bad UTF-8 replaced), a declared record with its table's
// compact writer. Tests that pin an answer byte for byte compare this text, so
// the pin holds whichever way the answer is written.
#pragma once

#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"

namespace kestrin_test {

template <class T>
std::string answer_text(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) {
    return value.dump(-1, ' ', false, T::error_handler_t::replace);
  } else {
    return kestrin_common::strict_json::write_text(value, kestrin_common::strict_json::Form::Compact);
  }
}

// The answer as JSON with its keys in the order written, for reading members.
template <class T>
nlohmann::ordered_json answer_json(const T& value) {
  return nlohmann::ordered_json::parse(answer_text(value));
}

}  // namespace kestrin_test
