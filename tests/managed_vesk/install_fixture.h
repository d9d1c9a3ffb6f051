// What the installer tests share: a runtime profile of their own whose URLs
// point at a loopback file server, a shell that records every event, ZIP
// archives written by Python's zipfile (which writes any entry name, hostile
// ones included) and small file helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/thread_pool.h"
#include "managed_vesk/install.h"
#include "managed_vesk/layout.h"
#include "managed_vesk/profile.h"
#include "shell/app_handle.h"
#include "shell/shell.h"
#include "support/temp_dir.h"

namespace kestrin_test {

// A profile row with storage of its own. The defaults make a llama.cpp row of
// this platform without a runtime pack; tests fill in URLs, model and pack.
struct TestProfile {
  std::string id = "test-llamacpp";
  std::string modelId = "test-model";
  std::string modelFilename = "test-model.gguf";
  std::string modelSha256;
  std::uint64_t modelSizeBytes = 0;
  bool modelIsZip = false;
  std::vector<std::string> modelUrls;
  std::optional<std::string> packId;
  std::optional<std::string> packFilename;
  std::optional<std::uint64_t> packSize;
  std::optional<std::string> packSha256;
  std::vector<std::string> packUrls;

  // The row; valid while this object lives and is not changed.
  const managed_vesk::RuntimeProfile& row();

 private:
  std::vector<std::string_view> model_views_;
  std::vector<std::string_view> pack_views_;
  std::optional<managed_vesk::RuntimeProfile> row_;
};

// A shell with no windows that keeps every event it is asked to emit. A
// listener, when set, is called on the emitting thread after the event has
// been recorded (tests cancel an install at a chosen step this way).
class RecordingShell final : public kestrin_shell::Shell {
 public:
  explicit RecordingShell(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  bool has_window(const std::string&) const override { return false; }
  std::expected<void, std::string> show_window(const std::string&) override { return {}; }
  std::expected<void, std::string> hide_window(const std::string&) override { return {}; }
  std::expected<void, std::string> focus_window(const std::string&) override { return {}; }
  std::expected<void, std::string> unminimize_window(const std::string&) override { return {}; }
  std::optional<kestrin_shell::WindowState> window_state(const std::string&) const override {
    return std::nullopt;
  }
  std::expected<void, std::string> set_menu(const kestrin_shell::MenuBar&) override { return {}; }
  std::expected<void, std::string> emit(const std::string& event,
                                        const nlohmann::json& payload) override;
  void open_dialog(kestrin_shell::DialogRequest, kestrin_shell::DialogCallback) override {}
  void request_exit(std::optional<int>) override {}
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return data_dir_;
  }
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const override {
    return data_dir_;
  }

  // The payloads of every "managed-vesk://install-progress" event, in order.
  std::vector<nlohmann::json> progress_events() const;
  void set_listener(std::function<void(const nlohmann::json&)> listener);

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::function<void(const nlohmann::json&)> listener_;
};

// An application over the recording shell, with the two registries.
struct InstallHarness {
  TempDir dir;
  RecordingShell shell{dir.path() / "data"};
  kestrin_shell::StateRegistry states;
  kestrin_common::ThreadPool pool{2};
  kestrin_shell::AppHandle app{shell, states, pool};
  managed_vesk::InstallRegistry registry;
  managed_vesk::ManagedVeskRuntimeRegistry runtime_registry;

  managed_vesk::layout::RuntimeLayout layout(const managed_vesk::RuntimeProfile& profile) const {
    return managed_vesk::layout::RuntimeLayout::resolve(dir.path() / "data", profile);
  }
  std::expected<managed_vesk::InstallResult, kestrin_common::Error> install(
      const managed_vesk::RuntimeProfile& profile,
      managed_vesk::install::InstallOptions options = {}) {
    return managed_vesk::install::install_profile(app, registry, runtime_registry, profile,
                                                  layout(profile), options);
  }
};

// One entry of a ZIP archive written by make_zip.
struct ZipEntry {
  std::string name = {};
  std::string data = {};
  enum class Kind { File, Directory, Symlink } kind = Kind::File;
  // Stored uncompressed unless set; zeros compress well (zip bombs).
  bool deflate = false;
};
// Writes the archive with Python's zipfile; throws on failure.
void make_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

std::string sha256_hex(std::string_view bytes);
// Deterministic bytes that are not all alike.
std::string pattern_bytes(std::size_t size, unsigned seed);

// Every regular file under `root` with its content, by relative path.
std::vector<std::pair<std::string, std::string>> tree_of(const std::filesystem::path& root);

// The phases of a sequence of progress events with repeats collapsed.
std::vector<std::string> phase_sequence(const std::vector<nlohmann::json>& events);
std::vector<std::string> messages_of(const std::vector<nlohmann::json>& events);

}  // namespace kestrin_test
