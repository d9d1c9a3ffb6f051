#pragma once

#include "shell/menu.h"

namespace kestrin_app {

// The application's menu bar: Kestrin, File, Edit, View and Window.
kestrin_shell::MenuBar build_native_menu();

}  // namespace kestrin_app
