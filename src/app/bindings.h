#pragma once

#include <string>
#include <vector>

#include "app/bridge.h"
#include "app/events.h"
#include "app/shell_functions.h"

// The interface's typed bindings, written from the back end's declarations:
// the command table (names, modes, argument keys and the handlers' C++ types),
// the record tables met on the way, the event table and the shell function
// table. The text is the committed ui/src/lib/bindings.generated.ts; the test
// "Bindings.Current" fails when the two differ, and `cmake --build --preset
// default --target update_bindings` rewrites the file.
namespace kestrin_app {

std::string typescript_bindings(const std::vector<bridge::Command>& commands,
                                const std::vector<EventShape>& events,
                                const std::vector<ShellFunction>& shell_functions);

}  // namespace kestrin_app
