#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app_handle.h"
#include "common/cancel_flag.h"

namespace managed_vesk {

// The one running model server, if any. Grows with the server life cycle.
struct ManagedVeskRuntimeRegistry {
  std::mutex mutex;
  std::optional<std::string> running_profile_id;
};

// The install in progress, if any; one at a time.
struct InstallRegistry {
  std::mutex mutex;
  std::optional<kestrin_common::CancelFlag> active_cancel;
};

// Stops the registered model server and stale servers of this platform's
// profiles. Nothing is ever started in this build yet, so it succeeds at once.
std::expected<void, std::string> stop_all_managed_vesk_runtimes(const kestrin_shell::AppHandle& app,
                                                                ManagedVeskRuntimeRegistry& registry);

}  // namespace managed_vesk
