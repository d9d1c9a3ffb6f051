/*
 * Opens a non-blocking listener on the loopback address and runs a thread that takes in
 * connections and keeps their descriptors, neither reading nor writing. The listener and the stop
 * pipe must exist before the thread starts, and the destructor wakes the thread through the pipe
 * and joins it before it closes a descriptor. The list of held descriptors is shared with the
 * callers, so until the join it is touched only under the mutex.
 */
#include "fakes/silent_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kestrin_test {

SilentServer::SilentServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 4096) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the silent server cannot listen on 127.0.0.1");
  }
  // The socket was bound to port 0, so the port is known only from getsockname.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
  const char byte = 1;
  (void)!::write(stop_pipe_[1], &byte, 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) ::close(fd);
}

std::string SilentServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::size_t SilentServer::accepted() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

bool SilentServer::wait_accepted(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_.size() >= count; });
}

void SilentServer::serve() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    for (;;) {
      // Drains the queue; on the non-blocking listener an empty queue makes accept4 fail, which
      // leads back to poll.
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      {
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
      }
      changed_.notify_all();
    }
  }
}

}  // namespace kestrin_test
