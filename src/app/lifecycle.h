#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "app/bridge.h"
#include "shell/app_handle.h"
#include "shell/shell.h"

namespace kestrin_app {

// A click on an item of the native menu, with the item's id ("open-file",
// "preferences", "toggle-sidebar", …).
inline constexpr kestrin_shell::Event<std::string> kMenuEvent{"kestrin-menu-event"};

// What the life cycle calls into other subsystems; production wiring comes from
// default_lifecycle_hooks(), tests substitute their own.
struct LifecycleHooks {
  // Removes superseded model directories; reports its own problems.
  std::function<void()> run_migrations;
  // Puts back what runs of an ended process left in flight; reports its own problems.
  std::function<void()> recover_interrupted_work;
  // The label of the window to show: "onboarding" or "main".
  std::function<std::string()> choose_window;
  // Stops every managed model server; the error joins the failed steps' messages.
  std::function<std::expected<void, std::string>()> stop_model_servers;
  // Stops the PDF worker; true when a worker process was running.
  std::function<bool()> shutdown_worker;
};

LifecycleHooks default_lifecycle_hooks(const kestrin_shell::AppHandle& app);

// Everything the application does outside a command: the setup hook, closing a
// window into hiding it, menu clicks, dock re-open, and the held-back exit. All
// handlers run on the main thread; the exit clean-up runs on a thread of its own.
class Lifecycle {
 public:
  Lifecycle(const kestrin_shell::AppHandle& app, LifecycleHooks hooks);
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // The shell's handlers, with `bridge` as the command handler. The bridge must
  // outlive the shell's run.
  kestrin_shell::Handlers handlers(const bridge::Bridge& bridge);

  std::expected<void, std::string> setup(kestrin_shell::Shell& shell);
  void on_menu_event(kestrin_shell::Shell& shell, const std::string& item_id);
  void on_window_event(kestrin_shell::Shell& shell, const std::string& label,
                       kestrin_shell::WindowEvent& event);
  void on_run_event(kestrin_shell::Shell& shell, kestrin_shell::RunEvent& event);

  bool exit_requested() const { return exit_requested_.load(); }

 private:
  void show_chosen_window(kestrin_shell::Shell& shell, bool unminimize);
  void exit_cleanup(kestrin_shell::Shell& shell, int code);

  const kestrin_shell::AppHandle& app_;
  LifecycleHooks hooks_;
  std::atomic<bool> exit_requested_{false};
  std::thread cleanup_;
};

}  // namespace kestrin_app
