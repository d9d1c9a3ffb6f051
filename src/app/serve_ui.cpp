#include "app/serve_ui.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>

#include <fmt/core.h>

#include "app/dialog_chooser.h"
#include "app/ui/ui_assets.h"

namespace kestrin_app {

namespace {

using nlohmann::json;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void add_common_headers(http::Response& response, std::string_view cache = "no-store") {
  response.headers.push_back({"Cache-Control", std::string(cache)});
  response.headers.push_back({"X-Content-Type-Options", "nosniff"});
  // The token is part of every address; it must not leak to another site.
  response.headers.push_back({"Referrer-Policy", "no-referrer"});
}

http::Response plain(int status, std::string body) {
  http::Response response = http::Response::text(status, std::move(body));
  add_common_headers(response);
  return response;
}

// Command answers carry a charset, which also keeps any compressing layer in
// between from treating them as compressible JSON: on the loopback interface
// compression gains nothing and costs seconds for a large job.
constexpr const char* kJson = "application/json; charset=utf-8";

http::Response json_response(int status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", kJson});
  add_common_headers(response);
  response.body = std::move(body);
  return response;
}

http::Response command_response(const kestrin_shell::InvokeResult& result) {
  if (!result) {
    return json_response(500, dump(json{{"err", result.error().message},
                                        {"code", kestrin_common::code_word(result.error().code)}}));
  }
  if (const auto* text = std::get_if<kestrin_shell::JsonText>(&*result)) {
    return json_response(200, "{\"ok\":" + text->text + "}");
  }
  const auto& bytes = std::get<kestrin_shell::BinaryBody>(*result).bytes;
  http::Response response;
  response.headers.push_back({"Content-Type", "application/octet-stream"});
  add_common_headers(response);
  response.body.assign(bytes.begin(), bytes.end());
  return response;
}

// What a person sees who opened an address without the launch token (a
// bookmark from an earlier run, the bare port): where the right address is.
http::Response refusal_page() {
  http::Response response;
  response.status = 403;
  response.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  response.headers.push_back({"X-Content-Type-Options", "nosniff"});
  response.headers.push_back({"Referrer-Policy", "no-referrer"});
  response.headers.push_back(
      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"});
  response.body =
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<title>Kestrin</title><style>body{font:16px/1.6 system-ui,sans-serif;max-width:36em;"
      "margin:4em auto;padding:0 1em;color:#222}code{background:#f2f2f2;padding:0 .3em}</style>"
      "</head><body><h1>这个地址打不开 Kestrin</h1>"
      "<p>地址里缺少 Kestrin 这次启动时生成的访问令牌，或令牌已经过期。</p>"
      "<p>请打开 Kestrin 启动时在终端打印的那一行地址，形如 "
      "<code>http://127.0.0.1:端口/令牌/</code>。Kestrin 每次启动都会生成新的令牌。</p>"
      "</body></html>\n";
  return response;
}

// Threads kept for the page's shell functions, and the most there may be.
// Most calls end at once (the version, a credential, a window query); a call
// that waits gets a thread of its own up to the bound, past which calls queue.
constexpr std::size_t kFunctionThreads = 2;
constexpr std::size_t kMaxFunctionThreads = 32;
// Listings beyond this many at once wait for one to end: each reads a bounded
// part of one folder, and a page has no use for more at a time.
constexpr std::size_t kMaxListingThreads = 4;

std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// What the page shows when the application could not start (its data folder
// cannot be used): the reason, where the user looks, instead of an interface
// that could only fail.
http::Response start_failure_page(std::string_view reason) {
  http::Response response;
  response.status = 503;
  response.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  add_common_headers(response);
  response.headers.push_back(
      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"});
  response.body =
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<title>Kestrin</title><style>body{font:16px/1.6 system-ui,sans-serif;max-width:40em;"
      "margin:4em auto;padding:0 1em;color:#222}pre{background:#f2f2f2;padding:.5em;"
      "white-space:pre-wrap}</style></head><body><h1>Kestrin 无法启动</h1>"
      "<p>Kestrin 无法使用它的数据文件夹：</p><pre id=\"kestrin-start-failure\">" +
      html_escape(reason) +
      "</pre><p>请处理上面的问题后，在终端按 Ctrl+C 结束 Kestrin 并重新启动。</p>"
      "</body></html>\n";
  return response;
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
                                   ShellFunctionContext& functions, Options options)
    : invoke_(std::move(invoke)),
      functions_(functions),
      options_(std::move(options)),
      token_(make_launch_token()) {
  // Only a token of the form this server makes is taken over.
  if (const auto& resume = options_.resume;
      resume && !(resume->port > 0 && resume->port < 65536 && resume->token.size() == 64 &&
                  resume->token.find_first_not_of("0123456789abcdef") == std::string::npos)) {
    options_.resume.reset();
  }
  add_route("GET", "", false, [this](const http::Request&, std::string_view, http::Reply reply) {
    http::Response response = plain(302, "");
    response.headers.push_back({"Location", "/" + token_ + "/"});
    reply.send(std::move(response));
  });
  add_route("GET", "/events", false,
            [this](const http::Request&, std::string_view, http::Reply reply) {
              serve_events(std::move(reply));
            });
  add_route("POST", "/invoke/", true,
            [this](const http::Request& request, std::string_view rest, http::Reply reply) {
              serve_invoke(request, rest.substr(std::string_view("/invoke/").size()),
                           std::move(reply));
            });
  for (const char* what : {"/dialogs", "/dialog/list", "/dialog/answer"}) {
    add_route("POST", what, false,
              [this, what](const http::Request& request, std::string_view, http::Reply reply) {
                serve_dialogs(what, request, std::move(reply));
              });
  }
  add_route("GET", "/", true,
            [this](const http::Request& request, std::string_view rest, http::Reply reply) {
              serve_asset(request, rest, std::move(reply));
            });
}

LoopbackUiServer::~LoopbackUiServer() { stop(); }

std::string LoopbackUiServer::url() const {
  return fmt::format("http://127.0.0.1:{}/{}/", port_, token_);
}

void LoopbackUiServer::add_route(std::string method, std::string path, bool prefix,
                                 RouteHandler handle) {
  routes_.push_back(Route{std::move(method), std::move(path), prefix, std::move(handle)});
}

bool LoopbackUiServer::request_line_allowed(std::string_view target) const {
  // "/<token>", "/<token>/…" or "/<token>?…"; the comparison takes the same
  // time whatever the guess.
  if (target.size() < token_.size() + 1 || target[0] != '/') return false;
  if (!constant_time_equal(target.substr(1, token_.size()), token_)) return false;
  return target.size() == token_.size() + 1 || target[token_.size() + 1] == '/' ||
         target[token_.size() + 1] == '?';
}

bool LoopbackUiServer::origin_allowed(const http::Request& request) const {
  if (request.header("host") != fmt::format("127.0.0.1:{}", port_)) return false;
  // Browsers send Origin with every cross-origin request and with same-origin
  // POSTs; a request without one comes from a navigation or a plain client.
  const std::string_view origin = request.header("origin");
  return origin.empty() || origin == fmt::format("http://127.0.0.1:{}", port_);
}

std::expected<void, std::string> LoopbackUiServer::start() {
  functions_pool_ = std::make_unique<kestrin_common::ThreadPool>(
      kFunctionThreads, std::chrono::seconds(30), kMaxFunctionThreads);
  listings_pool_ =
      std::make_unique<kestrin_common::ThreadPool>(1, std::chrono::seconds(30), kMaxListingThreads);
  server_ = std::make_unique<http::Server>(
      options_.limits,
      [this](std::string_view, std::string_view target) { return request_line_allowed(target); },
      [this](http::Request request, http::Reply reply) {
        handle(std::move(request), std::move(reply));
      });
  server_->set_refusal(refusal_page());
  // Bound before any request is judged: the resumed token comes with its port.
  std::expected<int, std::string> port = std::unexpected(std::string());
  if (options_.resume) {
    port = server_->bind(options_.resume->port);
    if (port) token_ = options_.resume->token;
  }
  if (!port && options_.preferred_port > 0 && options_.preferred_port < 65536) {
    port = server_->bind(options_.preferred_port);
  }
  if (!port) port = server_->bind(0);
  if (!port) return std::unexpected(port.error());
  port_ = *port;
  server_->run();
  return {};
}

void LoopbackUiServer::handle(http::Request request, http::Reply reply) {
  if (!origin_allowed(request)) {
    reply.send(plain(403, "forbidden\n"));
    return;
  }
  if (options_.start_failure) {
    reply.send(request.method == "GET"
                   ? start_failure_page(*options_.start_failure)
                   : json_response(503, dump(json{{"err", *options_.start_failure}})));
    return;
  }
  const std::string rest = http::percent_decode(std::string_view(request.path).substr(token_.size() + 1));
  bool path_known = false;
  for (const Route& route : routes_) {
    const bool matches = route.prefix ? rest.starts_with(route.path) : rest == route.path;
    if (!matches) continue;
    path_known = true;
    if (route.method != request.method) continue;
    route.handle(request, rest, std::move(reply));
    return;
  }
  reply.send(path_known ? plain(405, "method not allowed\n") : plain(404, "not found\n"));
}

void LoopbackUiServer::serve_events(http::Reply reply) {
  std::lock_guard lock(streams_mutex_);
  if (stopping_) {
    reply.send(plain(503, "stopping\n"));
    return;
  }
  http::Response head;
  head.headers.push_back({"Content-Type", "text/event-stream"});
  add_common_headers(head);
  auto stream = reply.open_stream(std::move(head), ": keep-alive\n\n");
  std::erase_if(streams_, [](const auto& s) { return s->closed(); });
  streams_.push_back(std::move(stream));
}

void LoopbackUiServer::serve_invoke(const http::Request& request, std::string_view name_view,
                                    http::Reply reply) {
  if (name_view.empty()) {
    reply.send(plain(404, "not found\n"));
    return;
  }
  const std::string name(name_view);
  json args = json::object();
  if (!request.body.empty()) {
    try {
      args = json::parse(request.body);
    } catch (const json::exception& e) {
      reply.send(json_response(
          400, dump(json{
                   {"err", fmt::format("invalid request body: {}", e.what())},
                   {"code", kestrin_common::code_word(kestrin_common::ErrorCode::InvalidInput)}})));
      return;
    }
  }
  std::string label(request.header("x-kestrin-window"));
  if (label.empty()) label = "main";

  auto respond = [reply](kestrin_shell::InvokeResult result) mutable {
    reply.send(command_response(result));
  };
  if (is_shell_function(name)) {
    run_shell_function([this, label, name, args = std::move(args), respond]() mutable {
      try {
        call_shell_function(functions_, label, name, args, respond);
      } catch (const std::exception& e) {
        respond(std::unexpected(fmt::format("invalid arguments for {}: {}", name, e.what())));
      }
    });
    return;
  }
  kestrin_shell::Invocation invocation;
  invocation.command = name;
  invocation.payload = std::move(args);
  invocation.window_label = label;
  invocation.respond = std::move(respond);
  invoke_(std::move(invocation));
}

void LoopbackUiServer::serve_dialogs(std::string_view what, const http::Request& request,
                                     http::Reply reply) {
  HeadlessShell* shell = options_.dialogs;
  if (shell == nullptr) {
    reply.send(plain(404, "not found\n"));
    return;
  }
  json body = json::object();
  if (!request.body.empty()) {
    try {
      body = json::parse(request.body);
    } catch (const json::exception&) {
      body = nullptr;
    }
  }
  if (!body.is_object()) {
    reply.send(json_response(400, dump(json{{"err", "invalid request body"}})));
    return;
  }
  if (what == "/dialogs") {
    json list = json::array();
    const auto home = dialog_chooser::home_folder();
    for (const auto& open : shell->open_dialogs()) {
      list.push_back(dialog_chooser::describe(open.id, open.request, home));
    }
    reply.send(json_response(200, dump(json{{"ok", std::move(list)}})));
    return;
  }
  const auto id_field = body.find("dialog");
  if (id_field == body.end() || !id_field->is_number_unsigned()) {
    reply.send(json_response(400, dump(json{{"err", "the dialog id is missing"}})));
    return;
  }
  const std::uint64_t id = id_field->get<std::uint64_t>();
  // Nothing is listed or answered for a dialog that is not open: the chooser
  // exists only while the back end waits for that dialog.
  auto dialog = shell->open_dialog_request(id);
  if (!dialog) {
    reply.send(json_response(409, dump(json{{"err", "这个对话框已经关闭。"}})));
    return;
  }
  const auto path_field = body.find("path");
  const auto dir_field = body.find("dir");
  if (what == "/dialog/answer") {
    if (path_field == body.end() || path_field->is_null()) {
      shell->answer_dialog(id, std::nullopt);
      reply.send(json_response(200, "{\"ok\":null}"));
      return;
    }
    if (!path_field->is_string()) {
      reply.send(json_response(400, dump(json{{"err", "the path must be text or null"}})));
      return;
    }
  } else if (dir_field != body.end() && !dir_field->is_null() && !dir_field->is_string()) {
    reply.send(json_response(400, dump(json{{"err", "the folder must be text"}})));
    return;
  }
  // Listing and checking touch the file system, which may be slow (a network
  // mount): they run on their own threads, never on the connection loop nor
  // on those of the shell functions.
  std::string path = what == "/dialog/answer" ? path_field->get<std::string>()
                     : dir_field != body.end() && dir_field->is_string()
                         ? dir_field->get<std::string>()
                         : dialog_chooser::home_folder().string();
  run_listing([shell, id, what = std::string(what), dialog = std::move(*dialog),
               path = std::move(path), reply]() mutable {
    if (what == "/dialog/list") {
      auto listed = dialog_chooser::list_folder(dialog, path);
      reply.send(listed ? json_response(200, dump(json{{"ok", std::move(*listed)}}))
                        : json_response(400, dump(json{{"err", listed.error()}})));
      return;
    }
    auto checked = dialog_chooser::check_answer(dialog, path);
    if (!checked) {
      reply.send(json_response(400, dump(json{{"err", checked.error()}})));
      return;
    }
    if (!shell->answer_dialog(id, *checked)) {
      reply.send(json_response(409, dump(json{{"err", "这个对话框已经关闭。"}})));
      return;
    }
    reply.send(json_response(200, dump(json{{"ok", *checked}})));
  });
}

void LoopbackUiServer::serve_asset(const http::Request& request, std::string_view rest,
                                   http::Reply reply) {
  const ui::EmbeddedAsset* embedded = ui::find_embedded(rest);
  if (embedded == nullptr) {
    reply.send(plain(404, "not found\n"));
    return;
  }
  // The files are stored brotli-compressed: a browser that reads brotli gets
  // those bytes as they are, any other client the decompressed file. Files
  // with a content hash in their name never change under it; the page itself
  // is asked for again on every load, so a new build is picked up at once.
  const bool compressed = ui::accepts_encoding(request.header("accept-encoding"), "br");
  http::Response response;
  response.headers.push_back({"Content-Type", ui::content_type_for(embedded->path)});
  add_common_headers(response, ui::is_hashed_asset(embedded->path)
                                   ? "private, max-age=31536000, immutable"
                                   : "no-cache");
  response.headers.push_back({"Vary", "Accept-Encoding"});
  if (embedded->path.ends_with(".html")) {
    response.headers.push_back({"Content-Security-Policy", ui::content_security_policy()});
  }
  if (compressed) {
    response.headers.push_back({"Content-Encoding", "br"});
    response.body.assign(reinterpret_cast<const char*>(embedded->data), embedded->size);
  } else {
    auto asset = ui::find_asset(embedded->path);
    if (!asset) {
      reply.send(plain(500, "the embedded file cannot be read\n"));
      return;
    }
    response.body = std::move(asset->body);
  }
  reply.send(std::move(response));
}

void LoopbackUiServer::run_shell_function(std::function<void()> task) {
  if (functions_pool_) functions_pool_->post(std::move(task));
}

void LoopbackUiServer::run_listing(std::function<void()> task) {
  if (listings_pool_) listings_pool_->post(std::move(task));
}

void LoopbackUiServer::broadcast(const std::string& event, const json& payload) {
  const std::string message =
      "data: " + dump(json{{"event", event}, {"payload", payload}}) + "\n\n";
  std::lock_guard lock(streams_mutex_);
  std::erase_if(streams_, [&](const auto& stream) { return !stream->write(message); });
}

std::size_t LoopbackUiServer::connection_count() const {
  return server_ ? server_->connection_count() : 0;
}

std::size_t LoopbackUiServer::stream_count() const {
  return server_ ? server_->stream_count() : 0;
}

void LoopbackUiServer::stop() {
  {
    std::lock_guard lock(streams_mutex_);
    stopping_ = true;
    for (const auto& stream : streams_) stream->close();
    streams_.clear();
  }
  if (server_) server_->stop();
  // An update download may wait on a silent server for its whole stall time:
  // cancelled, it ends within moments, and the pool's end waits for nothing
  // longer than a folder listing.
  if (functions_.updater != nullptr) functions_.updater->cancel();
  functions_pool_.reset();
  listings_pool_.reset();
}

}  // namespace kestrin_app
