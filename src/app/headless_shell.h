#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace kestrin_app {

// The longest request line read: 32 MiB. The largest requests carry a whole
// document (saving a text job's segments or translations), whose text is at
// most 5 MiB; with each segment's fields and the escapes of JSON that stays
// well below 32 MiB, while a line beyond it would only cost seconds and
// hundreds of MiB to parse before being refused anyway. A longer line is
// answered with an error at once and dropped unread up to its end.
inline constexpr std::size_t kMaxRequestLineBytes = std::size_t{32} << 20;

// The shell without a window, driven by JSON lines: requests and shell control
// arrive on the input descriptor, results, events and dialogs leave on the
// output descriptor, one JSON object per line. Nothing but protocol lines is
// written to the output; diagnostics go to standard error.
//
// run() owns the calling thread as the main thread: it runs the setup hook, the
// event handlers and the synchronous commands there, one at a time, in arrival
// order. Every other member is safe from any thread.
class HeadlessShell final : public kestrin_shell::Shell {
 public:
  struct Options {
    int input_fd = 0;
    int output_fd = 1;
    std::vector<kestrin_shell::WindowConfig> windows;
    // Directories; by default taken from XDG_DATA_HOME (or HOME) and the identifier.
    std::string identifier = "com.kestrin.desktop";
    std::optional<std::filesystem::path> data_dir_override;
    // Also called for every emitted event, from the emitting thread (another
    // transport that carries the events to its pages).
    std::function<void(const std::string& event, const nlohmann::json& payload)> on_event;
    // Whether events are written to the output as protocol lines.
    bool write_events = true;
    // Whether the end of the input is an exit request. When not, the input
    // just stops being read (the process is ended by a signal or a request).
    bool exit_on_input_end = true;
    // Whether another transport's pages answer dialogs too: every dialog is
    // then also announced as the event "kestrin-dialog-opened" and its end as
    // "kestrin-dialog-closed", and a closed input no longer cancels dialogs.
    bool page_answers_dialogs = false;
  };

  // An open dialog: its id and what it asked for.
  struct OpenDialog {
    std::uint64_t id = 0;
    kestrin_shell::DialogRequest request;
  };

  explicit HeadlessShell(Options options);
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // Creates the windows hidden, runs the setup hook, delivers the ready event and
  // then serves the input until an exit request goes through. Returns the exit
  // code; 101 when the setup hook fails.
  int run(kestrin_shell::Handlers handlers);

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

  // Runs an invocation that arrived through another transport, on the main
  // thread like one read from the input. Safe from any thread.
  void invoke(kestrin_shell::Invocation invocation);

  // The dialogs waiting for an answer, oldest first.
  std::vector<OpenDialog> open_dialogs() const;
  // What an open dialog asked for; nothing once it is answered.
  std::optional<kestrin_shell::DialogRequest> open_dialog_request(std::uint64_t id) const;
  // Answers an open dialog (a path, or nothing for cancel). False when no
  // dialog of that id is open: answered already, or never opened.
  bool answer_dialog(std::uint64_t id, std::optional<std::string> path);

  // The installed menu (a copy), for inspection.
  kestrin_shell::MenuBar menu() const;

 private:
  struct Window {
    kestrin_shell::WindowConfig config;
    kestrin_shell::WindowState state;
  };

  void post(std::function<void()> task);
  void read_input();
  // Answers a line longer than kMaxRequestLineBytes with an error, under the
  // line's id when it starts with one. Any thread.
  void refuse_long_line(std::string_view line);
  void handle_line(const std::string& line);
  // `id` is the request's id as the answer echoes it (JSON text).
  void handle_command(const nlohmann::json& request, const std::string& id);
  void handle_shell_control(const nlohmann::json& request, const std::string& id);
  void deliver_exit_request(std::optional<int> code);
  void answer_pending_dialogs_cancelled();
  void write_line(const std::string& line);
  void reply_ok(const std::string& id, const std::string& json_text);
  void reply_err(const std::string& id, const kestrin_common::Error& error);

  Options options_;
  kestrin_shell::Handlers handlers_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, Window> windows_;
  kestrin_shell::MenuBar menu_;

  std::mutex output_mutex_;

  struct PendingDialog {
    kestrin_shell::DialogRequest request;
    kestrin_shell::DialogCallback done;
  };
  mutable std::mutex dialogs_mutex_;
  std::map<std::uint64_t, PendingDialog> dialogs_;
  std::uint64_t next_dialog_id_ = 1;
  bool input_closed_ = false;

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<std::function<void()>> queue_;

  std::optional<int> exit_code_;         // main thread only
  bool driver_requested_exit_ = false;  // main thread only
  bool exit_acknowledged_ = false;      // main thread only: commands are refused from then on
  int stop_pipe_[2] = {-1, -1};
  std::thread reader_;
};

}  // namespace kestrin_app
