#pragma once

#include <filesystem>
#include <optional>

namespace kestrin_common {

// The application's resource directory: what ships beside the executable. It is
// the directory of the running executable, or the directory named by the
// environment variable KESTRIN_RESOURCE_DIR when that is set and not empty
// (tests point it at a prepared folder). Resolved afresh on every call; nothing
// when neither can be determined. Safe from any thread.
std::optional<std::filesystem::path> resource_dir();

}  // namespace kestrin_common
