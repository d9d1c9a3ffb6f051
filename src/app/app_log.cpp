#include "app/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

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

  // The log names the user's documents and servers: it and its folders are
  // the user's alone.
  namespace private_dir = kestrin_common::private_dir;
  if (dir->has_parent_path()) (void)private_dir::make_private_dir(dir->parent_path());
  if (auto made = private_dir::make_private_dir(*dir); !made) {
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
    write_stderr_line(fmt::format("[app-log] failed to redirect stderr: {}", cause));
    return;
  }

  write_stderr_line("=== Kestrin log started ===");
  write_stderr_line(fmt::format("  log: {}", log_path.string()));
  write_stderr_line(fmt::format("  time: {}", kestrin_common::now_seconds()));
  write_stderr_line(fmt::format("  os: {}", kestrin_common::platform::kOs));
  write_stderr_line(fmt::format("  arch: {}", kestrin_common::platform::kArch));
}

}  // namespace kestrin_app::app_log
