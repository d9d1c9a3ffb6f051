#pragma once

// The one local model server ("sidecar") the application runs at a time, and
// the install in progress. Both are shared state objects registered at start-up.
//
// All access to RuntimeInner goes through ManagedVeskRuntimeRegistry::mutex.
// The server start holds it through its launch phase, the stops hold it while
// the registered server is killed and waited for; status readers, the health
// wait and the probe take it only briefly.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_flag.h"
#include "common/child_process.h"
#include "common/error.h"
#include "common/record_fields.h"
#include "managed_vesk/install_registry.h"  // InstallRegistry, the other shared state
#include "shell/app_handle.h"

namespace managed_vesk {

enum class ManagedRuntimeState : std::uint8_t {
  Unsupported = 0,
  NotInstalled = 1,
  Installed = 2,
  Starting = 3,
  Ready = 4,
  Failed = 5,
  Stopped = 6,
};

// "not-installed" and so on: the form the interface sees.
constexpr auto enum_words(std::type_identity<ManagedRuntimeState>) {
  using S = ManagedRuntimeState;
  return kestrin_common::record_fields::words<S>({{S::Unsupported, "unsupported"},
                                                  {S::NotInstalled, "not-installed"},
                                                  {S::Installed, "installed"},
                                                  {S::Starting, "starting"},
                                                  {S::Ready, "ready"},
                                                  {S::Failed, "failed"},
                                                  {S::Stopped, "stopped"}});
}
// "NotInstalled" and so on: the form of the diagnostic lines.
std::string_view state_variant_name(ManagedRuntimeState state);

struct RuntimeInner {
  // The running server; it runs in a process group of its own and dies with
  // the application. Destroying the handle kills the group.
  std::optional<kestrin_common::ChildProcess> child;
  std::optional<std::string> profileId;
  std::optional<std::string> baseUrl;
  std::optional<std::string> startedAt;
  std::optional<std::string> lastError;
  // What the last error was, for the interface to decide by.
  std::optional<kestrin_common::ErrorCode> lastErrorCode;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  bool cpuFallback = false;
  std::optional<ManagedRuntimeState> state;
};

// The copy of RuntimeInner the runtime status reports.
struct ManagedRuntimeProcessSnapshot {
  std::optional<std::string> profileId;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  std::optional<std::string> baseUrl;
  std::optional<std::string> startedAt;
  std::optional<std::string> lastError;
  bool cpuFallback = false;
  // What the last error was (written after it).
  std::optional<kestrin_common::ErrorCode> lastErrorCode;

  static ManagedRuntimeProcessSnapshot of(const RuntimeInner& inner);
};
constexpr auto record_table(std::type_identity<ManagedRuntimeProcessSnapshot>) {
  namespace rf = kestrin_common::record_fields;
  using S = ManagedRuntimeProcessSnapshot;
  return rf::table(
      "ManagedRuntimeProcessSnapshot", rf::field("profileId", &S::profileId),
      rf::field("pid", &S::pid), rf::field("port", &S::port), rf::field("baseUrl", &S::baseUrl),
      rf::field("startedAt", &S::startedAt), rf::field("lastError", &S::lastError),
      rf::field("lastErrorCode", &S::lastErrorCode), rf::field("cpuFallback", &S::cpuFallback));
}

struct ManagedVeskRuntimeRegistry {
  std::mutex mutex;
  RuntimeInner inner;
  // Set once when the application begins to exit: a start in progress gives
  // up, and no new server is launched afterwards.
  kestrin_common::CancelFlag exiting;
  // How long a started server has to answer its readiness request before the
  // start fails (and names this time in its message). Tests shorten it.
  std::chrono::seconds health_deadline{45};
};


// UTC date and time to the second in ISO 8601 form, "2026-06-07T12:34:56Z".
std::string iso_utc(std::uint64_t seconds_since_epoch);

namespace lifecycle {

// The current time as iso_utc gives it.
std::string iso_now();

// Notes the exit of a registered server that ended on its own. Call with the
// registry's mutex held.
void reap_exited_child(RuntimeInner& inner);

// SIGKILL to the server's process group, then waits for the server. Errors
// are ignored.
void kill_child(kestrin_common::ChildProcess& child);

// Stops the registered server, if any; true when there was one.
bool stop_registered_sidecar(ManagedVeskRuntimeRegistry& registry);

}  // namespace lifecycle

}  // namespace managed_vesk
