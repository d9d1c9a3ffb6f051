#pragma once

#include "app/shell/menu.h"

namespace kestrin_app {

// The application's menu bar: Kestrin, File, Edit, View and Window.
shell::MenuBar build_native_menu();

}  // namespace kestrin_app
