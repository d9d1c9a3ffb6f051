// The bridge commands of the server life cycle and the application-wide stops.

#include <cstdio>

#include <fmt/core.h>

#include "managed_vesk/lifecycle.h"

namespace managed_vesk {

namespace {

// Writes the bytes as they are, so a percent sign in a path or message is not taken as a format.
// Callers supply the newline; write errors are ignored.
void trace(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A present path prints as Some("/opt/server"), an absent one as None.
std::string debug_path(const std::optional<std::filesystem::path>& path) {
  return path ? fmt::format("Some(\"{}\")", path->string()) : std::string("None");
}

}  // namespace

// Runs every check before touching the registry, so a start refused by one of them leaves a
// running server alone. Must be called without the registry's mutex held: stop_registered_sidecar
// locks it, and std::mutex is not recursive.
std::expected<lifecycle::ManagedRuntimeStartResult, kestrin_common::Error>
start_managed_vesk_runtime(const kestrin_shell::AppHandle& app,
                           ManagedVeskRuntimeRegistry& registry,
                           const std::optional<std::string>& profile_id) {
  trace("[vesk-start] === start_managed_vesk_runtime ===\n");
  auto profile = resolve_command_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  // Everything below, from the checks to the paths in StartInputs, reads this one status, taken
  // before the old server is stopped.
  auto built = status::build_static_status_for_profile(app, **profile);
  if (!built) {
    trace(fmt::format("[vesk-start] build_static_status failed: {}\n", built.error()));
    return std::unexpected(built.error());
  }
  const status::StaticStatus& s = *built;
  trace(fmt::format("[vesk-start]   initial_state: {}\n", state_variant_name(s.state)));
  trace(fmt::format("[vesk-start]   install_plan.ready: {}\n", s.installPlan.ready));
  for (const auto& item : s.installPlan.items) {
    trace(fmt::format("[vesk-start]   plan item: {} = {} ({})\n", status::kind_variant_name(item.kind),
                      status::item_state_variant_name(item.state), item.message));
  }
  trace(fmt::format("[vesk-start]   sidecar_path: {}\n", debug_path(s.sidecarPath)));
  trace(fmt::format("[vesk-start]   tokenizer_path: {}\n", debug_path(s.tokenizerPath)));
  trace(fmt::format("[vesk-start]   runtime_dir: {}\n", debug_path(s.layout.runtimeDir)));
  trace(fmt::format("[vesk-start]   model_file: {}\n", s.layout.modelFile.string()));

  // Tested ahead of the install plan, so unsupported hardware is reported as GpuUnavailable and
  // not as an incomplete install.
  if (s.state == ManagedRuntimeState::Unsupported) {
    trace(fmt::format("[vesk-start] ABORT: unsupported — {}\n", s.hardware.message));
    return kestrin_common::fail(kestrin_common::ErrorCode::GpuUnavailable, s.hardware.message);
  }
  if (!s.installPlan.ready) {
    trace(fmt::format("[vesk-start] ABORT: not ready — {}\n", s.installPlan.message));
    return kestrin_common::fail(kestrin_common::ErrorCode::RuntimeNotReady, s.installPlan.message);
  }
  if (!s.sidecarPath) {
    const std::string message = "找不到 sidecar 二进制。";
    trace(fmt::format("[vesk-start] ABORT: {}\n", message));
    return kestrin_common::fail(kestrin_common::ErrorCode::RuntimeNotReady, message);
  }
  // llama.cpp rows have an empty tokenizerFilename, so a missing tokenizer path is an error only
  // for the other kinds.
  const bool needs_tokenizer = (*profile)->providerKind != RuntimeProviderKind::LlamaCpp;
  if (needs_tokenizer && !s.tokenizerPath) {
    const std::string message = "找不到分词表文件。";
    trace(fmt::format("[vesk-start] ABORT: {}\n", message));
    return kestrin_common::fail(kestrin_common::ErrorCode::RuntimeNotReady, message);
  }
  lifecycle::StartInputs inputs;
  inputs.server = *s.sidecarPath;
  if (needs_tokenizer) inputs.tokenizer = s.tokenizerPath;
  inputs.model = s.layout.model_path();
  inputs.log = s.layout.runtimeLog;
  inputs.metallib = s.metallibPath;
  if (auto made = s.layout.ensure_dirs(); !made) return std::unexpected(made.error());

  // The old server goes first, then the leftovers. From here on a failure no longer leaves the
  // previous server running: if the cleanup reports an error, the start ends with the registered
  // server already stopped.
  lifecycle::stop_registered_sidecar(registry);
  if (auto cleaned = cleanup_stale_sidecars_for_current_profiles(app); !cleaned) {
    return std::unexpected(cleaned.error());
  }
  return lifecycle::start_sidecar(registry, **profile, inputs);
}

// The status is built first because stop_sidecar needs it; if that fails, the error is returned
// and nothing is stopped.
std::expected<std::string, std::string> stop_managed_vesk_runtime(
    const kestrin_shell::AppHandle& app, ManagedVeskRuntimeRegistry& registry,
    const std::optional<std::string>& profile_id) {
  auto profile = resolve_command_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  auto built = status::build_static_status_for_profile(app, **profile);
  if (!built) return std::unexpected(built.error());
  return lifecycle::stop_sidecar(registry, **profile, *built);
}

std::expected<lifecycle::ManagedRuntimeProbeResult, std::string> probe_managed_vesk_runtime(
    const kestrin_shell::AppHandle& app, ManagedVeskRuntimeRegistry& registry,
    const std::optional<std::string>& profile_id) {
  auto profile = resolve_command_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  auto built = status::build_static_status_for_profile(app, **profile);
  if (!built) return std::unexpected(built.error());
  // Only Unsupported ends the probe here; other states, NotInstalled included, go on to
  // probe_sidecar.
  if (built->state == ManagedRuntimeState::Unsupported) {
    return std::unexpected("当前平台不支持本地 VESK 运行时。");
  }
  return lifecycle::probe_sidecar(registry, **profile);
}

// Takes no registry, so the log can be read whether or not a server is running.
std::expected<lifecycle::ManagedRuntimeLogsSummary, std::string> get_managed_vesk_runtime_logs_summary(
    const kestrin_shell::AppHandle& app, const std::optional<std::string>& profile_id) {
  auto profile = resolve_command_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  auto built = status::build_static_status_for_profile(app, **profile);
  if (!built) return std::unexpected(built.error());
  auto tail = lifecycle::read_log_tail(built->layout.runtimeLog);
  if (!tail) return std::unexpected(tail.error());
  // Composed before the lines are moved into the result below, since it needs their count: three
  // lines give "已读取 3 行运行时日志。"
  std::string message = tail->empty() ? std::string("运行时日志为空或尚未生成。")
                                      : fmt::format("已读取 {} 行运行时日志。", tail->size());
  return lifecycle::ManagedRuntimeLogsSummary{built->layout.runtimeLog.string(), std::move(*tail),
                                              std::move(message)};
}

// Goes through each enabled profile of this platform, whichever one was requested. A failure is
// noted and the loop goes on, so one bad profile does not keep the others from being cleaned.
std::expected<std::size_t, std::string> cleanup_stale_sidecars_for_current_profiles(
    const kestrin_shell::AppHandle& app) {
  std::size_t total = 0;
  std::vector<std::string> failures;
  for (const auto* candidate : profile::candidate_profiles()) {
    auto built = status::build_static_status_for_profile(app, *candidate);
    if (!built) {
      failures.push_back(fmt::format("{}: {}", candidate->id, built.error()));
      continue;
    }
    // Without a server path there is nothing to pass to the cleanup, so the profile is skipped and
    // not counted as a failure.
    if (!built->sidecarPath) continue;
    auto cleaned = lifecycle::cleanup_stale_sidecars(*candidate, *built->sidecarPath,
                                                     built->layout.model_path(), built->tokenizerPath);
    if (!cleaned) {
      failures.push_back(fmt::format("{}: {}", candidate->id, cleaned.error()));
    } else {
      total += *cleaned;
    }
  }
  // One failure turns the whole result into an error and the count is dropped: if one profile
  // cleans 2 and another fails, the caller sees only the text "id: error", with several joined by
  // "; ".
  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return std::unexpected(joined);
  }
  return total;
}

std::expected<std::size_t, std::string> stop_all_managed_vesk_runtimes(
    const kestrin_shell::AppHandle& app, ManagedVeskRuntimeRegistry& registry) {
  // The registered server is stopped first, through its own handle, so it is waited for and its
  // registry state is reset before the wider cleanup runs. The result is false when there was none
  // or it had already exited.
  const bool stopped = lifecycle::stop_registered_sidecar(registry);
  auto cleaned = cleanup_stale_sidecars_for_current_profiles(app);
  if (!cleaned) return std::unexpected(cleaned.error());
  // One registered server and two stale ones give 3.
  return *cleaned + (stopped ? 1 : 0);
}

std::expected<std::size_t, std::string> shutdown_managed_vesk_runtimes(
    const kestrin_shell::AppHandle& app, ManagedVeskRuntimeRegistry& registry) {
  // Set before the stop: in the reverse order, a start still in progress could launch a server
  // after the cleanup had passed. Nothing here clears the flag again.
  registry.exiting.cancel();
  return stop_all_managed_vesk_runtimes(app, registry);
}

}  // namespace managed_vesk
