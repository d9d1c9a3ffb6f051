#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

#include <fmt/core.h>

#include "common/text.h"
#include "common/write_all.h"

namespace kestrin_common::atomic_file {

namespace fs = std::filesystem;

namespace {

std::string system_error(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes everything to an open file, flushes it to the disk and closes it; the
// step that failed and its errno.
std::optional<SyncedFileFailure> write_sync_close(int fd, std::string_view bytes) {
  using At = SyncedFileFailure::At;
  if (const int error = kestrin_common::write_all(fd, bytes); error != 0) {
    ::close(fd);
    return SyncedFileFailure{At::Write, error};
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return SyncedFileFailure{At::Sync, error};
  }
  if (::close(fd) != 0) return SyncedFileFailure{At::Sync, errno};
  return std::nullopt;
}

// The same, with only the errno on failure.
int write_fd_and_sync(int fd, std::string_view bytes) {
  const auto failure = write_sync_close(fd, bytes);
  return failure ? failure->error : 0;
}

// The same for a path, created or truncated. A link in its place is not
// followed (the temporary file is ours; a link there was put by someone else).
int write_and_sync(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  return write_fd_and_sync(fd, bytes);
}

// Every writer of one target goes through the same temporary file. Two of them
// at once would truncate each other's half-written content and rename it into
// place, or find the temporary file already renamed away. Within the process,
// one target is therefore written by one thread at a time; writers of other
// targets are not held up.
class TargetTurn {
 public:
  explicit TargetTurn(const fs::path& temp) {
    std::error_code ec;
    fs::path key = fs::absolute(temp, ec);
    key_ = (ec ? temp : key).lexically_normal().native();
    std::unique_lock lock(state().mutex);
    state().released.wait(lock, [&] { return !state().busy.contains(key_); });
    state().busy.insert(key_);
  }
  ~TargetTurn() {
    {
      const std::lock_guard lock(state().mutex);
      state().busy.erase(key_);
    }
    state().released.notify_all();
  }
  TargetTurn(const TargetTurn&) = delete;
  TargetTurn& operator=(const TargetTurn&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    std::unordered_set<std::string> busy;
  };
  static State& state() {
    static State instance;
    return instance;
  }

  std::string key_;
};

FaultHook& fault_hook() {
  static FaultHook hook;
  return hook;
}

// The errno a test injects at `step`, or 0.
int injected(Step step, const fs::path& target) {
  const FaultHook& hook = fault_hook();
  return hook ? hook(step, target) : 0;
}

}  // namespace

// A failure here is not reported: after a rename the new content is already in
// place for every reader.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void set_fault_hook(FaultHook hook) { fault_hook() = std::move(hook); }

std::string display(const fs::path& path) { return kestrin_common::text::to_utf8_lossy(path.native()); }

fs::path temp_path_for(const fs::path& target) {
  std::string extension = target.extension().native();
  if (!extension.empty()) extension.erase(0, 1);  // the leading "."
  if (extension.empty() || !kestrin_common::text::is_valid_utf8(extension)) extension = "json";
  fs::path temp = target;
  temp.replace_extension(extension + ".tmp");
  return temp;
}

std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view bytes,
                                              Parents parents) {
  const fs::path parent = target.parent_path();
  if (!parent.empty() && parents == Parents::Create) {
    std::error_code ec;
    if (const int error = injected(Step::CreateParent, target); error != 0) {
      ec = std::error_code(error, std::generic_category());
    } else {
      fs::create_directories(parent, ec);
    }
    if (ec) {
      return std::unexpected(
          fmt::format("无法创建 JSON 目录 {}: {}", display(parent), ec.message()));
    }
  }

  const fs::path temp = temp_path_for(target);
  const TargetTurn turn(temp);
  int write_error = injected(Step::WriteTemp, target);
  if (write_error == 0) write_error = write_and_sync(temp, bytes);
  if (const int error = write_error; error != 0) {
    return std::unexpected(
        fmt::format("无法写入临时 JSON 文件 {}: {}", display(temp), system_error(error)));
  }

  // rename(2) replaces the target in one step; the old file stays readable until
  // the new one takes its place, and survives untouched when the rename fails.
  int rename_error = injected(Step::Rename, target);
  if (rename_error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) rename_error = errno;
  if (rename_error != 0) {
    const int error = rename_error;
    std::error_code ec;
    const bool target_exists = fs::exists(target, ec);
    if (target_exists) {
      return std::unexpected(
          fmt::format("无法替换 JSON 文件 {}: {}", display(target), system_error(error)));
    }
    return std::unexpected(
        fmt::format("无法提交 JSON 文件 {}: {}", display(target), system_error(error)));
  }
  sync_directory(parent);
  return {};
}

std::expected<void, SyncedFileFailure> write_new_synced(const fs::path& path,
                                                       std::string_view bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(SyncedFileFailure{SyncedFileFailure::At::Create, errno});
  if (auto failure = write_sync_close(fd, bytes)) return std::unexpected(*failure);
  return {};
}

std::expected<UniqueTemp, int> create_unique_temp(const fs::path& target) {
  const fs::path parent = target.parent_path();
  std::string pattern = (parent / ("." + target.filename().native() + ".XXXXXX")).native();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // mkstemp makes the file private; an export is an ordinary file of the user's.
  ::fchmod(fd, 0644);
  return UniqueTemp{fd, fs::path(std::move(pattern))};
}

std::expected<void, int> commit_unique_temp(const fs::path& temp, const fs::path& target) {
  auto discard = [&](int error) {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  };
  {
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return discard(errno);
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (synced != 0) return discard(synced);
  }
  if (const int error = injected(Step::Rename, target); error != 0) return discard(error);
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(errno);
  sync_directory(target.parent_path());
  return {};
}

std::expected<void, int> replace_with_unique_temp(const fs::path& target, std::string_view bytes) {
  if (const int error = injected(Step::WriteTemp, target); error != 0) return std::unexpected(error);
  auto temp = create_unique_temp(target);
  if (!temp) return std::unexpected(temp.error());
  auto discard = [&](int error) {
    ::unlink(temp->path.c_str());
    return std::unexpected(error);
  };
  if (const int error = write_fd_and_sync(temp->fd, bytes); error != 0) return discard(error);
  if (const int error = injected(Step::Rename, target); error != 0) return discard(error);
  if (::rename(temp->path.c_str(), target.c_str()) != 0) return discard(errno);
  sync_directory(target.parent_path());
  return {};
}

namespace {

// Copies everything from `in` to `out` (in the kernel where the file systems
// allow it); answers 0 or the errno of the failed step, and the bytes copied.
int copy_all(int in, int out, std::uint64_t& copied) {
  int error = 0;
  bool kernel_copy = true;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = 0;
    if (kernel_copy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      // Some file systems (and copies across them on older kernels) cannot do it.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) &&
          copied == 0) {
        kernel_copy = false;
        continue;
      }
    } else {
      n = ::read(in, buffer, sizeof(buffer));
      if (n > 0) {
        if (const int failed = kestrin_common::write_all(out, buffer, static_cast<std::size_t>(n));
            failed != 0) {
          error = failed;
          break;
        }
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  return error;
}

}  // namespace

std::expected<std::uint64_t, int> copy_with_unique_temp(const fs::path& source,
                                                        const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } in_closer{in};
  if (const int error = injected(Step::WriteTemp, target); error != 0) return std::unexpected(error);
  auto temp = create_unique_temp(target);
  if (!temp) return std::unexpected(temp.error());
  auto discard = [&](int error) {
    ::unlink(temp->path.c_str());
    return std::unexpected(error);
  };
  std::uint64_t copied = 0;
  int error = copy_all(in, temp->fd, copied);
  if (error == 0 && ::fsync(temp->fd) != 0) error = errno;
  if (::close(temp->fd) != 0 && error == 0) error = errno;
  if (error != 0) return discard(error);
  if (const int injected_error = injected(Step::Rename, target); injected_error != 0) {
    return discard(injected_error);
  }
  if (::rename(temp->path.c_str(), target.c_str()) != 0) return discard(errno);
  sync_directory(target.parent_path());
  return copied;
}

bool is_checked_copy_temp_name(std::string_view name, std::string_view file_name) {
  // "." + the file name + "." + the six characters mkstemp chose.
  return name.size() == file_name.size() + 8 && name.starts_with('.') &&
         name.substr(1, file_name.size()) == file_name && name[file_name.size() + 1] == '.';
}

std::expected<void, CopyFailure> replace_with_checked_copy(const fs::path& source,
                                                           const fs::path& target,
                                                           const CopyCheck& check) {
  using At = CopyFailure::At;
  auto fail = [](At at, int error, std::string message = {}) {
    return std::unexpected(CopyFailure{at, error, std::move(message)});
  };
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fail(At::Copy, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } in_closer{in};
  if (const int error = injected(Step::WriteTemp, target); error != 0) return fail(At::Copy, error);
  auto temp = create_unique_temp(target);
  if (!temp) return fail(At::Copy, temp.error());
  auto discard = [&](At at, int error, std::string message = {}) {
    ::unlink(temp->path.c_str());
    return fail(at, error, std::move(message));
  };
  std::uint64_t copied = 0;
  int error = copy_all(in, temp->fd, copied);
  if (error == 0 && ::fsync(temp->fd) != 0) error = errno;
  if (::close(temp->fd) != 0 && error == 0) error = errno;
  if (error != 0) return discard(At::Copy, error);
  if (check) {
    if (auto checked = check(temp->path); !checked) {
      return discard(At::Check, 0, std::move(checked.error()));
    }
  }
  if (const int injected_error = injected(Step::Rename, target); injected_error != 0) {
    return discard(At::Rename, injected_error);
  }
  if (::rename(temp->path.c_str(), target.c_str()) != 0) return discard(At::Rename, errno);
  sync_directory(target.parent_path());
  return {};
}

}  // namespace kestrin_common::atomic_file
