#include "app/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/platform.h"
#include "common/clock.h"
#include "common/private_dir.h"
#include "common/write_all.h"
#include "shell/paths.h"

namespace kestrin_app::app_log {

namespace {

void write_stderr_line(const std::string& line) {
  std::string out = line;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string errno_text(int error) { return std::system_category().message(error); }

// The standard error the process started with, kept once the log replaced it.
int g_starter_stderr = -1;

namespace fs = std::filesystem;

bool is_real_dir(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Moves one file to `to` (across file systems by a copy), with the mode of a
// log. A file already at `to` is never replaced: the old one then stays.
std::optional<std::string> move_file(const fs::path& from, const fs::path& to) {
  if (::access(to.c_str(), F_OK) == 0) return fmt::format("{} is already there", to.string());
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno != EXDEV) return fmt::format("{}: {}", from.string(), errno_text(errno));
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) {
      fs::remove(to, ec);
      return fmt::format("{}: {}", from.string(), ec.message());
    }
    if (::unlink(from.c_str()) != 0) {
      return fmt::format("{}: {}", from.string(), errno_text(errno));
    }
  }
  ::chmod(to.c_str(), kestrin_common::private_dir::kFileMode);
  return std::nullopt;
}

// Moves the logs folder that earlier versions kept at `from` to `to`, where the
// logs live now, and removes the folders above it that are left empty. Runs at
// every start, and so finishes on a later one what an earlier could not do;
// without an old folder it does nothing. Answers the lines to write to the log.
std::vector<std::string> move_old_logs(const fs::path& from, const fs::path& to) {
  std::vector<std::string> said;
  if (!is_real_dir(from) || from == to) return said;
  namespace private_dir = kestrin_common::private_dir;
  if (auto made = private_dir::make_private_dir(to.parent_path()); !made) {
    said.push_back(fmt::format("[app-log] cannot move the logs from {}: {}", from.string(),
                               made.error()));
    return said;
  }

  // At once when nothing is at the new place yet (an empty folder there is
  // replaced), with the names the logs had. Into a folder already there (an
  // earlier start could not move the old one) each file goes under the name
  // "old-<name>": the logs there are newer, and the old ones take no part in
  // their rotation. Across file systems, file by file, with the names kept.
  std::error_code ec;
  const bool merge = is_real_dir(to) && !fs::is_empty(to, ec);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    if (error != EXDEV && error != EEXIST && error != ENOTEMPTY) {
      said.push_back(fmt::format("[app-log] cannot move the logs from {}: {}", from.string(),
                                 errno_text(error)));
      return said;
    }
    if (auto made = private_dir::make_private_dir(to); !made) {
      said.push_back(fmt::format("[app-log] cannot move the logs from {}: {}", from.string(),
                                 made.error()));
      return said;
    }
    std::vector<fs::path> names;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename());
    }
    if (ec) {
      said.push_back(fmt::format("[app-log] cannot move the logs from {}: {}", from.string(),
                                 ec.message()));
      return said;
    }
    for (const auto& name : names) {
      if (!is_plain_file(from / name)) continue;  // not a log of ours
      const fs::path target = merge ? to / ("old-" + name.string()) : to / name;
      if (auto failed = move_file(from / name, target)) {
        said.push_back(fmt::format("[app-log] cannot move an old log: {}", *failed));
      }
    }
    if (::rmdir(from.c_str()) != 0) return said;
  } else {
    // The logs are the user's alone, whatever mode an older version gave them.
    for (fs::directory_iterator it(to, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_plain_file(it->path())) ::chmod(it->path().c_str(), private_dir::kFileMode);
    }
  }
  // "com.kestrin.desktop", "Application Support" and "Library", each while empty.
  fs::path left = from.parent_path();
  for (int level = 0; level < 3 && ::rmdir(left.c_str()) == 0; ++level) left = left.parent_path();
  said.push_back(fmt::format("[app-log] moved the logs from {} to {}", from.string(), to.string()));
  return said;
}

}  // namespace

void tell_starter(const std::string& line) {
  write_stderr_line(line);
  if (g_starter_stderr < 0) return;
  const std::string out = line + "\n";
  (void)kestrin_common::write_all(g_starter_stderr, out);
}

void init() {
  const auto dir = kestrin_shell::logs_dir();
  if (!dir) return;

  std::vector<std::string> moved;
  if (const auto old_dir = kestrin_shell::old_logs_dir()) moved = move_old_logs(*old_dir, *dir);

  // The log names the user's documents and servers: it and its folders are
  // the user's alone.
  namespace private_dir = kestrin_common::private_dir;
  if (dir->has_parent_path()) (void)private_dir::make_private_dir(dir->parent_path());
  if (auto made = private_dir::make_private_dir(*dir); !made) {
    for (const auto& line : moved) write_stderr_line(line);
    write_stderr_line(fmt::format("[app-log] cannot create logs dir: {}", made.error()));
    return;
  }

  std::error_code ec;
  const auto log_path = *dir / "kestrin.log";
  const auto prev_path = *dir / "kestrin.prev.log";
  if (::access(log_path.c_str(), F_OK) == 0) {
    std::filesystem::rename(log_path, prev_path, ec);  // a failure is ignored
    if (!ec) ::chmod(prev_path.c_str(), private_dir::kFileMode);
  }

  std::string cause;
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        private_dir::kFileMode);
  if (fd >= 0) ::fchmod(fd, private_dir::kFileMode);
  if (fd < 0) {
    cause = fmt::format("open log file: {}", errno_text(errno));
  } else {
    std::fflush(stderr);
    g_starter_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (::dup2(fd, STDERR_FILENO) < 0) {
      cause = fmt::format("dup2 failed: {}", errno_text(errno));
      ::close(fd);
    }
    // On success the file's own descriptor stays open for the life of the process.
  }
  if (!cause.empty()) {
    for (const auto& line : moved) write_stderr_line(line);
    write_stderr_line(fmt::format("[app-log] failed to redirect stderr: {}", cause));
    return;
  }

  write_stderr_line("=== Kestrin log started ===");
  write_stderr_line(fmt::format("  log: {}", log_path.string()));
  write_stderr_line(fmt::format("  time: {}", kestrin_common::now_seconds()));
  write_stderr_line(fmt::format("  os: {}", kestrin_common::platform::kOs));
  write_stderr_line(fmt::format("  arch: {}", kestrin_common::platform::kArch));
  for (const auto& line : moved) write_stderr_line(line);
}

}  // namespace kestrin_app::app_log
