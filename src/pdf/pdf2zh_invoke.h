#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/cancel_flag.h"
#include "pdf/pdf_error.h"
#include "pdf/progress.h"
#include "pdf/translation_queue.h"
#include "pdf/unit_translation.h"
#include "managed_pdf2zh/protocol.h"
#include "managed_pdf2zh/worker.h"
#include "shell/app_handle.h"

// One window of pages of a source PDF through the layout worker and the model
// servers: the worker prepares the window into text units, the unit translation
// task translates them on a thread of its own and streams finished units back
// through a bounded queue, and every page whose units are all back is rendered
// at once, one render request per page, and handed to the caller's page
// commit callback. Translation and rendering overlap.
namespace kestrin_pdf::pdf2zh_invoke {

namespace fs = std::filesystem;
using managed_pdf2zh::protocol::PdfPageResult;
using managed_pdf2zh::protocol::PdfTranslationUnit;

struct Pdf2zhInvokeOptions {
  std::string job_id;       // also the prepare cache's owner key and the events' "jobId"
  std::string source_lang;  // the job's codes, not the engine's
  std::string target_lang;
  std::optional<std::vector<std::uint32_t>> pages;  // 1-based
  PdfUnitProviderConfig provider;
  // The worker process the window runs on: the shared one, or a lane the
  // caller leased (its prepared run stays in that worker).
  managed_pdf2zh::worker::WorkerLane worker_lane = managed_pdf2zh::worker::kSharedWorkerLane;
  // The start of the run the window belongs to: a batch-chat server given the
  // chat roles of this pair since then is not given them again.
  std::optional<std::chrono::steady_clock::time_point> chat_roles_set_since = std::nullopt;
};

// Called once per rendered page, on the window's thread, while the worker
// request that produced the page is still running (under the worker lock):
// a slow commit holds up every other worker request. It cannot fail the
// window; a commit that goes wrong is the caller's to record.
using PageCommitCallback = std::function<void(PdfPageResult)>;

struct Pdf2zhOutput {
  bool prepare_cache_hit = false;
  std::string prepare_cache_tier;
  managed_pdf2zh::protocol::PdfPrepareTimings prepare_timings_ms;
  std::uint64_t warmup_ms = 0;
  std::uint64_t render_ms = 0;
  std::uint32_t render_call_count = 0;
  std::uint64_t process_ms = 0;
  PdfUnitTranslationMetrics unit_metrics;
  // The capacity and the eleven peaks of the window's pending-translation account.
  PendingTranslationMetrics pending;
};

// Runs one window. Blocks the calling thread (never the main one) until the
// window has ended; the unit translation task runs on the application's pool
// and never outlives the call. `cancel` is watched while preparing, while
// waiting for units and during every render request; once set, the window
// ends with `Cancelled`. A failed or cancelled window disposes of its prepared
// run in the worker; a successful one leaves it there for reuse.
std::expected<Pdf2zhOutput, PdfError> invoke_pdf2zh(
    const kestrin_shell::AppHandle& app, const fs::path& source_pdf, const fs::path& output_dir,
    const kestrin_common::CancelFlag& cancel, PageCommitCallback page_commit,
    const Pdf2zhInvokeOptions& options, const std::optional<PdfWindowProgress>& progress);

// Every page of the window's list with the ids of its units, in unit order;
// units of pages outside the list get an entry of their own.
std::map<std::uint32_t, std::vector<std::string>> unit_ids_by_page(
    const std::vector<std::uint32_t>& pages, const std::vector<PdfTranslationUnit>& units);

PdfError worker_outcome_to_pdf_error(const managed_pdf2zh::worker::WorkerTranslateOutcome& outcome);

// What the render loop borrows from the window.
struct RenderLoopState {
  std::string prepared_run_id;
  managed_pdf2zh::worker::WorkerLane lane = managed_pdf2zh::worker::kSharedWorkerLane;
  fs::path output_dir;
  std::vector<std::uint32_t> window_pages;
  std::map<std::uint32_t, std::vector<std::string>> unit_ids_by_page;
  PendingTranslations pending;
  PendingMetricsHandle metrics;
  std::set<std::uint32_t> rendered;
  std::uint64_t render_ms = 0;
  std::uint32_t render_call_count = 0;
};

// The render request object of one page without "id" and "cmd".
nlohmann::json render_request_object(const RenderLoopState& state, std::uint32_t page);

// Renders every ready page of the window, in window order, one request per
// page; stops at the first failed request.
std::expected<void, PdfError> render_ready_pages(
    const kestrin_shell::AppHandle& app, RenderLoopState& state,
    const managed_pdf2zh::worker::LineSink& line_sink,
    const managed_pdf2zh::worker::PageSink& page_sink, const kestrin_common::CancelFlag& cancel);

}  // namespace kestrin_pdf::pdf2zh_invoke
