#pragma once

// Writes small archives entry by entry with libarchive's writer, for tests
// that need archives no well-behaved tool would make: absolute and ".." names,
// links that leave the destination, device nodes, more files than a limit.

#include <filesystem>
#include <string>
#include <vector>

#include "common/archive.h"

namespace kestrin_test {

struct Item {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo } kind = File;
  std::string path;
  std::string data;    // file content, or link target
  unsigned mode = 0644;
};

Item file(std::string path, std::string data, unsigned mode = 0644);
Item dir(std::string path);
Item symlink(std::string path, std::string target);
Item hardlink(std::string path, std::string target);

// Writes the items, in order, as a gzip-compressed tar or a ZIP archive; a
// failure of the writer fails the calling test.
void build(const std::filesystem::path& out, kestrin_common::archive::Format format,
           const std::vector<Item>& items);

}  // namespace kestrin_test
