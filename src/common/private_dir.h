#pragma once

#include <expected>
#include <filesystem>
#include <string>

// Folders and files that hold what is the user's alone (the data directory
// with its jobs, the logs, which name the user's documents): readable by the
// user only, whatever the umask says.
namespace kestrin_common::private_dir {

// Mode of the files written into such folders.
inline constexpr unsigned kFileMode = 0600;

// Creates `dir` (and its missing parents, with the usual mode) and leaves `dir`
// itself with mode 0700. An existing directory of this user is narrowed to 0700
// (where the file system allows it); one that is not a directory or belongs to
// someone else is reported, and a link to a directory is followed as it is.
// The message is the system's.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

}  // namespace kestrin_common::private_dir
