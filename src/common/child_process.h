#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrin_common {

// A child process started with posix_spawn in a process group of its own, with
// optional pipes for its standard streams and a pidfd to wait on it. Used for
// the model server, the PDF worker and the test peers alike. Not thread-safe:
// one owner drives it; the pipe descriptors may be handed to reader threads.
class ChildProcess {
 public:
  enum class Stdio { Inherit, Pipe, Null };

  struct Options {
    std::filesystem::path program;  // run as given; no PATH search, no shell
    std::vector<std::string> args;  // not including argv[0]
    // When set, the child's environment is exactly this; otherwise the parent's,
    // with `env_overrides` applied (an empty optional removes a variable).
    std::optional<std::map<std::string, std::string>> env;
    std::map<std::string, std::optional<std::string>> env_overrides;
    std::optional<std::filesystem::path> working_dir;
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    // Redirects standard error (or output) into this file, appending.
    std::optional<std::filesystem::path> stderr_file;
    std::optional<std::filesystem::path> stdout_file;
  };

  static std::expected<ChildProcess, std::string> spawn(const Options& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the process group and reaps the child if it still runs.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Pipe ends owned by this object (-1 when not piped).
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();

  // The exit status: the code, or 128 + signal number for a signalled child.
  // Nothing while it runs or when the timeout passes first.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  std::optional<int> try_wait() { return wait_for(std::chrono::milliseconds(0)); }
  int wait();
  bool running();

  // Sends a signal to the whole process group.
  void signal_group(int signal);
  // SIGTERM to the group, then SIGKILL after `grace`; waits and returns the status.
  int terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  ChildProcess() = default;
  void reset() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
};

// Reads everything from a descriptor until end of file.
std::string read_all(int fd);

}  // namespace kestrin_common
