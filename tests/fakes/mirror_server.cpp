/*
 * Answers HTTP on a loopback socket with one acceptor thread and one thread per connection, each
 * of which reads a single request, answers it and closes. serve() stores files under a mutex;
 * handle() copies the matching one, records the request, and then shapes the answer from the
 * copy's knobs without holding the lock. The stop, release and tunnel switches are atomics that
 * the threads poll, so no wait on a quiet socket or a stall outlives shutdown by more than a short
 * interval. The destructor relies on this to join them.
 */
#include "fakes/mirror_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kestrin_test {

namespace {

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send() may accept only part of the data, so this loops until all of it is taken. MSG_NOSIGNAL
// turns a client that hung up into a false result; otherwise SIGPIPE could end the whole test
// process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

MirrorServer::MirrorServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because the loop needs a listening socket and a throw above must not leave a
  // running thread behind.
  acceptor_ = std::thread([this] { accept_loop(); });
}

MirrorServer::~MirrorServer() {
  // The flag comes first, since every loop watches it. The acceptor is joined next, so no
  // connection can be added after the list is taken.
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    // The list is swapped out so that the joins happen without the lock; a handler still needs
    // mutex_ to record its request or count bytes, and would deadlock against a join that held it.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
  ::close(listen_fd_);
}

void MirrorServer::serve(const std::string& path, File file) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

std::string MirrorServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<MirrorServer::Received> MirrorServer::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<MirrorServer::Received> MirrorServer::requests(const std::string& method,
                                                                const std::string& path) const {
  std::vector<Received> out;
  // Works on the copy from the other overload, which does the locking; taking the non-recursive
  // mutex here as well would deadlock.
  for (auto& r : requests()) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::uint64_t MirrorServer::bytes_sent(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = sent_.find(path);
  return it == sent_.end() ? 0 : it->second;
}

// Nothing resets this flag, so after one release any later stall passes straight through.
void MirrorServer::release_stalls() { released_ = true; }

void MirrorServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit bounds how long the loop takes to notice stopping_ when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The new thread may reach the locking in handle() before this scope ends; it simply waits
    // there.
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

// Returns true when released and false when the server is stopping, in which case callers drop the
// connection without sending more.
bool MirrorServer::wait_while_stalled() {
  while (!stopping_ && !released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !stopping_;
}

void MirrorServer::allow_tunnels(bool allowed) { tunnels_allowed_ = allowed; }

void MirrorServer::tunnel(int fd, const std::string& target) {
  // The port follows the last colon: "localhost:8443" splits into host "localhost" and port 8443.
  // Without a colon the target is refused below, before the port is parsed.
  const auto colon = target.rfind(':');
  const std::string host = target.substr(0, colon);
  if (colon == std::string::npos || (host != "127.0.0.1" && host != "localhost")) {
    const std::string text = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, text.data(), text.size());
    return;
  }
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The connection goes to the loopback address itself, so "localhost" is never looked up.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (upstream >= 0) ::close(upstream);
    const std::string text = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, text.data(), text.size());
    return;
  }
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  send_all(fd, established.data(), established.size());
  // Both directions until either side closes or the server stops.
  char buffer[16384];
  for (;;) {
    if (stopping_) break;
    // The two ends sit at indexes 0 and 1, so 1 - i below is the opposite end. The 50 ms limit
    // lets an idle tunnel notice stopping_.
    pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const auto n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // A close is only noted here, so the other direction still gets its turn in this pass before
      // the loop ends.
      if (n <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) closed = true;
    }
    if (closed) break;
  }
  ::close(upstream);
}

void MirrorServer::handle(int fd) {
  std::string head;
  char buffer[4096];
  // Reads until the blank line that ends the headers, giving up once more than 65536 bytes have
  // come without it. Any request body is ignored.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stopping_ || head.size() > 65536) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const auto line_end = head.find("\r\n");
  const auto request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  Received received;
  received.method = request_line.substr(0, first_space);
  // For "GET /a.gguf HTTP/1.1" the spaces are at 3 and 11, so the path is the 7 characters from
  // index 4.
  received.path = request_line.substr(first_space + 1, second_space - first_space - 1);
  // A request through a proxy names the whole URL: serve its path, and note
  // that it came that way.
  if (received.path.rfind("http://", 0) == 0) {
    const auto slash = received.path.find('/', 7);
    received.via_proxy = true;
    received.proxy_host = received.path.substr(7, slash == std::string::npos ? std::string::npos
                                                                             : slash - 7);
    received.path = slash == std::string::npos ? "/" : received.path.substr(slash);
  }
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    const auto end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const auto line = head.substr(pos, end - pos);
    const auto colon = line.find(':');
    // Header names are case-insensitive, hence lower(). Range is the only header kept, and a
    // repeated one overwrites the earlier value.
    if (colon != std::string::npos && lower(line.substr(0, colon)) == "range") {
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      received.range = value;
    }
    pos = end + 2;
  }

  File file;
  bool found = false;
  {
    // The request is recorded before any answer goes out, so refused and unknown paths are logged
    // too. Copying the file lets a slow answer run without the lock, unaffected by a later serve()
    // on the same path.
    std::lock_guard lock(mutex_);
    received_.push_back(received);
    const auto it = files_.find(received.path);
    if (it != files_.end()) {
      file = it->second;
      found = true;
    }
  }
  const bool is_head = received.method == "HEAD";
  const auto answer_empty = [&](int status, const std::string& extra) {
    const auto text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
                      extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, text.data(), text.size());
  };
  // Tunnels are refused unless the test allows them; then only to this
  // machine, so no traffic ever leaves it.
  if (received.method == "CONNECT") {
    if (!tunnels_allowed_) return answer_empty(403, "");
    return tunnel(fd, received.path);
  }
  if (!found) return answer_empty(404, "");
  if (file.redirect_to) return answer_empty(302, "Location: " + url(*file.redirect_to) + "\r\n");

  if (is_head) {
    // The stall comes before the status line, so the client receives nothing at all until the
    // release.
    if (file.head_stalls && !wait_while_stalled()) return;
    std::string text = "HTTP/1.1 " + std::to_string(file.head_status) + " " +
                       reason(file.head_status) + "\r\n";
    if (!file.head_omits_length) {
      text += "Content-Length: " +
              std::to_string(file.head_length.value_or(file.body.size())) + "\r\n";
    }
    text += "Connection: close\r\n\r\n";
    send_all(fd, text.data(), text.size());
    return;
  }
  if (file.get_status != 200) return answer_empty(file.get_status, "");

  std::uint64_t offset = 0;
  int status = 200;
  std::string extra;
  // With a 1000-byte body, "bytes=100-" sets offset to 100, announces "bytes 100-999/1000" and
  // leaves 900 bytes to send. A start at or past the end gets 416, which for an empty body means
  // any start.
  if (file.honour_range && received.range && received.range->rfind("bytes=", 0) == 0) {
    const auto spec = received.range->substr(6);
    const auto from = std::stoull(spec.substr(0, spec.find('-')));
    if (from >= file.body.size()) return answer_empty(416, "");
    offset = from;
    status = 206;
    extra = "Content-Range: bytes " + std::to_string(from) + "-" +
            std::to_string(file.body.size() - 1) + "/" + std::to_string(file.body.size()) + "\r\n";
  }
  // The loop below sends this many bytes whatever length the header declares, so a declared length
  // can deliberately disagree with the body.
  const std::uint64_t remaining = file.body.size() - offset;
  const std::string length =
      file.get_omits_length
          ? std::string()
          : "Content-Length: " + std::to_string(file.get_declared_length.value_or(remaining)) +
                "\r\n";
  const auto text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra +
                    length + "Connection: close\r\n\r\n";
  if (!send_all(fd, text.data(), text.size())) return;
  std::uint64_t written = 0;
  while (written < remaining && !stopping_) {
    // Pieces shrink to land exactly on a cut or stall point. With piece 65536 and cut_after
    // 100000, the sends are 65536 and 34464 bytes, then the connection closes. Both limits count
    // from the start of this answer, not of the file, and a cut at the same point as a stall wins.
    std::uint64_t piece = std::min<std::uint64_t>(file.piece, remaining - written);
    if (file.cut_after) {
      if (written >= *file.cut_after) return;
      piece = std::min(piece, *file.cut_after - written);
    }
    if (file.stall_after) {
      if (written >= *file.stall_after) {
        if (!wait_while_stalled()) return;
        // Clearing the limit in this copy lets the rest flow; the stored file keeps its stall for
        // later requests.
        file.stall_after.reset();
      } else {
        piece = std::min(piece, *file.stall_after - written);
      }
    }
    if (!send_all(fd, file.body.data() + offset + written, piece)) return;
    written += piece;
    {
      // Counted once the kernel has taken the piece, and summed over all answers for the path;
      // headers are left out.
      std::lock_guard lock(mutex_);
      sent_[received.path] += piece;
    }
    if (file.pause.count() > 0) std::this_thread::sleep_for(file.pause);
  }
}

}  // namespace kestrin_test
