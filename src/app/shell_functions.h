#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/bridge.h"
#include "app/credentials.h"
#include "app/dialog_events.h"
#include "app/updater.h"
#include "common/typescript.h"
#include "shell/event.h"
#include "shell/shell.h"

namespace kestrin_app {

// What a shell offers the page besides the application's commands: window and
// process functions, dialogs, the application's version, the updater and the
// credential store. The page calls them as "plugin:" + group + "|" + command,
// and each call is checked against the permission table first.
struct ShellFunctionContext {
  kestrin_shell::Shell& shell;
  CredentialStore& credentials;
  std::string version;
  // The window functions this shell carries out, by command name; nothing for
  // one it does not have. Called on the thread of call_shell_function.
  std::function<std::optional<kestrin_shell::InvokeResult>(
      const std::string& window_label, std::string_view command, const nlohmann::json& args)>
      window;
  // The updater; none where this shell cannot update the application.
  updater::Updater* updater = nullptr;
  // Starts the orderly exit that ends in a restart; none where this shell
  // cannot restart the process.
  std::function<void()> restart;
};

// An update the update service offers, as the page reads it.
struct AvailableUpdate {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
};
constexpr auto record_table(std::type_identity<AvailableUpdate>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("AvailableUpdate", rf::field("version", &AvailableUpdate::version),
                   rf::field("currentVersion", &AvailableUpdate::current_version),
                   rf::field("date", &AvailableUpdate::date),
                   rf::field("body", &AvailableUpdate::body));
}

// One step of an update download, as the page hears it:
// {"downloadId", "event": "Started" | "Progress" | "Finished", "data": {...}}.
// A tagged union, written here and typed for the interface beside it.
struct UpdaterProgressPayload {
  std::string download_id;
  updater::Progress progress;
};
nlohmann::json to_event_json(const UpdaterProgressPayload& payload);
constexpr std::string_view typescript_type(std::type_identity<UpdaterProgressPayload>) {
  return "{ downloadId: string; event: \"Started\"; data: { contentLength: number | null } } | "
         "{ downloadId: string; event: \"Progress\"; data: { chunkLength: number } } | "
         "{ downloadId: string; event: \"Finished\"; data: Record<string, never> }";
}

// The event that carries an update download's progress to the page.
inline constexpr kestrin_shell::Event<UpdaterProgressPayload> kUpdaterProgressEvent{
    "kestrin-updater-progress"};

// ---- The shell function table ------------------------------------------------
//
// Every shell function is declared once, in shell_function_table(): its name
// ("group|command"), its argument keys and a handler whose parameters after the
// call and the reply are those arguments as C++ values, read by key in order
// with the command bridge's rules. The interface's typed calls are printed from
// the same table (app/bindings.h).

// One call of a shell function as its handler sees it.
struct ShellCall {
  ShellFunctionContext& context;
  const std::string& window_label;
  // The function's name, "group|command".
  std::string_view name;
  // The arguments as sent: the window functions hand them on to the shell.
  const nlohmann::json& args;
};

// How a handler answers, exactly once, perhaps later and from another thread
// (dialogs). `R` is the answer's type on success; void answers null.
template <class R>
class Reply {
 public:
  explicit Reply(std::function<void(kestrin_shell::InvokeResult)> respond)
      : respond_(std::move(respond)) {}
  void operator()(const R& value) const { respond_(bridge::to_success(value)); }
  void operator()(const std::expected<R, std::string>& answer) const {
    if (!answer) return fail(answer.error());
    (*this)(*answer);
  }
  void fail(std::string message) const { respond_(std::unexpected(std::move(message))); }
  // An answer the shell wrote itself (the window functions).
  void forward(kestrin_shell::InvokeResult result) const { respond_(std::move(result)); }

 private:
  std::function<void(kestrin_shell::InvokeResult)> respond_;
};

template <>
class Reply<void> {
 public:
  explicit Reply(std::function<void(kestrin_shell::InvokeResult)> respond)
      : respond_(std::move(respond)) {}
  void operator()() const {
    respond_(kestrin_shell::InvokeSuccess{kestrin_shell::JsonText{"null"}});
  }
  void operator()(const std::expected<void, std::string>& done) const {
    if (!done) return fail(done.error());
    (*this)();
  }
  void fail(std::string message) const { respond_(std::unexpected(std::move(message))); }
  void forward(kestrin_shell::InvokeResult result) const { respond_(std::move(result)); }

 private:
  std::function<void(kestrin_shell::InvokeResult)> respond_;
};

// A process exit code: any integer.
struct ExitCode {
  int value = 0;
};
std::expected<ExitCode, std::string> from_command_arg(const nlohmann::json& value,
                                                      std::type_identity<ExitCode>);
constexpr std::string_view typescript_type(std::type_identity<ExitCode>) {
  return "number";
}

struct ShellFunction {
  std::string_view name;  // "group|command"; its permission key is "plugin:" + name
  std::vector<std::string_view> keys;
  // Reads the arguments and runs the handler, or answers why they are wrong.
  std::function<void(ShellCall&, std::function<void(kestrin_shell::InvokeResult)>)> run;
  std::function<bridge::CommandShape(kestrin_common::typescript::Records&)> shape;
};

// Declares a shell function whose handler is `fn(call, reply, arguments...)`,
// the arguments read from `keys` in order.
template <class R, class... A>
ShellFunction shell_function(std::string_view name, std::vector<std::string_view> keys,
                             void (*fn)(ShellCall&, Reply<R>, A...)) {
  if (keys.size() != sizeof...(A)) {
    std::fprintf(stderr, "[shell] function %.*s declares %zu keys for %zu arguments\n",
                 static_cast<int>(name.size()), name.data(), keys.size(), sizeof...(A));
    std::abort();
  }
  ShellFunction out{name, keys, {}, {}};
  out.run = [name, keys, fn](ShellCall& call,
                             std::function<void(kestrin_shell::InvokeResult)> respond) {
    const std::string permission_key = "plugin:" + std::string(name);
    const kestrin_shell::InvokePayload payload{call.args};
    std::optional<std::string> failure;
    [[maybe_unused]] std::size_t next = 0;
    [[maybe_unused]] auto read =
        [&]<class P>(std::type_identity<P>) -> std::optional<std::remove_cvref_t<P>> {
      const std::string_view key = keys[next++];
      if (failure) return std::nullopt;
      auto value = bridge::read_arg<std::remove_cvref_t<P>>(permission_key, key, payload);
      if (!value) {
        failure = std::move(value.error());
        return std::nullopt;
      }
      return std::move(*value);
    };
    // Braced initialisation reads the arguments in key order.
    std::tuple<std::optional<std::remove_cvref_t<A>>...> values{read(std::type_identity<A>{})...};
    if (failure) return respond(std::unexpected(std::move(*failure)));
    std::apply(
        [&](auto&... value) { fn(call, Reply<R>(std::move(respond)), std::move(*value)...); },
        values);
  };
  out.shape = [keys](kestrin_common::typescript::Records& records) {
    bridge::CommandShape shape;
    [[maybe_unused]] std::size_t next = 0;
    (shape.arguments.push_back(
         {std::string(keys[next++]),
          kestrin_common::typescript::typescript_type<std::remove_cvref_t<A>>(records),
          bridge::IsOptionalArg<std::remove_cvref_t<A>>::value}),
     ...);
    if (!records.collecting())
      shape.result = kestrin_common::typescript::typescript_type<R>(records);
    return shape;
  };
  return out;
}

// Every shell function a shell may offer. The window functions are carried out
// by the shell's own `ShellFunctionContext::window`; a shell without one
// answers that the function is not available.
const std::vector<ShellFunction>& shell_function_table();

// True for a name that addresses a shell function rather than a command.
bool is_shell_function(std::string_view name);

// Runs one shell function call for the window. `respond` is called exactly
// once, perhaps later from another thread (dialogs). May block (the credential
// store): call it off the main thread.
void call_shell_function(ShellFunctionContext& context, const std::string& window_label,
                         const std::string& key, const nlohmann::json& args,
                         std::function<void(kestrin_shell::InvokeResult)> respond);

}  // namespace kestrin_app
