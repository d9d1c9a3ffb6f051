/*
 * Locates the resource folder from an environment override, else from the running executable's
 * path.
 */
#include "common/resource_dir.h"

#include <cstdlib>
#include <system_error>

namespace kestrin_common::resources {

std::expected<std::filesystem::path, std::string> resource_dir() {
  // An empty variable counts as unset; a set path is returned without checking that it exists.
  if (const char* dir = std::getenv("KESTRIN_RESOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return std::filesystem::path(dir);
  }
  std::error_code ec;
  // The kernel's link names the real binary, so a launch through a symlink still yields its
  // folder.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  if (!exe.has_parent_path()) return std::unexpected(std::string("executable has no directory"));
  return exe.parent_path();
}

}  // namespace kestrin_common::resources
