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

#include <nlohmann/json.hpp>

#include "shell/app_handle.h"
#include "managed_vesk/hardware.h"
#include "managed_vesk/layout.h"
#include "managed_vesk/profile.h"
#include "managed_vesk/registry.h"

namespace managed_vesk::status {

enum class InstallItemKind : std::uint8_t { Runtime = 0, Sidecar = 1, Tokenizer = 2, Model = 3, Metallib = 4 };
enum class InstallItemState : std::uint8_t { Missing = 0, Present = 1 };

std::string_view kind_variant_name(InstallItemKind kind);
std::string_view item_state_variant_name(InstallItemState state);

struct InstallItem {
  InstallItemKind kind;
  InstallItemState state;
  std::string path;
  std::optional<std::uint64_t> sizeBytes;
  std::string message;

  nlohmann::ordered_json to_json() const;
};

struct ManagedRuntimeInstallPlan {
  bool ready = false;
  std::vector<InstallItem> items;
  std::string message;

  nlohmann::ordered_json to_json() const;
};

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
  nlohmann::ordered_json paths() const;
  // The model path as shown: the extracted directory when it exists.
  std::filesystem::path shown_model_file() const;
  // The runtime status of this profile alone (no profile statuses yet).
  nlohmann::ordered_json into_status(const ManagedRuntimeProcessSnapshot& snapshot) const;
  // The status of this profile among the candidates.
  nlohmann::ordered_json into_profile_status(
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

}  // namespace managed_vesk::status

namespace managed_vesk {

std::expected<nlohmann::ordered_json, std::string> get_managed_vesk_runtime_status(
    const kestrin_shell::AppHandle& app, ManagedVeskRuntimeRegistry& registry,
    const std::optional<std::string>& profile_id);

std::expected<nlohmann::ordered_json, std::string> get_managed_vesk_install_plan(
    const kestrin_shell::AppHandle& app, const std::optional<std::string>& profile_id);

}  // namespace managed_vesk
