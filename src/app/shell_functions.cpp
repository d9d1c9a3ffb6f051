#include "app/shell_functions.h"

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

}  // namespace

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
  if (group == "updater") {
    respond(std::unexpected(std::string("updates are not available in this build")));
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
  if (group == "window" && context.window) {
    if (auto result = context.window(window_label, command, args)) {
      respond(std::move(*result));
      return;
    }
  }
  respond(std::unexpected(fmt::format("shell function {} is not available in this shell", key)));
}

}  // namespace kestrin_app
