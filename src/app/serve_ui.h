#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/headless_shell.h"
#include "app/http_server.h"
#include "app/shell_functions.h"
#include "common/thread_pool.h"
#include "shell/shell.h"

namespace kestrin_app {

// The loopback browser transport: the embedded interface and the command bridge
// over HTTP on 127.0.0.1 with an ephemeral port. Every request must carry the
// per-launch token as its first path segment (judged on the request line,
// before any header is read) and name the loopback origin in Host (and in
// Origin, when the browser sends one); anything else is answered 403. Commands
// are POSTed to <token>/invoke/<name>, events stream from <token>/events as
// Server-Sent Events.
//
// Nothing here holds a thread per connection or per waiting request: the
// connections live on one event loop (http_server.h), commands are handed to
// the shell and answered whenever they finish, and the page's shell functions
// (and the chooser's folder listings) run on a pool of their own that gives a
// call which waits (an update download, a slow folder) a thread of its own, so
// neither open event streams nor commands or functions waiting on dialogs,
// servers or disks can keep other calls from being answered.
class LoopbackUiServer {
 public:
  // The address of a process this one replaces (a restart): its port and token.
  struct Resume {
    int port = 0;
    std::string token;
  };

  struct Options {
    http::Limits limits;
    // With it, the server takes over that port and token when it can, so an
    // open page reconnects; otherwise it starts afresh.
    std::optional<Resume> resume;
    // The port to try (after a resume's) before one the system picks: the
    // one the data folder's last server had, so the pages' origin, and with
    // it their stored settings, stays the same from launch to launch.
    int preferred_port = 0;
    // The shell whose dialogs the pages answer with a chooser of their own
    // (none: the pages answer no dialog).
    HeadlessShell* dialogs = nullptr;
    // The application could not start, for this reason: every page shows it
    // and every call answers it.
    std::optional<std::string> start_failure;
  };

  // `invoke` hands an application command to the shell; its responder may be
  // called from any thread.
  LoopbackUiServer(std::function<void(kestrin_shell::Invocation)> invoke,
                   ShellFunctionContext& functions, Options options);
  LoopbackUiServer(std::function<void(kestrin_shell::Invocation)> invoke,
                   ShellFunctionContext& functions, std::optional<Resume> resume = std::nullopt)
      : LoopbackUiServer(std::move(invoke), functions,
                         Options{{}, std::move(resume), 0, nullptr, std::nullopt}) {}
  ~LoopbackUiServer();
  LoopbackUiServer(const LoopbackUiServer&) = delete;
  LoopbackUiServer& operator=(const LoopbackUiServer&) = delete;

  // Binds 127.0.0.1 (on the resumed port, else the preferred one, else one the
  // system picks) and starts serving.
  std::expected<void, std::string> start();
  // Ends the event streams, cancels the update checks and downloads the pages
  // started, waits for the running shell functions and stops serving.
  // Idempotent.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // The address to open, with the token: http://127.0.0.1:<port>/<token>/
  // It is the one secret of the transport: print it for the user, never log it.
  std::string url() const;

  // Sends an event to every connected page. Safe from any thread.
  void broadcast(const std::string& event, const nlohmann::json& payload);

  // Open connections and event streams (for tests).
  std::size_t connection_count() const;
  std::size_t stream_count() const;

 private:
  // What follows the token in the request path (percent-decoded), with the
  // request and the way back. Runs on the connection loop: must not block.
  using RouteHandler =
      std::function<void(const http::Request& request, std::string_view rest, http::Reply reply)>;
  struct Route {
    std::string method;
    std::string path;  // after the token: "/events", "/invoke/", "/"
    bool prefix = false;
    RouteHandler handle;
  };

  void add_route(std::string method, std::string path, bool prefix, RouteHandler handle);
  bool request_line_allowed(std::string_view target) const;
  bool origin_allowed(const http::Request& request) const;
  void handle(http::Request request, http::Reply reply);
  void serve_events(http::Reply reply);
  void serve_invoke(const http::Request& request, std::string_view name, http::Reply reply);
  // The in-page chooser of an open dialog: the open dialogs, a folder's
  // entries as that dialog lets the page see them, and the page's answer.
  void serve_dialogs(std::string_view what, const http::Request& request, http::Reply reply);
  void serve_asset(const http::Request& request, std::string_view rest, http::Reply reply);
  void run_shell_function(std::function<void()> task);

  std::function<void(kestrin_shell::Invocation)> invoke_;
  ShellFunctionContext& functions_;
  Options options_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::vector<Route> routes_;

  std::mutex streams_mutex_;
  std::vector<std::shared_ptr<http::Stream>> streams_;
  bool stopping_ = false;

  void run_listing(std::function<void()> task);

  // The threads of the page's shell functions, and apart from them those of
  // the chooser's folder listings and checks (which touch the disk and may be
  // slow), so that no number of listings delays a shell function. Created by
  // start(), ended by stop().
  std::unique_ptr<kestrin_common::ThreadPool> functions_pool_;
  std::unique_ptr<kestrin_common::ThreadPool> listings_pool_;
};

// A fresh random token: 32 bytes from the system's random source, as hex.
std::string make_launch_token();

}  // namespace kestrin_app
