#include "managed_pdf2zh/worker.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "managed_pdf2zh/capabilities.h"
#include "managed_pdf2zh/status.h"
#include "managed_pdf2zh/worker_script.h"

namespace managed_pdf2zh::worker {

namespace fs = std::filesystem;
using kestrin_common::atomic_file::display;
using Outcome = WorkerTranslateOutcome;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kScriptName = "kestrin_pdf2zh_worker.py";
// What one idle worker holds, for the number of workers memory allows.
constexpr std::uint64_t kWorkerFootprintBytes = std::uint64_t{210} << 20;
constexpr std::size_t kTailLines = 30;
// A worker whose output has ended is given this long to exit, so that the
// start's message can say how it ended.
constexpr auto kExitStatusWait = std::chrono::seconds(2);
// After SIGKILL a process normally goes at once; one that does not (stuck in
// the kernel) is not waited for any longer than this.
constexpr auto kKillWait = std::chrono::seconds(10);

void log_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string format_stderr_tail(const std::deque<std::string>& lines) {
  if (lines.empty()) return {};
  std::string out = "\n--- stderr ---\n";
  const std::size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += "\n";
    out += lines[i];
  }
  return out;
}

std::string or_dash(const std::optional<std::string>& value) { return value.value_or("-"); }

std::string or_dash(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("-");
}

// The part of "worker 在就绪前退出。{}{}" that says how the process ended.
std::string exit_part(kestrin_common::ChildProcess& child) {
  if (child.wait_for(kExitStatusWait)) {
    const auto raw = child.wait_status();
    return fmt::format(" exit status: {}.", raw ? kestrin_common::wait_status_text(*raw)
                                                : std::string("exit status: unknown"));
  }
  return " stdout channel closed while process is still running.";
}

struct ReadyInfo {
  std::uint64_t import_ms = 0;
  std::vector<std::string> owner_keys;
};

// Waits for "ready"; the error is the inner message of the failed start.
// Collects what the worker still writes on standard error after its events
// ended, so that the message of a failed start shows its last words.
void drain_stderr(WorkerProcess& process, std::deque<std::string>& tail) {
  const auto deadline = Clock::now() + kExitStatusWait;
  while (process.stderr_open) {
    auto item = process.inbox().next(true, deadline, nullptr, /*with_events=*/false);
    if (item.kind == WorkerInbox::Item::Kind::StderrLine) {
      log_line(fmt::format("[pdf2zh-worker:stderr] {}", item.line));
      tail.push_back(std::move(item.line));
      if (tail.size() > kTailLines) tail.pop_front();
    } else if (item.kind == WorkerInbox::Item::Kind::StderrClosed) {
      process.stderr_open = false;
    } else if (item.kind == WorkerInbox::Item::Kind::TimedOut) {
      return;
    }
  }
}

std::expected<ReadyInfo, std::string> wait_ready(const kestrin_shell::AppHandle& app,
                                                 WorkerProcess& process, bool trust_legacy,
                                                 std::chrono::milliseconds timeout, bool& timed_out,
                                                 std::deque<std::string>& tail, bool announce) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto item = process.inbox().next(process.stderr_open, deadline, nullptr);
    using Kind = WorkerInbox::Item::Kind;
    switch (item.kind) {
      case Kind::StderrLine:
        log_line(fmt::format("[pdf2zh-worker:stderr] {}", item.line));
        tail.push_back(std::move(item.line));
        if (tail.size() > kTailLines) tail.pop_front();
        continue;
      case Kind::StderrClosed:
        process.stderr_open = false;
        continue;
      case Kind::EventsClosed: {
        const std::string how = exit_part(process.child());
        drain_stderr(process, tail);
        return std::unexpected(
            fmt::format("worker 在就绪前退出。{}{}", how, format_stderr_tail(tail)));
      }
      case Kind::TimedOut:
        timed_out = true;
        return std::unexpected(std::string());
      case Kind::Cancelled:
        continue;  // no cancel flag is watched here
      case Kind::Event: break;
    }
    const auto& event = item.event;
    if (const auto* warming = event.as<protocol::WarmingEvent>()) {
      if (announce && warming->step && warming->total_steps && warming->label) {
        set_warmup_progress(app, *warming->step, *warming->total_steps, *warming->label);
      }
    } else if (const auto* fatal = event.as<protocol::FatalEvent>()) {
      // The worker exits right after a fatal event; its last lines come with it.
      (void)process.child().wait_for(kExitStatusWait);
      drain_stderr(process, tail);
      return std::unexpected(fatal->message.value_or("worker 启动失败。") +
                             format_stderr_tail(tail));
    } else if (const auto* ready = event.as<protocol::ReadyEvent>()) {
      const auto& e = *ready;
      if (!e.capabilities || e.capabilities->is_null()) {
        return std::unexpected("PDF 组件未报告 engine 能力，请更新 PDF 组件。");
      }
      if (auto valid = capabilities::validate_worker_capabilities(*e.capabilities, trust_legacy);
          !valid) {
        return std::unexpected(
            fmt::format("PDF 组件需要更新：{}。请重新安装 PDF 组件。", valid.error()));
      }
      log_line(fmt::format(
          "[pdf2zh-worker] ready (import {} ms, mps={}, reason={}, layoutWarmupStatus={}, "
          "layoutWarmupMs={}, layoutWarmupDevice={}, layoutWarmupReason={})",
          e.import_ms.value_or(0), e.mps.value_or(false), or_dash(e.mps_reason),
          or_dash(e.layout_warmup_status), or_dash(e.layout_warmup_ms),
          or_dash(e.layout_warmup_device), or_dash(e.layout_warmup_reason)));
      return ReadyInfo{e.import_ms.value_or(0),
                       e.cached_owner_keys.value_or(std::vector<std::string>{})};
    }
  }
}

std::unique_ptr<WorkerProcess> take_worker(WorkerState& state) {
  state.live_pid.store(0);
  return std::move(state.worker);
}

void store_worker(WorkerState& state, std::unique_ptr<WorkerProcess> process) {
  state.live_pid.store(process->child().pid());
  state.worker = std::move(process);
}

// Drops a worker for good: kill, "idle", empty prepare-cache status.
void drop_worker(const kestrin_shell::AppHandle& app, WorkerState& state,
                 std::unique_ptr<WorkerProcess> process) {
  if (process) kill_process_tree(process->child(), state.kill_grace);
  process.reset();
  set_worker_status(app, "idle");
  emit_prepare_cache_status(app, {});
}

enum class RequestKind { Prepare, Render, Dispose };

// An over-budget outcome with the pages of the request it ended.
Outcome over_budget(Outcome outcome, const nlohmann::json& request) {
  const auto pages = request.find("pages");
  if (pages != request.end() && pages->is_array()) {
    for (const auto& page : *pages) {
      if (page.is_number_integer() && page.get<std::int64_t>() > 0) {
        outcome.pages.push_back(page.get<std::uint32_t>());
      }
    }
  }
  return outcome;
}

// Sends one request and waits for its last reply. The value is the event
// that completed it.
std::expected<protocol::WorkerEvent, Outcome> run_request(
    WorkerProcess& process, RequestKind kind, nlohmann::json request, std::string_view cmd,
    const LineSink* line_sink, const PageSink* page_sink, const kestrin_common::CancelFlag* cancel,
    Clock::time_point deadline, const std::string* over_budget_message = nullptr) {
  process.request_counter += 1;
  const std::string id = fmt::format("wjob-{}", process.request_counter);
  request["id"] = id;
  request["cmd"] = std::string(cmd);
  const std::string line = protocol::request_line(request);
  if (kind == RequestKind::Prepare && pdf_diagnostics_enabled()) {
    const auto pages = request.find("pages");
    auto text_of = [&](const char* key) {
      const auto it = request.find(key);
      return it != request.end() && it->is_string() ? it->get<std::string>()
                                                    : std::string("unknown");
    };
    log_line(fmt::format("[pdf2zh-worker:request] jobId={} pageCount={} langIn={} langOut={}", id,
                         pages != request.end() && pages->is_array() ? pages->size() : 0,
                         text_of("langIn"), text_of("langOut")));
  }
  if (auto written = process.write_line(line); !written) {
    return std::unexpected(
        Outcome::of(Outcome::Kind::WorkerLost, fmt::format("写入 worker 任务失败: {}", written.error())));
  }
  const bool reads_stderr = kind != RequestKind::Dispose;
  const std::string_view completion =
      kind == RequestKind::Prepare  ? protocol::PreparedPdfWindowEvent::kEvent
      : kind == RequestKind::Render ? protocol::DoneEvent::kEvent
                                    : protocol::DisposedPdfWindowEvent::kEvent;
  for (;;) {
    auto item = process.inbox().next(reads_stderr && process.stderr_open, deadline,
                                     reads_stderr ? cancel : nullptr);
    using Kind = WorkerInbox::Item::Kind;
    switch (item.kind) {
      case Kind::StderrLine:
        if (line_sink && *line_sink) (*line_sink)(item.line);
        continue;
      case Kind::StderrClosed:
        process.stderr_open = false;
        continue;
      case Kind::Cancelled:
        return std::unexpected(Outcome::of(Outcome::Kind::Cancelled, {}, std::nullopt));
      case Kind::EventsClosed:
        return std::unexpected(Outcome::of(Outcome::Kind::WorkerLost, "worker 进程意外退出。"));
      case Kind::TimedOut:
        if (over_budget_message != nullptr) {
          return std::unexpected(
              over_budget(Outcome::of(Outcome::Kind::OverBudget, *over_budget_message), request));
        }
        return std::unexpected(Outcome::of(Outcome::Kind::WorkerLost, "worker 未在限定时间内响应。"));
      case Kind::Event: break;
    }
    auto& e = item.event;
    const bool mine = e.id && *e.id == id;
    // The worker reached its memory limit and is ending; its message says so.
    if (auto* oom = e.as<protocol::OutOfMemoryEvent>()) {
      return std::unexpected(
          over_budget(Outcome::of(Outcome::Kind::OverBudget,
                                  oom->message.value_or("PDF 组件的内存达到了上限。")),
                      request));
    }
    if (auto* fatal = e.as<protocol::FatalEvent>()) {
      return std::unexpected(
          Outcome::of(Outcome::Kind::WorkerLost, fatal->message.value_or("worker 致命错误")));
    }
    if (auto* error = e.as<protocol::ErrorEvent>();
        error && (mine || (!e.id && kind != RequestKind::Dispose))) {
      return std::unexpected(Outcome::of(Outcome::Kind::Failed,
                                         error->message.value_or("未知 worker 错误"),
                                         std::move(error->cached_owner_keys)));
    }
    if (auto* page = e.as<protocol::PageResultEvent>();
        kind == RequestKind::Render && page && mine && page->page_result) {
      if (page_sink && *page_sink) (*page_sink)(std::move(*page->page_result));
      continue;
    }
    if (e.name() == completion && mine) return std::move(e);
  }
}

// The time a prepare or render request is given: the per-page budget for
// each page of its window (a request without a page list counts as one page).
std::chrono::milliseconds window_budget(const WorkerState& state, const nlohmann::json& request) {
  const auto pages = request.find("pages");
  const std::size_t count =
      pages != request.end() && pages->is_array() && !pages->empty() ? pages->size() : 1;
  return state.page_time_budget * static_cast<std::int64_t>(count);
}

std::string window_pages_text(const nlohmann::json& request) {
  const auto pages = request.find("pages");
  if (pages == request.end() || !pages->is_array() || pages->empty()) return {};
  std::string out;
  for (const auto& page : *pages) {
    if (!out.empty()) out += ", ";
    out += page.dump();
  }
  return out;
}

// What a request that ran past its budget fails with.
std::string over_time_message(const WorkerState& state, const nlohmann::json& request) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(state.page_time_budget).count();
  const std::string pages = window_pages_text(request);
  if (pages.empty()) {
    return fmt::format("页面处理超过了时间上限（每页 {} 秒），已停止并重启 PDF 组件。", seconds);
  }
  return fmt::format("第 {} 页的处理超过了时间上限（每页 {} 秒），已停止并重启 PDF 组件。", pages,
                     seconds);
}

std::unique_lock<std::timed_mutex> lock_worker(WorkerState& state) {
  return std::unique_lock<std::timed_mutex>(state.worker_lock);
}

std::expected<std::unique_ptr<WorkerProcess>, std::string> spawn_process(
    const kestrin_shell::AppHandle& app, WorkerState& state, std::atomic<int>& live_pid,
    bool announce);

bool stop_lane_workers(WorkerState& state);

// One worker process place: the shared worker or an extra lane.
struct Seat {
  std::timed_mutex& lock;
  std::unique_ptr<WorkerProcess>& worker;
  std::atomic<int>& live_pid;
  bool shared;
};

Seat shared_seat(WorkerState& state) {
  return Seat{state.worker_lock, state.worker, state.live_pid, true};
}

// The seat of `lane`, or nothing for a lane that was never leased.
std::optional<Seat> seat_of(WorkerState& state, WorkerLane lane) {
  if (lane == kSharedWorkerLane) return shared_seat(state);
  std::lock_guard guard(state.lanes_mutex);
  if (lane > state.lanes.size()) return std::nullopt;
  auto& seat = *state.lanes[lane - 1];
  return Seat{seat.lock, seat.worker, seat.live_pid, false};
}

// Starts a worker into the seat when none is there; the error is the start's.
// An extra lane starts none while the application is exiting.
std::expected<void, std::string> ensure_worker(const kestrin_shell::AppHandle& app,
                                               WorkerState& state, Seat& seat) {
  if (seat.worker) return {};
  if (!seat.shared && state.exiting.load()) {
    return std::unexpected(std::string("worker 已停止。"));
  }
  auto started = seat.shared ? spawn_worker(app, state)
                             : spawn_process(app, state, seat.live_pid, /*announce=*/false);
  if (!started) return std::unexpected(started.error());
  seat.live_pid.store((*started)->child().pid());
  seat.worker = std::move(*started);
  return {};
}

std::unique_ptr<WorkerProcess> take_worker(Seat& seat) {
  seat.live_pid.store(0);
  return std::move(seat.worker);
}

// After a cancelled or lost request: drop the worker outside the lock. The
// shared one is announced idle and warmed again unless the application is
// exiting; an extra lane starts its next worker on its next request.
void recover(const kestrin_shell::AppHandle& app, WorkerState& state, Seat& seat,
             std::unique_lock<std::timed_mutex>& lock) {
  auto process = take_worker(seat);
  if (process) kill_process_tree(process->child(), state.kill_grace);
  lock.unlock();
  process.reset();
  if (!seat.shared) return;
  set_worker_status(app, "idle");
  emit_prepare_cache_status(app, {});
  if (!state.exiting.load()) start_background_rewarm(app);
}

}  // namespace

void kill_process_tree(kestrin_common::ChildProcess& child, std::chrono::milliseconds grace) {
  if (child.try_wait()) return;
  child.signal_group(SIGTERM);
  if (child.wait_for(grace)) return;
  child.signal_group(SIGKILL);
  if (!child.wait_for(kKillWait)) {
    log_line(fmt::format("[pdf2zh-worker] process {} did not end after SIGKILL", child.pid()));
  }
}

namespace {

// Starts a worker process. `live_pid` is the seat's pid slot; `announce` is
// set for the shared worker only, whose status the interface follows.
std::expected<std::unique_ptr<WorkerProcess>, std::string> spawn_process(
    const kestrin_shell::AppHandle& app, WorkerState& state, std::atomic<int>& live_pid,
    bool announce) {
  auto set_status = [&](std::string value, std::optional<std::string> message = std::nullopt,
                        std::optional<std::uint64_t> import_ms = std::nullopt,
                        std::optional<kestrin_common::ErrorCode> code = std::nullopt) {
    if (announce) set_worker_status(app, std::move(value), std::move(message), import_ms, code);
  };
  auto status = status::build_static_status(app);
  if (!status) return std::unexpected(status.error());
  if (!status->ready) {
    set_status("not-installed", status->message, std::nullopt, status->code);
    return std::unexpected(status->message);
  }
  const auto& profile = *status->profile;
  const auto& layout = status->layout;
  const bool trust_legacy =
      !status::override_mode() && layout.trusted_legacy_worker_capabilities(profile);
  if (!status->model) {
    return std::unexpected(std::string("pdf2zh pack 缺少内置 ONNX 版面模型，请更新 PDF 组件。"));
  }
  const fs::path python = layout.python_path(profile);
  if (!layout::names_regular_file(python)) {
    auto message = fmt::format("pdf2zh pack 中找不到 Python 解释器: {}", display(python));
    set_status("failed", message);
    return std::unexpected(message);
  }
  set_status("starting");

  // A start that fails from here on reports "failed" with its reason: a
  // status left at "starting" would promise a worker that never comes.
  auto fail = [&](std::string message) -> std::unexpected<std::string> {
    log_line(fmt::format("[pdf2zh-worker] {}", message));
    set_status("failed", message);
    return std::unexpected(std::move(message));
  };

  if (auto made = layout.ensure_dirs(); !made) return fail(made.error());
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail(fmt::format("无法定位 PDF 预解析缓存目录: {}", data_dir.error()));
  const fs::path jobs_root = *data_dir / "jobs";
  const fs::path worker_dir = layout.worker_dir();
  std::error_code ec;
  fs::create_directories(worker_dir, ec);
  if (ec) return fail(fmt::format("无法创建 worker 目录: {}", ec.message()));
  const fs::path script = worker_dir / kScriptName;
  // Replaced whole, never rewritten in place: the workers of other lanes start
  // at the same time, and a Python still reading the script it was started
  // with must not find it cut short (it would run what it read and exit).
  if (auto written =
          kestrin_common::atomic_file::replace_with_unique_temp(script, worker_script_text());
      !written) {
    return fail(fmt::format("无法写入 worker 脚本: {}",
                            std::error_code(written.error(), std::system_category()).message()));
  }

  kestrin_common::ChildProcess::Options options;
  options.program = python;
  options.args = {script.string()};
  options.working_dir = worker_dir;
  options.stdin_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stderr_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.die_with_parent = true;
  options.data_limit_bytes = state.memory_limit_bytes;
  const std::string no_proxy = "127.0.0.1,localhost,::1";
  options.env_overrides = {
      {"PYTHONHOME", std::nullopt},
      {"PYTHONPATH", std::nullopt},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONUTF8", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"PYTHONNOUSERSITE", "1"},
      {"KESTRIN_DOCLAYOUT_MODEL", status->model->string()},
      {"KESTRIN_PDF_PREPARE_CACHE_JOBS_ROOT", jobs_root.string()},
      {"KESTRIN_BABELDOC_CACHE_DIR", layout.babeldoc_cache_dir().string()},
      {"NO_PROXY", no_proxy},
      {"no_proxy", no_proxy},
      {"HTTP_PROXY", ""},
      {"HTTPS_PROXY", ""},
      {"ALL_PROXY", ""},
      {"http_proxy", ""},
      {"https_proxy", ""},
      {"all_proxy", ""},
  };

  log_line("[pdf2zh-worker] === spawn ===");
  log_line(fmt::format("[pdf2zh-worker]   python:  {}", display(python)));
  log_line(fmt::format("[pdf2zh-worker]   script:  {}", display(script)));
  log_line(fmt::format("[pdf2zh-worker]   cwd:     {}", display(worker_dir)));
  log_line(fmt::format("[pdf2zh-worker]   model:   {}", display(*status->model)));
  log_line(fmt::format("[pdf2zh-worker]   assets:  {}", display(layout.babeldoc_cache_dir())));

  auto child = kestrin_common::ChildProcess::spawn(options);
  if (!child) return fail(fmt::format("启动 pdf2zh worker 失败: {}", child.error()));
  log_line(fmt::format("[pdf2zh-worker]   pid:     {}", child->pid() > 0 ? child->pid() : 0));
  if (child->stdin_fd() < 0) return fail("pdf2zh worker stdin 不可用。");
  if (child->stdout_fd() < 0) return fail("pdf2zh worker stdout 不可用。");
  if (child->stderr_fd() < 0) return fail("pdf2zh worker stderr 不可用。");
  const int out_fd = child->stdout_fd();
  const int err_fd = child->stderr_fd();
  auto process = std::make_unique<WorkerProcess>(std::move(*child), out_fd, err_fd);
  // Known from now on, so that an exit during the ready wait can stop it.
  live_pid.store(process->child().pid());

  bool timed_out = false;
  std::deque<std::string> tail;
  auto ready =
      wait_ready(app, *process, trust_legacy, state.ready_timeout, timed_out, tail, announce);
  if (ready) {
    set_status("ready", std::nullopt, ready->import_ms);
    if (announce) emit_prepare_cache_status(app, std::move(ready->owner_keys));
    return process;
  }
  live_pid.store(0);
  kill_process_tree(process->child(), state.kill_grace);
  std::string message =
      timed_out ? fmt::format("pdf2zh worker 启动超时 ({} 秒)。{}",
                              std::chrono::duration_cast<std::chrono::seconds>(state.ready_timeout)
                                  .count(),
                              format_stderr_tail(tail))
                : fmt::format("pdf2zh worker 启动失败: {}", ready.error());
  return fail(std::move(message));
}

}  // namespace

std::expected<std::unique_ptr<WorkerProcess>, std::string> spawn_worker(
    const kestrin_shell::AppHandle& app, WorkerState& state) {
  return spawn_process(app, state, state.live_pid, /*announce=*/true);
}

namespace {

// A worker that exists but is stopped (a job-control or debugger stop), traced
// or a zombie answers nothing: it must not pass for a ready one. Read from the
// process's own state line, so the check never waits on the worker.
bool process_can_answer(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may itself
  // hold blanks and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'T' && state != 't' && state != 'Z' && state != 'X';
}

}  // namespace

std::expected<bool, std::string> prewarm_worker(const kestrin_shell::AppHandle& app) {
  auto* state = app.try_state<WorkerState>();
  if (state == nullptr || state->exiting.load()) return false;
  auto lock = lock_worker(*state);
  if (state->exiting.load()) return false;
  if (state->worker) {
    // A worker that died or was stopped while idle is replaced rather than
    // called ready.
    if (state->worker->child().running() && process_can_answer(state->worker->child().pid())) {
      set_worker_status(app, "ready");
      return true;
    }
    auto dead = take_worker(*state);
    kill_process_tree(dead->child(), state->kill_grace);
  }
  auto started = spawn_worker(app, *state);
  if (!started) return std::unexpected(started.error());
  store_worker(*state, std::move(*started));
  return true;
}

std::expected<bool, std::string> prewarm_pdf2zh_worker(const kestrin_shell::AppHandle& app) {
  return prewarm_worker(app);
}

void start_background_rewarm(const kestrin_shell::AppHandle& app) {
  app.pool().post([app] { (void)prewarm_worker(app); });
}

bool stop_worker_for_install(const kestrin_shell::AppHandle& app) {
  auto* state = app.try_state<WorkerState>();
  if (state == nullptr) return false;
  const bool lanes_stopped = stop_lane_workers(*state);
  auto lock = lock_worker(*state);
  auto process = take_worker(*state);
  if (!process) return lanes_stopped;
  drop_worker(app, *state, std::move(process));
  log_line("[pdf2zh-install] stopped warm worker before replacing PDF component");
  return true;
}

std::expected<PreparedPdfWindow, WorkerTranslateOutcome> prepare_pdf_window(
    const kestrin_shell::AppHandle& app, nlohmann::json request, const LineSink& line_sink,
    const kestrin_common::CancelFlag& cancel, WorkerLane lane) {
  auto* state = app.try_state<WorkerState>();
  if (state == nullptr) return std::unexpected(Outcome::of(Outcome::Kind::StartFailed, "worker state"));
  auto seat = seat_of(*state, lane);
  if (!seat) return std::unexpected(Outcome::of(Outcome::Kind::StartFailed, "worker lane"));
  std::unique_lock<std::timed_mutex> lock(seat->lock);
  // Cancelled while it waited for the worker: the worker is left as it is.
  if (cancel.is_cancelled()) return std::unexpected(Outcome::of(Outcome::Kind::Cancelled));
  if (auto started = ensure_worker(app, *state, *seat); !started) {
    return std::unexpected(Outcome::of(Outcome::Kind::StartFailed, started.error()));
  }
  const bool announce = seat->shared;
  if (announce) set_worker_status(app, "translating");
  const std::string over_time = over_time_message(*state, request);
  const auto deadline = Clock::now() + window_budget(*state, request);
  auto reply = run_request(*seat->worker, RequestKind::Prepare, std::move(request),
                           protocol::PrepareRequest::kCmd, &line_sink, nullptr, &cancel, deadline,
                           &over_time);
  protocol::PreparedPdfWindowEvent* prepared =
      reply ? reply->as<protocol::PreparedPdfWindowEvent>() : nullptr;
  if (prepared && !prepared->prepared_run) {
    reply = std::unexpected(Outcome::of(Outcome::Kind::Failed,
                                        "PDF worker prepared event missing preparedRun.",
                                        prepared->cached_owner_keys));
  }
  if (!reply) {
    auto outcome = std::move(reply.error());
    if (outcome.kind == Outcome::Kind::Failed) {
      if (announce && outcome.owner_keys) emit_prepare_cache_status(app, *outcome.owner_keys);
      if (announce) set_worker_status(app, "ready");
    } else {
      recover(app, *state, *seat, lock);
    }
    return std::unexpected(std::move(outcome));
  }
  PreparedPdfWindow window;
  window.prepared_run = std::move(*prepared->prepared_run);
  window.units = std::move(prepared->units).value_or(std::vector<protocol::PdfTranslationUnit>{});
  window.cache_hit = prepared->cache_hit.value_or(false);
  window.cache_tier = prepared->cache_tier.value_or("miss");
  window.timings_ms = prepared->timings_ms.value_or(protocol::PdfPrepareTimings{});
  window.owner_keys = std::move(prepared->cached_owner_keys).value_or(std::vector<std::string>{});
  if (announce) {
    emit_prepare_cache_status(app, window.owner_keys);
    set_worker_status(app, "ready");
  }
  return window;
}

std::expected<void, WorkerTranslateOutcome> render_pdf_window(
    const kestrin_shell::AppHandle& app, nlohmann::json request, const PageSink& page_sink,
    const LineSink& line_sink, const kestrin_common::CancelFlag& cancel, WorkerLane lane) {
  auto* state = app.try_state<WorkerState>();
  if (state == nullptr) return std::unexpected(Outcome::of(Outcome::Kind::StartFailed, "worker state"));
  auto seat = seat_of(*state, lane);
  if (!seat) return std::unexpected(Outcome::of(Outcome::Kind::StartFailed, "worker lane"));
  std::unique_lock<std::timed_mutex> lock(seat->lock);
  // Cancelled while it waited for the worker: the worker is left as it is.
  if (cancel.is_cancelled()) return std::unexpected(Outcome::of(Outcome::Kind::Cancelled));
  if (auto started = ensure_worker(app, *state, *seat); !started) {
    return std::unexpected(Outcome::of(Outcome::Kind::StartFailed, started.error()));
  }
  const bool announce = seat->shared;
  if (announce) set_worker_status(app, "translating");
  const std::string over_time = over_time_message(*state, request);
  const auto deadline = Clock::now() + window_budget(*state, request);
  auto reply = run_request(*seat->worker, RequestKind::Render, std::move(request),
                           protocol::RenderRequest::kCmd, &line_sink, &page_sink, &cancel, deadline,
                           &over_time);
  if (!reply) {
    auto outcome = std::move(reply.error());
    if (outcome.kind == Outcome::Kind::Failed) {
      if (announce) set_worker_status(app, "ready");
    } else {
      recover(app, *state, *seat, lock);
    }
    return std::unexpected(std::move(outcome));
  }
  if (announce) set_worker_status(app, "ready");
  return {};
}

void dispose_pdf_window(const kestrin_shell::AppHandle& app, const std::string& prepared_run_id,
                        WorkerLane lane) {
  auto* state = app.try_state<WorkerState>();
  if (state == nullptr) return;
  auto seat = seat_of(*state, lane);
  if (!seat) return;
  std::unique_lock<std::timed_mutex> lock(seat->lock);
  if (!seat->worker) return;
  // Dispose is not cancellable; a worker that never answers it is given up on
  // after a while instead of holding the worker lock for good.
  auto reply = run_request(*seat->worker, RequestKind::Dispose,
                           protocol::request_json(protocol::DisposeRequest{prepared_run_id}),
                           protocol::DisposeRequest::kCmd, nullptr, nullptr, nullptr,
                           Clock::now() + state->dispose_timeout);
  if (reply) {
    if (seat->shared) {
      auto* disposed = reply->as<protocol::DisposedPdfWindowEvent>();
      emit_prepare_cache_status(
          app, std::move(disposed->cached_owner_keys).value_or(std::vector<std::string>{}));
    }
    return;
  }
  if (reply.error().kind == Outcome::Kind::Failed) {
    if (seat->shared && reply.error().owner_keys) {
      emit_prepare_cache_status(app, *reply.error().owner_keys);
    }
    return;
  }
  if (seat->shared) {
    drop_worker(app, *state, take_worker(*state));
  } else if (auto process = take_worker(*seat)) {
    kill_process_tree(process->child(), state->kill_grace);
  }
}

std::size_t worker_lane_capacity(const WorkerState& state) {
  if (state.max_workers) return std::max<std::size_t>(1, *state.max_workers);
  std::size_t cores = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    cores = static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  } else if (const long online = ::sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
    cores = static_cast<std::size_t>(online);
  }
  std::size_t by_memory = cores;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") {
      by_memory = static_cast<std::size_t>((kib * 1024 / 2) / kWorkerFootprintBytes);
      break;
    }
  }
  return std::max<std::size_t>(1, std::min(cores, by_memory));
}

bool warm_lane(const kestrin_shell::AppHandle& app, WorkerLane lane) {
  auto* state = app.try_state<WorkerState>();
  if (state == nullptr || lane == kSharedWorkerLane) return false;
  WorkerLaneSeat* seat = nullptr;
  {
    std::lock_guard guard(state->lanes_mutex);
    if (lane > state->lanes.size()) return false;
    seat = state->lanes[lane - 1].get();
  }
  std::unique_lock<std::timed_mutex> lock(seat->lock);
  {
    // A lease that ended before this start came to run wants no worker.
    std::lock_guard guard(state->lanes_mutex);
    if (!seat->leased) return false;
  }
  Seat view{seat->lock, seat->worker, seat->live_pid, false};
  return ensure_worker(app, *state, view).has_value();
}

WorkerLaneLease::WorkerLaneLease(const kestrin_shell::AppHandle& app, std::size_t wanted)
    : app_(app) {
  lanes_.push_back(kSharedWorkerLane);
  auto* state = app.try_state<WorkerState>();
  if (state == nullptr) return;
  const std::size_t total =
      std::min(std::max<std::size_t>(wanted, 1), worker_lane_capacity(*state));
  std::lock_guard guard(state->lanes_mutex);
  for (std::size_t index = 0; lanes_.size() < total; ++index) {
    if (index == state->lanes.size()) state->lanes.push_back(std::make_unique<WorkerLaneSeat>());
    auto& seat = *state->lanes[index];
    if (seat.leased) continue;
    seat.leased = true;
    lanes_.push_back(index + 1);
  }
}

WorkerLaneLease::~WorkerLaneLease() {
  auto* state = app_.try_state<WorkerState>();
  if (state == nullptr) return;
  for (const auto lane : lanes_) {
    if (lane == kSharedWorkerLane) continue;
    WorkerLaneSeat* seat = nullptr;
    {
      std::lock_guard guard(state->lanes_mutex);
      seat = state->lanes[lane - 1].get();
    }
    std::unique_ptr<WorkerProcess> process;
    {
      std::lock_guard lock(seat->lock);
      seat->live_pid.store(0);
      process = std::move(seat->worker);
      std::lock_guard guard(state->lanes_mutex);
      seat->leased = false;
    }
    if (process) kill_process_tree(process->child(), state->kill_grace);
  }
}

namespace {

// Stops the workers of the extra lanes. A request that holds a lane is not
// waited for: its worker's group is signalled, so the request sees the
// worker's output end and lets go. True when a worker was stopped.
bool stop_lane_workers(WorkerState& state) {
  std::vector<WorkerLaneSeat*> seats;
  {
    std::lock_guard guard(state.lanes_mutex);
    for (auto& seat : state.lanes) seats.push_back(seat.get());
  }
  bool stopped = false;
  for (auto* seat : seats) {
    std::unique_lock<std::timed_mutex> lock(seat->lock, std::defer_lock);
    if (lock.try_lock_for(std::chrono::milliseconds(200))) {
      seat->live_pid.store(0);
      auto process = std::move(seat->worker);
      lock.unlock();
      if (process) {
        kill_process_tree(process->child(), state.kill_grace);
        stopped = true;
      }
    } else if (const int pid = seat->live_pid.load(); pid > 0) {
      ::kill(-pid, SIGKILL);
      stopped = true;
    }
  }
  return stopped;
}

}  // namespace

}  // namespace managed_pdf2zh::worker

namespace managed_pdf2zh {

bool shutdown_worker(const kestrin_shell::AppHandle& app) {
  using namespace worker;
  auto* state = app.try_state<WorkerState>();
  if (state == nullptr) return false;
  state->exiting.store(true);
  std::unique_lock<std::timed_mutex> lock(state->worker_lock, std::defer_lock);
  bool signalled = stop_lane_workers(*state);
  if (!lock.try_lock_for(std::chrono::milliseconds(200))) {
    // A request holds the lock, possibly waiting on a worker that will never
    // answer. Exit does not wait for it: the worker's group is signalled
    // directly, the request sees the worker's output end and lets go.
    const int pid = state->live_pid.load();
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      signalled = true;
    }
    if (!lock.try_lock_for(state->kill_grace)) {
      if (pid > 0) ::kill(-pid, SIGKILL);
      if (!lock.try_lock_for(std::chrono::seconds(5))) {
        std::fprintf(stderr, "[pdf2zh-worker] exit did not wait for a busy worker request\n");
        std::fflush(stderr);
        return signalled;
      }
    }
  }
  auto process = take_worker(*state);
  if (!process) return signalled;
  kill_process_tree(process->child(), state->kill_grace);
  // A lane worker that was starting while the lanes were stopped.
  (void)stop_lane_workers(*state);
  process.reset();
  set_worker_status(app, "idle");
  emit_prepare_cache_status(app, {});
  return true;
}

bool wait_worker_stopped(const kestrin_shell::AppHandle& app,
                         std::chrono::steady_clock::time_point deadline) {
  using namespace worker;
  auto* state = app.try_state<WorkerState>();
  if (state == nullptr) return true;
  std::unique_lock<std::timed_mutex> lock(state->worker_lock, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return false;
  if (auto process = take_worker(*state)) drop_worker(app, *state, std::move(process));
  (void)stop_lane_workers(*state);
  return true;
}

void resume_worker_starts(const kestrin_shell::AppHandle& app) {
  if (auto* state = app.try_state<worker::WorkerState>()) state->exiting.store(false);
}

}  // namespace managed_pdf2zh
