/*
 * Connects the shell's callbacks to the application's subsystems through a set of replaceable
 * hooks. Start-up runs migrations and recovery, then shows the chosen window and installs the
 * menu. An exit takes two passes: the first request is held back while a thread stops the model
 * servers and the worker, and that thread then requests the exit again with the same code. The
 * flag that tells the two passes apart is shared state that is set once and not cleared.
 */
#include "app/lifecycle.h"

#include <cstdio>

#include <fmt/core.h>

#include "app/native_menu.h"
#include "app/onboarding.h"
#include "store/path.h"
#include "store/translation_files.h"
#include "managed_pdf2zh/worker_state.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/pack_activation.h"
#include "managed_vesk/lifecycle.h"
#include "managed_vesk/migrate.h"
#include "managed_vesk/registry.h"

namespace kestrin_app {

namespace {

// The newline is joined on first so that the whole line goes out in a single write, then flushed
// at once.
void stderr_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

bool is_app_window(const std::string& label) { return label == "main" || label == "onboarding"; }

}  // namespace

// The hooks capture `app` by reference, so the handle must outlive the returned object and its
// copies.
LifecycleHooks default_lifecycle_hooks(const kestrin_shell::AppHandle& app) {
  LifecycleHooks hooks;
  hooks.run_migrations = [&app] { (void)managed_vesk::migrate::run_migrations(app); };
  hooks.recover_interrupted_work = [&app] {
    auto root = kestrin_store::path::jobs_root(app);
    // Without a jobs root the whole hook ends here, so the layout pack recovery below is skipped
    // as well.
    if (!root) {
      stderr_line(fmt::format("[kestrin-jobs] start-up recovery skipped: {}", root.error()));
      return;
    }
    kestrin_store::translation_files::recover_interrupted_translations(*root);
    // A layout pack install killed between its swap and its commit left the
    // previous pack aside: it comes back before anything judges the pack.
    const auto& pack_profile = managed_pdf2zh::profile::current_profile();
    if (auto pack = managed_pdf2zh::layout::Pdf2zhLayout::from_app(app, pack_profile)) {
      (void)managed_pdf2zh::install::recover_interrupted_activation(*pack);
    }
  };
  hooks.choose_window = [&app] {
    return std::string(onboarding::decide(app).needsOnboarding ? "onboarding" : "main");
  };
  hooks.stop_model_servers = [&app]() -> std::expected<void, std::string> {
    auto* registry = app.try_state<managed_vesk::ManagedVeskRuntimeRegistry>();
    // No registry in the application state means there are no servers to stop, which counts as
    // success.
    if (registry == nullptr) return {};
    auto stopped = managed_vesk::shutdown_managed_vesk_runtimes(app, *registry);
    if (!stopped) return std::unexpected(stopped.error());
    return {};
  };
  hooks.shutdown_worker = [&app] { return managed_pdf2zh::shutdown_worker(app); };
  return hooks;
}

Lifecycle::Lifecycle(const kestrin_shell::AppHandle& app, LifecycleHooks hooks)
    : app_(app), hooks_(std::move(hooks)) {}

// Destroying a joinable std::thread ends the process, and the clean-up thread still uses `hooks_`,
// so it has to finish first.
Lifecycle::~Lifecycle() {
  if (cleanup_.joinable()) cleanup_.join();
}

// The returned handlers capture `this`, so this object must outlive their last call.
kestrin_shell::Handlers Lifecycle::handlers(const bridge::Bridge& bridge) {
  kestrin_shell::Handlers h;
  h.setup = [this](kestrin_shell::Shell& shell) { return setup(shell); };
  h.menu_event = [this](kestrin_shell::Shell& shell, const std::string& id) {
    on_menu_event(shell, id);
  };
  h.window_event = [this](kestrin_shell::Shell& shell, const std::string& label,
                          kestrin_shell::WindowEvent& event) {
    on_window_event(shell, label, event);
  };
  h.command = [this, &bridge](kestrin_shell::Invocation& invocation) {
    return bridge.dispatch(invocation, app_);
  };
  h.run_event = [this](kestrin_shell::Shell& shell, kestrin_shell::RunEvent& event) {
    on_run_event(shell, event);
  };
  return h;
}

std::expected<void, std::string> Lifecycle::setup(kestrin_shell::Shell& shell) {
  // Both run to their end before a window is chosen, so the choice sees the disk as they leave it.
  if (hooks_.run_migrations) hooks_.run_migrations();
  if (hooks_.recover_interrupted_work) hooks_.recover_interrupted_work();
  show_chosen_window(shell, /*unminimize=*/false);
  if (auto installed = shell.set_menu(build_native_menu()); !installed) {
    return std::unexpected(installed.error());
  }
  return {};
}

void Lifecycle::show_chosen_window(kestrin_shell::Shell& shell, bool unminimize) {
  // Without a hook the choice falls back to "main". A label the shell doesn't know shows nothing
  // and reports no error.
  const std::string label = hooks_.choose_window ? hooks_.choose_window() : std::string("main");
  if (!shell.has_window(label)) return;
  (void)shell.show_window(label);
  if (unminimize) (void)shell.unminimize_window(label);
  (void)shell.focus_window(label);
}

void Lifecycle::on_menu_event(kestrin_shell::Shell& shell, const std::string& item_id) {
  (void)kestrin_shell::emit_event(shell, kMenuEvent, item_id);
}

void Lifecycle::on_window_event(kestrin_shell::Shell& shell, const std::string& label,
                                kestrin_shell::WindowEvent& event) {
  if (event.kind != kestrin_shell::WindowEventKind::CloseRequested || !is_app_window(label)) return;
  event.prevent_close = true;
  (void)shell.hide_window(label);
}

void Lifecycle::on_run_event(kestrin_shell::Shell& shell, kestrin_shell::RunEvent& event) {
  if (auto* reopen = std::get_if<kestrin_shell::Reopen>(&event)) {
    if (!reopen->has_visible_windows) show_chosen_window(shell, /*unminimize=*/true);
    return;
  }
  if (auto* exit = std::get_if<kestrin_shell::ExitRequested>(&event)) {
    // The exchange returns the old value: false on the first request, which is held, and true on
    // later ones, which pass. For an exit with code 3, the first call starts the thread, whose
    // request_exit(3) then goes through here untouched.
    if (exit_requested_.exchange(true)) return;  // the clean-up's own request: let it through
    exit->prevent_exit = true;
    const int code = exit->code.value_or(0);
    // Run on its own thread so that the main thread doesn't wait for the servers and the worker to
    // stop.
    cleanup_ = std::thread([this, &shell, code] { exit_cleanup(shell, code); });
  }
}

void Lifecycle::exit_cleanup(kestrin_shell::Shell& shell, int code) {
  // A failure is only logged: the exit request at the end must be reached, or the held-back exit
  // would never complete.
  if (hooks_.stop_model_servers) {
    if (auto stopped = hooks_.stop_model_servers(); !stopped) {
      stderr_line(fmt::format("[managed-vesk] app-exit cleanup failed: {}", stopped.error()));
    }
  }
  if (hooks_.shutdown_worker && hooks_.shutdown_worker()) {
    stderr_line("[pdf2zh-worker] stopped during app exit");
  }
  shell.request_exit(code);
}

}  // namespace kestrin_app
