#include "app/shell_functions.h"

#include <cstdio>

#include <fmt/core.h>

#include "app/permissions.h"

namespace kestrin_app {

namespace {

using nlohmann::json;

kestrin_shell::InvokeResult ok(const json& value) {
  return kestrin_shell::InvokeSuccess{kestrin_shell::JsonText{value.dump(-1, ' ', false, json::error_handler_t::replace)}};
}

std::string string_arg(const json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return {};
}

std::optional<kestrin_shell::DialogFilter> first_filter(const json& args) {
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array() ||
      args["filters"].empty()) {
    return std::nullopt;
  }
  const json& first = args["filters"][0];
  kestrin_shell::DialogFilter filter;
  filter.name = string_arg(first, "name");
  if (first.is_object() && first.contains("extensions") && first["extensions"].is_array()) {
    for (const auto& ext : first["extensions"]) {
      if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
    }
  }
  return filter;
}

std::optional<std::string> proxy_arg(const json& args) {
  const std::string proxy = string_arg(args, "proxy");
  if (proxy.empty()) return std::nullopt;
  return proxy;
}

json available_json(const updater::Available& update) {
  return json{{"version", update.version},
              {"currentVersion", update.current_version},
              {"date", update.date ? json(*update.date) : json(nullptr)},
              {"body", update.notes ? json(*update.notes) : json(nullptr)}};
}


// The updater's functions: "check" answers the offered update or null;
// "download_and_install" installs the version the last check offered and
// reports its progress as events named by the caller's download id.
void call_updater(ShellFunctionContext& context, std::string_view command, const json& args,
                  std::function<void(kestrin_shell::InvokeResult)> respond) {
  if (context.updater == nullptr) {
    respond(std::unexpected(std::string("这种运行方式不能更新 Kestrin。")));
    return;
  }
  if (command == "check") {
    auto found = context.updater->check(proxy_arg(args));
    if (!found) return respond(std::unexpected(found.error()));
    return respond(ok(*found ? available_json(**found) : json(nullptr)));
  }
  if (command == "download_and_install") {
    const std::string version = string_arg(args, "version");
    const std::string download_id = string_arg(args, "downloadId");
    auto& shell = context.shell;
    auto done = context.updater->download_and_install(
        version, proxy_arg(args), [&shell, &download_id](const updater::Progress& progress) {
          (void)kestrin_shell::emit_event(shell, kUpdaterProgressEvent,
                                          UpdaterProgressPayload{download_id, progress});
        });
    if (!done) {
      std::fprintf(stderr, "[updater] install of %s failed: %s\n", version.c_str(),
                   done.error().c_str());
      return respond(std::unexpected(done.error()));
    }
    std::fprintf(stderr, "[updater] %s installed; it starts with the next restart\n",
                 version.c_str());
    return respond(ok(nullptr));
  }
  respond(std::unexpected(fmt::format("updater function {} is not available", command)));
}

}  // namespace

nlohmann::json to_event_json(const UpdaterProgressPayload& payload) {
  const std::string& download_id = payload.download_id;
  const updater::Progress& progress = payload.progress;
  switch (progress.kind) {
    case updater::Progress::Kind::Started:
      return json{{"downloadId", download_id},
                  {"event", "Started"},
                  {"data", {{"contentLength", progress.content_length
                                                  ? json(*progress.content_length)
                                                  : json(nullptr)}}}};
    case updater::Progress::Kind::Chunk:
      return json{{"downloadId", download_id},
                  {"event", "Progress"},
                  {"data", {{"chunkLength", progress.chunk_length}}}};
    case updater::Progress::Kind::Finished:
      break;
  }
  return json{{"downloadId", download_id}, {"event", "Finished"}, {"data", json::object()}};
}

bool is_shell_function(std::string_view name) { return name.starts_with("plugin:"); }

void call_shell_function(ShellFunctionContext& context, const std::string& window_label,
                         const std::string& key, const json& args,
                         std::function<void(kestrin_shell::InvokeResult)> respond) {
  if (!window_may_call(window_label, key)) {
    respond(std::unexpected(
        fmt::format("shell function {} is not granted to window {}", key, window_label)));
    return;
  }
  const std::string_view rest = std::string_view(key).substr(std::string_view("plugin:").size());
  const auto bar = rest.find('|');
  const std::string_view group = rest.substr(0, bar);
  const std::string_view command = rest.substr(bar + 1);

  if (group == "process" && command == "exit") {
    int code = 0;
    if (args.is_object() && args.contains("code") && args["code"].is_number_integer()) {
      code = static_cast<int>(args["code"].get<std::int64_t>());
    }
    respond(ok(nullptr));
    context.shell.request_exit(code);
    return;
  }
  if (group == "app" && command == "version") {
    respond(ok(context.version));
    return;
  }
  if (group == "process" && command == "restart") {
    if (!context.restart) {
      respond(std::unexpected(std::string("这种运行方式不能重启 Kestrin，请手动退出后重新打开。")));
      return;
    }
    respond(ok(nullptr));
    context.restart();
    return;
  }
  if (group == "updater") {
    call_updater(context, command, args, std::move(respond));
    return;
  }
  if (group == "dialog" && (command == "open" || command == "save")) {
    kestrin_shell::DialogRequest request;
    bool directory = false;
    if (args.is_object() && args.contains("directory") && !args["directory"].is_null()) {
      if (!args["directory"].is_boolean()) {
        respond(std::unexpected(fmt::format(
            "shell function {}: option `directory` must be true or false", key)));
        return;
      }
      directory = args["directory"].get<bool>();
    }
    request.kind = command == "save" ? kestrin_shell::DialogKind::Save
                   : directory       ? kestrin_shell::DialogKind::Folder
                                     : kestrin_shell::DialogKind::Open;
    request.title = string_arg(args, "title");
    request.filter = first_filter(args);
    if (const auto path = string_arg(args, "defaultPath"); !path.empty()) {
      request.default_file_name = path;
    }
    context.shell.open_dialog(std::move(request),
                              [respond](std::optional<std::string> path) {
                                respond(ok(path ? json(*path) : json(nullptr)));
                              });
    return;
  }
  if (group == "credentials" && command == "where") {
    const CredentialKeeping keeping = context.credentials.keeping();
    respond(ok(json{{"kind", keeping.kind},
                    {"reason", keeping.reason ? json(*keeping.reason) : json(nullptr)}}));
    return;
  }
  if (group == "credentials") {
    const std::string store_key = string_arg(args, "key");
    const std::string field = string_arg(args, "field");
    if (store_key.empty() || field.empty()) {
      respond(std::unexpected(std::string("a credential needs a key and a field")));
      return;
    }
    if (command == "get") {
      auto value = context.credentials.get(store_key, field);
      if (!value) return respond(std::unexpected(value.error()));
      return respond(ok(*value ? json(**value) : json(nullptr)));
    }
    if (command == "set") {
      auto done = context.credentials.set(store_key, field, string_arg(args, "value"));
      if (!done) return respond(std::unexpected(done.error()));
      return respond(ok(nullptr));
    }
    auto done = context.credentials.remove(store_key, field);
    if (!done) return respond(std::unexpected(done.error()));
    return respond(ok(nullptr));
  }
  // Opening a preview window is the shell's own window business as well.
  const bool opens_window = group == "webview" && command == "create_webview_window";
  if ((group == "window" || opens_window) && context.window) {
    if (auto result = context.window(window_label, command, args)) {
      respond(std::move(*result));
      return;
    }
  }
  respond(std::unexpected(fmt::format("shell function {} is not available in this shell", key)));
}

}  // namespace kestrin_app
