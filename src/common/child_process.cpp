#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/core.h>

extern char** environ;

namespace kestrin_common {

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const Options& options) {
  // Pipes: [0] read end, [1] write end; all created close-on-exec and handed to
  // the child by dup2 in the file actions.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((options.stdin_mode == Stdio::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.stdout_mode == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.stderr_mode == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    const int error = errno;
    close_all();
    return std::unexpected(fmt::format("pipe: {}", errno_text(error)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto setup_stream = [&](int target, Stdio mode, int* pipe_fds, bool child_reads,
                          const std::optional<std::filesystem::path>& file) {
    if (file) {
      posix_spawn_file_actions_addopen(&actions, target, file->c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
      return;
    }
    switch (mode) {
      case Stdio::Inherit: break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                         child_reads ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe:
        posix_spawn_file_actions_adddup2(&actions, child_reads ? pipe_fds[0] : pipe_fds[1], target);
        break;
    }
  };
  setup_stream(STDIN_FILENO, options.stdin_mode, in_pipe, true, std::nullopt);
  setup_stream(STDOUT_FILENO, options.stdout_mode, out_pipe, false, options.stdout_file);
  setup_stream(STDERR_FILENO, options.stderr_mode, err_pipe, false, options.stderr_file);
  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t default_signals, no_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGINT);
  sigaddset(&default_signals, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_storage;
  argv_storage.push_back(options.program.string());
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  if (options.env) {
    for (const auto& [k, v] : *options.env) env_storage.push_back(k + "=" + v);
  } else {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto name = entry.substr(0, entry.find('='));
      if (!options.env_overrides.contains(name)) env_storage.push_back(entry);
    }
  }
  for (const auto& [k, v] : options.env_overrides) {
    if (v) env_storage.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected(fmt::format("spawn {}: {}", options.program.string(), errno_text(rc)));
  }

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = pidfd_open(pid);
  child.stdin_fd_ = in_pipe[1];
  in_pipe[1] = -1;
  child.stdout_fd_ = out_pipe[0];
  out_pipe[0] = -1;
  child.stderr_fd_ = err_pipe[0];
  err_pipe[0] = -1;
  close_all();
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() noexcept {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(pidfd_);
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  pid_ = -1;
  status_.reset();
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  if (timeout.count() > 0 && pidfd_ >= 0) {
    pollfd fd{pidfd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int n = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
  }
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = decode_status(status);
  return status_;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  status_ = decode_status(status);
  return *status_;
}

bool ChildProcess::running() { return pid_ > 0 && !try_wait(); }

void ChildProcess::signal_group(int signal) {
  if (pid_ > 0 && !status_) ::kill(-pid_, signal);
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
  signal_group(SIGTERM);
  if (auto status = wait_for(grace)) return *status;
  signal_group(SIGKILL);
  return wait();
}

std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kestrin_common
