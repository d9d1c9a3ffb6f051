#pragma once

// Unpacking a downloaded ZIP archive (a model archive or a server runtime
// pack) so that the live directory is never written into: the archive goes
// into a sibling staging directory, with every entry checked before a byte is
// written, and only a complete, checked result is swapped into place. A failed
// or cancelled extraction leaves the previous installation exactly as it was.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "common/cancel_flag.h"

namespace managed_vesk::install {

struct ExtractError {
  bool cancelled = false;
  std::string message;  // what went wrong, for the caller's own wrapper text
};

// The staging directory of a destination: "<destination>.staging".
std::filesystem::path staging_dir_for(const std::filesystem::path& destination);

// Removes the staging directory an interrupted extraction left behind.
void remove_stale_staging(const std::filesystem::path& destination);

// Unpacks `archive` into the staging directory of `destination`. When every
// entry lies below one common top folder, that folder's content is the
// result. Entries that would leave the staging directory (absolute paths,
// ".." components), links, device files, names given twice, and archives
// beyond the count, size and ratio limits are refused with a message before
// anything is written. Answers the directory that holds the result, ready for
// `swap_into_place`; the caller may check it first.
std::expected<std::filesystem::path, ExtractError> extract_to_staging(
    const std::filesystem::path& archive, const std::filesystem::path& destination,
    const kestrin_common::CancelFlag& cancel);

// Puts `prepared` (from extract_to_staging) in the place of `destination` in
// one step, exchanging it with an existing directory, and then removes the
// previous content and the staging directory. The error is the system's text;
// `destination` is then unchanged.
std::expected<void, std::string> swap_into_place(const std::filesystem::path& prepared,
                                                 const std::filesystem::path& destination);

// extract_to_staging followed by swap_into_place.
std::expected<void, ExtractError> extract_zip(const std::filesystem::path& archive,
                                              const std::filesystem::path& destination,
                                              const kestrin_common::CancelFlag& cancel);

}  // namespace managed_vesk::install
