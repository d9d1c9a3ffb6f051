/*
 * Checks how the life cycle reacts to setup, window closes, re-opens, menu clicks and exit
 * requests, and what the native menu contains, with no real window system behind it. A fake shell
 * keeps window states in a map and notes each event and exit request, and the tests call the life
 * cycle's handlers directly and then look at those records. Hooks given to the life cycle stand in
 * for migrations, the window choice and the clean-up steps. Exit clean-up runs on another thread,
 * so the exit tests hold it back with a promise or wait on the fake's condition variable before
 * they check its results.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "app/lifecycle.h"
#include "app/native_menu.h"
#include "common/thread_pool.h"

namespace {

namespace shell = kestrin_shell;
using kestrin_app::Lifecycle;
using kestrin_app::LifecycleHooks;

// A shell that records what the life cycle asks of it.
class RecordingShell final : public shell::Shell {
 public:
  // Only these two labels exist. For others the state changes return an error and window_state()
  // returns nothing.
  RecordingShell() {
    windows_["main"] = {};
    windows_["onboarding"] = {};
  }
  bool has_window(const std::string& label) const override { return windows_.contains(label); }
  std::expected<void, std::string> show_window(const std::string& label) override {
    return change(label, [](shell::WindowState& s) { s.visible = true; });
  }
  std::expected<void, std::string> hide_window(const std::string& label) override {
    // Hiding also drops the focus, so a hidden window never counts as focused here.
    return change(label, [](shell::WindowState& s) { s.visible = s.focused = false; });
  }
  std::expected<void, std::string> focus_window(const std::string& label) override {
    // Focusing doesn't make a window visible. A test that expects both flags therefore proves that
    // both calls were made.
    return change(label, [](shell::WindowState& s) { s.focused = true; });
  }
  std::expected<void, std::string> unminimize_window(const std::string& label) override {
    return change(label, [](shell::WindowState& s) { s.minimized = false; });
  }
  std::optional<shell::WindowState> window_state(const std::string& label) const override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> set_menu(const shell::MenuBar& menu) override {
    menu_ = menu;
    return {};
  }
  // Events and exit requests are recorded under the mutex; window states and the menu are not, so
  // calls that touch those must stay on one thread.
  std::expected<void, std::string> emit(const std::string& event,
                                        const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
    return {};
  }
  // Answers before it returns, on the caller's thread and without a path, as a cancelled dialog
  // would.
  void open_dialog(shell::DialogRequest, shell::DialogCallback done) override { done({}); }
  // Only records the request; nothing exits. Notifying with the lock still held means a waiter
  // can't return, and let the shell be destroyed, until the notification is done.
  void request_exit(std::optional<int> code) override {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
    changed_.notify_all();
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::filesystem::path("/nonexistent");
  }
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const override {
    return app_data_dir();
  }

  // Waits until the shell has been asked to exit `count` times.
  bool wait_exit_requests(std::size_t count) {
    // The count covers the shell's whole life, so a request that came before this call is seen at
    // once. After five seconds without enough requests the result is false, which fails the test
    // instead of hanging it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5),
                             [&] { return exit_requests_.size() >= count; });
  }

  std::map<std::string, shell::WindowState> windows_;
  shell::MenuBar menu_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::optional<int>> exit_requests_;

 private:
  // Edits the stored state in place; for an unknown label the edit is not run and the error is
  // returned.
  template <class F>
  std::expected<void, std::string> change(const std::string& label, F f) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(std::string("no window"));
    f(it->second);
    return {};
  }
};

// Order matters: the handle is built from the three members above it, so they must be declared
// first, and they are destroyed after it.
struct Harness {
  RecordingShell recording;
  kestrin_shell::StateRegistry states;
  kestrin_common::ThreadPool pool{1};
  kestrin_shell::AppHandle app{recording, states, pool};
};

// The flag starts false, so a true found later was set by the handler under test.
shell::RunEvent exit_request(std::optional<int> code) { return shell::ExitRequested{code, false}; }
bool prevented(const shell::RunEvent& e) { return std::get<shell::ExitRequested>(e).prevent_exit; }

TEST(Lifecycle, SetupShowsAndFocusesTheChosenWindowAndInstallsTheMenu) {
  for (const std::string chosen : {"main", "onboarding"}) {
    Harness h;
    bool migrated = false;
    LifecycleHooks hooks;
    hooks.run_migrations = [&] { migrated = true; };
    hooks.choose_window = [&] { return chosen; };
    Lifecycle lifecycle(h.app, hooks);
    ASSERT_TRUE(lifecycle.setup(h.recording));
    EXPECT_TRUE(migrated);
    // Both windows are checked: with "main" chosen, "main" must be visible and focused and
    // "onboarding" neither.
    for (const auto& [label, state] : h.recording.windows_) {
      EXPECT_EQ(state.visible, label == chosen) << label;
      EXPECT_EQ(state.focused, label == chosen) << label;
    }
    ASSERT_EQ(h.recording.menu_.submenus.size(), 5u);
    EXPECT_TRUE(shell::has_own_item(h.recording.menu_, "toggle-sidebar"));
  }
}

TEST(Lifecycle, CloseHidesTheAppWindowsOnly) {
  Harness h;
  // Setup must also succeed with no hooks at all.
  Lifecycle lifecycle(h.app, {});
  ASSERT_TRUE(lifecycle.setup(h.recording));
  for (const char* label : {"main", "onboarding"}) {
    shell::WindowEvent close{shell::WindowEventKind::CloseRequested, false};
    lifecycle.on_window_event(h.recording, label, close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_FALSE(h.recording.windows_[label].visible);
  }
  shell::WindowEvent other{shell::WindowEventKind::CloseRequested, false};
  lifecycle.on_window_event(h.recording, "somewhere-else", other);
  EXPECT_FALSE(other.prevent_close);
}

TEST(Lifecycle, ReopenShowsTheChosenWindowOnlyWhenNoneIsVisible) {
  Harness h;
  std::string chosen = "main";
  LifecycleHooks hooks;
  hooks.choose_window = [&] { return chosen; };
  Lifecycle lifecycle(h.app, hooks);

  // Doubles as a marker: if it is still set at the end, the second re-open left this window alone.
  h.recording.windows_["main"].minimized = true;
  chosen = "onboarding";  // the decision may change between start and re-open
  shell::RunEvent reopen = shell::Reopen{false};
  lifecycle.on_run_event(h.recording, reopen);
  EXPECT_TRUE(h.recording.windows_["onboarding"].visible);
  EXPECT_TRUE(h.recording.windows_["onboarding"].focused);
  EXPECT_FALSE(h.recording.windows_["main"].visible);

  chosen = "main";
  // True reports that a window is already visible, so the new choice of "main" must have no
  // effect.
  shell::RunEvent reopen_visible = shell::Reopen{true};
  lifecycle.on_run_event(h.recording, reopen_visible);
  EXPECT_FALSE(h.recording.windows_["main"].visible);
  EXPECT_TRUE(h.recording.windows_["main"].minimized);
}

TEST(Lifecycle, MenuClicksBecomeAnEventWithTheItemId) {
  Harness h;
  Lifecycle lifecycle(h.app, {});
  lifecycle.on_menu_event(h.recording, "open-file");
  ASSERT_EQ(h.recording.events_.size(), 1u);
  EXPECT_EQ(h.recording.events_[0].first, "kestrin-menu-event");
  EXPECT_EQ(h.recording.events_[0].second, nlohmann::json("open-file"));
}

TEST(Lifecycle, FirstExitIsHeldUntilCleanUpThenPassesTheCode) {
  for (const std::optional<int> code : {std::optional<int>(), std::optional<int>(3)}) {
    Harness h;
    std::vector<std::string> steps;
    // Blocks the first hook until the test releases it. The handler must return meanwhile, or the
    // release below would never be reached.
    std::promise<void> release;
    auto released = release.get_future().share();
    LifecycleHooks hooks;
    hooks.stop_model_servers = [&]() -> std::expected<void, std::string> {
      released.wait();
      steps.push_back("servers");
      return {};
    };
    hooks.shutdown_worker = [&] {
      steps.push_back("worker");
      return false;
    };
    Lifecycle lifecycle(h.app, hooks);

    auto first = exit_request(code);
    lifecycle.on_run_event(h.recording, first);
    EXPECT_TRUE(prevented(first));
    EXPECT_TRUE(lifecycle.exit_requested());
    // Nothing is asked of the shell until the clean-up is through.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard lock(h.recording.mutex_);
      EXPECT_TRUE(h.recording.exit_requests_.empty());
    }

    release.set_value();
    ASSERT_TRUE(h.recording.wait_exit_requests(1));
    // Reading the steps without a lock relies on the wait above: the exit request comes after both
    // hooks, and the shell's mutex orders the two threads.
    EXPECT_EQ(steps, (std::vector<std::string>{"servers", "worker"}));
    // No code becomes 0, while 3 stays 3.
    EXPECT_EQ(h.recording.exit_requests_[0], std::optional<int>(code.value_or(0)));

    // The clean-up's own request goes through.
    auto second = exit_request(h.recording.exit_requests_[0]);
    lifecycle.on_run_event(h.recording, second);
    EXPECT_FALSE(prevented(second));
  }
}

TEST(Lifecycle, SecondExitRequestPassesWhileCleanUpStillRuns) {
  Harness h;
  std::promise<void> release;
  auto released = release.get_future().share();
  LifecycleHooks hooks;
  hooks.stop_model_servers = [&]() -> std::expected<void, std::string> {
    released.wait();
    return {};
  };
  Lifecycle lifecycle(h.app, hooks);
  auto first = exit_request(5);
  lifecycle.on_run_event(h.recording, first);
  ASSERT_TRUE(prevented(first));
  auto second = exit_request(std::nullopt);
  lifecycle.on_run_event(h.recording, second);
  // The first hook is still blocked here, so the request passes because it is the second, not
  // because the clean-up ended.
  EXPECT_FALSE(prevented(second));
  release.set_value();  // let the clean-up thread finish before the harness goes
  ASSERT_TRUE(h.recording.wait_exit_requests(1));
}

TEST(Lifecycle, FailedServerStopIsLoggedAndTheExitGoesOn) {
  testing::internal::CaptureStderr();
  {
    // The inner scope ends the life cycle and the harness before the captured text is read.
    Harness h;
    LifecycleHooks hooks;
    hooks.stop_model_servers = []() -> std::expected<void, std::string> {
      return std::unexpected(std::string("stop runtime: boom; stale clean-up: bang"));
    };
    hooks.shutdown_worker = [] { return true; };
    Lifecycle lifecycle(h.app, hooks);
    auto first = exit_request(std::nullopt);
    lifecycle.on_run_event(h.recording, first);
    ASSERT_TRUE(h.recording.wait_exit_requests(1));
    // The failed stop doesn't change the exit code: a request without one still ends as 0.
    EXPECT_EQ(h.recording.exit_requests_[0], std::optional<int>(0));
  }
  const auto text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("[managed-vesk] app-exit cleanup failed: stop runtime: boom; stale clean-up: "
                      "bang\n"),
            std::string::npos)
      << text;
  // This line appears only if the worker hook ran after the failed stop, and here that hook
  // returned true.
  EXPECT_NE(text.find("[pdf2zh-worker] stopped during app exit\n"), std::string::npos) << text;
}

TEST(NativeMenu, FiveSubmenusWithTheOwnItems) {
  const auto menu = kestrin_app::build_native_menu();
  std::vector<std::string> titles;
  std::vector<std::tuple<std::string, std::string, std::string>> own;
  for (const auto& submenu : menu.submenus) {
    titles.push_back(submenu.title);
    for (const auto& item : submenu.items) {
      // Other kinds of item are skipped, so the list holds own items alone, in menu order.
      if (const auto* o = std::get_if<shell::OwnItem>(&item)) own.emplace_back(o->id, o->text, o->accelerator);
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Kestrin", "File", "Edit", "View", "Window"}));
  EXPECT_EQ(own, (std::vector<std::tuple<std::string, std::string, std::string>>{
                     {"preferences", "Preferences...", "CmdOrCtrl+,"},
                     {"open-file", "Open...", "CmdOrCtrl+O"},
                     {"toggle-sidebar", "Toggle Sidebar", "CmdOrCtrl+\\"}}));
  // Counts every kind of item. Only three own items exist in all, so at least eight of these
  // eleven are other kinds, which the list above can't check.
  EXPECT_EQ(menu.submenus[0].items.size(), 11u);
}

}  // namespace
