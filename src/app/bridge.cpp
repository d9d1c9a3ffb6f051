/*
 * Finds an invocation's command by name in a table set at construction and answers through the
 * invocation's respond callback. Sync commands answer on the calling thread, async ones from the
 * application's pool; both run under the same guard, which turns a std::exception into an error
 * result.
 */
#include "app/bridge.h"

#include <cstdio>

#include <memory>

namespace kestrin_app::bridge {

std::string not_available_message(std::string_view command) {
  return fmt::format("command `{}` is not available in this build yet", command);
}

Bridge::Bridge(std::vector<Command> commands) : commands_(std::move(commands)) {}

// The pointer goes into commands_, so it holds only while this Bridge lives; with duplicate names
// the first entry wins.
const Command* Bridge::find(std::string_view name) const {
  for (const auto& command : commands_) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

kestrin_shell::InvokeResult run_guarded(const Command& command, const kestrin_shell::AppHandle& app,
                                const kestrin_shell::InvokePayload& payload) {
  try {
    return command.run(app, payload);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bridge] command %.*s failed unexpectedly: %s\n",
                 static_cast<int>(command.name.size()), command.name.data(), e.what());
    return std::unexpected(std::string(e.what()));
  }
}

bool Bridge::dispatch(kestrin_shell::Invocation& invocation,
                      const kestrin_shell::AppHandle& app) const {
  const Command* command = find(invocation.command);
  // Nothing has been moved out of the invocation yet, so the caller can still answer it.
  if (command == nullptr) return false;
  if (command->mode == Mode::Sync) {
    invocation.respond(run_guarded(*command, app, invocation.payload));
    return true;
  }
  // The respond callback stays here until the pool took the task, so a
  // refused command is still answered.
  auto respond = std::make_shared<std::function<void(kestrin_shell::InvokeResult)>>(
      std::move(invocation.respond));
  // The task keeps a bare pointer to the command and a reference to app, so both must outlive it.
  const bool taken = app.pool().try_post(
      [command, &app, payload = std::move(invocation.payload), respond] {
        (*respond)(run_guarded(*command, app, payload));
      });
  if (!taken) {
    std::fprintf(stderr, "[bridge] command %.*s refused: every worker is busy\n",
                 static_cast<int>(command->name.size()), command->name.data());
    (*respond)(kestrin_common::fail(kestrin_common::ErrorCode::Busy, std::string(kBusyMessage)));
  }
  return true;
}

}  // namespace kestrin_app::bridge
