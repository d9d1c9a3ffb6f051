// The browser transport facing clients that do not play by the rules: each
// test opens real loopback connections to a LoopbackUiServer whose commands
// are answered (or left waiting) by the test itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/credentials.h"
#include "app/headless_shell.h"
#include "app/serve_ui.h"
#include "app/shell_functions.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// How long a client waits for the server to do something before the test
// calls it a hang. Generous: it only bounds a failing test.
constexpr int kPatienceMs = 20'000;

// One raw TCP connection to the server.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // False once the server has shut the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits up to `ms` for bytes; answers what arrived, "" when the server shut
  // the connection, nullopt when nothing came in time.
  std::optional<std::string> receive(int ms = kPatienceMs) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms);
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return std::string();
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Reads one whole answer with a Content-Length body. The status, or 0 when
  // the server shut the connection first, -1 when it never answered.
  int read_response(std::string* body = nullptr) {
    std::string data;
    for (;;) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const int status = std::atoi(data.c_str() + 9);
        std::size_t length = 0;
        const auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + length) {
          if (body != nullptr) *body = data.substr(head_end + 4, length);
          return status;
        }
      }
      auto got = receive();
      if (!got) return -1;
      if (got->empty()) return data.empty() ? 0 : std::atoi(data.c_str() + 9);
      data += *got;
    }
  }

  // True once the server has shut the connection (reading and dropping what
  // it still sends), false when it stayed open for the whole patience.
  bool closed_by_server() {
    for (;;) {
      auto got = receive();
      if (!got) return false;
      if (got->empty()) return true;
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A LoopbackUiServer whose commands the test answers: "echo" answers its
// arguments at once, "wait" is kept until the test lets it go.
class ServeUiTest : public ::testing::Test {
 protected:
  void start(kestrin_app::LoopbackUiServer::Options options = {}) {
    kestrin_app::HeadlessShell::Options shell_options;
    shell_options.output_fd = -1;
    shell_options.data_dir_override = "/nonexistent";
    shell_ = std::make_unique<kestrin_app::HeadlessShell>(std::move(shell_options));
    functions_ = std::make_unique<kestrin_app::ShellFunctionContext>(
        kestrin_app::ShellFunctionContext{*shell_, credentials_, "1.0.0", {}, nullptr, {}});
    server_ = std::make_unique<kestrin_app::LoopbackUiServer>(
        [this](kestrin_shell::Invocation invocation) {
          if (invocation.command == "wait") {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(invocation));
            waiting_changed_.notify_all();
            return;
          }
          const json& args = std::get<json>(invocation.payload);
          invocation.respond(kestrin_shell::InvokeSuccess{kestrin_shell::JsonText{args.dump()}});
        },
        *functions_, options);
    ASSERT_TRUE(server_->start());
    const std::string url = server_->url();
    token_ = url.substr(url.size() - 65, 64);
  }

  void TearDown() override {
    if (server_) server_->stop();
    std::lock_guard lock(mutex_);
    for (auto& invocation : waiting_) invocation.respond(std::unexpected(std::string("gone")));
  }

  int port() const { return server_->port(); }
  std::string host() const { return fmt::format("Host: 127.0.0.1:{}\r\n", port()); }

  std::string invoke_request(const std::string& command, const std::string& body = "{}") {
    return fmt::format("POST /{}/invoke/{} HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", token_,
                       command, host(), body.size(), body);
  }

  // One "echo" command on a fresh connection; its status.
  int echo_status() {
    RawClient client(port());
    if (!client.send(invoke_request("echo", R"({"n":1})"))) return 0;
    return client.read_response();
  }

  kestrin_app::MemoryCredentialStore credentials_;
  std::unique_ptr<kestrin_app::HeadlessShell> shell_;
  std::unique_ptr<kestrin_app::ShellFunctionContext> functions_;
  std::unique_ptr<kestrin_app::LoopbackUiServer> server_;
  std::string token_;
  std::mutex mutex_;
  std::condition_variable waiting_changed_;
  std::deque<kestrin_shell::Invocation> waiting_;
};

TEST_F(ServeUiTest, AWrongTokenIsRefusedOnTheRequestLineBeforeAnyHeaderIsRead) {
  start();
  std::string wrong = token_;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  for (const std::string& target : {"/" + wrong + "/", std::string("/"), "/" + token_ + "x/"}) {
    RawClient client(port());
    // Only the request line: a client that goes on to stream header lines
    // must be answered and shut without them.
    ASSERT_TRUE(client.send(fmt::format("GET {} HTTP/1.1\r\n", target)));
    EXPECT_EQ(client.read_response(), 403) << target;
    for (int i = 0; i < 10'000 && client.send("X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n"); ++i) {
    }
    EXPECT_TRUE(client.closed_by_server()) << target;
  }
  EXPECT_EQ(echo_status(), 200);
}

TEST_F(ServeUiTest, OversizedRequestHeadsAreRefused) {
  start();
  std::string many_headers;
  for (int i = 0; i < 200; ++i) many_headers += fmt::format("X-H{}: v\r\n", i);
  const std::string huge_header = "X-Big: " + std::string(64 * 1024, 'a') + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"too many header lines", fmt::format("GET /{}/ HTTP/1.1\r\n{}{}\r\n", token_, host(), many_headers), 431},
      {"one header too large", fmt::format("GET /{}/ HTTP/1.1\r\n{}{}\r\n", token_, host(), huge_header), 431},
      {"request line too long", fmt::format("GET /{}/{} HTTP/1.1\r\n{}\r\n", token_, std::string(16 * 1024, 'a'), host()), 414},
      {"header line without a colon", fmt::format("GET /{}/ HTTP/1.1\r\n{}bogus\r\n\r\n", token_, host()), 400},
  };
  for (const auto& c : cases) {
    RawClient client(port());
    client.send(c.request);
    EXPECT_EQ(client.read_response(), c.status) << c.what;
    EXPECT_TRUE(client.closed_by_server()) << c.what;
  }
  EXPECT_EQ(echo_status(), 200);
}

TEST_F(ServeUiTest, ARequestThatTricklesInIsCutAtItsDeadline) {
  kestrin_app::LoopbackUiServer::Options options;
  options.limits.request_deadline = 300ms;
  start(options);
  RawClient client(port());
  // One byte of a valid request at a time, each well inside any per-read
  // time-out: only a deadline on the whole request ends it.
  const std::string request = fmt::format("GET /{}/ HTTP/1.1\r\n{}", token_, host()) +
                              std::string(400, 'X');
  bool cut = false;
  for (std::size_t i = 0; i < request.size() && !cut; ++i) {
    if (!client.send(request.substr(i, 1))) {
      cut = true;
      break;
    }
    auto got = client.receive(50);
    if (got && got->empty()) cut = true;
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(echo_status(), 200);
}

TEST_F(ServeUiTest, CommandsAreAnsweredWhileManyClientsHoldConnectionsStreamsAndWaits) {
  start();
  // Clients that never finish their request, with and without the token.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<RawClient>(port()));
    idle.back()->send(i % 2 == 0 ? "GET /" : fmt::format("GET /{}/ HTTP/1.1\r\nX-A: 1\r\n", token_));
  }
  // Pages following the events.
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(std::make_unique<RawClient>(port()));
    streams.back()->send(fmt::format("GET /{}/events HTTP/1.1\r\n{}\r\n", token_, host()));
    auto head = streams.back()->receive();
    ASSERT_TRUE(head && head->starts_with("HTTP/1.1 200")) << i;
  }
  // Commands waiting on something that does not come (a dialog, a server).
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port()));
    waiting.back()->send(invoke_request("wait"));
  }
  {
    std::unique_lock lock(mutex_);
    waiting_changed_.wait(lock, [&] { return waiting_.size() == 40; });
  }

  EXPECT_EQ(echo_status(), 200);
  server_->broadcast("kestrin-menu-event", "open-file");
  for (auto& stream : streams) {
    auto got = stream->receive();
    ASSERT_TRUE(got);
    EXPECT_NE(got->find(R"(data: {"event":"kestrin-menu-event","payload":"open-file"})"),
              std::string::npos);
  }

  // The waiting commands are answered on their own connections when they end.
  {
    std::lock_guard lock(mutex_);
    for (auto& invocation : waiting_) {
      invocation.respond(kestrin_shell::InvokeSuccess{kestrin_shell::JsonText{"7"}});
    }
    waiting_.clear();
  }
  for (auto& client : waiting) {
    std::string body;
    EXPECT_EQ(client->read_response(&body), 200);
    EXPECT_EQ(body, R"({"ok":7})");
  }
}

TEST_F(ServeUiTest, ConnectionsThatNeverProveThemselvesAreCappedPerClient) {
  kestrin_app::LoopbackUiServer::Options options;
  options.limits.max_unproven_per_peer = 8;
  start(options);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(std::make_unique<RawClient>(port()));
  // The oldest silent ones are shut to make room: only the newest eight stay,
  // and they are served once they speak, as is a newcomer.
  for (std::size_t i = 0; i + 8 < silent.size(); ++i) {
    EXPECT_TRUE(silent[i]->closed_by_server()) << i;
  }
  for (std::size_t i = silent.size() - 8; i < silent.size(); ++i) {
    ASSERT_TRUE(silent[i]->send(invoke_request("echo", "[1]"))) << i;
    EXPECT_EQ(silent[i]->read_response(), 200) << i;
  }
  EXPECT_EQ(echo_status(), 200);
}

TEST_F(ServeUiTest, RequestBodiesAreCapped) {
  kestrin_app::LoopbackUiServer::Options options;
  options.limits.max_body_bytes = 1024 * 1024;
  start(options);
  {
    // A declared length over the limit is refused before a byte of it is read.
    RawClient client(port());
    client.send(fmt::format("POST /{}/invoke/echo HTTP/1.1\r\n{}Content-Length: 1610612736\r\n\r\n",
                            token_, host()));
    EXPECT_EQ(client.read_response(), 413);
  }
  {
    // A chunked body is counted as it arrives.
    RawClient client(port());
    client.send(fmt::format("POST /{}/invoke/echo HTTP/1.1\r\n{}Transfer-Encoding: chunked\r\n\r\n",
                            token_, host()));
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 600 * 1024, std::string(600 * 1024, ' '));
    client.send(chunk);
    client.send(chunk);
    EXPECT_EQ(client.read_response(), 413);
  }
  {
    // Bodies within the limit arrive whole, with a length or in chunks.
    RawClient client(port());
    client.send(fmt::format(
        "POST /{}/invoke/echo HTTP/1.1\r\n{}Transfer-Encoding: chunked\r\n\r\n4\r\n{{\"a\"\r\n3\r\n:1}}\r\n0\r\n\r\n",
        token_, host()));
    std::string body;
    EXPECT_EQ(client.read_response(&body), 200);
    EXPECT_EQ(body, R"({"ok":{"a":1}})");
    // The same connection serves the next request.
    client.send(invoke_request("echo", R"([2])"));
    EXPECT_EQ(client.read_response(&body), 200);
    EXPECT_EQ(body, R"({"ok":[2]})");
  }
}

TEST_F(ServeUiTest, AShellFunctionWithAWrongOptionAnswersWhy) {
  start();
  RawClient client(port());
  client.send(invoke_request("plugin%3Adialog%7Copen", R"({"directory":"yes"})"));
  std::string body;
  EXPECT_EQ(client.read_response(&body), 500);
  const json answer = json::parse(body);
  EXPECT_NE(answer.at("err").get<std::string>().find("`directory` must be true or false"),
            std::string::npos)
      << body;
}

}  // namespace
