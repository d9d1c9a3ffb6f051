#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
  enum class Confinement { ProcessGroup, PidNamespace };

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
    // Looks the program up through PATH when its name has no slash.
    bool search_path = false;
    // The child's whole process group is killed (SIGKILL) as soon as this
    // process ends, however it ends, SIGKILL included, and when the child
    // itself ends: nothing the program started outlives it or us. The child
    // gets the parent-death signal, which reaches it alone; a watcher in its
    // group (a small shell reading a pipe that only this process can write)
    // kills the rest of the group when the pipe closes. Such children are
    // forked by one thread that lives as long as the process, because the
    // kernel ties the parent-death signal to the thread that forked, not to
    // the process.
    bool die_with_parent = false;
    // Where the descendants of a `die_with_parent` child are kept so that
    // they can all be found and ended. In a PID namespace of its own (the
    // child is the namespace's init; with a user namespace too where we lack
    // the privilege for the PID namespace alone), the kernel ends every
    // process in it when the child ends, a grandchild that left the child's
    // process group and session included; since the parent-death signal ends
    // the child, nothing there outlives us either. The network stays ours:
    // the child still serves on our 127.0.0.1. Where the system refuses the
    // namespaces, the child's process group and its watcher are used instead,
    // and standard error says which was used. A namespace's init only gets the
    // signals it handles (SIGKILL excepted), so a child that does not handle
    // SIGTERM ends by `terminate`'s SIGKILL after the grace. Only with
    // `die_with_parent`.
    Confinement confinement = Confinement::ProcessGroup;
    // Caps the child's data memory (RLIMIT_DATA: heap and private writable
    // mappings, not the program's code or mapped files), set in the child
    // before it runs the program, so nothing it starts can raise it past ours.
    // An allocation past the cap fails in the child. Only with
    // `die_with_parent`, whose children are forked by our own code.
    std::optional<std::uint64_t> data_limit_bytes;
  };

  static std::expected<ChildProcess, std::string> spawn(const Options& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the process group and reaps the child if it still runs.
  ~ChildProcess();

  // The pid as this process sees it (in a namespace of its own, the child
  // sees itself as 1).
  pid_t pid() const { return pid_; }
  // Where its descendants are kept: a PID namespace only when one was asked
  // for and the system allowed it.
  Confinement confinement() const { return confinement_; }
  // Pipe ends owned by this object (-1 when not piped).
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();

  // The raw wait status (as waitpid gives it) once the child has been reaped.
  std::optional<int> wait_status() const { return raw_status_; }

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
  // Reaps the child if it has ended (waits for that when `block`); for a
  // child with a watcher, first kills what is left of its group. True once
  // reaped.
  bool reap(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  // The group's watcher and the write end of its pipe (die_with_parent only).
  pid_t watcher_pid_ = -1;
  int watch_fd_ = -1;
  Confinement confinement_ = Confinement::ProcessGroup;
  std::optional<int> status_;
  std::optional<int> raw_status_;
};

// What a finished tool wrote and how it ended.
struct ToolOutput {
  int wait_status = 0;  // raw, as waitpid gives it
  std::string out;
  std::string err;
  // The time limit passed first and the tool's process group was killed.
  bool timed_out = false;
  bool success() const;
};

// The system's reason alone from a failed spawn's message ("spawn <program>:
// <reason>"), for callers that word their own message around it.
std::string spawn_failure_reason(const std::string& error, const std::filesystem::path& program);

// Runs a program to its end with both output streams captured (standard input
// from the null device). The error is the system's reason when it cannot start.
// With a time limit, a tool still running when it passes is killed with its
// process group, and the output says so.
std::expected<ToolOutput, std::string> run_and_capture(
    ChildProcess::Options options,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The usual text of a wait status: "exit status: 1", "signal: 9 (SIGKILL)",
// with " (core dumped)" added when a core was written.
std::string wait_status_text(int wait_status);

// Reads everything from a descriptor until end of file.
std::string read_all(int fd);

}  // namespace kestrin_common
