/*
 * Decides whether the onboarding window is needed and keeps the small JSON state file behind that
 * decision. The decision joins the saved state with what is found on disk at that moment: the
 * model, the server runtime and the layout pack. Reading is lenient, since an absent or unreadable
 * file yields a default state, while saving reports its errors. Completing onboarding saves the
 * state first, then switches windows, emits an event and returns a newly computed decision.
 */
#include "app/onboarding.h"

#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/strict_json.h"
#include "managed_pdf2zh/profile.h"
#include "managed_pdf2zh/status.h"
#include "managed_vesk/layout.h"
#include "managed_vesk/profile.h"
#include "managed_vesk/registry.h"

namespace kestrin_app::onboarding {

namespace {

namespace fs = std::filesystem;
namespace sj = kestrin_common::strict_json;

std::expected<bool, std::string> read_bool(const sj::Value& value) {
  if (value.kind != sj::Value::Kind::Boolean) {
    return std::unexpected("invalid type: " + sj::describe(value) + ", expected a boolean");
  }
  return value.boolean;
}

// The two layers differ: null is a success holding an empty optional, while a value of another
// type is an error.
std::expected<std::optional<std::string>, std::string> read_optional_string(
    const sj::Value& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) {
    return std::unexpected("invalid type: " + sj::describe(value) + ", expected a string");
  }
  return std::optional<std::string>(value.text);
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open"));
  std::ostringstream out;
  out << in.rdbuf();
  // Checked after the copy, so that a read error partway isn't taken for a shorter file.
  if (in.bad()) return std::unexpected(std::string("cannot read"));
  return std::move(out).str();
}

// A missing path, an unreadable file and text that doesn't parse all end in a default state, so
// callers have no error to handle.
OnboardingState read_state(const kestrin_shell::AppHandle& app) {
  auto path = state_path(app);
  if (!path) return {};
  auto text = read_whole_file(*path);
  if (!text) return {};
  auto state = parse_state(*text);
  return state ? *state : OnboardingState{};
}

// The model of `profile` is on disk: its unpacked directory for a profile
// whose model archive is unpacked, else its model file.
bool model_present(const managed_vesk::layout::RuntimeLayout& layout) {
  // With an error code passed in, these checks answer false for a missing path or a failed lookup
  // instead of throwing.
  std::error_code ec;
  if (layout.modelExtractedDir) return fs::is_directory(*layout.modelExtractedDir, ec);
  return fs::is_regular_file(layout.modelFile, ec);
}

}  // namespace

std::string state_text(const OnboardingState& state) {
  return sj::write_text(state, sj::Form::Pretty);
}

std::expected<OnboardingState, std::string> parse_state(std::string_view text) {
  auto tree = sj::parse(text);
  if (!tree) return std::unexpected(tree.error());
  OnboardingState state;
  // The state may also be an array, read by position. For example, [true, null, false] gives
  // completed = true, no completedAt and skippedLocalInstall = false; any length but three is an
  // error.
  if (tree->is_array()) {
    if (tree->elements.size() != 3) {
      return std::unexpected(fmt::format("invalid length {}, expected struct OnboardingState "
                                         "with 3 elements",
                                         tree->elements.size()));
    }
    auto completed = read_bool(tree->elements[0]);
    if (!completed) return std::unexpected(completed.error());
    auto completed_at = read_optional_string(tree->elements[1]);
    if (!completed_at) return std::unexpected(completed_at.error());
    auto skipped = read_bool(tree->elements[2]);
    if (!skipped) return std::unexpected(skipped.error());
    state.completed = *completed;
    state.completedAt = std::move(*completed_at);
    state.skippedLocalInstall = *skipped;
    return state;
  }
  return sj::read_value<OnboardingState>(*tree, sj::text_source(text));
}

std::expected<fs::path, std::string> state_path(const kestrin_shell::AppHandle& app) {
  auto dir = app.app_local_data_dir();
  if (!dir) return std::unexpected(fmt::format("无法解析 app 数据目录: {}", dir.error()));
  return *dir / std::string(kStateFileName);
}

std::expected<void, std::string> save(const kestrin_shell::AppHandle& app,
                                      const OnboardingState& state) {
  auto path = state_path(app);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // An existing directory is no error here, so repeated saves pass.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("无法创建 app 数据目录: {}", ec.message()));
  // Written whole through a temporary file and a rename, so a crash or a
  // reader at the wrong moment never meets a half-written state.
  if (auto written = kestrin_common::atomic_file::write_atomic(*path, state_text(state));
      !written) {
    return std::unexpected(fmt::format("无法写入 onboarding state: {}", written.error()));
  }
  return {};
}

OnboardingDecision decide(const kestrin_shell::AppHandle& app) {
  OnboardingDecision decision;
  decision.state = read_state(app);

  const auto& runtime = managed_vesk::profile::default_profile();
  decision.modelSizeBytes = runtime.modelSizeBytes;
  // If the layout can't be resolved, this block adds nothing to the install size and
  // modelInstalled keeps its initial value.
  if (auto layout = managed_vesk::layout::RuntimeLayout::from_app(app, runtime)) {
    decision.modelInstalled = model_present(*layout);
    // A profile without a downloadable server runtime has nothing to fetch for it.
    if (!layout->is_runtime_installed(runtime)) {
      decision.localInstallSizeBytes += runtime.runtimePackSizeBytes.value_or(0);
    }
    if (!decision.modelInstalled) decision.localInstallSizeBytes += runtime.modelSizeBytes;
  }
  // Only a pack whose status was read and is not ready adds its size; a failed status check adds
  // nothing.
  if (auto pack = managed_pdf2zh::status::build_static_status(app); pack && !pack->ready) {
    decision.localInstallSizeBytes +=
        managed_pdf2zh::profile::current_profile().size_bytes.value_or(0);
  }

  // Completion alone isn't enough. With completed = true, no model on disk and skippedLocalInstall
  // = false, onboarding is needed again, for instance after the model was deleted. With
  // skippedLocalInstall = true the missing model is accepted.
  decision.needsOnboarding = !(decision.state.completed &&
                               (decision.modelInstalled || decision.state.skippedLocalInstall));
  decision.isReturningUser = decision.state.completed;
  return decision;
}

std::string iso_now() { return managed_vesk::iso_utc(kestrin_common::now_seconds()); }

std::expected<OnboardingDecision, std::string> get_onboarding_decision(
    const kestrin_shell::AppHandle& app) {
  return decide(app);
}

std::expected<OnboardingDecision, std::string> complete_onboarding_and_open_main(
    const kestrin_shell::AppHandle& app, const CompleteOnboardingRequest& request) {
  OnboardingState state;
  state.completed = true;
  state.completedAt = iso_now();
  state.skippedLocalInstall = request.skippedLocalInstall;
  // Saved before any window changes, so a failed save leaves the windows as they were. A window
  // error further down does not undo the saved state.
  if (auto saved = save(app, state); !saved) return std::unexpected(saved.error());

  auto& shell = app.shell();
  if (!shell.has_window("main")) {
    return std::unexpected(std::string("主窗口未声明 (期望 label = 'main')。"));
  }
  if (auto shown = shell.show_window("main"); !shown) {
    return std::unexpected(fmt::format("无法显示主窗口: {}", shown.error()));
  }
  (void)shell.focus_window("main");
  // Hidden only once the main window has been shown, so a failure above doesn't leave the user
  // without a window.
  if (shell.has_window("onboarding")) (void)shell.hide_window("onboarding");
  (void)app.emit(kOnboardingCompletedEvent);
  // Reads the state file again, so the reply reflects what is on disk rather than the local copy.
  return decide(app);
}

// Only shows the window: the saved state isn't touched, so a completed onboarding stays completed.
std::expected<void, std::string> reopen_onboarding_window(const kestrin_shell::AppHandle& app) {
  auto& shell = app.shell();
  if (!shell.has_window("onboarding")) {
    return std::unexpected(std::string("onboarding 窗口未声明。"));
  }
  if (auto shown = shell.show_window("onboarding"); !shown) {
    return std::unexpected(fmt::format("无法显示 onboarding 窗口: {}", shown.error()));
  }
  (void)shell.focus_window("onboarding");
  return {};
}

}  // namespace kestrin_app::onboarding
