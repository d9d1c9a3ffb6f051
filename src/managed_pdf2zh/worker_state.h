#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel_flag.h"
#include "common/child_process.h"
#include "common/command_value.h"
#include "common/error.h"
#include "common/record_fields.h"
#include "managed_pdf2zh/protocol.h"
#include "shell/app_handle.h"

namespace managed_pdf2zh::worker {

// The worker status the interface follows. Every key is always written.
struct Pdf2zhWorkerStatus {
  std::string state = "idle";
  std::optional<std::string> message;
  std::optional<std::uint64_t> import_ms;
  std::optional<std::uint32_t> warmup_step;
  std::optional<std::uint32_t> warmup_total_steps;
  std::optional<std::string> warmup_label;
  // Not installed: whether the pack is missing or out of date (written after
  // the message).
  std::optional<kestrin_common::ErrorCode> code;
};
constexpr auto record_table(std::type_identity<Pdf2zhWorkerStatus>) {
  namespace rf = kestrin_common::record_fields;
  using S = Pdf2zhWorkerStatus;
  return rf::table("Pdf2zhWorkerStatus", rf::field("state", &S::state),
                   rf::field("message", &S::message), rf::field("code", &S::code),
                   rf::field("importMs", &S::import_ms), rf::field("warmupStep", &S::warmup_step),
                   rf::field("warmupTotalSteps", &S::warmup_total_steps),
                   rf::field("warmupLabel", &S::warmup_label));
}

// The jobs whose layout the worker has prepared.
struct PdfPrepareCacheStatus {
  std::vector<std::string> ready_job_ids;
};
constexpr auto record_table(std::type_identity<PdfPrepareCacheStatus>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("PdfPrepareCacheStatus",
                   rf::field("readyJobIds", &PdfPrepareCacheStatus::ready_job_ids));
}

inline constexpr kestrin_shell::Event<Pdf2zhWorkerStatus> kWorkerStatusEvent{
    "kestrin-pdf2zh-worker-status"};
inline constexpr kestrin_shell::Event<PdfPrepareCacheStatus> kPrepareCacheStatusEvent{
    "kestrin-pdf2zh-prepare-cache-status"};

// What the two reader threads of one worker deliver: parsed event lines and
// standard-error lines, each in arrival order, and whether each stream ended.
// Safe from any thread.
class WorkerInbox {
 public:
  void push_event(protocol::WorkerEvent event);
  void push_stderr_line(std::string line);
  void close_events();
  void close_stderr();

  struct Item {
    enum class Kind { Event, StderrLine, EventsClosed, StderrClosed, TimedOut, Cancelled };
    Kind kind = Kind::TimedOut;
    protocol::WorkerEvent event;
    std::string line;
  };

  // The next item: a waiting standard-error line first (when `with_stderr`),
  // then an event (when `with_events`). A closed stream is reported once its
  // queue is empty, and only when it is waited on. Waits until `deadline`, and
  // watches `cancel` when given.
  Item next(bool with_stderr, std::chrono::steady_clock::time_point deadline,
            const kestrin_common::CancelFlag* cancel, bool with_events = true);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<protocol::WorkerEvent> events_;
  std::deque<std::string> stderr_lines_;
  bool events_closed_ = false;
  bool stderr_closed_ = false;
};

// One running worker: the interpreter process (leader of its own process
// group), its input pipe and the inbox its two reader threads fill. Owned by
// WorkerState and used only under its worker lock. Destroying it kills the
// process group if it still runs and joins the readers.
class WorkerProcess {
 public:
  WorkerProcess(kestrin_common::ChildProcess child, int stdout_fd, int stderr_fd);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  kestrin_common::ChildProcess& child() { return child_; }
  WorkerInbox& inbox() { return *inbox_; }
  // Writes one whole line to the worker's input; the error is the system's.
  std::expected<void, std::string> write_line(const std::string& line);

  std::uint64_t request_counter = 0;
  bool stderr_open = true;

 private:
  kestrin_common::ChildProcess child_;
  std::shared_ptr<WorkerInbox> inbox_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// A further worker process beside the shared one, so that a PDF run can have
// several of its page windows prepared, translated and rendered at once. Its
// lock is held by every request to it, like the shared worker's; its status
// is not announced (the interface follows the shared worker).
struct WorkerLaneSeat {
  std::timed_mutex lock;
  std::unique_ptr<WorkerProcess> worker;  // guarded by lock
  std::atomic<int> live_pid{0};
  bool leased = false;  // guarded by WorkerState::lanes_mutex
};

// Lane 0 is the shared worker; lanes from 1 up are the extra ones.
using WorkerLane = std::size_t;
inline constexpr WorkerLane kSharedWorkerLane = 0;

// The shared state that holds the one worker and its two announced statuses.
struct WorkerState {
  // The "worker" lock: held by every start, stop and request for its whole
  // duration, across waits. Timed so that exit can give up on a request that
  // never ends.
  std::timed_mutex worker_lock;
  std::unique_ptr<WorkerProcess> worker;  // guarded by worker_lock
  // The live worker's process id, readable without the lock so that shutdown
  // can kill a worker a hung request is waiting on.
  std::atomic<int> live_pid{0};

  mutable std::mutex status_mutex;
  Pdf2zhWorkerStatus status;
  mutable std::mutex prepare_cache_mutex;
  std::vector<std::string> prepare_cache_status;
  std::atomic<bool> exiting{false};

  // Limits, adjustable by tests.
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds dispose_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds kill_grace{1500};
  // A prepare or render request may take this long per page of its window;
  // past that the worker is taken for stuck on a page it cannot finish, and
  // replaced. Generous: a dense page takes the engine seconds, not minutes.
  std::chrono::milliseconds page_time_budget{std::chrono::seconds(120)};
  // The worker's data memory (RLIMIT_DATA). An idle worker holds about
  // 210 MB; a page with large images decodes them whole (a 9,000 × 6,600 RGB
  // image alone is about 180 MB, and the engine may hold two copies), so the
  // cap leaves room for several of those and stops only runaway growth, well
  // before the worker starves the desktop. Past it the page fails and the
  // worker is replaced.
  std::optional<std::uint64_t> memory_limit_bytes{std::uint64_t{2048} << 20};

  // The most worker processes a run may use at once, the shared one included;
  // unset: as many as the cores this process may run on, as far as the
  // available memory holds them (worker_lane_capacity).
  std::optional<std::size_t> max_workers;
  // The extra lanes, made on first lease and kept (their processes are not).
  std::mutex lanes_mutex;
  std::vector<std::unique_ptr<WorkerLaneSeat>> lanes;  // lane k at index k - 1

  Pdf2zhWorkerStatus status_snapshot() const;
  std::vector<std::string> prepare_cache_status_snapshot() const;
};

// Replace the stored status and announce it ("kestrin-pdf2zh-worker-status").
void set_worker_status(const kestrin_shell::AppHandle& app, std::string state,
                       std::optional<std::string> message = std::nullopt,
                       std::optional<std::uint64_t> import_ms = std::nullopt,
                       std::optional<kestrin_common::ErrorCode> code = std::nullopt);
void set_warmup_progress(const kestrin_shell::AppHandle& app, std::uint32_t step,
                         std::uint32_t total_steps, std::string label);
// Replace the stored job ids and announce them ("kestrin-pdf2zh-prepare-cache-status").
void emit_prepare_cache_status(const kestrin_shell::AppHandle& app, std::vector<std::string> job_ids);

// `KESTRIN_PDF_DIAGNOSTICS` trimmed is 1, on, yes or true in any case.
bool pdf_diagnostics_enabled();

// Commands.
std::expected<Pdf2zhWorkerStatus, std::string> get_pdf2zh_worker_status(
    const kestrin_shell::AppHandle& app);
std::expected<PdfPrepareCacheStatus, std::string> get_pdf2zh_prepare_cache_status(
    const kestrin_shell::AppHandle& app);

}  // namespace managed_pdf2zh::worker

namespace managed_pdf2zh {
using worker::WorkerState;

// Stops the worker for good (application exit, local-data reset); true when
// one was stopped. Never waits on a hung worker. From then on no new worker is
// warmed until resume_worker_starts.
bool shutdown_worker(const kestrin_shell::AppHandle& app);

// After shutdown_worker: waits until `deadline` for a request that still holds
// the worker to let go, and stops a worker it left behind. True when no worker
// process is left. For the local-data reset, which must not delete the pack
// under a live worker.
bool wait_worker_stopped(const kestrin_shell::AppHandle& app,
                         std::chrono::steady_clock::time_point deadline);

// Lets workers be warmed again after shutdown_worker (the application goes on
// running after a local-data reset).
void resume_worker_starts(const kestrin_shell::AppHandle& app);
}  // namespace managed_pdf2zh
