#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

// What the file system tells of a file without reading it, to learn cheaply
// whether a file read earlier may have changed since.
//
// Any write, rename over, removal or change of times gives a file a new
// change time at least (and an atomic replacement a new inode). File times
// come from a clock that ticks every few milliseconds, though, so a second
// write within the same tick could keep every figure: a stamp taken while the
// file's times are that recent is not settled and must not stand for the
// file's content.
namespace kestrin_common {

struct FileStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The file's stamp, stat()ed (a link is followed, as a read follows it); a
// file that cannot be stat()ed is absent.
FileStamp stamp_file(const std::filesystem::path& file);

// The real-time clock, in nanoseconds since the epoch.
std::int64_t realtime_ns();

// True when `stamp`, taken after `taken_ns`, is of an absent file or of one
// whose times are far enough behind `taken_ns` that no later write can share
// them.
bool stamp_settled(const FileStamp& stamp, std::int64_t taken_ns);

}  // namespace kestrin_common
