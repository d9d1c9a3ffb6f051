/*
 * Carries the worker's output from its pipes to the threads waiting for it, and keeps the status
 * the application shows. Each WorkerProcess runs two reader threads that push parsed events and
 * stderr lines into one shared WorkerInbox, and WorkerInbox::next takes them out under the same
 * mutex. Requests go the other way, through write_line to the child's stdin. The status setters
 * store a value in WorkerState under a mutex and then emit it as an event, so a listener that
 * missed the event can still ask for a snapshot.
 */
#include "managed_pdf2zh/worker_state.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "common/strict_json.h"
#include "common/text.h"
#include "common/write_all.h"

namespace managed_pdf2zh::worker {

namespace sj = kestrin_common::strict_json;

namespace {

// The newline is joined on first so that one fwrite carries the whole line; two calls could let
// another thread's output in between.
void log_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// The event goes out even when no WorkerState is registered. The lock ends before the emit, so a
// listener that asks for a snapshot does not block on status_mutex.
void store_and_emit(const kestrin_shell::AppHandle& app, Pdf2zhWorkerStatus status) {
  if (auto* state = app.try_state<WorkerState>()) {
    std::lock_guard lock(state->status_mutex);
    state->status = status;
  }
  (void)app.emit(kWorkerStatusEvent, status);
}

// The stdout reader: one parsed event per line; a line that does not parse is
// logged and dropped; a line that is not UTF-8 ends the stream.
void read_events(int fd, std::shared_ptr<WorkerInbox> inbox) {
  // Holds the bytes after the last newline from one read to the next. A read may end inside a line
  // or a UTF-8 character, so only complete lines are checked and parsed.
  std::string pending;
  char buffer[8192];
  bool stop = false;
  while (!stop) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!kestrin_common::text::is_valid_utf8(line)) {
        // The break leaves only the inner loop; the flag ends the outer one. Events pushed earlier
        // stay in the inbox.
        stop = true;
        break;
      }
      auto event = protocol::parse_worker_event(line);
      if (!event) {
        log_line(fmt::format("[pdf2zh-worker:stdout] invalid protocol line ({}): {}", event.error(),
                             line));
        continue;
      }
      inbox->push_event(std::move(*event));
    }
    pending.erase(0, start);
  }
  // Reached on end of file, read error and bad UTF-8 alike. Without it a waiter in next would
  // sleep until its deadline.
  inbox->close_events();
}

// The stderr reader: lines end at "\n" or "\r"; empty lines are never sent.
void read_stderr(int fd, std::shared_ptr<WorkerInbox> inbox) {
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\n' || c == '\r') {
        // Output such as "10%\r20%\r\n" gives the two lines "10%" and "20%"; the "\n" after "\r"
        // finds an empty line and sends nothing.
        if (!line.empty()) inbox->push_stderr_line(kestrin_common::text::to_utf8_lossy(line));
        line.clear();
      } else {
        line.push_back(c);
      }
    }
  }
  if (!line.empty()) inbox->push_stderr_line(kestrin_common::text::to_utf8_lossy(line));
  inbox->close_stderr();
}

}  // namespace

// ---- WorkerInbox ----------------------------------------------------------------

void WorkerInbox::push_event(protocol::WorkerEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Wakes every waiter, since one may be waiting for stderr only and would not take an event.
  changed_.notify_all();
}

void WorkerInbox::push_stderr_line(std::string line) {
  {
    std::lock_guard lock(mutex_);
    stderr_lines_.push_back(std::move(line));
  }
  changed_.notify_all();
}

void WorkerInbox::close_events() {
  {
    std::lock_guard lock(mutex_);
    // The queue is kept: next hands out what is left before it reports the end.
    events_closed_ = true;
  }
  changed_.notify_all();
}

void WorkerInbox::close_stderr() {
  {
    std::lock_guard lock(mutex_);
    stderr_closed_ = true;
  }
  changed_.notify_all();
}

// Queued items win over a cancel, a closed stream and a passed deadline, so a deadline of now
// polls without waiting. Stderr lines go before events, and a cancel is noticed only once the
// selected queues are empty. With both streams selected and closed, the result is EventsClosed.
WorkerInbox::Item WorkerInbox::next(bool with_stderr,
                                    std::chrono::steady_clock::time_point deadline,
                                    const kestrin_common::CancelFlag* cancel, bool with_events) {
  // A cancel flag has no way to wake this wait, so it is polled.
  constexpr auto kCancelPoll = std::chrono::milliseconds(50);
  std::unique_lock lock(mutex_);
  for (;;) {
    Item item;
    if (with_stderr && !stderr_lines_.empty()) {
      item.kind = Item::Kind::StderrLine;
      item.line = std::move(stderr_lines_.front());
      stderr_lines_.pop_front();
      return item;
    }
    if (with_events && !events_.empty()) {
      item.kind = Item::Kind::Event;
      item.event = std::move(events_.front());
      events_.pop_front();
      return item;
    }
    if (cancel != nullptr && cancel->is_cancelled()) {
      item.kind = Item::Kind::Cancelled;
      return item;
    }
    if (with_events && events_closed_) {
      item.kind = Item::Kind::EventsClosed;
      return item;
    }
    if (with_stderr && stderr_closed_) {
      item.kind = Item::Kind::StderrClosed;
      return item;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return item;  // TimedOut
    auto until = deadline;
    if (cancel != nullptr) until = std::min(until, now + kCancelPoll);
    // Releases the mutex while waiting, so the readers can push. A wake-up proves nothing, so the
    // loop checks every condition again.
    changed_.wait_until(lock, until);
  }
}

// ---- WorkerProcess ----------------------------------------------------------------

WorkerProcess::WorkerProcess(kestrin_common::ChildProcess child, int stdout_fd, int stderr_fd)
    : child_(std::move(child)), inbox_(std::make_shared<WorkerInbox>()) {
  // Each thread gets its own shared_ptr to the inbox, which must exist before either starts.
  stdout_reader_ = std::thread(read_events, stdout_fd, inbox_);
  stderr_reader_ = std::thread(read_stderr, stderr_fd, inbox_);
}

WorkerProcess::~WorkerProcess() {
  // Killing the group closes the pipes' other ends, which ends both readers.
  child_.signal_group(SIGKILL);
  (void)child_.wait_for(std::chrono::seconds(5));
  // Destroying a thread that is still joinable would terminate the program.
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

std::expected<void, std::string> WorkerProcess::write_line(const std::string& line) {
  const int fd = child_.stdin_fd();
  // Gives the same text as a write that fails with EPIPE, so callers see one message for both
  // cases.
  if (fd < 0) return std::unexpected(std::string("Broken pipe (os error 32)"));
  // A worker that died closes its input; the write must fail with EPIPE
  // rather than raise SIGPIPE in whatever process hosts this code. The signal
  // is blocked for this thread during the write, and one it raised is taken
  // back before the mask is restored.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE pending before the write is not ours to take. Standard signals do not queue, so
  // afterwards the two could not be told apart.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  const int error = kestrin_common::write_all(fd, line);
  if (error == EPIPE && !already_pending) {
    const timespec no_wait{};
    // The zero timeout makes this return at once if nothing is pending; only an interruption
    // repeats it.
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  // Must come after the signal is taken back, or unblocking would deliver it.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) {
    return std::unexpected(fmt::format("{} (os error {})", std::strerror(error), error));
  }
  return {};
}

// ---- WorkerState ----------------------------------------------------------------

Pdf2zhWorkerStatus WorkerState::status_snapshot() const {
  std::lock_guard lock(status_mutex);
  return status;
}

std::vector<std::string> WorkerState::prepare_cache_status_snapshot() const {
  std::lock_guard lock(prepare_cache_mutex);
  return prepare_cache_status;
}

void set_worker_status(const kestrin_shell::AppHandle& app, std::string state,
                       std::optional<std::string> message, std::optional<std::uint64_t> import_ms,
                       std::optional<kestrin_common::ErrorCode> code) {
  // Starts from a fresh status, so warm-up fields from an earlier call do not linger.
  Pdf2zhWorkerStatus status;
  status.state = std::move(state);
  status.message = std::move(message);
  status.code = code;
  status.import_ms = import_ms;
  store_and_emit(app, std::move(status));
}

void set_warmup_progress(const kestrin_shell::AppHandle& app, std::uint32_t step,
                         std::uint32_t total_steps, std::string label) {
  // Likewise drops the message, code and import time of the previous status.
  Pdf2zhWorkerStatus status;
  status.state = "starting";
  status.warmup_step = step;
  status.warmup_total_steps = total_steps;
  status.warmup_label = std::move(label);
  store_and_emit(app, std::move(status));
}

void emit_prepare_cache_status(const kestrin_shell::AppHandle& app,
                               std::vector<std::string> job_ids) {
  if (auto* state = app.try_state<WorkerState>()) {
    std::lock_guard lock(state->prepare_cache_mutex);
    // Copied here because the list is moved into the event below. It replaces the earlier list as
    // a whole.
    state->prepare_cache_status = job_ids;
  }
  (void)app.emit(kPrepareCacheStatusEvent, PdfPrepareCacheStatus{std::move(job_ids)});
}

// Unset, non-UTF-8 or other words mean off: " Yes " becomes "yes" and turns it on, while "2" does
// not.
bool pdf_diagnostics_enabled() {
  const char* value = std::getenv("KESTRIN_PDF_DIAGNOSTICS");
  if (value == nullptr || !kestrin_common::text::is_valid_utf8(value)) return false;
  const std::string word = kestrin_common::text::ascii_lower(kestrin_common::text::trim(value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::expected<Pdf2zhWorkerStatus, std::string> get_pdf2zh_worker_status(
    const kestrin_shell::AppHandle& app) {
  // Never yields an error: without a WorkerState the caller gets a default status.
  auto* state = app.try_state<WorkerState>();
  return state ? state->status_snapshot() : Pdf2zhWorkerStatus{};
}

std::expected<PdfPrepareCacheStatus, std::string> get_pdf2zh_prepare_cache_status(
    const kestrin_shell::AppHandle& app) {
  auto* state = app.try_state<WorkerState>();
  return PdfPrepareCacheStatus{state ? state->prepare_cache_status_snapshot()
                                     : std::vector<std::string>{}};
}

}  // namespace managed_pdf2zh::worker
