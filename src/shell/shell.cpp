/*
 * Holds the start and exit steps shared by the shells, each answering an exit status or nothing
 * when the loop goes on.
 */
#include "shell/shell.h"

#include <cstdio>

namespace kestrin_shell {

std::optional<int> begin_run(Shell& shell, const Handlers& handlers) {
  if (handlers.setup) {
    if (auto ok = handlers.setup(shell); !ok) {
      std::fprintf(stderr, "error while running the application: setup failed: %s\n",
                   ok.error().c_str());
      std::fflush(stderr);
      return 101;
    }
  }
  if (handlers.run_event) {
    RunEvent ready = Ready{};
    handlers.run_event(shell, ready);
  }
  return std::nullopt;
}

std::optional<int> exit_status_after_request(Shell& shell, const Handlers& handlers,
                                             std::optional<int> code) {
  RunEvent event = ExitRequested{code, false};
  // The handler answers by changing this event in place, so the same variant is read back
  // afterwards; without a handler the exit goes ahead.
  if (handlers.run_event) handlers.run_event(shell, event);
  if (std::get<ExitRequested>(event).prevent_exit) return std::nullopt;
  return code.value_or(0);
}

}  // namespace kestrin_shell
