#pragma once

#include <cstddef>
#include <string_view>

namespace kestrin_common {

// Writes all `size` bytes at `data` to `fd`: a write the kernel cut short is
// continued where it stopped, and one interrupted by a signal before it wrote
// anything is tried again. Answers 0, or the errno of the write that failed
// (EIO for a write that made no progress at all); the bytes before it may
// already be written. Neither flushes nor closes `fd`.
int write_all(int fd, const void* data, std::size_t size);

inline int write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}

}  // namespace kestrin_common
