#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "shell/menu.h"

// The desktop shell as the application sees it: windows addressed by label, the
// native menu, application-wide events, file dialogs, run events and the data
// directories. The command code talks only to this interface, so the headless
// stand-in and a native window implementation are interchangeable.
namespace kestrin_shell {

struct WindowConfig {
  std::string label;
  std::string title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint32_t> min_width;
  std::optional<std::uint32_t> min_height;
  bool resizable = true;
  bool maximizable = true;
  bool center = false;  // centred on the screen when created
  bool drag_drop_enabled = true;  // files dropped on the window reach its page as window events
};

struct WindowState {
  bool visible = false;
  bool focused = false;
  bool minimized = false;
};

enum class DialogKind { Open, Save, Folder };

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  DialogKind kind = DialogKind::Open;
  std::string title;
  std::optional<DialogFilter> filter;
  std::optional<std::string> default_file_name;  // save dialogs only
};

// Called once with the chosen path, or nothing when the user cancelled.
using DialogCallback = std::function<void(std::optional<std::string>)>;

// The arguments of an invocation: a JSON value (an object from the interface) or
// a raw byte body, which no application command reads.
struct RawBody {
  std::vector<std::uint8_t> bytes;
};
using InvokePayload = std::variant<nlohmann::json, RawBody>;

// What a command resolves with: compact JSON text, or a binary body.
struct JsonText {
  std::string text;
};
struct BinaryBody {
  std::vector<std::uint8_t> bytes;
};
using InvokeSuccess = std::variant<JsonText, BinaryBody>;
// A rejection carries the message and the code of what happened.
using InvokeResult = std::expected<InvokeSuccess, kestrin_common::Error>;

// One command invocation. The responder must be called exactly once, from any
// thread.
struct Invocation {
  std::string command;
  InvokePayload payload;
  std::string window_label;
  std::function<void(InvokeResult)> respond;
};

enum class WindowEventKind { CloseRequested, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  // Set by the handler to keep the window open after a close request.
  bool prevent_close = false;
};

struct ExitRequested {
  std::optional<int> code;
  // Set by the handler to hold this request back.
  bool prevent_exit = false;
};
struct Reopen {
  bool has_visible_windows = false;
};
struct Ready {};
using RunEvent = std::variant<Ready, ExitRequested, Reopen>;

class Shell;

// The handlers the application attaches; all are called on the main thread.
struct Handlers {
  std::function<std::expected<void, std::string>(Shell&)> setup;
  std::function<void(Shell&, const std::string& menu_item_id)> menu_event;
  std::function<void(Shell&, const std::string& window_label, WindowEvent&)> window_event;
  // Returns false for a name it does not handle; the shell then rejects the call.
  std::function<bool(Invocation&)> command;
  std::function<void(Shell&, RunEvent&)> run_event;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows. Each answers an error for an unknown label or a failed platform call.
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::expected<void, std::string> show_window(const std::string& label) = 0;
  virtual std::expected<void, std::string> hide_window(const std::string& label) = 0;
  virtual std::expected<void, std::string> focus_window(const std::string& label) = 0;
  virtual std::expected<void, std::string> unminimize_window(const std::string& label) = 0;
  virtual std::optional<WindowState> window_state(const std::string& label) const = 0;

  // Replaces the application menu.
  virtual std::expected<void, std::string> set_menu(const MenuBar& menu) = 0;

  // Sends an event to every window's web view. Safe from any thread.
  virtual std::expected<void, std::string> emit(const std::string& event,
                                                const nlohmann::json& payload) = 0;

  // Opens a native dialog; the callback runs once, on any thread. Safe from any thread.
  virtual void open_dialog(DialogRequest request, DialogCallback done) = 0;

  // Raises an exit request with the code, as if the user had quit. Safe from any thread.
  virtual void request_exit(std::optional<int> code) = 0;

  // The per-application data directories.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_local_data_dir() const = 0;
};

// How every shell's run begins, once its windows are made and before its loop
// turns: the setup handler, then the Ready run event. Answers the exit status
// run() ends with when the setup failed (the failure is written to standard
// error), none when the loop may start.
std::optional<int> begin_run(Shell& shell, const Handlers& handlers);

// How every shell answers an exit request on its main thread: the
// ExitRequested run event, which the handler may hold back. Answers the exit
// status (the request's code, 0 without one), none when held back.
std::optional<int> exit_status_after_request(Shell& shell, const Handlers& handlers,
                                             std::optional<int> code);

}  // namespace kestrin_shell
