#pragma once

#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace kestrin_shell {

// Opens a native dialog and waits for its answer on the calling thread, which
// must not be the main thread (the dialog commands run on the pool). The shell
// may answer from any thread; a callback dropped without an answer counts as a
// cancel. The chosen path, or nothing.
std::optional<std::string> wait_for_dialog(const AppHandle& app, DialogRequest request);

}  // namespace kestrin_shell
