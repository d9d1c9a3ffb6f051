#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/typescript.h"
#include "shell/event.h"

// Every application event the back end sends, in one table: its name and its
// payload's type on the interface's side. The events themselves are declared
// beside the code that sends them (kestrin_shell::Event constants), since the
// floors below cannot see this one; this table lists each declaration once, and
// the bindings generator writes the interface's payload map from it. The
// bindings test fails when a declared event is missing here.
namespace kestrin_app {

struct EventShape {
  std::string_view name;
  std::function<std::string(kestrin_common::typescript::Records&)> payload;
};

template <class P>
EventShape event_shape(const kestrin_shell::Event<P>& event) {
  return {event.name, [](kestrin_common::typescript::Records& records) {
            return kestrin_common::typescript::typescript_type<P>(records);
          }};
}

std::vector<EventShape> event_table();

}  // namespace kestrin_app
