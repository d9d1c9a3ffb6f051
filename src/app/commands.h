#pragma once

#include <vector>

#include "app/bridge.h"

namespace kestrin_app {

// The table of all 70 commands of the web interface: name, mode, argument keys
// (with their types, through the handler's signature) and handler. Its sections
// live in the files commands_<section>.cpp (app/command_sections.h) and come
// together here in one fixed order, the order the bindings print.
std::vector<bridge::Command> command_table();

}  // namespace kestrin_app
