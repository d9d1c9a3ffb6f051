#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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

TEST(ChildProcess, DieWithParentReportsAMissingProgram) {
  ChildProcess::Options options;
  options.program = "/nonexistent/program";
  options.die_with_parent = true;
  auto child = ChildProcess::spawn(options);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();
}
