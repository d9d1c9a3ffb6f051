#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/shell_functions.h"
#include "shell/shell.h"

namespace httplib {
class Server;
}

namespace kestrin_app {

// The loopback browser transport: the embedded interface and the command bridge
// over HTTP on 127.0.0.1 with an ephemeral port. Every request must carry the
// per-launch token as its first path segment and name the loopback origin in
// Host (and in Origin, when the browser sends one); anything else is answered
// 403. Commands are POSTed to <token>/invoke/<name>, events stream from
// <token>/events as Server-Sent Events.
class LoopbackUiServer {
 public:
  // The address of a process this one replaces (a restart): its port and token.
  struct Resume {
    int port = 0;
    std::string token;
  };

  // `invoke` hands an application command to the shell; its responder may be
  // called from any thread. With `resume`, the server takes over that port and
  // token when it can, so an open page reconnects; otherwise it starts afresh.
  LoopbackUiServer(std::function<void(kestrin_shell::Invocation)> invoke,
                   ShellFunctionContext& functions, std::optional<Resume> resume = std::nullopt);
  ~LoopbackUiServer();
  LoopbackUiServer(const LoopbackUiServer&) = delete;
  LoopbackUiServer& operator=(const LoopbackUiServer&) = delete;

  // Binds 127.0.0.1 on a port the system picks and starts serving.
  std::expected<void, std::string> start();
  // Ends the event streams and stops serving. Idempotent.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // The address to open, with the token: http://127.0.0.1:<port>/<token>/
  std::string url() const;

  // Sends an event to every connected page. Safe from any thread.
  void broadcast(const std::string& event, const nlohmann::json& payload);

 private:
  struct EventClient {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> pending;
    bool closed = false;
  };

  bool request_allowed(const std::string& host, const std::string& origin,
                       const std::string& path) const;

  std::function<void(kestrin_shell::Invocation)> invoke_;
  ShellFunctionContext& functions_;
  std::string token_;
  int port_ = 0;
  std::optional<Resume> resume_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  std::mutex clients_mutex_;
  std::list<std::shared_ptr<EventClient>> clients_;
  bool stopping_ = false;
};

// A fresh random token: 32 bytes from the system's random source, as hex.
std::string make_launch_token();

}  // namespace kestrin_app
