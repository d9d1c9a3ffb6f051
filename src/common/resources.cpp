/*
 * Takes the environment override as it stands, or else follows the Linux /proc/self/exe link to
 * the running executable and drops the file name.
 */
#include "common/resources.h"

#include <cstdlib>
#include <system_error>

namespace kestrin_common {

std::optional<std::filesystem::path> resource_dir() {
  if (const char* overridden = std::getenv("KESTRIN_RESOURCE_DIR");
      overridden != nullptr && *overridden != '\0') {
    return std::filesystem::path(overridden);
  }
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace kestrin_common
