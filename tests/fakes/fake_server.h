#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child_process.h"

namespace kestrin_test {

// Path of the fake model server program built with the tests.
std::filesystem::path fake_model_server_path();

// The fake model server (tests/fakes/fake_model_server.cpp) running as a child
// process on 127.0.0.1 with an ephemeral port. It speaks the batch-chat, the
// lightning batch-completions and the llama.cpp completion protocols at once;
// `flags` are its knobs (see the program's --help), e.g.
//   FakeModelServer server({"--latency-ms", "200", "--sse"});
// Its "translation" of a text is "[<target language name>] <text>", so tests
// can check results. The process is killed when the object goes away.
class FakeModelServer {
 public:
  using Json = nlohmann::json;

  // Starts the server and waits (up to 10 s) for the port it announces on its
  // first line of standard output. Throws std::runtime_error on failure.
  explicit FakeModelServer(std::vector<std::string> flags = {});
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Every request the server received so far, in arrival order, each as
  // {"method","path","body","internalToken","clientPort","startedMs","finishedMs"}
  // ("internalToken" null when the header was absent; "clientPort" the port of
  // the connection it came over, so requests sharing a kept-alive connection
  // share it; times in milliseconds
  // since the server started, and the same in microseconds as "startedUs" and
  // "finishedUs"; the finish null while still being answered).
  // Served by the fake's control endpoint GET /__fake/requests, which is
  // itself not recorded.
  Json requests() const;
  // Only the requests to one path.
  Json requests_to(const std::string& path) const;
  // How many requests each path received so far.
  std::map<std::string, std::size_t> request_counts() const;

  // With --hold: lets every held translation request, and every later one, go.
  // Served by the control endpoint POST /__fake/release.
  void release() const;

  // Kills the server at once (SIGKILL to its process group).
  void kill();

  kestrin_common::ChildProcess& process() { return process_; }

 private:
  kestrin_common::ChildProcess process_;
  std::uint16_t port_ = 0;
};

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t unused_loopback_port();

}  // namespace kestrin_test
