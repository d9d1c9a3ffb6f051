#include "managed_vesk/registry.h"

#include <signal.h>

#include <fmt/core.h>

#include "common/clock.h"

namespace managed_vesk {

std::string_view state_variant_name(ManagedRuntimeState state) {
  switch (state) {
    case ManagedRuntimeState::Unsupported: return "Unsupported";
    case ManagedRuntimeState::NotInstalled: return "NotInstalled";
    case ManagedRuntimeState::Installed: return "Installed";
    case ManagedRuntimeState::Starting: return "Starting";
    case ManagedRuntimeState::Ready: return "Ready";
    case ManagedRuntimeState::Failed: return "Failed";
    case ManagedRuntimeState::Stopped: return "Stopped";
  }
  return "Failed";
}

ManagedRuntimeProcessSnapshot ManagedRuntimeProcessSnapshot::of(const RuntimeInner& inner) {
  return ManagedRuntimeProcessSnapshot{inner.profileId,   inner.pid,          inner.port,
                                       inner.baseUrl,     inner.startedAt,    inner.lastError,
                                       inner.cpuFallback, inner.lastErrorCode};
}

std::string iso_utc(std::uint64_t seconds) {
  // Days to the proleptic Gregorian calendar: eras of 146097 days, years
  // starting in March so that the leap day ends a year.
  const std::int64_t days = static_cast<std::int64_t>(seconds / 86400);
  const std::uint64_t rest = seconds % 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

namespace lifecycle {

std::string iso_now() { return iso_utc(kestrin_common::now_seconds()); }

void reap_exited_child(RuntimeInner& inner) {
  if (!inner.child) return;
  if (!inner.child->try_wait()) return;
  const int status = inner.child->wait_status().value_or(0);
  // The server's group may still hold processes it started: they go with it.
  kill_child(*inner.child);
  inner.child.reset();
  inner.port.reset();
  inner.baseUrl.reset();
  inner.pid.reset();
  inner.lastError =
      fmt::format("Sidecar 进程已退出 (status={}).", kestrin_common::wait_status_text(status));
  inner.lastErrorCode = kestrin_common::ErrorCode::Internal;
  inner.state = ManagedRuntimeState::Failed;
}

void kill_child(kestrin_common::ChildProcess& child) {
  // The whole group, not the server alone, so nothing it started stays behind.
  // Once the server has been reaped its group is gone too (reaping sweeps it),
  // and its number may name someone else's group: no signal then.
  child.signal_group(SIGKILL);
  child.wait();
}

bool stop_registered_sidecar(ManagedVeskRuntimeRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  RuntimeInner& inner = registry.inner;
  reap_exited_child(inner);
  std::optional<kestrin_common::ChildProcess> child = std::move(inner.child);
  inner.child.reset();
  if (!child) {
    inner.state = ManagedRuntimeState::Stopped;
    return false;
  }
  kill_child(*child);
  inner.pid.reset();
  inner.port.reset();
  inner.baseUrl.reset();
  inner.startedAt.reset();
  inner.lastError.reset();
  inner.lastErrorCode.reset();
  inner.cpuFallback = false;
  inner.state = ManagedRuntimeState::Stopped;
  return true;
}

}  // namespace lifecycle

}  // namespace managed_vesk
