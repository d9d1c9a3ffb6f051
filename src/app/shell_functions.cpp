/*
 * Answers the page's calls of "plugin:group|command" functions. call_shell_function checks that
 * the window may use the key and finds the row of that name in the table; the row reads the JSON
 * arguments into C++ values and starts its handler. Window handlers pass the arguments on as sent
 * to the context's window hook, while the others work on the shell, the updater or the credential
 * store of that context. Answers go through Reply, before the handler returns or, for a dialog,
 * when the shell calls back. Download progress travels apart from the answer, as events.
 */
#include "app/shell_functions.h"

#include <fmt/core.h>

#include <cstdio>
#include <limits>

#include "app/permissions.h"

namespace kestrin_app {

namespace {

using nlohmann::json;

using Text = std::optional<std::string>;
using Filters = std::optional<std::vector<DialogFilterShown>>;

// The part of a name after "group|".
std::string_view command_of(std::string_view name) {
  // "window|minimize" has its bar at index 6, so the text from index 7 on, "minimize", is
  // returned. A name without a bar comes back whole, because npos + 1 wraps to 0.
  return name.substr(name.find('|') + 1);
}

// A window function: carried out by the shell, which answers it in its own
// words, or not available where the shell has no such window function.
void forward_to_window(ShellCall& call, const auto& reply) {
  // An empty optional means the shell lacks this command and leads to the failure below, as a
  // missing hook does. An error the shell reports itself is a filled optional and is forwarded
  // like a success.
  if (call.context.window) {
    if (auto result = call.context.window(call.window_label, command_of(call.name), call.args)) {
      return reply.forward(std::move(*result));
    }
  }
  reply.fail(fmt::format("shell function plugin:{} is not available in this shell", call.name));
}

void window_action(ShellCall& call, Reply<void> reply) {
  forward_to_window(call, reply);
}
void window_query(ShellCall& call, Reply<bool> reply) {
  forward_to_window(call, reply);
}
void window_title(ShellCall& call, Reply<std::string> reply) {
  forward_to_window(call, reply);
}
// The direction is one of "North", "South", "West", "East", "NorthWest",
// "NorthEast", "SouthWest" and "SouthEast"; without one the window is resized
// from its bottom right corner.
void window_start_resize_dragging(ShellCall& call, Reply<void> reply, Text) {
  // The unnamed Text has the table read the argument before this runs, so a value the bridge
  // cannot read as text is refused there. The shell still gets the raw arguments.
  forward_to_window(call, reply);
}
// "light", "dark", or null for the desktop's own theme.
void window_set_theme(ShellCall& call, Reply<void> reply, Text) {
  forward_to_window(call, reply);
}
void window_set_title(ShellCall& call, Reply<void> reply, const std::string&) {
  forward_to_window(call, reply);
}
// Opening a preview window is the shell's own window business as well.
void webview_create_webview_window(ShellCall& call, Reply<void> reply, const std::string&,
                                   const std::string&, const std::string&) {
  forward_to_window(call, reply);
}

void process_exit(ShellCall& call, Reply<void> reply, std::optional<ExitCode> code) {
  // The answer goes out before the exit is requested, since nothing here makes a shutdown wait for
  // a reply. An absent code exits with 0.
  reply();
  call.context.shell.request_exit(code ? code->value : 0);
}

void process_restart(ShellCall& call, Reply<void> reply) {
  if (!call.context.restart) {
    return reply.fail("这种运行方式不能重启 Kestrin，请手动退出后重新打开。");
  }
  reply();
  call.context.restart();
}

void app_version(ShellCall& call, Reply<std::string> reply) {
  reply(call.context.version);
}

// A file dialog; it answers the chosen path, or null when the user cancelled.
// `directory` makes an open dialog choose a folder; only the first filter is
// offered.
void dialog(ShellCall& call, Reply<std::optional<std::string>> reply, Text title,
            std::optional<bool> directory, Filters filters, Text default_path) {
  kestrin_shell::DialogRequest request;
  request.kind = command_of(call.name) == "save" ? kestrin_shell::DialogKind::Save
                 : directory.value_or(false)     ? kestrin_shell::DialogKind::Folder
                                                 : kestrin_shell::DialogKind::Open;
  request.title = title.value_or("");
  if (filters && !filters->empty()) {
    request.filter =
        kestrin_shell::DialogFilter{filters->front().name, filters->front().extensions};
  }
  if (default_path && !default_path->empty()) request.default_file_name = *default_path;
  // The dialog may end after this handler has returned, so the callback holds its own copy of the
  // reply and nothing of `call`, whose references belong to the running call.
  call.context.shell.open_dialog(std::move(request),
                                 [reply](std::optional<std::string> path) { reply(path); });
}

// An empty proxy is none.
std::optional<std::string> proxy_of(const Text& proxy) {
  if (!proxy || proxy->empty()) return std::nullopt;
  return proxy;
}

// Answers the update the service offers, or null when this version is the latest.
void updater_check(ShellCall& call, Reply<std::optional<AvailableUpdate>> reply, Text proxy) {
  if (call.context.updater == nullptr) return reply.fail("这种运行方式不能更新 Kestrin。");
  auto found = call.context.updater->check(proxy_of(proxy));
  if (!found) return reply.fail(found.error());
  if (!*found) return reply(std::optional<AvailableUpdate>{});
  const updater::Available& update = **found;
  // Reply is overloaded on the plain value and on std::expected, and a bare AvailableUpdate would
  // convert to either, so the optional is spelled out to pick the first.
  reply(std::optional<AvailableUpdate>(
      AvailableUpdate{update.version, update.current_version, update.date, update.notes}));
}

// Installs the version the last check offered and reports its progress as
// events named by the caller's download id.
void updater_download_and_install(ShellCall& call, Reply<void> reply, const std::string& version,
                                  const std::string& download_id, Text proxy) {
  if (call.context.updater == nullptr) return reply.fail("这种运行方式不能更新 Kestrin。");
  auto& shell = call.context.shell;
  // The callback borrows the shell and the download id, so it is valid only while this handler
  // runs, that is, until download_and_install returns. What emit_event returns is dropped and has
  // no bearing on the installation.
  auto done = call.context.updater->download_and_install(
      version, proxy_of(proxy), [&shell, &download_id](const updater::Progress& progress) {
        (void)kestrin_shell::emit_event(shell, kUpdaterProgressEvent,
                                        UpdaterProgressPayload{download_id, progress});
      });
  if (!done) {
    std::fprintf(stderr, "[updater] install of %s failed: %s\n", version.c_str(),
                 done.error().c_str());
    return reply.fail(done.error());
  }
  std::fprintf(stderr, "[updater] %s installed; it starts with the next restart\n",
               version.c_str());
  reply();
}

// The credential store holds entries by the settings key and a field name.
constexpr std::string_view kNoCredentialAddress = "a credential needs a key and a field";

void credentials_where(ShellCall& call, Reply<CredentialKeeping> reply) {
  reply(call.context.credentials.keeping());
}

void credentials_get(ShellCall& call, Reply<std::optional<std::string>> reply,
                     const std::string& key, const std::string& field) {
  if (key.empty() || field.empty()) return reply.fail(std::string(kNoCredentialAddress));
  reply(call.context.credentials.get(key, field));
}

void credentials_set(ShellCall& call, Reply<void> reply, const std::string& key,
                     const std::string& field, const std::string& value) {
  if (key.empty() || field.empty()) return reply.fail(std::string(kNoCredentialAddress));
  // Only the address is checked, so an empty value goes on to the store like any other. A failure
  // to store becomes the page's error through Reply's std::expected overload.
  reply(call.context.credentials.set(key, field, value));
}

void credentials_delete(ShellCall& call, Reply<void> reply, const std::string& key,
                        const std::string& field) {
  if (key.empty() || field.empty()) return reply.fail(std::string(kNoCredentialAddress));
  reply(call.context.credentials.remove(key, field));
}

}  // namespace

std::expected<ExitCode, std::string> from_command_arg(const json& value,
                                                      std::type_identity<ExitCode>) {
  if (value.is_number_integer()) {
    const auto code = value.get<std::int64_t>();
    // Compared as 64 bits before narrowing: with a 32-bit int, 2147483647 passes and 2147483648 is
    // refused. A number written as 3.0 does not get this far, because the JSON library keeps it as
    // floating point.
    if (code >= std::numeric_limits<int>::min() && code <= std::numeric_limits<int>::max()) {
      return ExitCode{static_cast<int>(code)};
    }
  }
  return std::unexpected(bridge::invalid_type(value, "an exit code (an integer)"));
}

const std::vector<ShellFunction>& shell_function_table() {
  // Built once, at the first call, and shared from then on. Keys stand in the order of the
  // handler's parameters after the call and the reply; shell_function aborts the process when
  // their number differs, but two swapped keys of the same type go unnoticed. A new row can be
  // called only from windows that window_may_call admits for its key.
  static const std::vector<ShellFunction> table = {
      shell_function("window|minimize", {}, &window_action),
      shell_function("window|toggle_maximize", {}, &window_action),
      shell_function("window|internal_toggle_maximize", {}, &window_action),
      shell_function("window|start_dragging", {}, &window_action),
      shell_function("window|start_resize_dragging", {"direction"}, &window_start_resize_dragging),
      shell_function("window|is_maximized", {}, &window_query),
      shell_function("window|is_visible", {}, &window_query),
      shell_function("window|set_theme", {"theme"}, &window_set_theme),
      shell_function("window|set_title", {"title"}, &window_set_title),
      shell_function("window|title", {}, &window_title),
      shell_function("window|close", {}, &window_action),
      shell_function("webview|create_webview_window", {"label", "url", "title"},
                     &webview_create_webview_window),
      shell_function("process|exit", {"code"}, &process_exit),
      shell_function("process|restart", {}, &process_restart),
      shell_function("app|version", {}, &app_version),
      shell_function("dialog|open", {"title", "directory", "filters", "defaultPath"}, &dialog),
      shell_function("dialog|save", {"title", "directory", "filters", "defaultPath"}, &dialog),
      shell_function("updater|check", {"proxy"}, &updater_check),
      shell_function("updater|download_and_install", {"version", "downloadId", "proxy"},
                     &updater_download_and_install),
      shell_function("credentials|where", {}, &credentials_where),
      shell_function("credentials|get", {"key", "field"}, &credentials_get),
      shell_function("credentials|set", {"key", "field", "value"}, &credentials_set),
      shell_function("credentials|delete", {"key", "field"}, &credentials_delete),
  };
  return table;
}

// downloadId, event and data are present for each kind. An unknown size is sent as a null
// contentLength rather than left out, as the declared TypeScript type requires.
nlohmann::json to_event_json(const UpdaterProgressPayload& payload) {
  const std::string& download_id = payload.download_id;
  const updater::Progress& progress = payload.progress;
  switch (progress.kind) {
    case updater::Progress::Kind::Started:
      return json{{"downloadId", download_id},
                  {"event", "Started"},
                  {"data",
                   {{"contentLength",
                     progress.content_length ? json(*progress.content_length) : json(nullptr)}}}};
    case updater::Progress::Kind::Chunk:
      // The doubled braces after "data" make an object with one member; a single pair would make
      // the array ["chunkLength", n].
      return json{{"downloadId", download_id},
                  {"event", "Progress"},
                  {"data", {{"chunkLength", progress.chunk_length}}}};
    case updater::Progress::Kind::Finished:
      break;
  }
  return json{{"downloadId", download_id}, {"event", "Finished"}, {"data", json::object()}};
}

bool is_shell_function(std::string_view name) {
  return name.starts_with("plugin:");
}

void call_shell_function(ShellFunctionContext& context, const std::string& window_label,
                         const std::string& key, const json& args,
                         std::function<void(kestrin_shell::InvokeResult)> respond) {
  // The permission is checked before the lookup, so a key that is not granted gets this answer
  // whether or not such a function exists.
  if (!window_may_call(window_label, key)) {
    respond(std::unexpected(
        fmt::format("shell function {} is not granted to window {}", key, window_label)));
    return;
  }
  // The prefix is cut off by its length alone, so the key must already begin with it:
  // "plugin:app|version" becomes "app|version".
  const std::string_view name = std::string_view(key).substr(std::string_view("plugin:").size());
  for (const ShellFunction& function : shell_function_table()) {
    if (function.name != name) continue;
    // `call` lives in this stack frame and is gone once run returns, so a handler that answers
    // later must keep its Reply, not the call.
    ShellCall call{context, window_label, function.name, args};
    function.run(call, std::move(respond));
    return;
  }
  respond(std::unexpected(fmt::format("shell function {} is not available in this shell", key)));
}

}  // namespace kestrin_app
