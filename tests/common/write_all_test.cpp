#include "common/write_all.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_signals{0};

void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// A pipe far smaller than the bytes written keeps the writer blocked in
// write(2); a signal without SA_RESTART then ends that write early, with the
// bytes moved so far (a short write) or with EINTR when none moved. Every one
// of them must be continued where it stopped: nothing lost, nothing twice.
TEST(WriteAll, WritesCutShortBySignalsLoseAndRepeatNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest the kernel allows

  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked write returns early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4096) % 251);

  std::atomic<bool> finished{false};
  int result = -1;
  std::thread writer([&] {
    result = kestrin_common::write_all(fds[1], data);
    finished = true;
    ::close(fds[1]);
  });

  std::string received;
  char buffer[1024];
  for (;;) {
    // Interrupt the writer before every read, while the pipe is still full.
    if (!finished) ::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(result, 0);
  EXPECT_GT(g_signals.load(), 0);
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(WriteAll, AnswersTheErrnoOfTheWriteThatFailed) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // With the signal blocked the write answers EPIPE instead of ending the test.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  EXPECT_EQ(kestrin_common::write_all(fds[1], std::string_view("line\n")), EPIPE);
  const timespec no_wait{};
  while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(fds[1]);
}

}  // namespace
