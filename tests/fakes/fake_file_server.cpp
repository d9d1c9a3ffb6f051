/*
 * Runs an HTTP server on its own thread and answers from maps that the test fills while it runs. A
 * request looks up its path under the mutex, redirects first, then streams the body from a shared
 * immutable entry after the lock is released. The knobs stored with that entry decide how the
 * answer goes wrong.
 */
#include "fakes/fake_file_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace kestrin_test {

FakeFileServer::FakeFileServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    std::shared_ptr<const File> file;
    {
      const std::lock_guard lock(mutex_);
      if (const auto it = redirects_.find(request.path); it != redirects_.end()) {
        response.set_redirect(it->second, 302);
        return;
      }
      const auto it = files_.find(request.path);
      if (it == files_.end()) {
        response.status = 404;
        return;
      }
      // The shared pointer keeps this entry alive while it streams, even if serve() replaces the
      // path meanwhile.
      file = it->second;
      // HEAD requests reach this handler too but are not recorded, nor are redirected or unknown
      // paths.
      if (request.method == "GET") {
        ranges_[request.path].push_back(request.get_header_value("Range"));
      }
    }
    const Knobs& knobs = file->knobs;
    if (knobs.status != 200) {
      response.status = knobs.status;
      response.set_content("error", "text/plain");
      return;
    }
    // The library cuts range answers itself; forgetting the ranges makes it
    // send the whole file with 200.
    if (!knobs.ranges) const_cast<httplib::Request&>(request).ranges.clear();
    std::uint64_t length = file->body.size();
    if (request.method == "HEAD" && knobs.head_length) length = *knobs.head_length;
    response.set_content_provider(
        static_cast<std::size_t>(length), "application/octet-stream",
        [this, file](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
          const Knobs& k = file->knobs;
          std::size_t end = std::min(offset + size, file->body.size());
          // The cut is a position in the file: with a 1000-byte body and cut_after 300, a read
          // from offset 0 ends at 300.
          if (k.cut_after) end = std::min<std::size_t>(end, static_cast<std::size_t>(*k.cut_after));
          if (end > offset) {
            sink.write(file->body.data() + offset, end - offset);
            bytes_sent_ += end - offset;
          }
          if (k.cut_after && end >= *k.cut_after) {
            // Polls, so that the destructor can end a stall within about 10 ms.
            while (k.stall && !stopping_.load()) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;  // the connection is closed with the body unfinished
          }
          return true;
        });
  });
  // Binding before the thread starts means port_ is already set when url() is first called.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake file server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeFileServer::~FakeFileServer() {
  // Must come before the join, or a stalled answer would keep the server thread from finishing.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeFileServer::serve(const std::string& path, std::string body, Knobs knobs) {
  const std::lock_guard lock(mutex_);
  files_[path] = std::make_shared<const File>(File{std::move(body), knobs});
}

void FakeFileServer::redirect(const std::string& from, const std::string& to) {
  const std::lock_guard lock(mutex_);
  redirects_[from] = to;
}

std::string FakeFileServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> FakeFileServer::ranges_asked(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  const auto it = ranges_.find(path);
  // A path never fetched gives an empty list, without adding an entry.
  return it == ranges_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace kestrin_test
