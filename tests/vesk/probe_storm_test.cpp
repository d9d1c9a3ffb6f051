// A storm of probes against a server that accepts and never answers, driven
// through the real application under a 4 GiB address-space limit: the
// application refuses what it cannot take, keeps what it took waiting, and
// still answers afterwards.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/silent_server.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

constexpr std::size_t kProbes = 1000;
constexpr const char* kBusyMessage = "同时进行的操作太多，请稍后再试。";
constexpr const char* kAddressSpaceLimit = "--as=4294967296";

// One connection to the browser transport, sending one request.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
  }

  // The answer's head and as much of the body as came with it, once it
  // begins to arrive (up to `patience`); "" when the server shut the
  // connection unanswered.
  std::optional<std::string> answer(std::chrono::milliseconds patience) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

json probe_request(const kestrin_test::SilentServer& server) {
  return {{"request", {{"baseUrl", server.base_url()}, {"timeoutMs", 600000}}}};
}

TEST(ProbeStorm, HangingProbesUnderAnAddressSpaceLimitLeaveTheApplicationAnswering) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
  // Each llama.cpp probe waits on a connection of its own.
  const std::string command = "probe_vesk_llama_cpp_chat";
  kestrin_test::SilentServer server;
  kestrin_test::TempDir home;
  kestrin_test::HeadlessDriver app(home.path(), {}, {"prlimit", kAddressSpaceLimit, "--"});

  std::vector<json> ids;
  for (std::size_t i = 0; i < kProbes; ++i) {
    const json id = app.next_id();
    ids.push_back(id);
    app.send_line(
        json{{"id", id},
             {"cmd", command},
             {"args", {{"request", {{"baseUrl", server.base_url()}, {"timeoutMs", 600000}}}}}}
            .dump());
  }
  // Requests are taken in arrival order on one thread, so once this answer is
  // in, every probe has either gone to a worker or been answered as refused.
  ASSERT_TRUE(app.shell("windows").contains("ok"));
  std::size_t refused = 0;
  for (const json& id : ids) {
    auto answer = app.wait_answer(id, std::chrono::milliseconds(0));
    if (!answer) continue;
    ASSERT_EQ(answer->value("err", ""), kBusyMessage) << answer->dump();
    ++refused;
  }
  const std::size_t taken = kProbes - refused;
  EXPECT_GT(refused, 0u) << "no bound on the workers";
  ASSERT_GT(taken, 0u);

  // Every probe a worker took is now waiting on the server.
  ASSERT_TRUE(server.wait_accepted(taken, std::chrono::seconds(120)))
      << server.accepted() << " of " << taken << " connected";
  const json status = app.call("get_pdf2zh_worker_status");
  EXPECT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_TRUE(app.process().running());
}

// The same storm through the browser transport, where every command a worker
// runs holds one of the server's connections: past the bound of workers the
// probes are answered as busy, and a fresh connection still gets its answer.
TEST(ProbeStorm, HangingProbesOverTheBrowserTransportLeaveRoomForThePage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
  kestrin_test::SilentServer server;
  kestrin_test::TempDir home;
  kestrin_common::ChildProcess::Options options;
  options.program = "prlimit";
  options.search_path = true;
  options.args = {kAddressSpaceLimit, "--", KESTRIN_BINARY, "--serve-ui"};
  options.stdin_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.env_overrides = {{"HOME", home.path().string()},
                           {"XDG_DATA_HOME", (home.path() / "data").string()},
                           {"XDG_STATE_HOME", (home.path() / "state").string()}};
  auto app = kestrin_common::ChildProcess::spawn(options);
  ASSERT_TRUE(app) << app.error();
  // The first line on standard output is the page's address.
  std::string line;
  char c = 0;
  while (::read(app->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const auto port_at = line.find(':', std::string("http://").size());
  const auto token_at = line.find('/', port_at);
  ASSERT_NE(token_at, std::string::npos) << line;
  const auto port =
      static_cast<std::uint16_t>(std::stoi(line.substr(port_at + 1, token_at - port_at - 1)));
  const std::string prefix = line.substr(token_at, line.size() - token_at - 1);
  auto request = [&](const std::string& command, const std::string& body) {
    return "POST " + prefix + "/invoke/" + command +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };

  std::vector<std::unique_ptr<Connection>> probes;
  const std::string probe = request("probe_vesk_llama_cpp_chat", probe_request(server).dump());
  for (std::size_t i = 0; i < kProbes; ++i) {
    probes.push_back(std::make_unique<Connection>(port));
    probes.back()->send(probe);
  }
  // A worker per half of the connections, each waiting on the silent server.
  ASSERT_TRUE(server.wait_accepted(128, std::chrono::seconds(120))) << server.accepted();

  Connection page(port);
  ASSERT_TRUE(page.send(request("get_pdf2zh_worker_status", "{}")));
  const auto answer = page.answer(std::chrono::seconds(60));
  ASSERT_TRUE(answer.has_value()) << "no answer";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  EXPECT_NE(answer->find("\"ok\""), std::string::npos) << *answer;
  EXPECT_TRUE(app->running());
}

}  // namespace
