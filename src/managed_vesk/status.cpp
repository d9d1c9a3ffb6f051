/*
 * Works out what a runtime profile has on disk and combines that with the state of the running
 * process. `build_static_status_for_profile` looks at the files and hardware only; the
 * `StaticStatus` methods then merge in a process snapshot to form the results. The two functions
 * at the end are the entry points, and the status one takes the registry lock just long enough to
 * copy the snapshot and state. One such copy serves all profiles in a reply, so their rows
 * describe the same moment.
 */
#include "managed_vesk/status.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/core.h>

namespace managed_vesk::status {

namespace {

namespace fs = std::filesystem;

constexpr const char* kInstalledMessage = "Managed VESK runtime is installed and can be started.";

// The `error_code` overload makes a path that cannot be examined read as absent instead of
// throwing.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::optional<std::string> shown_path(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

ManagedRuntimeProcessSnapshot empty_snapshot() { return {}; }

}  // namespace

std::string_view kind_variant_name(InstallItemKind kind) {
  switch (kind) {
    case InstallItemKind::Runtime: return "Runtime";
    case InstallItemKind::Sidecar: return "Sidecar";
    case InstallItemKind::Tokenizer: return "Tokenizer";
    case InstallItemKind::Model: return "Model";
    case InstallItemKind::Metallib: return "Metallib";
  }
  // Reached only for a value outside the enumerators. Leaving `default` out of the switch lets
  // compilers warn when a new kind is not handled.
  return "Runtime";
}

std::string_view item_state_variant_name(InstallItemState state) {
  return state == InstallItemState::Present ? "Present" : "Missing";
}

// The presence of `path` alone decides the state, so callers pass `nullopt` for anything they did
// not find. `stat` only adds the size: if it fails, the item stays Present without one. For a
// directory the size is that of the directory entry, not of its contents.
InstallItem make_item(InstallItemKind kind, const std::optional<fs::path>& path,
                      std::string missing_message, std::string present_message) {
  if (!path) return InstallItem{kind, InstallItemState::Missing, "", std::nullopt, std::move(missing_message)};
  std::optional<std::uint64_t> size;
  struct stat info {};
  if (::stat(path->c_str(), &info) == 0) size = static_cast<std::uint64_t>(info.st_size);
  return InstallItem{kind, InstallItemState::Present, path->string(), size, std::move(present_message)};
}

// The only error is a layout that cannot be resolved; missing files become Missing items in the
// plan. The result keeps a pointer to `profile`, so the profile must outlive it.
std::expected<StaticStatus, std::string> build_static_status_for_profile(
    const kestrin_shell::AppHandle& app, const RuntimeProfile& profile) {
  auto resolved = layout::RuntimeLayout::from_app(app, profile);
  if (!resolved) return std::unexpected(resolved.error());
  StaticStatus s;
  s.layout = std::move(*resolved);
  s.profile = &profile;
  s.hardware = hardware::inspect(profile);
  const auto roots = layout::default_search_roots();
  s.sidecarPath = layout::find_server_program(s.layout, profile, roots);
  s.tokenizerPath = layout::find_tokenizer(s.layout, profile, roots);
  // The server lookup has to come first, because its result is an input to this search.
  s.metallibPath = layout::find_metallib(profile, s.sidecarPath, roots);

  auto& items = s.installPlan.items;
  const std::string script = layout::fetch_script_path();
  // A profile without a pack id expects its server as a Sidecar item; one with a pack id gets a
  // Runtime item for the whole pack directory instead.
  if (!profile.runtimePackId) {
    items.push_back(make_item(
        InstallItemKind::Sidecar, s.sidecarPath,
        fmt::format("Sidecar 二进制 ({}) 未在应用包内找到。请运行 {}。", profile.serverFilename, script),
        "Sidecar 二进制已就绪。"));
  } else {
    std::optional<fs::path> runtime;
    // The path is filled in only when the layout's installed check passes, so a runtime directory
    // that exists but fails it is listed as Missing.
    if (s.layout.is_runtime_installed(profile)) runtime = s.layout.runtimeDir;
    items.push_back(make_item(InstallItemKind::Runtime, runtime,
                              layout::server_placed_by_hand(profile)
                                  ? layout::server_by_hand_message(profile, s.layout)
                                  : fmt::format("{} 尚未安装。", profile.runtimeLabel),
                              fmt::format("{} 已就绪。", profile.runtimeLabel)));
  }
  // llama.cpp needs no separate tokenizer file, in line with `validate_runtime_pack`. Listing it
  // here would keep such a profile from ever being ready.
  if (profile.providerKind != RuntimeProviderKind::LlamaCpp) {
    items.push_back(make_item(InstallItemKind::Tokenizer, s.tokenizerPath,
                              fmt::format("分词表 ({}) 未在应用包内找到。", profile.tokenizerFilename),
                              "分词表已就绪。"));
  }
  if (profile.backend == "mlx") {
    items.push_back(make_item(
        InstallItemKind::Metallib, s.metallibPath,
        fmt::format("MLX 运行所需的 default.metallib 未找到。请重新运行 "
                    "{}（已在 2026-06-10 后更新为同时 stage metallib）。",
                    script),
        "MLX default.metallib 已就绪。"));
  }
  std::optional<fs::path> model;
  // Either form of the model is enough, and the extracted directory takes precedence.
  // `shown_model_file` uses the same order, so keep the two in step.
  if (s.layout.modelExtractedDir && path_exists(*s.layout.modelExtractedDir)) {
    model = s.layout.modelExtractedDir;
  } else if (layout::is_file(s.layout.modelFile)) {
    model = s.layout.modelFile;
  }
  items.push_back(make_item(
      InstallItemKind::Model, model,
      fmt::format("翻译模型尚未下载 ({})。下次进入 Phase 4 后会从 UI 一键下载。", profile.modelFilename),
      fmt::format("翻译模型 {} 已就绪。", profile.modelFilename)));

  // A single item that is not Present clears the flag: with server and tokenizer found but no
  // model, the plan is not ready.
  s.installPlan.ready = true;
  for (const auto& item : items) {
    if (item.state != InstallItemState::Present) s.installPlan.ready = false;
  }
  s.installPlan.message = s.installPlan.ready ? "本地 VESK 运行时所需文件全部就绪。"
                                              : "本地 VESK 运行时尚未就绪，请检查缺失项。";
  // Hardware outranks files: a profile with everything on disk is still Unsupported on a machine
  // that cannot run it.
  if (!s.hardware.supported) {
    s.state = ManagedRuntimeState::Unsupported;
  } else if (s.installPlan.ready) {
    s.state = ManagedRuntimeState::Installed;
  } else {
    s.state = ManagedRuntimeState::NotInstalled;
  }
  return s;
}

// Falls back to the model file path even when nothing exists there, so there is always a location
// to show, unlike the plan's item, which has an empty path when the model is missing.
fs::path StaticStatus::shown_model_file() const {
  if (layout.modelExtractedDir && path_exists(*layout.modelExtractedDir)) return *layout.modelExtractedDir;
  return layout.modelFile;
}

RuntimePaths StaticStatus::paths() const {
  return RuntimePaths{shown_path(sidecarPath), shown_path(tokenizerPath), shown_model_file().string(),
                      shown_path(layout.runtimeDir), layout.logsDir.string()};
}

// Decides whether the registry's state may replace the one read from disk. Unsupported is never
// replaced. Stopped replaces Installed but not NotInstalled, and other registry states replace
// both.
bool registry_state_applies(ManagedRuntimeState on_disk, ManagedRuntimeState registry_state) {
  if (on_disk == ManagedRuntimeState::Unsupported) return false;
  // A stopped server says nothing about the files: with one missing (an
  // install that failed after stopping the server, say) there is nothing to
  // start, and the profile reads as not installed.
  if (registry_state == ManagedRuntimeState::Stopped) {
    return on_disk != ManagedRuntimeState::NotInstalled;
  }
  return true;
}

// A recorded profile id settles the question by itself. Without one, a snapshot that has a pid or
// a base URL matches whichever profile is asked about, and one with neither matches none.
bool snapshot_belongs_to(const ManagedRuntimeProcessSnapshot& snapshot,
                         const RuntimeProfile& profile) {
  if (snapshot.profileId) return *snapshot.profileId == profile.id;
  return snapshot.pid.has_value() || snapshot.baseUrl.has_value();
}

// The state set here is the one from disk; `get_managed_vesk_runtime_status` lays the registry's
// state over it afterwards.
ManagedRuntimeStatus StaticStatus::into_status(const ManagedRuntimeProcessSnapshot& snapshot) const {
  ManagedRuntimeStatus out;
  out.state = state;
  out.hardware = hardware;
  out.process = snapshot;
  // An unsupported profile returns early, which leaves the candidates, profile, paths and plan at
  // their defaults.
  if (state == ManagedRuntimeState::Unsupported) {
    out.message = installPlan.message;
    return out;
  }
  for (const auto* candidate : profile::candidate_profiles()) {
    out.candidateProfiles.push_back(summary_of(*candidate));
  }
  out.message = installPlan.ready ? std::string(kInstalledMessage) : installPlan.message;
  out.profile = summary_of(*profile);
  out.paths = paths();
  out.installPlan = installPlan;
  return out;
}

RuntimeProfileStatus StaticStatus::into_profile_status(
    const ManagedRuntimeProcessSnapshot& snapshot,
    const std::optional<ManagedRuntimeState>& registry_state) const {
  const bool belongs = snapshot_belongs_to(snapshot, *profile);
  ManagedRuntimeState shown = state;
  // All three conditions are needed, so a server running under one profile id does not change the
  // state shown for another. A profile Installed on disk whose own server was stopped shows
  // Stopped.
  if (belongs && registry_state && registry_state_applies(state, *registry_state)) {
    shown = *registry_state;
  }
  std::string message;
  if (shown == ManagedRuntimeState::Unsupported) {
    message = hardware.message;
  } else if (installPlan.ready) {
    message = kInstalledMessage;
  } else {
    message = installPlan.message;
  }
  return RuntimeProfileStatus{summary_of(*profile),
                              shown,
                              std::move(message),
                              paths(),
                              installPlan,
                              hardware,
                              belongs ? snapshot : empty_snapshot()};
}

}  // namespace managed_vesk::status

namespace managed_vesk {

// An unknown profile or an unresolvable layout is reported before the registry is touched.
std::expected<status::ManagedRuntimeStatus, std::string> get_managed_vesk_runtime_status(
    const kestrin_shell::AppHandle& app, ManagedVeskRuntimeRegistry& registry,
    const std::optional<std::string>& profile_id) {
  auto profile = resolve_command_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  auto requested = status::build_static_status_for_profile(app, **profile);
  if (!requested) return std::unexpected(requested.error());

  ManagedRuntimeProcessSnapshot snapshot;
  std::optional<ManagedRuntimeState> registry_state;
  {
    std::lock_guard lock(registry.mutex);
    // Reaping has to precede the copies, so that a child that has already exited is accounted for
    // in both the snapshot and the state. The file checks stay outside the lock.
    lifecycle::reap_exited_child(registry.inner);
    snapshot = ManagedRuntimeProcessSnapshot::of(registry.inner);
    registry_state = registry.inner.state;
  }

  std::vector<status::RuntimeProfileStatus> profile_statuses;
  // The rows are built even when the requested profile is unsupported, and one candidate whose
  // layout cannot be resolved fails the whole call.
  for (const auto* candidate : profile::candidate_profiles()) {
    auto candidate_status = status::build_static_status_for_profile(app, *candidate);
    if (!candidate_status) return std::unexpected(candidate_status.error());
    profile_statuses.push_back(candidate_status->into_profile_status(snapshot, registry_state));
  }

  auto out = requested->into_status(snapshot);
  // Applies the same rule as `into_profile_status`, so the top-level state agrees with the
  // requested profile's own row.
  if (registry_state && status::registry_state_applies(requested->state, *registry_state) &&
      status::snapshot_belongs_to(snapshot, **profile)) {
    out.state = *registry_state;
  }
  out.profileStatuses = std::move(profile_statuses);
  return out;
}

// Reads files and hardware only. The registry is not consulted, so a running server makes no
// difference to the plan.
std::expected<status::ManagedRuntimeInstallPlan, std::string> get_managed_vesk_install_plan(
    const kestrin_shell::AppHandle& app, const std::optional<std::string>& profile_id) {
  auto profile = resolve_command_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  auto s = status::build_static_status_for_profile(app, **profile);
  if (!s) return std::unexpected(s.error());
  // A member of a local is not moved implicitly on return, so the explicit move avoids copying the
  // item list.
  return std::move(s->installPlan);
}

}  // namespace managed_vesk
