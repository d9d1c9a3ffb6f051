#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.h"
#include "common/cancel_flag.h"
#include "common/child_process.h"
#include "managed_pdf2zh/protocol.h"
#include "managed_pdf2zh/worker_state.h"

// Starting, supervising and stopping the one layout worker, and the requests
// sent to it. Every operation that touches the worker holds the worker lock of
// WorkerState for its whole duration; all of them block the calling thread
// and may run on any thread but the main one.
namespace managed_pdf2zh::worker {

// The outcome of a worker request other than its expected success.
struct WorkerTranslateOutcome {
  // OverBudget: the request ran past its time budget or the worker reached its
  // memory limit; the worker was replaced and the message says which.
  enum class Kind { Completed, Cancelled, Failed, WorkerLost, StartFailed, OverBudget };
  Kind kind = Kind::Failed;
  std::string message;
  std::optional<std::vector<std::string>> owner_keys;  // Failed only
  // OverBudget only: the pages of the request that ran past the budget.
  std::vector<std::uint32_t> pages;

  static WorkerTranslateOutcome of(Kind kind, std::string message = {},
                                   std::optional<std::vector<std::string>> owner_keys = {}) {
    return WorkerTranslateOutcome{kind, std::move(message), std::move(owner_keys), {}};
  }
};

struct PreparedPdfWindow {
  protocol::PreparedPdfRun prepared_run;
  std::vector<protocol::PdfTranslationUnit> units;
  bool cache_hit = false;
  std::string cache_tier = "miss";
  protocol::PdfPrepareTimings timings_ms;
  std::vector<std::string> owner_keys;
};

using LineSink = std::function<void(const std::string&)>;
using PageSink = std::function<void(protocol::PdfPageResult)>;

// Launches the worker and waits until it reports ready. The caller holds the
// worker lock and stores the process.
std::expected<std::unique_ptr<WorkerProcess>, std::string> spawn_worker(
    const kestrin_shell::AppHandle& app, WorkerState& state);

// Makes sure a warm worker runs: true when one does, false when the
// application is exiting; or the start's message.
std::expected<bool, std::string> prewarm_worker(const kestrin_shell::AppHandle& app);

// The command `prewarm_pdf2zh_worker`.
std::expected<bool, std::string> prewarm_pdf2zh_worker(const kestrin_shell::AppHandle& app);

// A detached task on the application's pool that prewarms and drops the result.
void start_background_rewarm(const kestrin_shell::AppHandle& app);

// SIGTERM to the worker's process group, SIGKILL after the grace period, then
// reaps it. Bounded: a process that survives SIGKILL is left to the process
// handle's destructor.
void kill_process_tree(kestrin_common::ChildProcess& child, std::chrono::milliseconds grace);

// Stops the worker before the installer replaces an installed pack.
bool stop_worker_for_install(const kestrin_shell::AppHandle& app);

// Asks the worker to prepare a window of pages. `request` is the object of
// the prepare request without "id" and "cmd".
// `lane` names the worker process: the shared one or a lane the caller leased.
std::expected<PreparedPdfWindow, WorkerTranslateOutcome> prepare_pdf_window(
    const kestrin_shell::AppHandle& app, nlohmann::json request, const LineSink& line_sink,
    const kestrin_common::CancelFlag& cancel, WorkerLane lane = kSharedWorkerLane);

// Asks the worker to render pages of a prepared run; each page result goes to
// `page_sink` as it arrives. Success is `Completed`-free: the value is void.
// A prepared run lives in the worker of the lane that prepared it: render and
// dispose go to that lane.
std::expected<void, WorkerTranslateOutcome> render_pdf_window(
    const kestrin_shell::AppHandle& app, nlohmann::json request, const PageSink& page_sink,
    const LineSink& line_sink, const kestrin_common::CancelFlag& cancel,
    WorkerLane lane = kSharedWorkerLane);

// Tells the worker to release a prepared run. Never starts a worker, reports
// nothing, and gives up on a worker that does not answer in time.
void dispose_pdf_window(const kestrin_shell::AppHandle& app, const std::string& prepared_run_id,
                        WorkerLane lane = kSharedWorkerLane);

// How many worker processes may run at once here: one per core this process
// may run on, no more than half the available memory holds at a worker's
// usual footprint, and at least one.
std::size_t worker_lane_capacity(const WorkerState& state);

// Starts the worker of a leased extra lane when none runs there, so that a
// window sent to it finds it warm. True when a worker runs; false when the
// start failed or the lane is not leased (any more).
bool warm_lane(const kestrin_shell::AppHandle& app, WorkerLane lane);

// The worker lanes one PDF run uses: always the shared lane, plus extra lanes
// up to `wanted` in all (and the capacity). Leased lanes are the holder's
// alone. Releasing them stops their workers: an idle extra worker would only
// hold memory.
class WorkerLaneLease {
 public:
  WorkerLaneLease(const kestrin_shell::AppHandle& app, std::size_t wanted);
  ~WorkerLaneLease();
  WorkerLaneLease(const WorkerLaneLease&) = delete;
  WorkerLaneLease& operator=(const WorkerLaneLease&) = delete;

  const std::vector<WorkerLane>& lanes() const { return lanes_; }

 private:
  kestrin_shell::AppHandle app_;
  std::vector<WorkerLane> lanes_;
};

}  // namespace managed_pdf2zh::worker
