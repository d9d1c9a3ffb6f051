#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kestrin_test {

// A download mirror on 127.0.0.1 with an ephemeral port, in the test's own
// process: serves byte strings at paths, with knobs for the ways a real mirror
// goes wrong. GET and HEAD are answered; everything else is 404.
class FakeFileServer {
 public:
  struct Knobs {
    // Answers a range request with 206 and the asked-for bytes; false sends
    // the whole file with 200, as servers without range support do.
    bool ranges = true;
    // Sends only this many body bytes of an answer and then closes the
    // connection (a cut body).
    std::optional<std::uint64_t> cut_after = std::nullopt;
    // With cut_after: instead of closing, stops sending and holds the
    // connection open until the server is destroyed (a stalled mirror).
    bool stall = false;
    // The status of every answer; a status other than 200 answers "error".
    int status = 200;
    // The Content-Length a HEAD answer announces instead of the real one.
    std::optional<std::uint64_t> head_length = std::nullopt;
  };

  FakeFileServer();
  ~FakeFileServer();
  FakeFileServer(const FakeFileServer&) = delete;
  FakeFileServer& operator=(const FakeFileServer&) = delete;

  // Serves `body` at `path` ("/pack.tar.gz"), replacing what was there.
  void serve(const std::string& path, std::string body, Knobs knobs);
  void serve(const std::string& path, std::string body) { serve(path, std::move(body), Knobs{}); }
  // Answers `from` with a 302 to `to` (a path of this server).
  void redirect(const std::string& from, const std::string& to);

  // "http://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const;

  // The Range header of every GET of `path` so far, in order ("" for none).
  std::vector<std::string> ranges_asked(const std::string& path) const;
  // How many body bytes the server has handed out so far, all paths together.
  std::uint64_t bytes_sent() const { return bytes_sent_.load(); }

 private:
  struct File {
    std::string body;
    Knobs knobs;
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytes_sent_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const File>> files_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, std::vector<std::string>> ranges_;
};

}  // namespace kestrin_test
