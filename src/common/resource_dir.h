#pragma once

#include <expected>
#include <filesystem>
#include <string>

// Where the files that ship beside the executable are found: the directory of
// the running executable, or `KESTRIN_RESOURCE_DIR` when it is set and not
// empty (tests and development runs). Safe from any thread.
namespace kestrin_common::resources {

std::expected<std::filesystem::path, std::string> resource_dir();

}  // namespace kestrin_common::resources
