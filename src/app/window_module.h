#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/credentials.h"
#include "shell/shell.h"

namespace kestrin_app {

namespace updater {
class Updater;
}

// The window (GTK 3 and WebKitGTK) and the desktop's Secret Service (libsecret)
// live in a module of their own, "libkestrin_window.so" beside the executable,
// that the executable loads only when it opens a window: a start without one
// (--headless, --serve-ui) never loads those libraries and the hundred-odd
// libraries they bring. The module is built from this project's sources with
// the same compiler and takes the rest of the application from the executable,
// which exports this project's own symbols for it (exported_symbols.list).

struct WindowShellOptions {
  std::vector<kestrin_shell::WindowConfig> windows;
  std::string identifier = "com.kestrin.desktop";
  std::string version;
  CredentialStore* credentials = nullptr;
  // The application's updater, offered to the pages.
  updater::Updater* updater = nullptr;
  // Called once the process is known to be the primary instance; an error is
  // why this process must leave (exit status 1), which the shell shows the
  // user before it leaves.
  std::function<std::expected<void, std::string>()> claim_data_dir;
};

// The desktop shell as the start-up sees it (see desktop_shell.h).
class WindowShell : public kestrin_shell::Shell {
 public:
  // Opens the display, creates the windows hidden, runs the setup hook and the
  // main loop until an exit request goes through. Returns the exit code: 101
  // when the setup hook fails, 1 without a display.
  virtual int run(kestrin_shell::Handlers handlers) = 0;
  // The restart the pages may ask for (process|restart). Before run().
  virtual void set_restart(std::function<void()> restart) = 0;
  // Gives up the application's name on the session bus, so that a process
  // started in this one's place becomes the single instance at once. Call
  // after run() has returned.
  virtual void release_single_instance() = 0;
};

// What the module offers.
struct WindowModule {
  std::unique_ptr<CredentialStore> (*make_secret_service_store)(const std::string& application_id);
  std::unique_ptr<WindowShell> (*make_window_shell)(WindowShellOptions options);
};

// The file name of the module, looked for beside the running executable.
inline constexpr const char* kWindowModuleFile = "libkestrin_window.so";

// Loads the module once (it stays loaded); the message says why it could not be.
std::expected<const WindowModule*, std::string> load_window_module();

}  // namespace kestrin_app

// The module's one entry point.
extern "C" const kestrin_app::WindowModule* kestrin_window_module();
