#include "common/file_stamp.h"

#include <algorithm>
#include <ctime>

namespace kestrin_common {

namespace {

// File times may lag the precise clock by a tick (a jiffy: 1 to 10 ms); this
// margin leaves room for several.
constexpr std::int64_t kSettleNs = 100'000'000;

std::int64_t ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

FileStamp stamp_file(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  FileStamp stamp;
  stamp.present = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modified_ns = ns_of(info.st_mtim);
  stamp.changed_ns = ns_of(info.st_ctim);
  return stamp;
}

std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

bool stamp_settled(const FileStamp& stamp, std::int64_t taken_ns) {
  if (!stamp.present) return true;
  return std::max(stamp.modified_ns, stamp.changed_ns) < taken_ns - kSettleNs;
}

}  // namespace kestrin_common
