#pragma once

// What is on disk for a profile (StaticStatus: server program, tokenizer,
// shader library, model and runtime pack, turned into an install plan), and
// the runtime status the interface polls, which adds what the registry knows
// about the running server. Everything is computed afresh from the file system
// on each request; nothing is cached.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/record_fields.h"
#include "shell/app_handle.h"
#include "managed_vesk/hardware.h"
#include "managed_vesk/layout.h"
#include "managed_vesk/profile.h"
#include "managed_vesk/registry.h"

namespace managed_vesk::status {

enum class InstallItemKind : std::uint8_t { Runtime = 0, Sidecar = 1, Tokenizer = 2, Model = 3, Metallib = 4 };
enum class InstallItemState : std::uint8_t { Missing = 0, Present = 1 };

constexpr auto enum_words(std::type_identity<InstallItemKind>) {
  using K = InstallItemKind;
  return kestrin_common::record_fields::words<K>({{K::Runtime, "runtime"},
                                                  {K::Sidecar, "sidecar"},
                                                  {K::Tokenizer, "tokenizer"},
                                                  {K::Model, "model"},
                                                  {K::Metallib, "metallib"}});
}
constexpr auto enum_words(std::type_identity<InstallItemState>) {
  using S = InstallItemState;
  return kestrin_common::record_fields::words<S>({{S::Missing, "missing"}, {S::Present, "present"}});
}

// "Runtime", "Present" and so on: the form of the diagnostic lines.
std::string_view kind_variant_name(InstallItemKind kind);
std::string_view item_state_variant_name(InstallItemState state);

struct InstallItem {
  InstallItemKind kind;
  InstallItemState state;
  std::string path;
  std::optional<std::uint64_t> sizeBytes;
  std::string message;
};
constexpr auto record_table(std::type_identity<InstallItem>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("InstallItem", rf::field("kind", &InstallItem::kind),
                   rf::field("state", &InstallItem::state), rf::field("path", &InstallItem::path),
                   rf::field("sizeBytes", &InstallItem::sizeBytes),
                   rf::field("message", &InstallItem::message));
}

// The answer of `get_managed_vesk_install_plan`.
struct ManagedRuntimeInstallPlan {
  bool ready = false;
  std::vector<InstallItem> items;
  std::string message;
};
constexpr auto record_table(std::type_identity<ManagedRuntimeInstallPlan>) {
  namespace rf = kestrin_common::record_fields;
  using P = ManagedRuntimeInstallPlan;
  return rf::table("ManagedRuntimeInstallPlan", rf::field("ready", &P::ready),
                   rf::field("items", &P::items), rf::field("message", &P::message));
}

// The paths shown to the interface.
struct RuntimePaths {
  std::optional<std::string> sidecar;
  std::optional<std::string> tokenizer;
  std::string modelFile;
  std::optional<std::string> runtimeDir;
  std::string logsDir;
};
constexpr auto record_table(std::type_identity<RuntimePaths>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("RuntimePaths", rf::field("sidecar", &RuntimePaths::sidecar),
                   rf::field("tokenizer", &RuntimePaths::tokenizer),
                   rf::field("modelFile", &RuntimePaths::modelFile),
                   rf::field("runtimeDir", &RuntimePaths::runtimeDir),
                   rf::field("logsDir", &RuntimePaths::logsDir));
}

// One candidate profile in the runtime status.
struct RuntimeProfileStatus {
  RuntimeProfileSummary profile;
  ManagedRuntimeState state = ManagedRuntimeState::NotInstalled;
  std::string message;
  RuntimePaths paths;
  ManagedRuntimeInstallPlan installPlan;
  hardware::HardwareSupport hardware;
  ManagedRuntimeProcessSnapshot process;
};
constexpr auto record_table(std::type_identity<RuntimeProfileStatus>) {
  namespace rf = kestrin_common::record_fields;
  using S = RuntimeProfileStatus;
  return rf::table("RuntimeProfileStatus", rf::field("profile", &S::profile),
                   rf::field("state", &S::state), rf::field("message", &S::message),
                   rf::field("paths", &S::paths), rf::field("installPlan", &S::installPlan),
                   rf::field("hardware", &S::hardware), rf::field("process", &S::process));
}

// The answer of `get_managed_vesk_runtime_status`: the requested profile (no
// profile, paths or plan when this machine cannot run it) and every candidate.
struct ManagedRuntimeStatus {
  ManagedRuntimeState state = ManagedRuntimeState::NotInstalled;
  std::string message;
  std::optional<RuntimeProfileSummary> profile;
  std::vector<RuntimeProfileSummary> candidateProfiles;
  std::vector<RuntimeProfileStatus> profileStatuses;
  std::optional<RuntimePaths> paths;
  std::optional<ManagedRuntimeInstallPlan> installPlan;
  hardware::HardwareSupport hardware;
  ManagedRuntimeProcessSnapshot process;
};
constexpr auto record_table(std::type_identity<ManagedRuntimeStatus>) {
  namespace rf = kestrin_common::record_fields;
  using S = ManagedRuntimeStatus;
  return rf::table("ManagedRuntimeStatus", rf::field("state", &S::state),
                   rf::field("message", &S::message), rf::field("profile", &S::profile),
                   rf::field("candidateProfiles", &S::candidateProfiles),
                   rf::field("profileStatuses", &S::profileStatuses),
                   rf::field("paths", &S::paths), rf::field("installPlan", &S::installPlan),
                   rf::field("hardware", &S::hardware), rf::field("process", &S::process));
}

struct StaticStatus {
  layout::RuntimeLayout layout;
  ManagedRuntimeInstallPlan installPlan;
  hardware::HardwareSupport hardware;
  std::optional<std::filesystem::path> sidecarPath;
  std::optional<std::filesystem::path> tokenizerPath;
  std::optional<std::filesystem::path> metallibPath;
  const RuntimeProfile* profile = nullptr;
  ManagedRuntimeState state = ManagedRuntimeState::NotInstalled;

  // The paths shown to the interface.
  RuntimePaths paths() const;
  // The model path as shown: the extracted directory when it exists.
  std::filesystem::path shown_model_file() const;
  // The runtime status of this profile alone (no profile statuses yet).
  ManagedRuntimeStatus into_status(const ManagedRuntimeProcessSnapshot& snapshot) const;
  // The status of this profile among the candidates.
  RuntimeProfileStatus into_profile_status(
      const ManagedRuntimeProcessSnapshot& snapshot,
      const std::optional<ManagedRuntimeState>& registry_state) const;
};

// The install status of a profile under the application's data directory,
// searching the application's resources.
std::expected<StaticStatus, std::string> build_static_status_for_profile(
    const kestrin_shell::AppHandle& app, const RuntimeProfile& profile);

InstallItem make_item(InstallItemKind kind, const std::optional<std::filesystem::path>& path,
                      std::string missing_message, std::string present_message);

// Whether a registry snapshot describes a server of this profile.
bool snapshot_belongs_to(const ManagedRuntimeProcessSnapshot& snapshot, const RuntimeProfile& profile);

// Whether the registry's state of the server replaces the state the files give:
// never on an unsupported machine, and "stopped" not where a file is missing.
bool registry_state_applies(ManagedRuntimeState on_disk, ManagedRuntimeState registry_state);

}  // namespace managed_vesk::status

namespace managed_vesk {

std::expected<status::ManagedRuntimeStatus, std::string> get_managed_vesk_runtime_status(
    const kestrin_shell::AppHandle& app, ManagedVeskRuntimeRegistry& registry,
    const std::optional<std::string>& profile_id);

std::expected<status::ManagedRuntimeInstallPlan, std::string> get_managed_vesk_install_plan(
    const kestrin_shell::AppHandle& app, const std::optional<std::string>& profile_id);

}  // namespace managed_vesk
