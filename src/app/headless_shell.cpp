#include "app/headless_shell.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/dialog_events.h"
#include "common/strict_json.h"
#include "common/write_all.h"
#include "shell/paths.h"

namespace kestrin_app {

namespace {

using kestrin_common::ErrorCode;
using nlohmann::json;

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Serialises a value for a protocol line; invalid UTF-8 is replaced rather than
// thrown, so a stray byte in a message cannot take the line down.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The id of a request as it is echoed in the answer: the text it arrived with
// for a number that does not fit a 64-bit integer (so 2^64 + 1 or 0.1 come back
// unrounded), its compact JSON otherwise; null when the request has none.
std::string id_text(const kestrin_common::strict_json::Value& request) {
  namespace sj = kestrin_common::strict_json;
  const sj::Value* id = nullptr;
  for (const auto& member : request.members) {
    if (member.key == "id") id = &member.value;  // the last one counts, as for every key
  }
  if (id == nullptr) return "null";
  if (id->kind == sj::Value::Kind::Float) return id->text;
  return dump(sj::to_json(*id));
}

const char* dialog_kind_name(kestrin_shell::DialogKind kind) {
  switch (kind) {
    case kestrin_shell::DialogKind::Open:
      return "open";
    case kestrin_shell::DialogKind::Save:
      return "save";
    case kestrin_shell::DialogKind::Folder:
      return "folder";
  }
  return "open";
}

}  // namespace

HeadlessShell::HeadlessShell(Options options) : options_(std::move(options)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "[shell] cannot create the stop pipe: %s\n", std::strerror(errno));
    std::abort();
  }
}

HeadlessShell::~HeadlessShell() {
  if (reader_.joinable()) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &byte, 1);
    reader_.join();
  }
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

int HeadlessShell::run(kestrin_shell::Handlers handlers) {
  handlers_ = std::move(handlers);
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& config : options_.windows) windows_[config.label] = Window{config, {}};
  }
  reader_ = std::thread([this] { read_input(); });

  if (auto failed = kestrin_shell::begin_run(*this, handlers_)) return *failed;

  while (!exit_code_) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      queue_ready_.wait(lock, [this] { return !queue_.empty(); });
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  return *exit_code_;
}

void HeadlessShell::post(std::function<void()> task) {
  // Notify under the lock: the main thread may return from run() and the shell
  // be destroyed as soon as the task is visible.
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(task));
  queue_ready_.notify_one();
}

void HeadlessShell::read_input() {
  std::string pending;
  // How much of `pending` is known to hold no line end: a line arriving in
  // many reads is scanned once, not once per read.
  std::size_t scanned = 0;
  // A line past the bound is being dropped up to its end.
  bool dropping = false;
  char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{options_.input_fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;  // the shell is being destroyed
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(options_.input_fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (dropping) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) continue;
      dropping = false;
      chunk.remove_prefix(nl + 1);
    }
    pending.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', std::max(start, scanned))) != std::string::npos;
         start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      if (line.size() > kMaxRequestLineBytes) {
        refuse_long_line(line);
        continue;
      }
      post([this, line = std::move(line)] { handle_line(line); });
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (pending.size() > kMaxRequestLineBytes) {
      // Refused before the rest arrives: neither held in memory nor parsed.
      refuse_long_line(pending);
      pending.clear();
      scanned = 0;
      dropping = true;
    }
  }
  if (!dropping && pending.find_first_not_of(" \t\r") != std::string::npos) {
    if (pending.size() > kMaxRequestLineBytes) {
      refuse_long_line(pending);
    } else {
      post([this, line = std::move(pending)] { handle_line(line); });
    }
  }
  // End of input: nobody can answer a dialog any more, and it counts as an exit
  // request without a code.
  post([this] {
    answer_pending_dialogs_cancelled();
    // A driver that asked to exit and then closed its input has said the same
    // thing twice; only an input closed without an exit request asks to exit.
    if (!driver_requested_exit_ && options_.exit_on_input_end) deliver_exit_request(std::nullopt);
  });
}

// The request id at the start of a line, when the line begins the usual way
// ({"id":<digits>); "null" otherwise. Only the first bytes are looked at.
static std::string leading_id(std::string_view line) {
  std::size_t at = 0;
  const auto skip_space = [&] {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  };
  const auto take = [&](std::string_view word) {
    skip_space();
    if (line.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return "null";
  skip_space();
  const std::size_t digits = at;
  while (at < line.size() && at - digits < 18 && line[at] >= '0' && line[at] <= '9') ++at;
  if (at == digits || (line[digits] == '0' && at - digits > 1)) return "null";
  return std::string(line.substr(digits, at - digits));
}

void HeadlessShell::refuse_long_line(std::string_view line) {
  const std::string id = leading_id(line.substr(0, 64));
  post([this, id] {
    reply_err(id,
              {ErrorCode::InvalidInput,
               fmt::format("invalid request line: longer than {} bytes", kMaxRequestLineBytes)});
  });
}

void HeadlessShell::handle_line(const std::string& line) {
  // The strict reader refuses a line nested deeper than any request needs, so
  // a hostile line cannot exhaust the stack when the request is walked or its
  // id echoed, and it keeps the text of numbers that do not fit an integer.
  auto tree = kestrin_common::strict_json::parse(line);
  if (!tree) {
    reply_err("null",
              {ErrorCode::InvalidInput, fmt::format("invalid request line: {}", tree.error())});
    return;
  }
  if (!tree->is_object()) {
    reply_err("null", {ErrorCode::InvalidInput, "invalid request line: expected a JSON object"});
    return;
  }
  const std::string id = id_text(*tree);
  const json request = kestrin_common::strict_json::to_json(*tree);
  try {
    if (request.contains("cmd")) {
      handle_command(request, id);
    } else if (request.contains("shell")) {
      handle_shell_control(request, id);
    } else {
      reply_err(id,
                {ErrorCode::InvalidInput, "invalid request line: expected \"cmd\" or \"shell\""});
    }
  } catch (const json::exception& e) {
    // A field of the wrong type ("window": 5, "code": "x"): the line is refused,
    // the shell goes on.
    reply_err(id, {ErrorCode::InvalidInput, fmt::format("invalid request line: {}", e.what())});
  }
}

void HeadlessShell::handle_command(const json& request, const std::string& id) {
  if (exit_acknowledged_) {
    // The driver was told the application exits; what it sends afterwards is
    // not run, since the clean-up may already be stopping what it would use.
    reply_err(id, "the application is exiting");
    return;
  }
  if (!request["cmd"].is_string()) {
    reply_err(id, {ErrorCode::InvalidInput, "invalid request line: \"cmd\" must be a string"});
    return;
  }
  const std::string name = request["cmd"].get<std::string>();
  if (name.starts_with("plugin:")) {
    reply_err(id, fmt::format("plugin command `{}` is not available in the headless shell", name));
    return;
  }
  kestrin_shell::Invocation invocation;
  invocation.command = name;
  invocation.payload = request.contains("args") ? request["args"] : json::object();
  invocation.window_label = request.value("window", std::string("main"));
  invocation.respond = [this, id](kestrin_shell::InvokeResult result) {
    if (!result) {
      reply_err(id, result.error());
    } else if (const auto* text = std::get_if<kestrin_shell::JsonText>(&*result)) {
      reply_ok(id, text->text);
    } else {
      const auto& bytes = std::get<kestrin_shell::BinaryBody>(*result).bytes;
      write_line(fmt::format("{{\"id\":{},\"okBytes\":\"{}\"}}", id, base64(bytes)));
    }
  };
  const bool handled = handlers_.command && handlers_.command(invocation);
  if (!handled) reply_err(id, {ErrorCode::NotFound, fmt::format("command {} not found", name)});
}

void HeadlessShell::handle_shell_control(const json& request, const std::string& id) {
  const std::string what = request["shell"].is_string() ? request["shell"].get<std::string>() : "";
  const bool has_id = request.contains("id");

  if (what == "menu") {
    const std::string item = request.value("item", std::string());
    bool known;
    {
      std::lock_guard lock(windows_mutex_);
      known = kestrin_shell::has_own_item(menu_, item);
    }
    if (!known) {
      reply_err(id, fmt::format("unknown menu item: {}", item));
      return;
    }
    reply_ok(id, "null");
    if (handlers_.menu_event) handlers_.menu_event(*this, item);
  } else if (what == "close") {
    const std::string label = request.value("window", std::string());
    if (!has_window(label)) {
      reply_err(id, fmt::format("window not found: {}", label));
      return;
    }
    kestrin_shell::WindowEvent event{kestrin_shell::WindowEventKind::CloseRequested, false};
    if (handlers_.window_event) handlers_.window_event(*this, label, event);
    if (!event.prevent_close) {
      std::lock_guard lock(windows_mutex_);
      windows_.erase(label);
    }
    reply_ok(id, "null");
  } else if (what == "reopen") {
    bool any_visible = false;
    {
      std::lock_guard lock(windows_mutex_);
      for (const auto& [label, window] : windows_)
        any_visible = any_visible || window.state.visible;
    }
    kestrin_shell::RunEvent event = kestrin_shell::Reopen{any_visible};
    if (handlers_.run_event) handlers_.run_event(*this, event);
    reply_ok(id, "null");
  } else if (what == "exit") {
    std::optional<int> code;
    if (request.contains("code")) {
      const auto& value = request["code"];
      // An unsigned number above the signed range would wrap when read as
      // signed, so it is refused before the range check.
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() && value.get<std::uint64_t>() > INT32_MAX) ||
          value.get<std::int64_t>() < INT32_MIN || value.get<std::int64_t>() > INT32_MAX) {
        reply_err(id, "exit code must be an integer");
        return;
      }
      code = static_cast<int>(value.get<std::int64_t>());
    }
    reply_ok(id, "null");
    driver_requested_exit_ = true;
    exit_acknowledged_ = true;
    deliver_exit_request(code);
  } else if (what == "windows") {
    json out = json::object();
    {
      std::lock_guard lock(windows_mutex_);
      for (const auto& [label, window] : windows_) {
        out[label] = {{"visible", window.state.visible},     {"focused", window.state.focused},
                      {"minimized", window.state.minimized}, {"title", window.config.title},
                      {"width", window.config.width},        {"height", window.config.height}};
      }
    }
    reply_ok(id, dump(out));
  } else if (what == "dialog-answer") {
    if (!request.contains("dialog") || !request["dialog"].is_number_unsigned()) {
      reply_err(id, "dialog-answer needs the dialog id");
      return;
    }
    const auto dialog = request["dialog"].get<std::uint64_t>();
    std::optional<std::string> path;
    if (request.contains("path") && request["path"].is_string()) {
      path = request["path"].get<std::string>();
    }
    if (!answer_dialog(dialog, std::move(path))) {
      reply_err(id, fmt::format("no open dialog with id {}", dialog));
      return;
    }
    if (has_id) reply_ok(id, "null");
  } else {
    reply_err(id, fmt::format("unknown shell request: {}", what));
  }
}

void HeadlessShell::deliver_exit_request(std::optional<int> code) {
  if (exit_code_) return;
  exit_code_ = kestrin_shell::exit_status_after_request(*this, handlers_, code);
}

void HeadlessShell::answer_pending_dialogs_cancelled() {
  std::map<std::uint64_t, PendingDialog> pending;
  {
    std::lock_guard lock(dialogs_mutex_);
    input_closed_ = true;
    // The pages of another transport can still answer: their dialogs stay.
    if (options_.page_answers_dialogs) return;
    pending.swap(dialogs_);
  }
  for (auto& [id, dialog] : pending) dialog.done(std::nullopt);
}

std::vector<HeadlessShell::OpenDialog> HeadlessShell::open_dialogs() const {
  std::lock_guard lock(dialogs_mutex_);
  std::vector<OpenDialog> out;
  for (const auto& [id, dialog] : dialogs_) out.push_back({id, dialog.request});
  return out;
}

std::optional<kestrin_shell::DialogRequest> HeadlessShell::open_dialog_request(
    std::uint64_t id) const {
  std::lock_guard lock(dialogs_mutex_);
  const auto it = dialogs_.find(id);
  if (it == dialogs_.end()) return std::nullopt;
  return it->second.request;
}

bool HeadlessShell::answer_dialog(std::uint64_t id, std::optional<std::string> path) {
  kestrin_shell::DialogCallback done;
  {
    std::lock_guard lock(dialogs_mutex_);
    const auto it = dialogs_.find(id);
    if (it == dialogs_.end()) return false;
    done = std::move(it->second.done);
    dialogs_.erase(it);
  }
  if (options_.page_answers_dialogs && options_.on_event) {
    options_.on_event(std::string(kDialogClosedEvent.name),
                      kestrin_shell::event_payload_json(ClosedDialog{id}));
  }
  done(std::move(path));
  return true;
}

void HeadlessShell::write_line(const std::string& line) {
  std::lock_guard lock(output_mutex_);
  std::string out = line;
  out.push_back('\n');
  // A failure means the driver went away; there is nothing more to tell it.
  (void)kestrin_common::write_all(options_.output_fd, out);
}

void HeadlessShell::reply_ok(const std::string& id, const std::string& json_text) {
  // A result can run to megabytes (a listing of thousands of jobs): it is
  // written as it is, between its head and tail, never copied into a line.
  const std::string head = fmt::format("{{\"id\":{},\"ok\":", id);
  std::lock_guard lock(output_mutex_);
  // A failure means the driver went away; there is nothing more to tell it.
  if (kestrin_common::write_all(options_.output_fd, head) != 0) return;
  if (kestrin_common::write_all(options_.output_fd, json_text) != 0) return;
  (void)kestrin_common::write_all(options_.output_fd, std::string_view("}\n"));
}

void HeadlessShell::reply_err(const std::string& id, const kestrin_common::Error& error) {
  write_line(fmt::format("{{\"id\":{},\"err\":{},\"code\":\"{}\"}}", id, dump(json(error.message)),
                         kestrin_common::code_word(error.code)));
}

bool HeadlessShell::has_window(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  return windows_.contains(label);
}

namespace {
template <class F>
std::expected<void, std::string> with_window(std::mutex& mutex, auto& windows,
                                             const std::string& label, F&& change) {
  std::lock_guard lock(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return std::unexpected(fmt::format("window not found: {}", label));
  change(it->second.state);
  return {};
}
}  // namespace

std::expected<void, std::string> HeadlessShell::show_window(const std::string& label) {
  return with_window(windows_mutex_, windows_, label,
                     [](kestrin_shell::WindowState& s) { s.visible = true; });
}

std::expected<void, std::string> HeadlessShell::hide_window(const std::string& label) {
  return with_window(windows_mutex_, windows_, label, [](kestrin_shell::WindowState& s) {
    s.visible = false;
    s.focused = false;
  });
}

std::expected<void, std::string> HeadlessShell::focus_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  if (!windows_.contains(label)) return std::unexpected(fmt::format("window not found: {}", label));
  for (auto& [other, window] : windows_) window.state.focused = (other == label);
  return {};
}

std::expected<void, std::string> HeadlessShell::unminimize_window(const std::string& label) {
  return with_window(windows_mutex_, windows_, label,
                     [](kestrin_shell::WindowState& s) { s.minimized = false; });
}

std::optional<kestrin_shell::WindowState> HeadlessShell::window_state(
    const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.state;
}

std::expected<void, std::string> HeadlessShell::set_menu(const kestrin_shell::MenuBar& menu) {
  std::lock_guard lock(windows_mutex_);
  menu_ = menu;
  return {};
}

kestrin_shell::MenuBar HeadlessShell::menu() const {
  std::lock_guard lock(windows_mutex_);
  return menu_;
}

std::expected<void, std::string> HeadlessShell::emit(const std::string& event,
                                                     const json& payload) {
  if (options_.write_events) write_line(dump(json{{"event", event}, {"payload", payload}}));
  if (options_.on_event) options_.on_event(event, payload);
  return {};
}

void HeadlessShell::invoke(kestrin_shell::Invocation invocation) {
  post([this, invocation = std::move(invocation)]() mutable {
    const std::string name = invocation.command;
    auto respond = invocation.respond;
    if (exit_acknowledged_) {
      respond(std::unexpected(std::string("the application is exiting")));
      return;
    }
    const bool handled = handlers_.command && handlers_.command(invocation);
    if (!handled) respond(std::unexpected(fmt::format("command {} not found", name)));
  });
}

void HeadlessShell::open_dialog(kestrin_shell::DialogRequest request,
                                kestrin_shell::DialogCallback done) {
  std::uint64_t id;
  {
    std::lock_guard lock(dialogs_mutex_);
    if (input_closed_ && !options_.page_answers_dialogs) {
      // Nobody is left to answer: the dialog counts as cancelled.
      done(std::nullopt);
      return;
    }
    id = next_dialog_id_++;
    dialogs_.emplace(id, PendingDialog{request, std::move(done)});
  }
  OpenedDialog opened{id, dialog_kind_name(request.kind), request.title, std::nullopt,
                      request.default_file_name};
  if (request.filter) {
    opened.filters =
        std::vector<DialogFilterShown>{{request.filter->name, request.filter->extensions}};
  }
  const json dialog = kestrin_shell::event_payload_json(opened);
  if (options_.page_answers_dialogs && options_.on_event) {
    options_.on_event(std::string(kDialogOpenedEvent.name), dialog);
  }
  write_line(dump(json{{"dialog", dialog}}));
}

void HeadlessShell::request_exit(std::optional<int> code) {
  post([this, code] { deliver_exit_request(code); });
}

std::expected<std::filesystem::path, std::string> HeadlessShell::app_data_dir() const {
  if (options_.data_dir_override) return *options_.data_dir_override / options_.identifier;
  return kestrin_shell::default_app_data_dir(options_.identifier);
}

std::expected<std::filesystem::path, std::string> HeadlessShell::app_local_data_dir() const {
  // On Linux the local data directory is the data directory.
  return app_data_dir();
}

}  // namespace kestrin_app
