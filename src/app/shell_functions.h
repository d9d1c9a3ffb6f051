#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/credentials.h"
#include "app/updater.h"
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
  std::function<std::optional<kestrin_shell::InvokeResult>(const std::string& window_label,
                                                   std::string_view command,
                                                   const nlohmann::json& args)>
      window;
  // The updater; none where this shell cannot update the application.
  updater::Updater* updater = nullptr;
  // Starts the orderly exit that ends in a restart; none where this shell
  // cannot restart the process.
  std::function<void()> restart;
};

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

// True for a name that addresses a shell function rather than a command.
bool is_shell_function(std::string_view name);

// Runs one shell function call for the window. `respond` is called exactly
// once, perhaps later from another thread (dialogs). May block (the credential
// store): call it off the main thread.
void call_shell_function(ShellFunctionContext& context, const std::string& window_label,
                         const std::string& key, const nlohmann::json& args,
                         std::function<void(kestrin_shell::InvokeResult)> respond);

}  // namespace kestrin_app
