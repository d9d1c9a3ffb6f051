#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "shell/shell.h"

// An application event, declared once: its name and the C++ type of its
// payload. Every event is emitted through its declaration (AppHandle::emit,
// emit_event), so its payload is written the way the declaration says, and the
// interface's payload map is generated from the declarations listed in
// src/app/events.cpp.
//
//   inline constexpr kestrin_shell::Event<InstallProgress> kProgressEvent{<its name>};
//   app.emit(kProgressEvent, progress);
//
// A payload is a record with a field table (written in its table's key order),
// a std::string, nothing (`Event<void>`: the payload is null), or a type with
// `to_event_json` and `typescript_type` found by argument-dependent lookup.
namespace kestrin_shell {

template <class Payload>
struct Event {
  std::string_view name;
};

// The payload as the shells carry it.
template <class P>
nlohmann::json event_payload_json(const P& payload) {
  if constexpr (std::is_same_v<P, std::string>) {
    return nlohmann::json(payload);
  } else if constexpr (std::is_same_v<P, nlohmann::json>) {
    return payload;
  } else if constexpr (requires { to_event_json(payload); }) {
    // A payload the table cannot describe (a tagged union), written by hand
    // beside its `typescript_type`.
    return to_event_json(payload);
  } else {
    namespace sj = kestrin_common::strict_json;
    return nlohmann::json::parse(sj::write_text(payload, sj::Form::Compact));
  }
}

// Sends a declared event to every window of `shell`.
template <class P>
std::expected<void, std::string> emit_event(Shell& shell, const Event<P>& event,
                                            const P& payload) {
  return shell.emit(std::string(event.name), event_payload_json(payload));
}
inline std::expected<void, std::string> emit_event(Shell& shell, const Event<void>& event) {
  return shell.emit(std::string(event.name), nullptr);
}

}  // namespace kestrin_shell
