#include "app/serve_ui.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <future>

#include <fmt/core.h>

#include "app/ui/ui_assets.h"

namespace kestrin_app {

namespace {

using nlohmann::json;

constexpr std::size_t kServerThreads = 32;
// How long an event stream stays silent before a comment line keeps it open.
constexpr auto kKeepAliveInterval = std::chrono::seconds(10);

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void set_common_headers(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  // The token is part of every address; it must not leak to another site.
  res.set_header("Referrer-Policy", "no-referrer");
}

void forbid(httplib::Response& res) {
  res.status = 403;
  set_common_headers(res);
  res.set_content("forbidden\n", "text/plain");
}

}  // namespace

std::string make_launch_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fprintf(stderr, "[serve-ui] no random bytes for the launch token\n");
    std::abort();
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

LoopbackUiServer::LoopbackUiServer(std::function<void(kestrin_shell::Invocation)> invoke,
                                   ShellFunctionContext& functions, std::optional<Resume> resume)
    : invoke_(std::move(invoke)), functions_(functions), token_(make_launch_token()) {
  // Only a token of the form this server makes is taken over.
  if (resume && resume->port > 0 && resume->port < 65536 && resume->token.size() == 64 &&
      resume->token.find_first_not_of("0123456789abcdef") == std::string::npos) {
    resume_ = std::move(resume);
  }
}

LoopbackUiServer::~LoopbackUiServer() { stop(); }

std::string LoopbackUiServer::url() const {
  return fmt::format("http://127.0.0.1:{}/{}/", port_, token_);
}

bool LoopbackUiServer::request_allowed(const std::string& host, const std::string& origin,
                                       const std::string& path) const {
  if (host != fmt::format("127.0.0.1:{}", port_)) return false;
  // Browsers send Origin with every cross-origin request and with same-origin
  // POSTs; a request without one comes from a navigation or a plain client.
  if (!origin.empty() && origin != fmt::format("http://127.0.0.1:{}", port_)) return false;
  if (path.size() < token_.size() + 1 || path[0] != '/') return false;
  const std::string_view segment = std::string_view(path).substr(1, token_.size());
  if (!constant_time_equal(segment, token_)) return false;
  return path.size() == token_.size() + 1 || path[token_.size() + 1] == '/';
}

std::expected<void, std::string> LoopbackUiServer::start() {
  server_ = std::make_unique<httplib::Server>();
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // An answer leaves in more than one write (head, then body). Without this the
  // second write of every answer on a kept-alive connection waits for the
  // browser's delayed acknowledgement, some 40 ms a command.
  server_->set_tcp_nodelay(true);

  // Bound before the handlers are made: they carry the token in their paths.
  if (resume_ && server_->bind_to_port("127.0.0.1", resume_->port)) {
    port_ = resume_->port;
    token_ = resume_->token;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
  }

  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!request_allowed(req.get_header_value("Host"), req.get_header_value("Origin"),
                         req.path)) {
      forbid(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const std::string prefix = "/" + token_;

  server_->Get(".*", [this, prefix](const httplib::Request& req, httplib::Response& res) {
    set_common_headers(res);
    const std::string rest = req.path.substr(prefix.size());
    if (rest.empty()) {
      res.set_redirect(prefix + "/");
      return;
    }
    if (rest == "/events") {
      auto client = std::make_shared<EventClient>();
      {
        std::lock_guard lock(clients_mutex_);
        if (stopping_) {
          res.status = 503;
          return;
        }
        clients_.push_back(client);
      }
      res.set_chunked_content_provider(
          "text/event-stream",
          [client](std::size_t, httplib::DataSink& sink) {
            std::deque<std::string> batch;
            {
              std::unique_lock lock(client->mutex);
              client->ready.wait_for(lock, kKeepAliveInterval,
                                     [&] { return client->closed || !client->pending.empty(); });
              if (client->closed) return false;
              batch.swap(client->pending);
            }
            if (batch.empty()) return sink.write(": keep-alive\n\n", 14);
            for (const auto& message : batch) {
              if (!sink.write(message.data(), message.size())) return false;
            }
            return true;
          },
          [this, client](bool) {
            std::lock_guard lock(clients_mutex_);
            clients_.remove(client);
          });
      return;
    }
    auto asset = ui::find_asset(rest);
    if (!asset) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    if (asset->is_html) res.set_header("Content-Security-Policy", ui::content_security_policy());
    res.set_content(std::move(asset->body), asset->content_type.c_str());
  });

  server_->Post(".*", [this, prefix](const httplib::Request& req, httplib::Response& res) {
    set_common_headers(res);
    const std::string rest = req.path.substr(prefix.size());
    constexpr std::string_view kInvoke = "/invoke/";
    if (!rest.starts_with(kInvoke) || rest.size() == kInvoke.size()) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    const std::string name = httplib::detail::decode_url(rest.substr(kInvoke.size()), false);
    json args = json::object();
    if (!req.body.empty()) {
      try {
        args = json::parse(req.body);
      } catch (const json::exception& e) {
        res.status = 400;
        res.set_content(dump(json{{"err", fmt::format("invalid request body: {}", e.what())}}),
                        "application/json");
        return;
      }
    }
    std::string label = req.get_header_value("X-Kestrin-Window");
    if (label.empty()) label = "main";

    auto promise = std::make_shared<std::promise<kestrin_shell::InvokeResult>>();
    auto answered = promise->get_future();
    auto respond = [promise](kestrin_shell::InvokeResult result) { promise->set_value(std::move(result)); };
    if (is_shell_function(name)) {
      call_shell_function(functions_, label, name, args, respond);
    } else {
      kestrin_shell::Invocation invocation;
      invocation.command = name;
      invocation.payload = std::move(args);
      invocation.window_label = label;
      invocation.respond = respond;
      invoke_(std::move(invocation));
    }
    kestrin_shell::InvokeResult result = answered.get();
    // The library compresses bare "application/json" answers with brotli at
    // its slowest quality, which held a 14 MB job answer back for half a
    // minute; on the loopback interface compression gains nothing, and the
    // charset parameter keeps the answer out of the library's compressed types.
    constexpr const char* kJson = "application/json; charset=utf-8";
    if (!result) {
      res.status = 500;
      res.set_content(dump(json{{"err", result.error()}}), kJson);
    } else if (const auto* text = std::get_if<kestrin_shell::JsonText>(&*result)) {
      res.set_content("{\"ok\":" + text->text + "}", kJson);
    } else {
      const auto& bytes = std::get<kestrin_shell::BinaryBody>(*result).bytes;
      res.set_content(std::string(bytes.begin(), bytes.end()), "application/octet-stream");
    }
  });

  if (port_ <= 0) return std::unexpected(std::string("unable to listen on 127.0.0.1"));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void LoopbackUiServer::broadcast(const std::string& event, const json& payload) {
  const std::string message =
      "data: " + dump(json{{"event", event}, {"payload", payload}}) + "\n\n";
  std::lock_guard lock(clients_mutex_);
  for (const auto& client : clients_) {
    std::lock_guard client_lock(client->mutex);
    client->pending.push_back(message);
    client->ready.notify_one();
  }
}

void LoopbackUiServer::stop() {
  {
    std::lock_guard lock(clients_mutex_);
    stopping_ = true;
    for (const auto& client : clients_) {
      std::lock_guard client_lock(client->mutex);
      client->closed = true;
      client->ready.notify_one();
    }
  }
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrin_app
