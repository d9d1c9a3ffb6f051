#include <gtest/gtest.h>

#include <chrono>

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
