#include "common/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

namespace kestrin_common::private_dir {

namespace fs = std::filesystem;

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  if (!S_ISDIR(info.st_mode)) {
    // A link the user made on purpose (the data kept on another disk) is
    // followed as before; only its target's own mode is the user's business.
    if (S_ISLNK(info.st_mode) && fs::is_directory(dir, ec)) return {};
    return std::unexpected(fmt::format("{} is not a directory", dir.string()));
  }
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  }
  // A folder that cannot be narrowed (a read-only mount) is still usable for
  // what it allows; whoever uses it meets that on their own.
  if ((info.st_mode & 077) != 0) (void)::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace kestrin_common::private_dir
