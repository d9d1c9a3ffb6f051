#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrin_test {

// A peer on 127.0.0.1 (ephemeral port) that accepts every connection and never
// answers nor closes one: each client waits until its own time limit. Runs in
// the test process; the connections close when the object goes away.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // How many connections it accepted so far.
  std::size_t accepted() const;
  // Waits (up to `timeout`) until it has accepted at least `count` connections.
  bool wait_accepted(std::size_t count, std::chrono::milliseconds timeout);

 private:
  void serve();

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace kestrin_test
