/*
 * Reads ZIP and gzip-compressed tar archives through libarchive and unpacks them in two passes.
 * The first reads the entry headers, checks names, links and limits, and collects them in a Plan;
 * nothing is created on disk until it has succeeded. The second opens the archive again, writes
 * directories and files as they come, then the hard links and last the symbolic links, and fails
 * where a file or link is not in the plan. Failures travel as Failure values, which describe turns
 * into text. Cancellation is polled between entries, blocks and links, and inside the read
 * callback.
 */
#include "common/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/write_all.h"

namespace kestrin_common::archive {

namespace {

// Size of the buffer behind libarchive's read callback and of the block that write_file copies
// with.
constexpr std::size_t kReadBlock = 64 * 1024;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Keeps empty components, which the callers skip themselves: "a//b" gives "a", "", "b", and "a/"
// gives "a", "". An empty text gives one empty part, so the result always has at least one
// element. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    parts.push_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The digits are the type flags of tar headers, kept for the message about a forbidden type. The
// hard link is tested first because libarchive reports it through a separate field, not through
// the file type.
char type_flag_of(mode_t filetype, bool hardlink) {
  if (hardlink) return '1';
  switch (filetype) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    case AE_IFSOCK: return 'S';
    default: return '?';
  }
}

}  // namespace

// The comparison is case-sensitive: "a.tgz" is TarGz, "a.ZIP" is nothing.
std::optional<Format> format_from_name(std::string_view file_name) {
  if (file_name.ends_with(".zip")) return Format::Zip;
  if (file_name.ends_with(".tar.gz") || file_name.ends_with(".tgz")) return Format::TarGz;
  return std::nullopt;
}

// Brings a stored name into one spelling, so that names can be compared as strings: "./a//b/"
// becomes "a/b". An absolute name, a ".." component anywhere (even in "a/../b") and a name with
// nothing left, such as "./", give nullopt.
std::optional<std::string> safe_relative_path(std::string_view stored) {
  if (stored.starts_with('/')) return std::nullopt;
  std::string out;
  for (const std::string_view part : split(stored)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- Reader ------------------------------------------------------------------------

struct Reader::State {
  ::archive* handle = nullptr;
  int fd = -1;
  std::optional<CancelFlag> cancel;
  // Belongs to the state because libarchive goes on using the returned pointer after on_read has
  // returned.
  std::vector<std::byte> buffer = std::vector<std::byte>(kReadBlock);

  // Also cleans up after each early return of Reader::open, whichever of the two was acquired by
  // then. The handle goes first, since its callbacks work on the descriptor.
  ~State() {
    if (handle != nullptr) archive_read_free(handle);
    if (fd >= 0) ::close(fd);
  }

  // Returns the number of bytes read, 0 at the end of the file and -1 after setting an error. The
  // cancel flag is checked here too, because a single libarchive call may read many blocks before
  // control comes back to the loops of the two passes.
  static la_ssize_t on_read(::archive* a, void* self, const void** out) {
    auto* s = static_cast<State*>(self);
    if (s->cancel && s->cancel->is_cancelled()) {
      archive_set_error(a, ECANCELED, "%s", Reader::kCancelledText.data());
      return -1;
    }
    for (;;) {
      const ssize_t n = ::read(s->fd, s->buffer.data(), s->buffer.size());
      // A signal that interrupts the read is no error; the same read is made again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        archive_set_error(a, errno, "%s", errno_text(errno).c_str());
        return -1;
      }
      *out = s->buffer.data();
      return n;
    }
  }
  static la_int64_t on_seek(::archive*, void* self, la_int64_t offset, int whence) {
    auto* s = static_cast<State*>(self);
    const off_t at = ::lseek(s->fd, static_cast<off_t>(offset), whence);
    return at < 0 ? ARCHIVE_FATAL : static_cast<la_int64_t>(at);
  }
  // Returns how far the position really moved, which libarchive takes as the number of bytes
  // skipped.
  static la_int64_t on_skip(::archive*, void* self, la_int64_t request) {
    auto* s = static_cast<State*>(self);
    const off_t here = ::lseek(s->fd, 0, SEEK_CUR);
    if (here < 0) return 0;  // libarchive then reads through instead
    const off_t there = ::lseek(s->fd, static_cast<off_t>(request), SEEK_CUR);
    return there < 0 ? 0 : static_cast<la_int64_t>(there - here);
  }
};

// The state is held by pointer because libarchive keeps its address as callback data: moving a
// Reader leaves the State where it is.
Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

// The format chooses which libarchive readers are enabled, so the content must match the format
// the caller names. On success the Reader stands before the first entry, and next must be called
// before read.
std::expected<Reader, std::string> Reader::open(const fs::path& archive, Format format,
                                                std::optional<CancelFlag> cancel) {
  auto state = std::make_unique<State>();
  state->cancel = std::move(cancel);
  state->fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (state->fd < 0) return std::unexpected(errno_text(errno));
  state->handle = archive_read_new();
  if (state->handle == nullptr)
    return std::unexpected(std::string("cannot create an archive reader"));
  ::archive* a = state->handle;
  if (format == Format::Zip) {
    // The seekable reader walks the central directory, whose sizes and names
    // are the ones that count; the streaming reader would trust local headers.
    archive_read_support_format_zip_seekable(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  // The callbacks and their data must be set before archive_read_open1, which already reads
  // through them.
  archive_read_set_callback_data(a, state.get());
  archive_read_set_read_callback(a, &State::on_read);
  archive_read_set_seek_callback(a, &State::on_seek);
  archive_read_set_skip_callback(a, &State::on_skip);
  if (archive_read_open1(a) != ARCHIVE_OK) {
    return std::unexpected(std::string(archive_error_string(a) ? archive_error_string(a)
                                                               : "cannot read the archive"));
  }
  return Reader(std::move(state));
}

// Three outcomes: an entry, an empty optional at the end of the archive, or an error text. Moving
// on makes libarchive pass over data of the previous entry that was not read, so the planning pass
// can go from header to header.
std::expected<std::optional<Entry>, std::string> Reader::next() {
  ::archive* a = state_->handle;
  archive_entry* e = nullptr;
  const int r = archive_read_next_header(a, &e);
  if (r == ARCHIVE_EOF) return std::optional<Entry>{};
  // With ARCHIVE_WARN the entry is still usable, so it is accepted; a worse status ends the
  // reading.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    const char* text = archive_error_string(a);
    return std::unexpected(std::string(text != nullptr ? text : "cannot read an entry"));
  }
  const char* path = archive_entry_pathname(e);
  if (path == nullptr) return std::unexpected(std::string("the entry's path cannot be decoded"));
  Entry entry;
  entry.path = path;
  const char* hardlink = archive_entry_hardlink(e);
  const auto filetype = static_cast<mode_t>(archive_entry_filetype(e));
  entry.type_flag = type_flag_of(filetype, hardlink != nullptr);
  // Must come before the file type tests: a hard link may carry the type of a regular file and
  // would otherwise be taken for one.
  if (hardlink != nullptr) {
    entry.type = EntryType::Hardlink;
    entry.link_target = hardlink;
  } else if (filetype == AE_IFREG) {
    entry.type = EntryType::File;
  } else if (filetype == AE_IFDIR) {
    entry.type = EntryType::Directory;
  } else if (filetype == AE_IFLNK) {
    entry.type = EntryType::Symlink;
    const char* target = archive_entry_symlink(e);
    if (target != nullptr) entry.link_target = target;
  } else {
    entry.type = EntryType::Other;
  }
  // An entry without a stored size leaves the field empty, which both passes later count as 0.
  if (archive_entry_size_is_set(e) != 0 && archive_entry_size(e) >= 0) {
    entry.size = static_cast<std::uint64_t>(archive_entry_size(e));
  }
  // Keeps the set-user-ID, set-group-ID and sticky bits as well; write_file drops them.
  entry.permissions = static_cast<std::uint32_t>(archive_entry_perm(e)) & 07777u;
  return entry;
}

// Returns 0 at the end of the current entry's data, not of the archive. Fewer bytes than the
// buffer holds do not mean the end.
std::expected<std::size_t, std::string> Reader::read(std::span<std::byte> buffer) {
  const la_ssize_t n = archive_read_data(state_->handle, buffer.data(), buffer.size());
  if (n < 0) {
    const char* text = archive_error_string(state_->handle);
    return std::unexpected(std::string(text != nullptr ? text : "cannot read the entry's data"));
  }
  return static_cast<std::size_t>(n);
}

// ---- Extraction -----------------------------------------------------------------------

namespace {

Failure fault(Fault kind, std::string path = {}) {
  Failure f;
  f.fault = kind;
  f.path = std::move(path);
  return f;
}

Failure fault_detail(Fault kind, std::string path, std::string detail) {
  Failure f = fault(kind, std::move(path));
  f.detail = std::move(detail);
  return f;
}

// Carries the two numbers that describe prints, usually the measured value and the limit it broke.
Failure fault_numbers(Fault kind, std::string path, std::uint64_t value, std::uint64_t limit) {
  Failure f = fault(kind, std::move(path));
  f.value = value;
  f.limit = limit;
  return f;
}

// Adds only if the sum fits and leaves the total as it was otherwise. The test subtracts so that
// it cannot overflow itself: with a total of UINT64_MAX - 1 an amount of 2 is refused and 1 is
// accepted.
bool add(std::uint64_t& total, std::uint64_t amount) {
  if (total > UINT64_MAX - amount) return false;
  total += amount;
  return true;
}

// A link target resolved from `start` (a stack of names): "." is skipped, ".."
// pops, an empty component is skipped. False when it climbs above the root.
bool stays_inside(std::vector<std::string_view> stack, std::string_view target) {
  // For the link "a/b/l" the stack starts as a, b. The target "../../x" pops both and ends at x,
  // inside; "../../../x" meets an empty stack and fails. The check works on names alone and never
  // looks at the disk.
  for (const std::string_view part : split(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else {
      stack.push_back(part);
    }
  }
  return true;
}

// A symbolic link's target counts from the directory that holds the link, a hard link's from the
// root of the archive; from_link_directory makes the difference.
std::optional<Failure> check_link_target(const std::string& link, const std::string& target,
                                         bool from_link_directory) {
  if (target.starts_with('/')) {
    Failure f = fault(Fault::LinkAbsolute, link);
    f.target = target;
    return f;
  }
  std::vector<std::string_view> stack;
  if (from_link_directory) {
    stack = split(link);
    // Drops the link's own name and leaves its directory. The stack is not empty here, since split
    // returns at least one part.
    stack.pop_back();
  }
  if (!stays_inside(std::move(stack), target)) {
    Failure f = fault(Fault::LinkOutside, link);
    f.target = target;
    return f;
  }
  return std::nullopt;
}

// What the first pass learned about the archive. Paths are the normalized ones from checked_path,
// so the second pass finds its entries by plain string comparison. The register methods may have
// changed the counters when they fail, so a plan is of no use after a failure.
struct Plan {
  // Every registered path of whatever type, for finding duplicates and paths below a symbolic
  // link.
  std::set<std::string> paths;
  // Holds the hard links too, since they are registered through register_file.
  std::set<std::string> files;
  std::map<std::string, std::string> symlinks;   // path -> target as stored
  std::map<std::string, std::string> hardlinks;  // path -> target as stored
  // The order of the archive, which the map does not keep; the links are created in it.
  std::vector<std::string> symlink_order;
  Stats stats;

  // Two entries may not share a path, not even two directories. As the names are normalized, "a"
  // and "./a/" count as the same.
  std::optional<Failure> register_path(const std::string& path) {
    if (!paths.insert(path).second) return fault(Fault::DuplicatePath, path);
    return std::nullopt;
  }

  // The limits are inclusive: a file of exactly max_file_bytes passes. The counters are raised
  // first and compared afterwards, so a failure reports the total with the offending file
  // included.
  std::optional<Failure> register_file(const std::string& path, std::uint64_t size,
                                       const Limits& limits) {
    if (auto f = register_path(path)) return f;
    if (size > limits.max_file_bytes) {
      return fault_numbers(Fault::FileTooLarge, path, size, limits.max_file_bytes);
    }
    if (!add(stats.total_bytes, size)) return fault_detail(Fault::Overflow, {}, "bytes");
    if (!add(stats.files, 1)) return fault_detail(Fault::Overflow, {}, "files");
    stats.max_file_bytes = std::max(stats.max_file_bytes, size);
    if (stats.total_bytes > limits.max_total_bytes) {
      return fault_numbers(Fault::TotalTooLarge, {}, stats.total_bytes, limits.max_total_bytes);
    }
    if (stats.files > limits.max_files) {
      return fault_numbers(Fault::TooManyFiles, {}, stats.files, limits.max_files);
    }
    files.insert(path);
    return std::nullopt;
  }

  // Checks the target by itself only. Whether another entry lies below the link is left to finish,
  // because that entry may come later in the archive.
  std::optional<Failure> register_symlink(const std::string& path, const std::string& target,
                                          const Limits& limits) {
    if (auto f = register_path(path)) return f;
    if (!add(stats.symlinks, 1)) return fault_detail(Fault::Overflow, {}, "symlinks");
    if (stats.symlinks > limits.max_symlinks) {
      return fault_numbers(Fault::TooManySymlinks, {}, stats.symlinks, limits.max_symlinks);
    }
    if (auto f = check_link_target(path, target, /*from_link_directory=*/true)) return f;
    symlinks.emplace(path, target);
    symlink_order.push_back(path);
    return std::nullopt;
  }

  // The checks that need the whole archive; to be called once, after the last entry has been
  // registered.
  std::optional<Failure> finish(std::uint64_t archive_bytes, const Limits& limits) const {
    if (!symlinks.empty()) {
      for (const std::string& path : paths) {
        // Walks up through the parents: for "a/b/c" it tests "a/b", then "a". If one of them is a
        // symbolic link, the entry would be written wherever that link points. The test for slash
        // > 0 keeps slash - 1 from wrapping around.
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
          if (symlinks.contains(path.substr(0, slash))) return fault(Fault::ThroughSymlink, path);
        }
      }
    }
    for (const auto& [link, target] : hardlinks) {
      // Targets are kept as stored, so they are normalized before the lookup. One that cannot be
      // normalized, such as "a/../b", is looked up unchanged and is not found, because registered
      // paths have no ".." component.
      const auto normal = safe_relative_path(target).value_or(target);
      if ((!files.contains(normal) && !hardlinks.contains(normal)) || symlinks.contains(normal)) {
        Failure f = fault(Fault::HardlinkUntrusted, link);
        f.target = target;
        return f;
      }
    }
    // A ratio limit of 0 or an unknown archive size turns this check off. With 1000 archive bytes
    // and a ratio of 100, up to 100000 unpacked bytes pass. Where the product would overflow, the
    // allowance becomes UINT64_MAX.
    if (limits.max_ratio > 0 && archive_bytes > 0) {
      const std::uint64_t allowed =
          archive_bytes > UINT64_MAX / limits.max_ratio ? UINT64_MAX
                                                        : archive_bytes * limits.max_ratio;
      if (stats.total_bytes > allowed) {
        return fault_numbers(Fault::RatioTooLarge, {}, stats.total_bytes, allowed);
      }
    }
    return std::nullopt;
  }
};

bool cancelled(const std::optional<CancelFlag>& cancel) {
  return cancel && cancel->is_cancelled();
}

// A read error that the cancel flag caused is a cancellation.
Failure read_failure(Fault kind, std::string path, std::string detail,
                     const std::optional<CancelFlag>& cancel) {
  // The flag is read again here because the reader passes on only a text, which does not tell a
  // cancellation from a real read error.
  if (cancelled(cancel)) return fault(Fault::Cancelled);
  return fault_detail(kind, std::move(path), std::move(detail));
}

// The entry's relative path after the checks that both passes make.
std::expected<std::string, Failure> checked_path(const Entry& entry) {
  if (entry.path.starts_with('/')) return std::unexpected(fault(Fault::PathOutside, entry.path));
  // Looked for separately although safe_relative_path refuses ".." as well: that function gives
  // the same nullopt for both causes. After this loop, nullopt can only mean that no name is left,
  // as with "./".
  for (const std::string_view part : split(entry.path)) {
    if (part == "..") return std::unexpected(fault(Fault::PathOutside, entry.path));
  }
  auto relative = safe_relative_path(entry.path);
  if (!relative) return std::unexpected(fault(Fault::EmptyPath, entry.path));
  return std::move(*relative);
}

// Both passes pass over the same entries, so the plan and the writing agree.
bool skipped(const std::string& relative, const Limits& limits) {
  // Concerns names such as "a..b"; a whole ".." component has already failed in checked_path.
  return limits.skip_names_with_two_dots && relative.find("..") != std::string::npos;
}

// Reads the entries without their data and stops at the first violation. The sizes are therefore
// only the declared ones; write_file holds the real data to them.
std::expected<Plan, Failure> plan_archive(const fs::path& archive, Format format,
                                          const Limits& limits,
                                          const std::optional<CancelFlag>& cancel) {
  auto reader = Reader::open(archive, format, cancel);
  if (!reader) return std::unexpected(read_failure(Fault::Open, {}, reader.error(), cancel));
  Plan plan;
  for (;;) {
    if (cancelled(cancel)) return std::unexpected(fault(Fault::Cancelled));
    auto next = reader->next();
    if (!next) return std::unexpected(read_failure(Fault::ReadEntry, {}, next.error(), cancel));
    if (!*next) break;
    const Entry& entry = **next;
    auto path = checked_path(entry);
    if (!path) return std::unexpected(std::move(path.error()));
    if (skipped(*path, limits)) continue;
    const std::uint64_t size = entry.size.value_or(0);
    std::optional<Failure> failed;
    // A ZIP archive may contain only files and directories. Symbolic links get a fault of their
    // own; hard links and other types end in ForbiddenType.
    if (format == Format::Zip) {
      if (entry.type == EntryType::Symlink) return std::unexpected(fault(Fault::ZipSymlink, *path));
      if (entry.type == EntryType::Directory) {
        failed = plan.register_path(*path);
      } else if (entry.type == EntryType::File) {
        failed = plan.register_file(*path, size, limits);
      } else {
        Failure f = fault(Fault::ForbiddenType, *path);
        f.type_flag = entry.type_flag;
        return std::unexpected(f);
      }
    } else {
      const bool link_or_dir = entry.type == EntryType::Hardlink ||
                               entry.type == EntryType::Symlink ||
                               entry.type == EntryType::Directory;
      // Links and directories bring no data of their own, so a declared size is refused here; it
      // would otherwise be missing from the totals.
      if (link_or_dir && size != 0) {
        return std::unexpected(fault_numbers(Fault::LinkWithData, *path, size, 0));
      }
      if ((entry.type == EntryType::Hardlink || entry.type == EntryType::Symlink) &&
          entry.link_target.empty()) {
        Failure f = fault(Fault::LinkWithoutTarget, *path);
        f.link_type = entry.type;
        return std::unexpected(f);
      }
      switch (entry.type) {
        case EntryType::File: failed = plan.register_file(*path, size, limits); break;
        case EntryType::Directory: failed = plan.register_path(*path); break;
        case EntryType::Symlink:
          failed = plan.register_symlink(*path, entry.link_target, limits);
          break;
        case EntryType::Hardlink:
          // Size 0, because the bytes belong to the target. The link still takes up its path and
          // counts as one of max_files.
          failed = plan.register_file(*path, 0, limits);
          if (!failed) failed = check_link_target(*path, entry.link_target, false);
          if (!failed) plan.hardlinks.emplace(*path, entry.link_target);
          break;
        case EntryType::Other: {
          Failure f = fault(Fault::ForbiddenType, *path);
          f.type_flag = entry.type_flag;
          return std::unexpected(f);
        }
      }
    }
    // The one exit for the failures that the register methods of both branches leave in failed.
    if (failed) return std::unexpected(std::move(*failed));
  }
  std::error_code ec;
  const auto archive_bytes = fs::file_size(archive, ec);
  // If the size of the archive cannot be read, 0 is passed, which makes finish leave out the ratio
  // check.
  if (auto failed = plan.finish(ec ? 0 : archive_bytes, limits)) {
    return std::unexpected(std::move(*failed));
  }
  return plan;
}

// Directories that already exist are no error, so callers need not track what has been made. The
// kind tells the failure of a parent directory from that of an entry's own directory.
std::optional<Failure> make_directories(const fs::path& dir, Fault kind) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fault_detail(kind, dir.string(), ec.message());
  return std::nullopt;
}

// Copies the current entry's data into a newly created file.
std::optional<Failure> write_file(Reader& reader, const Entry& entry, const std::string& path,
                                  const fs::path& target, const Limits& limits,
                                  std::uint64_t& written_total,
                                  const std::optional<CancelFlag>& cancel) {
  if (auto f = make_directories(target.parent_path(), Fault::CreateParent)) return f;
  // O_EXCL makes the call fail if anything already has this name, so an existing file is never
  // overwritten, nor a link at this name followed.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fault_detail(Fault::CreateFile, target.string(), errno_text(errno));
  const std::uint64_t declared = entry.size.value_or(0);
  // A file declared as 10 bytes may deliver at most 10, and never more than max_file_bytes. An
  // entry without a size may deliver none.
  const std::uint64_t allowed = std::min(declared, limits.max_file_bytes);
  std::vector<std::byte> block(kReadBlock);
  std::uint64_t written = 0;
  std::optional<Failure> failed;
  while (!failed) {
    if (cancelled(cancel)) {
      failed = fault(Fault::Cancelled);
      break;
    }
    auto n = reader.read(block);
    if (!n) {
      failed = read_failure(Fault::ReadData, path, n.error(), cancel);
      break;
    }
    if (*n == 0) break;
    // All counting comes before the write, so the block that breaks a limit does not reach the
    // disk.
    if (!add(written, *n) || written > allowed) {
      failed = fault(Fault::ExceedsDeclared, path);
      break;
    }
    if (!add(written_total, *n)) {
      failed = fault_detail(Fault::Overflow, {}, "bytes");
      break;
    }
    if (written_total > limits.max_total_bytes) {
      failed =
          fault_numbers(Fault::WrittenTotalTooLarge, {}, written_total, limits.max_total_bytes);
      break;
    }
    if (const int error = write_all(fd, block.data(), *n); error != 0) {
      failed = fault_detail(Fault::WriteData, path, errno_text(error));
    }
  }
  // Too much data was caught in the loop; what this still finds is an entry that ended early. The
  // fault carries the declared size as value and the written one as limit.
  if (!failed && written != declared) {
    failed = fault_numbers(Fault::SizeMismatch, path, declared, written);
  }
  // fchmod sets the stored mode exactly, while the mode given to open is narrowed by the umask.
  // Only the nine permission bits are taken over.
  if (!failed && ::fchmod(fd, static_cast<mode_t>(entry.permissions & 0777u)) != 0) {
    failed = fault_detail(Fault::SetPermissions, target.string(), errno_text(errno));
  }
  // Closes the file on the failure paths too. An error of close can be a late write error, so it
  // counts, but it does not replace an earlier failure.
  if (::close(fd) != 0 && !failed) failed = fault_detail(Fault::WriteData, path, errno_text(errno));
  return failed;
}

// Returns at the first failure and leaves in place what it has created so far. The entries go
// through the same path checks and the same skipping as in the first pass, then through a
// comparison with the plan.
std::expected<Stats, Failure> write_archive(const fs::path& archive, Format format,
                                            const fs::path& destination, const Limits& limits,
                                            const Plan& plan,
                                            const std::optional<CancelFlag>& cancel) {
  if (auto f = make_directories(destination, Fault::CreateDirectory)) return std::unexpected(*f);
  auto reader = Reader::open(archive, format, cancel);
  if (!reader) return std::unexpected(read_failure(Fault::Open, {}, reader.error(), cancel));
  std::uint64_t written_total = 0;
  std::vector<std::pair<std::string, std::string>> pending_hardlinks;
  for (;;) {
    if (cancelled(cancel)) return std::unexpected(fault(Fault::Cancelled));
    auto next = reader->next();
    if (!next) return std::unexpected(read_failure(Fault::ReadEntry, {}, next.error(), cancel));
    if (!*next) break;
    const Entry& entry = **next;
    auto path = checked_path(entry);
    if (!path) return std::unexpected(std::move(path.error()));
    if (skipped(*path, limits)) continue;
    const fs::path target = destination / *path;
    switch (entry.type) {
      case EntryType::Directory:
        // The stored permissions of a directory are not applied; it gets the default mode.
        if (auto f = make_directories(target, Fault::CreateDirectory)) return std::unexpected(*f);
        break;
      case EntryType::File:
        if (!plan.files.contains(*path)) {
          return std::unexpected(fault_detail(Fault::PlanMismatch, *path, "file"));
        }
        if (auto f = write_file(*reader, entry, *path, target, limits, written_total, cancel)) {
          return std::unexpected(*f);
        }
        break;
      case EntryType::Hardlink:
        if (!plan.hardlinks.contains(*path)) {
          return std::unexpected(fault_detail(Fault::PlanMismatch, *path, "hardlink"));
        }
        // Put off until all files are written, as the target may come later in the archive.
        pending_hardlinks.emplace_back(*path, entry.link_target);
        break;
      case EntryType::Symlink:
        if (!plan.symlinks.contains(*path)) {
          return std::unexpected(fault_detail(Fault::PlanMismatch, *path, "symlink"));
        }
        // Created from the plan at the end. While files are being written, no symbolic link from
        // this archive exists that a path could pass through.
        break;
      case EntryType::Other: break;  // refused by the plan
    }
  }
  // The lookups above find entries that were added; this also finds missing or changed data, since
  // fewer bytes than planned give a different sum.
  if (written_total != plan.stats.total_bytes) {
    return std::unexpected(fault_detail(Fault::PlanMismatch, {}, "total"));
  }

  // Hard links in sweeps: a link whose target is itself a link waits until
  // that one exists; a sweep that makes nothing means a chain that never ends.
  while (!pending_hardlinks.empty()) {
    if (cancelled(cancel)) return std::unexpected(fault(Fault::Cancelled));
    std::vector<std::pair<std::string, std::string>> waiting;
    // With c -> b and b -> a in this order, the first sweep leaves c waiting and makes b, and the
    // second makes c.
    for (const auto& [link, stored] : pending_hardlinks) {
      const fs::path from = destination / link;
      const fs::path to = destination / safe_relative_path(stored).value_or(stored);
      struct stat info {};
      // lstat does not follow a symbolic link, so only a regular file under exactly this name
      // counts as present.
      if (::lstat(to.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        waiting.emplace_back(link, stored);
        continue;
      }
      if (auto f = make_directories(from.parent_path(), Fault::CreateParent)) {
        return std::unexpected(*f);
      }
      if (::link(to.c_str(), from.c_str()) != 0) {
        Failure f = fault_detail(Fault::CreateHardlink, from.string(), errno_text(errno));
        f.target = to.string();
        return std::unexpected(f);
      }
    }
    // The plan lets x -> y and y -> x pass, because each target is a registered path. Here both go
    // on waiting, and the unchanged count ends the loop.
    if (waiting.size() == pending_hardlinks.size()) {
      return std::unexpected(fault(Fault::HardlinkChainUnresolved));
    }
    pending_hardlinks = std::move(waiting);
  }

  for (const std::string& link : plan.symlink_order) {
    if (cancelled(cancel)) return std::unexpected(fault(Fault::Cancelled));
    const fs::path from = destination / link;
    if (auto f = make_directories(from.parent_path(), Fault::CreateParent)) {
      return std::unexpected(*f);
    }
    // The lookup always succeeds, as register_symlink fills the map and the order together. The
    // target is written as stored; the system resolves it from the link's directory, as
    // check_link_target did.
    const std::string& stored = plan.symlinks.at(link);
    if (::symlink(stored.c_str(), from.c_str()) != 0) {
      Failure f = fault_detail(Fault::CreateSymlink, from.string(), errno_text(errno));
      f.target = stored;
      return std::unexpected(f);
    }
  }
  return plan.stats;
}

}  // namespace

// A refused archive leaves the destination untouched, because planning ends before anything is
// created. The archive is opened by path twice and must stay the same in between; the plan serves
// to notice a difference. On success the returned counts are those of the plan.
std::expected<Stats, Failure> extract(const fs::path& archive, Format format,
                                      const fs::path& destination, const Limits& limits,
                                      std::optional<CancelFlag> cancel) {
  auto plan = plan_archive(archive, format, limits, cancel);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return write_archive(archive, format, destination, limits, *plan, cancel);
}

// The switch has no default, so a compiler can warn when a new Fault lacks its text; the last
// return covers values outside the enumeration.
std::string describe(const Failure& f) {
  switch (f.fault) {
    case Fault::Cancelled: return "extraction cancelled";
    case Fault::Open: return fmt::format("cannot open the archive: {}", f.detail);
    case Fault::ReadEntry: return fmt::format("cannot read an entry: {}", f.detail);
    case Fault::UnreadablePath: return fmt::format("unreadable entry path: {}", f.path);
    case Fault::PathOutside: return fmt::format("path leaves the destination: {}", f.path);
    case Fault::EmptyPath: return fmt::format("empty path: {}", f.path);
    case Fault::DuplicatePath: return fmt::format("duplicate path: {}", f.path);
    case Fault::FileTooLarge:
      return fmt::format("file too large: {} ({} > {} bytes)", f.path, f.value, f.limit);
    case Fault::TotalTooLarge:
      return fmt::format("unpacked size too large ({} > {} bytes)", f.value, f.limit);
    case Fault::TooManyFiles: return fmt::format("too many files ({} > {})", f.value, f.limit);
    case Fault::TooManySymlinks:
      return fmt::format("too many symbolic links ({} > {})", f.value, f.limit);
    case Fault::RatioTooLarge:
      return fmt::format("unpacked size out of proportion to the archive ({} > {} bytes)",
                         f.value, f.limit);
    case Fault::Overflow: return fmt::format("counter overflow: {}", f.detail);
    case Fault::ZipSymlink: return fmt::format("symbolic link in a ZIP archive: {}", f.path);
    case Fault::ForbiddenType:
      return fmt::format("entry type {} not allowed: {}", f.type_flag, f.path);
    case Fault::LinkWithData:
      return fmt::format("link or directory with data: {} ({} bytes)", f.path, f.value);
    case Fault::LinkWithoutTarget: return fmt::format("link without a target: {}", f.path);
    case Fault::LinkAbsolute:
      return fmt::format("link with an absolute target: {} -> {}", f.path, f.target);
    case Fault::LinkOutside:
      return fmt::format("link target leaves the destination: {} -> {}", f.path, f.target);
    case Fault::ThroughSymlink: return fmt::format("path below a symbolic link: {}", f.path);
    case Fault::HardlinkUntrusted:
      return fmt::format("hard link to no regular file: {} -> {}", f.path, f.target);
    case Fault::CreateDirectory:
      return fmt::format("cannot create directory {}: {}", f.path, f.detail);
    case Fault::CreateParent:
      return fmt::format("cannot create directory {}: {}", f.path, f.detail);
    case Fault::CreateFile: return fmt::format("cannot create file {}: {}", f.path, f.detail);
    case Fault::ReadData: return fmt::format("cannot read {}: {}", f.path, f.detail);
    case Fault::WriteData: return fmt::format("cannot write {}: {}", f.path, f.detail);
    case Fault::ExceedsDeclared:
      return fmt::format("more data than declared or allowed: {}", f.path);
    case Fault::WrittenTotalTooLarge:
      return fmt::format("written size too large ({} > {} bytes)", f.value, f.limit);
    // Here the limit field holds the number of bytes written, not a limit.
    case Fault::SizeMismatch:
      return fmt::format("size mismatch: {} (declared {}, written {})", f.path, f.value, f.limit);
    case Fault::SetPermissions:
      return fmt::format("cannot set permissions of {}: {}", f.path, f.detail);
    case Fault::PlanMismatch:
      return fmt::format("second pass differs from the first: {}", f.detail);
    case Fault::HardlinkChainUnresolved: return "hard link chain cannot be resolved";
    case Fault::CreateHardlink:
      return fmt::format("cannot create hard link {} -> {}: {}", f.path, f.target, f.detail);
    case Fault::CreateSymlink:
      return fmt::format("cannot create symbolic link {} -> {}: {}", f.path, f.target, f.detail);
  }
  return "extraction failed";
}

}  // namespace kestrin_common::archive
