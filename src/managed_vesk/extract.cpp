#include "managed_vesk/extract.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/archive.h"
#include "managed_vesk/download.h"

namespace managed_vesk::install {

namespace fs = std::filesystem;
namespace archive = kestrin_common::archive;

namespace {

// Model archives and server packs hold a handful of large files; these bounds
// leave them ample room and stop archives built to exhaust the disk.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
archive::Limits extraction_limits() {
  archive::Limits limits;
  limits.max_total_bytes = 64 * kGiB;
  limits.max_file_bytes = 32 * kGiB;
  limits.max_files = 10000;
  limits.max_symlinks = 0;
  // Weights and executables compress modestly; a hundredfold expansion is what
  // a crafted archive looks like.
  limits.max_ratio = 100;
  limits.skip_names_with_two_dots = true;
  return limits;
}

}  // namespace

fs::path staging_dir_for(const fs::path& destination) {
  return with_suffix(destination, ".staging");
}

void remove_stale_staging(const fs::path& destination) {
  std::error_code ec;
  fs::remove_all(staging_dir_for(destination), ec);
}

std::expected<fs::path, ExtractError> extract_to_staging(const fs::path& archive_path,
                                                         const fs::path& destination,
                                                         const kestrin_common::CancelFlag& cancel) {
  const auto staging = staging_dir_for(destination);
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) return std::unexpected(ExtractError{false, ec.message()});
  const auto stats =
      archive::extract(archive_path, archive::Format::Zip, staging, extraction_limits(), cancel);
  if (!stats) {
    fs::remove_all(staging, ec);
    const bool cancelled = stats.error().fault == archive::Fault::Cancelled;
    return std::unexpected(ExtractError{cancelled, archive::describe(stats.error())});
  }
  fs::create_directories(staging, ec);  // an empty archive still gives a directory
  // One common top folder: its content is the result.
  fs::path only;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(staging, ec)) {
    only = entry.path();
    ++count;
  }
  if (count == 1 && fs::is_directory(fs::symlink_status(only, ec))) return only;
  return staging;
}

std::expected<void, std::string> swap_into_place(const fs::path& prepared,
                                                 const fs::path& destination) {
  std::error_code ec;
  const auto staging = staging_dir_for(destination);
  if (fs::exists(fs::symlink_status(destination, ec))) {
    // Both names stay valid at every moment: a crash leaves either the old or
    // the new content in place, and the other in the staging directory.
    if (::renameat2(AT_FDCWD, prepared.c_str(), AT_FDCWD, destination.c_str(),
                    RENAME_EXCHANGE) != 0) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  } else {
    fs::create_directories(destination.parent_path(), ec);
    fs::rename(prepared, destination, ec);
    if (ec) return std::unexpected(ec.message());
  }
  // `prepared` now holds the previous content, if any, inside or as the
  // staging directory.
  fs::remove_all(prepared, ec);
  fs::remove_all(staging, ec);
  return {};
}

std::expected<void, ExtractError> extract_zip(const fs::path& archive_path,
                                              const fs::path& destination,
                                              const kestrin_common::CancelFlag& cancel) {
  auto prepared = extract_to_staging(archive_path, destination, cancel);
  if (!prepared) return std::unexpected(prepared.error());
  if (auto swapped = swap_into_place(*prepared, destination); !swapped) {
    remove_stale_staging(destination);
    return std::unexpected(ExtractError{false, swapped.error()});
  }
  return {};
}

}  // namespace managed_vesk::install
