#pragma once

#include <vector>

#include "app/bridge.h"

namespace kestrin_app {

// The table of all 70 commands of the web interface, in one place: name, mode,
// argument keys (with their types, through the handler's signature) and handler.
std::vector<bridge::Command> command_table();

}  // namespace kestrin_app
