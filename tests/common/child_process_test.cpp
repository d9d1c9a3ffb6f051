#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"

using kestrin_common::ChildProcess;

TEST(ChildProcess, CapturesOutputAndExitCode) {
  ChildProcess::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", "echo hello; exit 7"};
  options.stdout_mode = ChildProcess::Stdio::Pipe;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(kestrin_common::read_all(child->stdout_fd()), "hello\n");
  EXPECT_EQ(child->wait(), 7);
}

TEST(ChildProcess, TerminateStopsTheWholeGroup) {
  ChildProcess::Options options;
  options.program = "/bin/sh";
  // The grandchild ignores nothing but would outlive a signal sent to the shell alone.
  options.args = {"-c", "sleep 30 & sleep 30; wait"};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(50)));
  const auto start = std::chrono::steady_clock::now();
  const int status = child->terminate(std::chrono::milliseconds(1000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(status, 128 + 15);
}

TEST(ChildProcess, MissingProgramIsAnError) {
  ChildProcess::Options options;
  options.program = "/nonexistent/program";
  auto child = ChildProcess::spawn(options);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("/nonexistent/program"), std::string::npos);
}

TEST(ChildProcess, RunAndCaptureKeepsBothStreamsAndTheWaitStatus) {
  ChildProcess::Options options;
  options.program = "sh";
  options.search_path = true;
  // More than a pipe's buffer on standard error while standard output is
  // written too: a reader that drains one stream at a time would stall.
  options.args = {"-c", "head -c 200000 /dev/zero | tr '\\0' e >&2; echo out; exit 3"};
  auto output = kestrin_common::run_and_capture(options);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->out, "out\n");
  EXPECT_EQ(output->err.size(), 200000u);
  EXPECT_FALSE(output->success());
  EXPECT_EQ(kestrin_common::wait_status_text(output->wait_status), "exit status: 3");
}

TEST(ChildProcess, RunAndCaptureAnswersTheBareReasonForAMissingTool) {
  ChildProcess::Options options;
  options.program = "kestrin-no-such-tool";
  options.search_path = true;
  auto output = kestrin_common::run_and_capture(options);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "No such file or directory");
}

TEST(ChildProcess, WaitStatusTextNamesTheSignal) {
  ChildProcess::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", "kill -9 $$"};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  child->wait();
  ASSERT_TRUE(child->wait_status());
  EXPECT_EQ(kestrin_common::wait_status_text(*child->wait_status()), "signal: 9 (SIGKILL)");
}

TEST(ChildProcess, DieWithParentChildIsForkedWithRedirectsAndWorkingDirectory) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrin-cp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ChildProcess::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", "pwd; echo err >&2"};
  options.working_dir = dir;
  options.stdout_file = dir / "log";
  options.stderr_file = dir / "log";
  options.die_with_parent = true;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->wait(), 0);
  std::ifstream in(dir / "log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(std::filesystem::canonical(dir).string()), std::string::npos) << text;
  EXPECT_NE(text.find("err\n"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

// The cap is the child's own: the program sees it as its limit, an allocation
// past it fails inside the child, and the parent keeps its own limit.
TEST(ChildProcess, DataLimitCapsTheChildAlone) {
  ChildProcess::Options options;
  options.program = "/usr/bin/python3";
  options.args = {"-c",
                  "import resource\n"
                  "print(resource.getrlimit(resource.RLIMIT_DATA)[0])\n"
                  "small = bytearray(16 << 20)\n"
                  "try:\n"
                  "    big = bytearray(512 << 20)\n"
                  "    print('allocated')\n"
                  "except MemoryError:\n"
                  "    print('refused')\n"};
  options.stdout_mode = ChildProcess::Stdio::Pipe;
  options.die_with_parent = true;
  options.data_limit_bytes = 256ull << 20;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(kestrin_common::read_all(child->stdout_fd()),
            std::to_string(256ull << 20) + "\nrefused\n");
  EXPECT_EQ(child->wait(), 0);

  // A child started by posix_spawn cannot be given one: refused, not ignored.
  options.die_with_parent = false;
  EXPECT_FALSE(ChildProcess::spawn(options).has_value());
}

TEST(ChildProcess, DieWithParentReportsAMissingProgram) {
  ChildProcess::Options options;
  options.program = "/nonexistent/program";
  options.die_with_parent = true;
  auto child = ChildProcess::spawn(options);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();
}

namespace {

// One line the child tree writes, read straight from the pipe (no buffering
// past the newline).
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A handle on a process that is no child of ours: readable once it has ended.
struct ProcessWatch {
  explicit ProcessWatch(pid_t process)
      : pid(process), fd(static_cast<int>(::syscall(SYS_pidfd_open, process, 0))) {}
  ~ProcessWatch() {
    // A process the test expected gone is not left behind when it failed.
    if (fd >= 0 && !ended(std::chrono::milliseconds(0))) ::kill(pid, SIGKILL);
    if (fd >= 0) ::close(fd);
  }
  // Waits (bounded) for the process to end.
  bool ended(std::chrono::milliseconds within) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
  }
  pid_t pid;
  int fd;
};

// A server stand-in that starts a worker of its own and says both pids.
const std::vector<std::string> kServerWithWorker = {
    "-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $$ $!; wait"};

}  // namespace

TEST(ChildProcess, NothingOfADieWithParentGroupOutlivesAParentKilledWithSigkill) {
  // The parent-death signal reaches the server alone; its worker, a grandchild
  // of the stand-in application, must go too when the application is killed.
  ChildProcess::Options options;
  options.program = KESTRIN_CHILD_TREE_DRIVER;
  options.args = {"/bin/sh"};
  options.args.insert(options.args.end(), kServerWithWorker.begin(), kServerWithWorker.end());
  options.stdout_mode = ChildProcess::Stdio::Pipe;
  auto app = ChildProcess::spawn(options);
  ASSERT_TRUE(app) << app.error();
  std::istringstream pids(read_line(app->stdout_fd()));
  pid_t server_pid = 0, worker_pid = 0;
  ASSERT_TRUE(pids >> server_pid >> worker_pid);
  ProcessWatch server(server_pid), worker(worker_pid);
  ASSERT_GE(server.fd, 0);
  ASSERT_GE(worker.fd, 0);
  ASSERT_FALSE(worker.ended(std::chrono::milliseconds(0)));

  ::kill(app->pid(), SIGKILL);
  EXPECT_EQ(app->wait(), 128 + SIGKILL);
  EXPECT_TRUE(server.ended(std::chrono::seconds(60)));
  EXPECT_TRUE(worker.ended(std::chrono::seconds(60)));
}

TEST(ChildProcess, WhatADieWithParentChildStartedEndsWithIt) {
  ChildProcess::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $!"};
  options.stdout_mode = ChildProcess::Stdio::Pipe;
  options.die_with_parent = true;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  ProcessWatch worker(std::stoi(read_line(child->stdout_fd())));
  ASSERT_GE(worker.fd, 0);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_TRUE(worker.ended(std::chrono::seconds(60)));
}

TEST(ChildProcess, ANormalStopOfADieWithParentChildStillSendsTermFirst) {
  // The group's watcher ignores SIGTERM, and the server's own handling of it
  // decides how it ends: here it exits 5 on SIGTERM, and its worker goes too.
  ChildProcess::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", "trap 'exit 5' TERM; sleep 300 </dev/null >/dev/null 2>&1 & echo $!; wait"};
  options.stdout_mode = ChildProcess::Stdio::Pipe;
  options.die_with_parent = true;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  ProcessWatch worker(std::stoi(read_line(child->stdout_fd())));
  ASSERT_GE(worker.fd, 0);
  EXPECT_EQ(child->terminate(std::chrono::seconds(30)), 5);
  EXPECT_TRUE(worker.ended(std::chrono::seconds(60)));
}

namespace {

// A server stand-in whose worker leaves the server's process group and session
// (setsid) and says its pid as this process sees it: read from /proc, which
// stays ours inside a PID namespace.
const std::vector<std::string> kServerWithDetachedWorker = {
    "-c",
    "setsid sh -c 'read -r pid rest < /proc/self/stat; echo $pid; exec sleep 300' "
    "</dev/null & wait"};

}  // namespace

TEST(ChildProcess, NothingAPidNamespaceChildStartedOutlivesAParentKilledWithSigkill) {
  ChildProcess::Options options;
  options.program = KESTRIN_CHILD_TREE_DRIVER;
  options.args = {"--pid-namespace", "/bin/sh"};
  options.args.insert(options.args.end(), kServerWithDetachedWorker.begin(),
                      kServerWithDetachedWorker.end());
  options.stdout_mode = ChildProcess::Stdio::Pipe;
  auto app = ChildProcess::spawn(options);
  ASSERT_TRUE(app) << app.error();
  std::string confinement;
  pid_t worker_pid = 0;
  for (int line = 0; line < 2; ++line) {
    const std::string text = read_line(app->stdout_fd());
    if (text.starts_with("confinement: ")) {
      confinement = text.substr(13);
    } else {
      worker_pid = std::stoi(text);
    }
  }
  ProcessWatch worker(worker_pid);
  ASSERT_GE(worker.fd, 0);
  // The worker really left: its own session, out of reach of a group signal.
  ASSERT_EQ(::getsid(worker_pid), worker_pid);
  if (confinement != "pid-namespace") {
    GTEST_SKIP() << "this system refuses PID namespaces (" << confinement << ")";
  }

  ::kill(app->pid(), SIGKILL);
  EXPECT_EQ(app->wait(), 128 + SIGKILL);
  EXPECT_TRUE(worker.ended(std::chrono::seconds(60)));
}

TEST(ChildProcess, WhatAPidNamespaceChildStartedEndsWithItEvenInASessionOfItsOwn) {
  ChildProcess::Options options;
  options.program = "/bin/sh";
  options.args = {"-c",
                  "setsid sh -c 'read -r pid rest < /proc/self/stat; echo $pid; exec sleep 300' "
                  "</dev/null & read -r _; exit 0"};
  options.stdin_mode = ChildProcess::Stdio::Pipe;
  options.stdout_mode = ChildProcess::Stdio::Pipe;
  options.die_with_parent = true;
  options.confinement = ChildProcess::Confinement::PidNamespace;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  ProcessWatch worker(std::stoi(read_line(child->stdout_fd())));
  ASSERT_GE(worker.fd, 0);
  if (child->confinement() != ChildProcess::Confinement::PidNamespace) {
    GTEST_SKIP() << "this system refuses PID namespaces";
  }
  // The server ends on its own (its input closes): its worker goes with it.
  child->close_stdin();
  EXPECT_EQ(child->wait(), 0);
  EXPECT_TRUE(worker.ended(std::chrono::seconds(60)));
}

TEST(ChildProcess, APidNamespaceNeedsAChildForkedByUs) {
  ChildProcess::Options options;
  options.program = "/bin/true";
  options.confinement = ChildProcess::Confinement::PidNamespace;
  EXPECT_FALSE(ChildProcess::spawn(options).has_value());
}
