/*
 * Runs the fake model server as a child process and talks to it over two channels: its standard
 * output, read once for the port, and HTTP on loopback for everything after. The constructor
 * spawns the child and blocks until its first line, parsed as JSON, yields the port that later
 * URLs and control calls are built from. The request log lives in the child, so requests() fetches
 * it again on each call, while requests_to() and request_counts() filter or tally one such
 * snapshot.
 */
#include "fakes/fake_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace kestrin_test {

namespace {

kestrin_common::ChildProcess start(const std::vector<std::string>& flags) {
  kestrin_common::ChildProcess::Options options;
  options.program = fake_model_server_path();
  options.args = flags;
  // The port announcement arrives on this pipe; standard error is inherited instead, so the
  // child's diagnostics appear beside the test's own.
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stderr_mode = kestrin_common::ChildProcess::Stdio::Inherit;
  auto child = kestrin_common::ChildProcess::spawn(options);
  if (!child) throw std::runtime_error("cannot start the fake model server: " + child.error());
  return std::move(*child);
}

// Reads the first line of the child's standard output, waiting up to `timeout`.
std::string first_line(int fd, std::chrono::milliseconds timeout) {
  // One deadline covers the whole line, so a child that trickles bytes without a newline cannot
  // stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the fake model server announced no port");
    pollfd pfd{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above, which is what ends
    // the wait.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    // Reading byte by byte takes nothing past the newline, so later output stays in the pipe.
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("the fake model server ended before announcing its port");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

std::filesystem::path fake_model_server_path() { return KESTRIN_FAKE_MODEL_SERVER; }

FakeModelServer::FakeModelServer(std::vector<std::string> flags) : process_(start(flags)) {
  // If reading or parsing throws here, ~FakeModelServer does not run; cleanup is then left to the
  // destructor of process_, which is already built.
  const auto announced = Json::parse(first_line(process_.stdout_fd(), std::chrono::seconds(10)));
  port_ = announced.at("port").get<std::uint16_t>();
}

FakeModelServer::~FakeModelServer() {
  if (process_.running()) process_.terminate(std::chrono::milliseconds(500));
}

std::string FakeModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

FakeModelServer::Json FakeModelServer::requests() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  auto res = client.Get("/__fake/requests");
  if (!res || res->status != 200) throw std::runtime_error("the fake model server did not answer");
  return Json::parse(res->body);
}

void FakeModelServer::release() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  auto res = client.Post("/__fake/release", "", "application/json");
  if (!res || res->status != 200) throw std::runtime_error("the fake model server did not answer");
}

FakeModelServer::Json FakeModelServer::requests_to(const std::string& path) const {
  Json out = Json::array();
  for (auto& entry : requests()) {
    if (entry.at("path") == path) out.push_back(entry);
  }
  return out;
}

std::map<std::string, std::size_t> FakeModelServer::request_counts() const {
  std::map<std::string, std::size_t> counts;
  // A path that was never requested has no entry at all, rather than a count of zero.
  for (const auto& entry : requests()) ++counts[entry.at("path").get<std::string>()];
  return counts;
}

void FakeModelServer::kill() {
  process_.signal_group(SIGKILL);
  // Sending a signal does not wait for the exit, so this gives the child up to five seconds to be
  // gone.
  process_.wait_for(std::chrono::seconds(5));
}

std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port, which getsockname below writes back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kestrin_test
