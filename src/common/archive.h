#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/cancel_flag.h"

// Reading ZIP and gzip-compressed tar archives over libarchive, and unpacking
// one safely into a staging directory.
//
// libarchive only decodes: it enforces nothing about where entries go. Every
// check is ours: `extract` refuses, before it writes a single byte, an archive
// whose entries would leave the destination (absolute paths, "..", links whose
// targets leave it, entries below a symbolic link), name one path twice, hold
// device files, FIFOs or sockets, or pass the count, size and ratio limits; it
// then writes the entries while holding the written bytes to the same limits.
//
// A Reader or an extraction belongs to the thread that runs it; the cancel flag
// may be set from any thread and is seen before every entry, every data block
// and every read from the archive file, so a stalled or huge archive stops
// within one block.
namespace kestrin_common::archive {

namespace fs = std::filesystem;

enum class Format { Zip, TarGz };

// ".zip" is a ZIP archive; ".tar.gz" and ".tgz" are gzip-compressed tar
// archives; compared case-sensitively at the end of the name. None otherwise.
std::optional<Format> format_from_name(std::string_view file_name);

enum class EntryType { File, Directory, Symlink, Hardlink, Other };

struct Entry {
  std::string path;  // the path as stored in the archive
  EntryType type = EntryType::File;
  // The tar type flag of the entry's kind ('0' file, '1' hard link, '2'
  // symbolic link, '3' character device, '4' block device, '5' directory,
  // '6' FIFO, 'S' socket, '?' anything else), for messages.
  char type_flag = '0';
  std::optional<std::uint64_t> size;  // the declared size of the data, when stored
  std::uint32_t permissions = 0;      // the mode bits 0o7777 as stored
  std::string link_target;            // of a symbolic or hard link, as stored
};

// Sequential access to one archive's entries and their data.
class Reader {
 public:
  // Opens `archive` read-only. The error is the system's or libarchive's text.
  static std::expected<Reader, std::string> open(const fs::path& archive, Format format,
                                                 std::optional<CancelFlag> cancel = std::nullopt);
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry (its data not yet read), or none after the last one. A path
  // that cannot be decoded is an error. The data of the previous entry that was
  // not read is skipped.
  std::expected<std::optional<Entry>, std::string> next();

  // Reads the current entry's data into `buffer`; 0 at its end.
  std::expected<std::size_t, std::string> read(std::span<std::byte> buffer);

  // The text libarchive gives for a read that was ended by the cancel flag.
  static constexpr std::string_view kCancelledText = "archive read cancelled";

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Limits an extraction holds the archive to, both as declared and as written.
struct Limits {
  std::uint64_t max_total_bytes = 0;   // sum of regular files' sizes
  std::uint64_t max_files = 0;         // regular files plus hard links
  std::uint64_t max_symlinks = 0;      // symbolic links (tar only)
  std::uint64_t max_file_bytes = 0;    // one regular file
  // Largest ratio of unpacked bytes to the archive file's size; 0 for none.
  std::uint64_t max_ratio = 0;
  // Entries whose relative path holds two dots anywhere ("notes..txt" too)
  // are passed over without a word and the rest is unpacked. A ".." component
  // is refused whatever this says.
  bool skip_names_with_two_dots = false;
};

// What an extraction unpacked.
struct Stats {
  std::uint64_t total_bytes = 0;     // all regular files
  std::uint64_t files = 0;           // regular files plus hard links
  std::uint64_t symlinks = 0;
  std::uint64_t max_file_bytes = 0;  // the largest regular file
};

// Why an extraction stopped. Each caller words its own message from the fault
// and the fields the comment names; `path` is the entry's relative path unless
// said otherwise.
enum class Fault {
  Cancelled,              // the cancel flag was seen
  Open,                   // detail: the archive file cannot be opened
  ReadEntry,              // detail: an entry header cannot be read
  UnreadablePath,         // path: as far as known; the entry's path cannot be decoded
  PathOutside,            // path (as stored): absolute, or with ".."
  EmptyPath,              // the path holds no name at all
  DuplicatePath,          // path: named twice ("a/" and "a" collide too)
  FileTooLarge,           // path, value: declared size, limit
  TotalTooLarge,          // value: declared total so far, limit
  TooManyFiles,           // value: count so far, limit
  TooManySymlinks,        // value: count so far, limit
  RatioTooLarge,          // value: declared total, limit: archive size × ratio
  Overflow,               // detail: "bytes", "files" or "symlinks"; a counter overflowed
  ZipSymlink,             // path: a ZIP entry that is a symbolic link
  ForbiddenType,          // path, type_flag: a device, FIFO, socket or unknown entry
  LinkWithData,           // path, value: a link or directory entry with data
  LinkWithoutTarget,      // path, link_type: a link without a target
  LinkAbsolute,           // path, target: a link with an absolute target
  LinkOutside,            // path, target: a link whose target leaves the destination
  ThroughSymlink,         // path: an entry below a symbolic link
  HardlinkUntrusted,      // path, target: a hard link to no regular file of the archive
  CreateDirectory,        // path: the destination path; detail
  CreateParent,           // path: the parent's destination path; detail
  CreateFile,             // path: the destination path; detail
  ReadData,               // path, detail
  WriteData,              // path, detail
  ExceedsDeclared,        // path: more data than declared or than the file limit
  WrittenTotalTooLarge,   // value: written so far, limit
  SizeMismatch,           // path, value: declared, limit: written
  SetPermissions,         // path: the destination path; detail
  PlanMismatch,           // detail: "total", "file", "hardlink" or "symlink"; the second pass
                          // saw something the first did not
  HardlinkChainUnresolved,  // hard links whose targets never come into being
  CreateHardlink,         // path, target: destination paths; detail
  CreateSymlink,          // path: destination path, target: as stored; detail
};

struct Failure {
  Fault fault = Fault::Open;
  std::string path;
  std::string target;
  std::uint64_t value = 0;
  std::uint64_t limit = 0;
  char type_flag = 0;
  EntryType link_type = EntryType::Symlink;
  std::string detail;
};

// A plain English account of a failure, for logs and test output.
std::string describe(const Failure& failure);

// Unpacks `archive` into `destination` (created with its parents when missing;
// it should be a fresh, empty staging directory that belongs to the caller).
//
// Pass 1 reads every entry header and accepts the archive or refuses it:
// - paths: "." components are dropped; an absolute path or a ".." component
//   is refused, and so is a path named twice;
// - ZIP: directories and regular files only;
// - tar: regular files, directories, hard links whose target is a regular
//   file (or hard link) of the archive, and symbolic links with a relative
//   target that stays inside the destination when resolved from the link's
//   directory; no entry may lie below a symbolic link; devices, FIFOs and
//   sockets are refused;
// - the limits, on declared sizes: one file, the total, the file and link
//   counts, and the total against the archive's size.
// Pass 2 writes directories, then each regular file into a newly created file
// (never through an existing one), checking every 64 KiB block against the
// cancel flag, the entry's declared size and the limits; permissions are the
// stored ones masked with 0o777. Hard links, then symbolic links, are made
// last. What pass 2 wrote stays when it fails; the caller removes the staging
// directory.
std::expected<Stats, Failure> extract(const fs::path& archive, Format format,
                                      const fs::path& destination, const Limits& limits,
                                      std::optional<CancelFlag> cancel = std::nullopt);

// A stored entry path as plain relative components joined by "/": "." and
// empty components dropped; none for an absolute path or a ".." component, or
// when nothing remains.
std::optional<std::string> safe_relative_path(std::string_view stored);

}  // namespace kestrin_common::archive
