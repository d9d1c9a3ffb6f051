#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrin_test {

// The loopback file server of every download test (the HTTP client's
// downloads, the runtime installer and the layout pack installer): a download
// mirror on 127.0.0.1 with an ephemeral port, running in the test process:
// plain HTTP/1.1 written by hand (one request per connection), so every byte
// of an answer is under the test's control. Each served path has knobs for
// what real mirrors do wrong. Safe from any thread; the destructor releases
// stalled answers and joins every connection.
//
// It also acts as a plain HTTP proxy: a request naming a whole URL is answered
// from the URL's path, so tests can send traffic for any host name through it
// without that traffic leaving the machine. CONNECT (tunnels) is refused
// unless allow_tunnels(true); then tunnels to this machine are carried.
class MirrorServer {
 public:
  struct File {
    std::string body = {};
    // Answers "Range: bytes=N-" with 206 and the rest of the body; false
    // answers every GET with 200 and the whole body.
    bool honour_range = true;
    // What HEAD answers: its status, and its Content-Length (the body's size
    // unless overridden, none at all with omit).
    int head_status = 200;
    std::optional<std::uint64_t> head_length = std::nullopt;
    bool head_omits_length = false;
    // HEAD answers wait until release_stalls() or the server's end.
    bool head_stalls = false;
    // What GET answers: a status other than 200 comes with an empty body.
    int get_status = 200;
    // A Content-Length in GET answers that differs from what is sent.
    std::optional<std::uint64_t> get_declared_length = std::nullopt;
    // GET answers carry no Content-Length: the body ends when the connection
    // closes.
    bool get_omits_length = false;
    // Closes the connection after this many body bytes of one answer.
    std::optional<std::uint64_t> cut_after = std::nullopt;
    // Stops sending after this many body bytes of one answer until
    // release_stalls() or the server's end.
    std::optional<std::uint64_t> stall_after = std::nullopt;
    // Answers GET and HEAD with 302 to this path of the same server.
    std::optional<std::string> redirect_to = std::nullopt;
    // Slow delivery: the body goes out in pieces of `piece` bytes with a pause
    // after each.
    std::size_t piece = 64 * 1024;
    std::chrono::milliseconds pause{0};
  };

  struct Received {
    std::string method;
    std::string path;
    std::optional<std::string> range = std::nullopt;
    // The request came in proxy form ("GET http://host/path"), for this host.
    bool via_proxy = false;
    std::string proxy_host;
  };

  MirrorServer();
  ~MirrorServer();
  MirrorServer(const MirrorServer&) = delete;
  MirrorServer& operator=(const MirrorServer&) = delete;

  // Serves `file` at `path` (replacing what was served there).
  void serve(const std::string& path, File file);
  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  std::uint16_t port() const { return port_; }

  // Every request so far, in arrival order.
  std::vector<Received> requests() const;
  std::vector<Received> requests(const std::string& method, const std::string& path) const;
  // Body bytes sent so far on answers for `path`.
  std::uint64_t bytes_sent(const std::string& path) const;

  void release_stalls();

  // Carries CONNECT tunnels to 127.0.0.1 (HTTPS through this proxy).
  void allow_tunnels(bool allowed);

 private:
  void accept_loop();
  void handle(int fd);
  bool wait_while_stalled();
  void tunnel(int fd, const std::string& target);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> tunnels_allowed_{false};
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::map<std::string, std::uint64_t> sent_;
  std::vector<Received> received_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace kestrin_test
