#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace kestrin_common {

int write_all(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, at, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of a non-empty buffer that took nothing would be tried forever.
    if (written == 0) return EIO;
    at += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace kestrin_common
