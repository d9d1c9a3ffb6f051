#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/credentials.h"
#include "app/shell_functions.h"
#include "app/window_module.h"
#include "common/thread_pool.h"
#include "shell/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace kestrin_app {

struct DragDropEvent;

// The desktop shell, in the window module (window_module.h): GTK 3 windows
// with a WebKitGTK view each, the native menu as a GTK menu bar, dialogs
// through the platform's file chooser. The embedded interface is served from
// memory under kestrin://app/, and the page reaches the commands through a
// script message handler with reply.
//
// run() owns the calling thread as the GTK main thread: handlers, synchronous
// commands and every GTK call happen there. The other members are safe from
// any thread; they hand their work to the main thread.
class DesktopShell final : public WindowShell {
 public:
  using Options = WindowShellOptions;

  explicit DesktopShell(Options options);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  int run(kestrin_shell::Handlers handlers) override;
  void set_restart(std::function<void()> restart) override { restart_ = std::move(restart); }
  void release_single_instance() override;

  bool has_window(const std::string& label) const override;
  std::expected<void, std::string> show_window(const std::string& label) override;
  std::expected<void, std::string> hide_window(const std::string& label) override;
  std::expected<void, std::string> focus_window(const std::string& label) override;
  std::expected<void, std::string> unminimize_window(const std::string& label) override;
  std::optional<kestrin_shell::WindowState> window_state(const std::string& label) const override;
  std::expected<void, std::string> set_menu(const kestrin_shell::MenuBar& menu) override;
  std::expected<void, std::string> emit(const std::string& event,
                                        const nlohmann::json& payload) override;
  void open_dialog(kestrin_shell::DialogRequest request,
                   kestrin_shell::DialogCallback done) override;
  void request_exit(std::optional<int> code) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const override;

  struct Window;

 private:
  friend struct DesktopCallbacks;

  void post(std::function<void()> task);
  // Runs the task on the main thread and waits for it (at once on the main thread).
  void on_main(const std::function<void()>& task);
  Window* find(const std::string& label) const;
  // Creates a window whose page opens at `route` ("#/…", none for the start page).
  Window* create_window(const kestrin_shell::WindowConfig& config, const std::string& route = {});
  // Opens (or brings forward) the preview window a page asks for. Main thread.
  kestrin_shell::InvokeResult open_preview_window(const nlohmann::json& args);
  void deliver_exit_request(std::optional<int> code);
  // Hands a file drag-and-drop event to the page of that window alone. Main thread.
  void emit_to_window(Window& window, const DragDropEvent& event);
  void handle_page_message(Window& window, const std::string& text, void* reply, void* context);
  std::optional<kestrin_shell::InvokeResult> window_function(const std::string& label,
                                                            std::string_view command,
                                                            const nlohmann::json& args);

  Options options_;
  kestrin_shell::Handlers handlers_;
  GtkApplication* application_ = nullptr;
  // The message dialog that says why the application cannot start, while it
  // is shown (main thread only): an exit request closes it.
  GtkWidget* start_failure_dialog_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;  // main thread after run() starts
  // Preview windows the user closed: kept until the shell ends, since replies
  // to their pages' last calls may still be on their way.
  std::vector<std::unique_ptr<Window>> closed_windows_;  // main thread
  mutable std::mutex state_mutex_;
  std::map<std::string, kestrin_shell::WindowState> states_;
  std::optional<int> exit_code_;  // main thread only
  bool started_ = false;          // main thread only
  std::unique_ptr<ShellFunctionContext> functions_;
  // Threads kept for side work, and the most there may be: most shell
  // functions end at once (the version, a credential, a window query).
  static constexpr std::size_t kSideThreads = 2;
  static constexpr std::size_t kMaxSideThreads = 32;
  // The page's shell functions (the credential store may block on the session
  // bus) and dialog answers run here, off the main thread; a shell function
  // past the bound of busy threads is refused. Declared after what the tasks
  // use, so that it is gone, its tasks ended, before they are.
  kestrin_common::ThreadPool side_work_{kSideThreads, std::chrono::seconds(30), kMaxSideThreads};
  std::function<void()> restart_;
  // The desktop's own dark preference, kept when a page first sets a theme so
  // that a page asking for the system's theme gets it back. Main thread.
  std::optional<bool> desktop_prefers_dark_;
};

}  // namespace kestrin_app
