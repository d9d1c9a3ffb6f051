#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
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

// One thread for the life of the process that forks the children which must die
// with us. The parent-death signal fires when the forking *thread* ends, so a
// pool thread or a short-lived thread would kill such a child early.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: outlives every caller
    return *spawner;
  }

  template <class F>
  auto run(F job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      // A child that ends before taking its gate's byte must not raise SIGPIPE
      // in whatever process hosts this code: the write reports EPIPE instead.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

struct ForkPlan {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* working_dir = nullptr;
  bool search_path = false;
  // RLIMIT_DATA for the program, when set.
  bool limit_data = false;
  rlim_t data_limit = 0;
  // For each of stdin, stdout, stderr: a descriptor to dup2, or a file to open.
  int source_fd[3] = {-1, -1, -1};
  const char* open_path[3] = {nullptr, nullptr, nullptr};
  int open_flags[3] = {0, 0, 0};
  pid_t parent = 0;
  // Set for a child that is the init of a PID namespace of its own; its
  // parent is outside the namespace, so it sees no parent pid to compare.
  bool in_pid_namespace = false;
  // Set when it is in a user namespace of its own as well: it maps our user
  // and group onto themselves before anything else, so that the program runs
  // as the same user inside.
  bool in_user_namespace = false;
  uid_t uid = 0;
  gid_t gid = 0;
  // The child waits for one byte on `gate_read` before it runs the program, so
  // that the group's watcher is in place before the program can start any
  // process of its own. `gate_write` is the parent's end, closed in the child.
  int gate_read = -1;
  int gate_write = -1;
};

// Writes all of `text` to the file at `path` (one write, as the kernel's
// identity maps want it). Async-signal-safe.
bool write_proc_file(const char* path, const char* text, std::size_t length) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
  ::close(fd);
  return written;
}

// "<id> <id> 1\n" into `out` without the allocating formatters. Answers the length.
std::size_t identity_map(unsigned id, char (&out)[64]) {
  char digits[16];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  std::size_t at = 0;
  for (int copy = 0; copy < 2; ++copy) {
    for (std::size_t i = n; i > 0; --i) out[at++] = digits[i - 1];
    out[at++] = ' ';
  }
  out[at++] = '1';
  out[at++] = '\n';
  return at;
}

// What the child reports, negated, when it could not set up its user
// namespace: the parent then starts it again without namespaces.
constexpr int kNamespaceSetupFailed = -1;

// The child side between fork and exec: async-signal-safe calls only. Any
// failure is written as an errno value to `report_fd` before exiting.
[[noreturn]] void exec_child(const ForkPlan& plan, int report_fd) {
  auto fail = [report_fd]() {
    const int error = errno;
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
  };
  if (plan.in_user_namespace) {
    char map[64];
    const bool mapped = write_proc_file("/proc/self/setgroups", "deny", 4) &&
                        write_proc_file("/proc/self/uid_map", map, identity_map(plan.uid, map)) &&
                        write_proc_file("/proc/self/gid_map", map, identity_map(plan.gid, map));
    if (!mapped) {
      const int error = kNamespaceSetupFailed;
      (void)!::write(report_fd, &error, sizeof error);
      ::_exit(127);
    }
  }
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  // The parent may have died between fork and prctl; then nobody will signal
  // us. (A namespace's init cannot tell: the gate below covers it, as its
  // write end closes when the parent dies.)
  if (!plan.in_pid_namespace && ::getppid() != plan.parent) ::_exit(127);
  if (plan.gate_read >= 0) {
    ::close(plan.gate_write);
    char go = 0;
    ssize_t n;
    do {
      n = ::read(plan.gate_read, &go, 1);
    } while (n < 0 && errno == EINTR);
    // End of file: the parent gave up on this child (or died).
    if (n != 1) ::_exit(127);
  }
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    int fd = plan.source_fd[target];
    if (plan.open_path[target] != nullptr) {
      fd = ::open(plan.open_path[target], plan.open_flags[target], 0600);
      if (fd < 0) fail();
    }
    if (fd >= 0 && ::dup2(fd, target) < 0) fail();
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) fail();
  if (plan.limit_data) {
    const struct rlimit limit {plan.data_limit, plan.data_limit};
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) fail();
  }
  // Nothing of ours but the standard streams reaches the program.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  if (plan.search_path) {
    ::execvpe(plan.program, plan.argv, plan.envp);
  } else {
    ::execve(plan.program, plan.argv, plan.envp);
  }
  fail();
  ::_exit(127);
}

// The group's watcher: a shell in the child's process group that reads its
// standard input, the read end of a pipe whose write end only this process
// holds. The read ends when this process ends, however it ends (SIGKILL
// included), and the watcher then kills its whole group, itself included. It
// ignores the signals a normal stop sends to the group, so that it is still
// there if we die during the stop. A shell, not a fork of this process, so that
// it pins none of our memory.
constexpr const char* kWatcherScript = "trap '' HUP INT QUIT TERM PIPE USR1 USR2; read -r _; kill -KILL 0";

std::expected<pid_t, int> spawn_group_watcher(pid_t group, int pipe_read) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_read, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, group);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  char sh[] = "sh";
  char dash_c[] = "-c";
  std::string script = kWatcherScript;
  char* argv[] = {sh, dash_c, script.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

struct Forked {
  pid_t pid = -1;
  pid_t watcher = -1;
  int watch_fd = -1;  // the write end of the watcher's pipe
  ChildProcess::Confinement confinement = ChildProcess::Confinement::ProcessGroup;
  bool user_namespace = false;
  // Why the PID namespace asked for was not used (an errno value).
  int namespace_refusal = 0;
};

// How one fork is made.
enum class Attempt { PidNamespace, UserAndPidNamespace, ProcessGroup };

struct ForkFailure {
  int error = 0;
  // The namespaces were refused, by the clone or in the child before it ran
  // the program: the next attempt may do without them.
  bool namespace_refused = false;
};

// Like fork(), the child being the init of a new PID namespace (in a new user
// namespace too when asked). The raw system call, since the C library has no
// fork with flags; the child makes only async-signal-safe calls until it execs,
// as after any fork in a threaded process.
pid_t fork_into_namespace(bool with_user_namespace) {
  const unsigned long flags = CLONE_NEWPID | (with_user_namespace ? CLONE_NEWUSER : 0UL) |
                              static_cast<unsigned long>(SIGCHLD);
  return static_cast<pid_t>(::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr));
}

// Forks and execs per `plan` on the calling thread, as `attempt` says: in a
// process group of its own with a watcher beside it, or as the init of a PID
// namespace of its own; answers the pids or errno.
std::expected<Forked, ForkFailure> fork_exec(ForkPlan plan, Attempt attempt) {
  const bool in_namespace = attempt != Attempt::ProcessGroup;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(ForkFailure{errno});
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(ForkFailure{error});
  }
  plan.gate_read = gate[0];
  plan.gate_write = gate[1];
  plan.in_pid_namespace = in_namespace;
  plan.in_user_namespace = attempt == Attempt::UserAndPidNamespace;
  plan.uid = ::getuid();
  plan.gid = ::getgid();
  const pid_t pid = in_namespace ? fork_into_namespace(plan.in_user_namespace) : ::fork();
  if (pid < 0) {
    const int error = errno;
    for (int fd : {report[0], report[1], gate[0], gate[1]}) ::close(fd);
    return std::unexpected(ForkFailure{error, in_namespace});
  }
  if (pid == 0) exec_child(plan, report[1]);
  ::close(report[1]);
  ::close(gate[0]);
  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  auto abandon = [&](int error) -> std::expected<Forked, ForkFailure> {
    ::kill(pid, SIGKILL);
    ::close(gate[1]);
    ::close(report[0]);
    reap();
    return std::unexpected(ForkFailure{error});
  };

  // The child makes its own group too; doing it here as well means the group
  // exists now, whichever of us runs first. The child cannot have run the
  // program yet: it waits at the gate.
  if (::setpgid(pid, pid) != 0 && errno != EACCES) return abandon(errno);
  Forked forked;
  forked.pid = pid;
  if (in_namespace) {
    // The namespace holds whatever the program starts: no watcher is needed.
    forked.confinement = ChildProcess::Confinement::PidNamespace;
    forked.user_namespace = plan.in_user_namespace;
  } else {
    int watch[2];
    if (::pipe2(watch, O_CLOEXEC) != 0) return abandon(errno);
    auto watcher = spawn_group_watcher(pid, watch[0]);
    ::close(watch[0]);
    if (!watcher) {
      ::close(watch[1]);
      return abandon(watcher.error());
    }
    forked.watcher = *watcher;
    forked.watch_fd = watch[1];
  }
  auto drop_watcher = [&] {
    if (forked.watcher < 0) return;
    ::kill(forked.watcher, SIGKILL);
    int status = 0;
    while (::waitpid(forked.watcher, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(forked.watch_fd);
  };

  const char go = 1;
  ssize_t written;
  do {
    written = ::write(gate[1], &go, 1);
  } while (written < 0 && errno == EINTR);
  ::close(gate[1]);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A child that could not take the gate's byte ended before running the
  // program without saying why.
  if (written != 1 && n != static_cast<ssize_t>(sizeof error)) {
    error = ECHILD;
    n = sizeof error;
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    reap();
    drop_watcher();
    if (error == kNamespaceSetupFailed) return std::unexpected(ForkFailure{EPERM, true});
    return std::unexpected(ForkFailure{error});
  }
  return forked;
}

// Forks and execs per `plan`, confined as asked where the system allows it:
// a PID namespace alone, else with a user namespace, else the process group.
std::expected<Forked, int> fork_exec_confined(const ForkPlan& plan,
                                              ChildProcess::Confinement wanted) {
  int refusal = 0;
  if (wanted == ChildProcess::Confinement::PidNamespace) {
    for (Attempt attempt : {Attempt::PidNamespace, Attempt::UserAndPidNamespace}) {
      auto forked = fork_exec(plan, attempt);
      if (forked) return *forked;
      if (!forked.error().namespace_refused) return std::unexpected(forked.error().error);
      refusal = forked.error().error;
    }
  }
  auto forked = fork_exec(plan, Attempt::ProcessGroup);
  if (!forked) return std::unexpected(forked.error().error);
  forked->namespace_refusal = refusal;
  return *forked;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const Options& options) {
  if (options.data_limit_bytes && !options.die_with_parent) {
    return std::unexpected(std::string("spawn: a memory limit needs a child forked by us"));
  }
  if (options.confinement == Confinement::PidNamespace && !options.die_with_parent) {
    return std::unexpected(std::string("spawn: a PID namespace needs a child forked by us"));
  }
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
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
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
  pid_t watcher = -1;
  int watch_fd = -1;
  Confinement confinement = Confinement::ProcessGroup;
  int rc = 0;
  if (options.die_with_parent) {
    ForkPlan plan;
    plan.program = options.program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
    plan.search_path = options.search_path;
    plan.parent = ::getpid();
    if (options.data_limit_bytes) {
      plan.limit_data = true;
      plan.data_limit = static_cast<rlim_t>(*options.data_limit_bytes);
    }
    auto route = [&](int target, Stdio mode, int* pipe_fds, bool child_reads,
                     const std::optional<std::filesystem::path>& file) {
      if (file) {
        plan.open_path[target] = file->c_str();
        plan.open_flags[target] = O_WRONLY | O_CREAT | O_APPEND;
        return;
      }
      switch (mode) {
        case Stdio::Inherit: break;
        case Stdio::Null:
          plan.open_path[target] = "/dev/null";
          plan.open_flags[target] = child_reads ? O_RDONLY : O_WRONLY;
          break;
        case Stdio::Pipe: plan.source_fd[target] = child_reads ? pipe_fds[0] : pipe_fds[1]; break;
      }
    };
    route(STDIN_FILENO, options.stdin_mode, in_pipe, true, std::nullopt);
    route(STDOUT_FILENO, options.stdout_mode, out_pipe, false, options.stdout_file);
    route(STDERR_FILENO, options.stderr_mode, err_pipe, false, options.stderr_file);
    auto forked = Spawner::instance().run(
        [&plan, &options] { return fork_exec_confined(plan, options.confinement); });
    if (forked) {
      pid = forked->pid;
      watcher = forked->watcher;
      watch_fd = forked->watch_fd;
      confinement = forked->confinement;
      if (confinement == Confinement::PidNamespace) {
        std::fprintf(stderr,
                     "[child-process] %s (pid %d) is the init of a PID namespace%s: "
                     "whatever it starts ends with it\n",
                     options.program.c_str(), static_cast<int>(pid),
                     forked->user_namespace ? " in a user namespace of its own" : " of its own");
      } else if (options.confinement == Confinement::PidNamespace) {
        std::fprintf(stderr,
                     "[child-process] %s (pid %d): the system refused a PID namespace (%s); "
                     "its process group holds what it starts\n",
                     options.program.c_str(), static_cast<int>(pid),
                     errno_text(forked->namespace_refusal).c_str());
      }
    } else {
      rc = forked.error();
    }
  } else if (options.search_path) {
    rc = ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  } else {
    rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected(fmt::format("spawn {}: {}", options.program.string(), errno_text(rc)));
  }

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = pidfd_open(pid);
  child.watcher_pid_ = watcher;
  child.watch_fd_ = watch_fd;
  child.confinement_ = confinement;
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
    watcher_pid_ = std::exchange(other.watcher_pid_, -1);
    watch_fd_ = std::exchange(other.watch_fd_, -1);
    confinement_ = std::exchange(other.confinement_, Confinement::ProcessGroup);
    status_ = std::exchange(other.status_, std::nullopt);
    raw_status_ = std::exchange(other.raw_status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() noexcept {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    reap(true);
  }
  if (watcher_pid_ > 0) {
    ::kill(watcher_pid_, SIGKILL);
    int status = 0;
    while (::waitpid(watcher_pid_, &status, 0) < 0 && errno == EINTR) {
    }
    watcher_pid_ = -1;
  }
  close_fd(watch_fd_);
  close_fd(pidfd_);
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  pid_ = -1;
  status_.reset();
  raw_status_.reset();
}

bool ChildProcess::reap(bool block) {
  if (watcher_pid_ > 0) {
    // Look first without reaping: while the ended leader is not reaped its pid
    // still names the group, so the sweep below cannot reach anyone else's.
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) < 0) {
      if (errno != EINTR) return false;
    }
    if (info.si_pid != pid_) return false;
    // Whatever the program started goes with it, the watcher included.
    ::kill(-pid_, SIGKILL);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  status_ = decode_status(status);
  raw_status_ = status;
  if (watcher_pid_ > 0) {
    int watcher_status = 0;
    while (::waitpid(watcher_pid_, &watcher_status, 0) < 0 && errno == EINTR) {
    }
    watcher_pid_ = -1;
  }
  close_fd(watch_fd_);
  return true;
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
  reap(false);
  return status_;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0 || !reap(true)) return -1;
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

namespace kestrin_common {

bool ToolOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::expected<ToolOutput, std::string> run_and_capture(
    ChildProcess::Options options, std::optional<std::chrono::milliseconds> time_limit) {
  options.stdin_mode = ChildProcess::Stdio::Null;
  options.stdout_mode = ChildProcess::Stdio::Pipe;
  options.stderr_mode = ChildProcess::Stdio::Pipe;
  options.stdout_file.reset();
  options.stderr_file.reset();
  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected(spawn_failure_reason(child.error(), options.program));
  ToolOutput output;
  // Both streams are drained together so that a tool filling one pipe while
  // we wait on the other cannot stall.
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open_streams = 2;
  char buffer[8192];
  const auto deadline = time_limit ? std::chrono::steady_clock::now() + *time_limit
                                   : std::chrono::steady_clock::time_point::max();
  while (open_streams > 0) {
    int wait_ms = -1;
    if (time_limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        output.timed_out = true;
        child->terminate(std::chrono::milliseconds(500));
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
    }
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    }
  }
  if (!output.timed_out && time_limit) {
    // Both streams closed, but the tool may still run: the limit holds for
    // its end too.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!child->wait_for(std::max(left, std::chrono::milliseconds(0)))) {
      output.timed_out = true;
      child->terminate(std::chrono::milliseconds(500));
    }
  }
  child->wait();
  output.wait_status = child->wait_status().value_or(0);
  return output;
}

std::string spawn_failure_reason(const std::string& error, const std::filesystem::path& program) {
  const std::string prefix = fmt::format("spawn {}: ", program.string());
  return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

std::string wait_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev)
                                         : fmt::format("signal: {}", sig);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status: {}", wait_status);
}

}  // namespace kestrin_common
