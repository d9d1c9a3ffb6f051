/*
 * Takes an exclusive, non-blocking flock on a file in the data directory and keeps the descriptor
 * in a file-local variable. Releasing unlocks, closes and sets that variable back to -1, so a
 * second release, or one without a lock, does nothing.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "common/private_dir.h"

namespace kestrin_app {

namespace {
int g_lock_fd = -1;
}

std::expected<void, std::string> hold_instance_lock(const std::filesystem::path& data_dir) {
  // The jobs, the models and their logs are the user's alone.
  if (auto made = kestrin_common::private_dir::make_private_dir(data_dir); !made) {
    return std::unexpected(fmt::format("cannot create the data directory {}: {}",
                                       data_dir.string(), made.error()));
  }
  const auto path = data_dir / "kestrin.lock";
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, and with it the
  // lock; O_NOFOLLOW makes the open fail if the lock file is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("cannot open the lock file {}: {}", path.string(), std::strerror(errno)));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return std::unexpected(fmt::format(
          "another Kestrin process is already using the data directory {}", data_dir.string()));
    }
    return std::unexpected(
        fmt::format("cannot lock {}: {}", path.string(), std::strerror(error)));
  }
  // Held until the process ends (or starts again in its own place).
  g_lock_fd = fd;
  return {};
}

void release_instance_lock() {
  if (g_lock_fd < 0) return;
  ::flock(g_lock_fd, LOCK_UN);
  ::close(g_lock_fd);
  g_lock_fd = -1;
}

}  // namespace kestrin_app
