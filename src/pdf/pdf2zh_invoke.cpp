/*
 * Prepares one window of pages, translates its units on a pool thread and renders pages on the
 * calling thread as their units come back. The two threads meet in a bounded queue and in a small
 * task state that tells when the translation ended and with what result. The render loop's state
 * belongs to the calling thread, except for the metrics handle, which the queue shares and which
 * is read under its lock. Once a prepared run exists, failures leave through one helper that ends
 * the task before it disposes of the run.
 */
#include "pdf/pdf2zh_invoke.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <variant>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "common/text.h"
#include "pdf/prepare_request.h"
#include "managed_pdf2zh/status.h"

namespace kestrin_pdf::pdf2zh_invoke {

namespace worker = managed_pdf2zh::worker;
using Outcome = worker::WorkerTranslateOutcome;
using SteadyClock = std::chrono::steady_clock;

namespace {

// How often the wait for translated units looks at the cancel signal.
constexpr std::chrono::milliseconds kCancelPoll{20};

// Fractions are dropped: 1999 µs count as 1 ms. The steady clock does not go back, so the cast to
// unsigned is fine for a past `start`.
std::uint64_t whole_ms_since(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// The unit translation task as the window sees it: whether it has ended and
// what it left behind.
struct TaskState {
  // Guards `ended` and `result`, which the pool thread writes and the window reads.
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  // Nothing yet, the task's error text, or its result.
  std::variant<std::monostate, std::string, PdfUnitTranslationBatchResult> result;

  // True also means that the task has dropped its sender, which it does before setting the flag.
  // Items already sent may still be waiting in the queue.
  bool has_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }
  void wait_ended() {
    std::unique_lock lock(mutex);
    // The predicate lets an end signalled before this call count, and ignores spurious wake-ups.
    ended_cv.wait(lock, [&] { return ended; });
  }
};

}  // namespace

std::map<std::uint32_t, std::vector<std::string>> unit_ids_by_page(
    const std::vector<std::uint32_t>& pages, const std::vector<PdfTranslationUnit>& units) {
  std::map<std::uint32_t, std::vector<std::string>> out;
  // A page without units keeps an empty list and is ready at the first render pass: pages 3 and 4
  // with a single unit u1 on page 3 give 3 -> [u1] and 4 -> [].
  for (const auto page : pages) out.try_emplace(page);
  for (const auto& unit : units) out[unit.page_number].push_back(unit.unit_id);
  return out;
}

PdfError worker_outcome_to_pdf_error(const Outcome& outcome) {
  switch (outcome.kind) {
    // Callers here pass the error side of a worker call, where a completed outcome has no place,
    // so it is reported as a failure.
    case Outcome::Kind::Completed:
      return PdfError::generation_failed("PDF worker returned an unexpected completed outcome.");
    case Outcome::Kind::Cancelled:
      return PdfError::cancelled();
    case Outcome::Kind::OverBudget:
      return PdfError::limit_exceeded(outcome.message).with_over_budget_pages(outcome.pages);
    // Both kinds carry the worker-lost mark, which tells the caller that the window may be run
    // again; a plain `Failed` does not.
    case Outcome::Kind::WorkerLost:
    case Outcome::Kind::StartFailed:
      return PdfError::generation_failed(outcome.message).with_worker_lost();
    case Outcome::Kind::Failed:
      return PdfError::generation_failed(outcome.message);
  }
  return PdfError::generation_failed(outcome.message);
}

nlohmann::json render_request_object(const RenderLoopState& state, std::uint32_t page) {
  managed_pdf2zh::protocol::RenderRequest request;
  request.prepared_run_id = state.prepared_run_id;
  request.output_dir = kestrin_common::text::to_utf8_lossy(state.output_dir.string());
  if (const auto ids = state.unit_ids_by_page.find(page); ids != state.unit_ids_by_page.end()) {
    for (const auto& id : ids->second) {
      // A unit without a translation is left out without an error, so the caller must first check
      // that the page is ready.
      if (const auto it = state.pending.find(id); it != state.pending.end()) {
        request.translations_by_unit_id[id] = it->second;
      }
    }
  }
  request.pages = {page};
  return managed_pdf2zh::protocol::request_json(request);
}

std::expected<void, PdfError> render_ready_pages(const kestrin_shell::AppHandle& app,
                                                 RenderLoopState& state,
                                                 const worker::LineSink& line_sink,
                                                 const worker::PageSink& page_sink,
                                                 const kestrin_common::CancelFlag& cancel) {
  for (const auto page : state.window_pages) {
    if (state.rendered.contains(page)) continue;
    const auto ids = state.unit_ids_by_page.find(page);
    // A page with no units, or with no entry at all, stays ready. A page with units a and b waits
    // until both are in `pending`.
    bool ready = true;
    if (ids != state.unit_ids_by_page.end()) {
      for (const auto& id : ids->second) ready = ready && state.pending.contains(id);
    }
    if (!ready) continue;

    nlohmann::json request = render_request_object(state, page);
    // Refers into `request`, so it must not be used after the request is moved into the render
    // call.
    const auto& translations = request["translationsByUnitId"];
    std::uint64_t chars = 0;
    for (const auto& [id, text] : translations.items()) {
      chars += kestrin_common::text::scalar_count(text.get_ref<const std::string&>());
    }
    // Serialised here only to measure it. Invalid UTF-8 is replaced because the library's default
    // handler would throw.
    const std::uint64_t bytes =
        request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    {
      // The lock ends with this block, so it is not held during the render request.
      auto lock = lock_pending_metrics(state.metrics);
      state.metrics->metrics.set_render_payload(translations.size(), chars, bytes);
    }
    const auto start = SteadyClock::now();
    auto rendered = worker::render_pdf_window(app, std::move(request), page_sink, line_sink, cancel,
                                              state.lane);
    {
      // Cleared before the result is checked, so a failed request leaves no payload in the metrics
      // either.
      auto lock = lock_pending_metrics(state.metrics);
      state.metrics->metrics.clear_render_payload();
    }
    state.render_ms += whole_ms_since(start);
    state.render_call_count += 1;
    if (!rendered) return std::unexpected(worker_outcome_to_pdf_error(rendered.error()));

    // Marked only after success. The mark is needed because the page's entry is erased below, and
    // a page without an entry would count as ready again on the next pass.
    state.rendered.insert(page);
    std::vector<std::string> released;
    if (ids != state.unit_ids_by_page.end()) {
      // Moved out first: erasing the entry invalidates `ids`, and the release below still needs
      // the list.
      released = std::move(ids->second);
      state.unit_ids_by_page.erase(ids);
    }
    release_page_translations(released, state.pending, state.metrics);
  }
  return {};
}

std::expected<Pdf2zhOutput, PdfError> invoke_pdf2zh(
    const kestrin_shell::AppHandle& app, const fs::path& source_pdf, const fs::path& output_dir,
    const kestrin_common::CancelFlag& cancel, PageCommitCallback page_commit,
    const Pdf2zhInvokeOptions& options, const std::optional<PdfWindowProgress>& progress) {
  const auto call_start = SteadyClock::now();
  {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) {
      return std::unexpected(
          PdfError::read(fmt::format("无法创建 PDF engine 输出目录: {}", ec.message())));
    }
  }
  emit_progress(app, options.job_id, "warmup", 0, "正在准备 PDF engine…", progress, 0, std::nullopt);

  auto status = managed_pdf2zh::status::build_static_status(app);
  if (!status) return std::unexpected(PdfError::runtime_not_ready(status.error()));
  if (!status->ready) {
    return std::unexpected(PdfError::runtime_not_ready(
        status->message, status->code.value_or(kestrin_common::ErrorCode::RuntimeNotReady)));
  }
  if (!status->model) {
    return std::unexpected(
        PdfError::runtime_not_ready("PDF 版面处理组件缺少内置 ONNX 版面模型，请更新 PDF 组件。",
                                    kestrin_common::ErrorCode::PackNeedsUpdate));
  }

  auto scratch = PdfEngineScratchDir::create(app);
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  std::atomic<std::uint32_t> completed_pages{0};
  StderrTail stderr_tail;
  const auto line_sink = stderr_tail.sink();

  const auto warmup_start = SteadyClock::now();
  auto request = build_prepare_request({source_pdf, output_dir, scratch->path(), options.job_id,
                                        options.pages, options.source_lang, options.target_lang});
  if (!request) return std::unexpected(std::move(request.error()));
  auto prepared =
      worker::prepare_pdf_window(app, std::move(*request), line_sink, cancel, options.worker_lane);
  // No prepared run is known yet, so failures up to this point simply return. Later ones go
  // through `fail`, which disposes of the run.
  if (!prepared) return std::unexpected(worker_outcome_to_pdf_error(prepared.error()));
  const std::uint64_t warmup_ms = whole_ms_since(warmup_start);

  emit_progress(app, options.job_id, "translate", 20, "正在翻译 PDF 文本单元…", progress, 0,
                std::nullopt);

  // Ends this window's translation only; the caller's `cancel` is never set here. The task
  // captures a copy, so copies must share one state for `stop.cancel()` to reach it.
  kestrin_common::CancelFlag stop;
  const auto translate_start = SteadyClock::now();

  RenderLoopState state;
  state.prepared_run_id = prepared->prepared_run.prepared_run_id;
  state.lane = options.worker_lane;
  state.output_dir = output_dir;
  state.window_pages = prepared->prepared_run.pages;
  // Must come before the units are moved into the task. The page list is the prepared run's, as
  // `options.pages` may be absent.
  state.unit_ids_by_page = unit_ids_by_page(state.window_pages, prepared->units);
  state.metrics = new_pending_metrics();

  std::shared_ptr<PdfUnitTranslationSender> task_sender;
  std::optional<PdfUnitTranslationReceiver> receiver;
  {
    // The block matters: the sender is copied out of the pair, and the pair's own copy has to go
    // before the task can be the only holder.
    auto queue = bounded_translation_queue(kTranslationQueueCapacity, state.metrics);
    task_sender = std::make_shared<PdfUnitTranslationSender>(queue.first);
    receiver.emplace(std::move(queue.second));
  }

  // The task holds the only sending half, so the queue closes when it ends.
  auto task = std::make_shared<TaskState>();
  app.pool().post([task, sender = std::move(task_sender), units = std::move(prepared->units),
                   provider = options.provider, source_lang = options.source_lang,
                   target_lang = options.target_lang, roles_since = options.chat_roles_set_since,
                   stop]() mutable {
    decltype(task->result) outcome;
    // No exception may escape: `ended` would stay false, and the window would wait for this task
    // forever.
    try {
      const DeliverUnit deliver = [&sender](PdfUnitTranslation unit) -> std::expected<void, std::string> {
        // False means that the window has dropped its receiver, as `fail` does. The translation
        // gets this back as an error.
        if (!sender->send(std::move(unit))) {
          return std::unexpected(std::string(
              "PDF renderer stopped receiving translated units before translation completed."));
        }
        return {};
      };
      auto result = translate_pdf_units_with_events(units, provider, source_lang, target_lang, stop,
                                                    deliver, roles_since);
      if (result) {
        outcome = std::move(*result);
      } else {
        outcome = std::move(result.error());
      }
    } catch (const std::exception& e) {
      outcome = fmt::format("PDF unit translation task failed: {}", e.what());
    } catch (...) {
      outcome = std::string("PDF unit translation task failed: unknown exception");
    }
    // Closes the queue before the end is announced, so the blocking `recv()` that drains it can
    // finish after the last item.
    sender.reset();
    {
      std::lock_guard lock(task->mutex);
      // Set under the same lock as `ended` and before it, so whoever sees the flag also sees the
      // result.
      task->result = std::move(outcome);
      task->ended = true;
    }
    task->ended_cv.notify_all();
  });

  const worker::PageSink page_sink = [&](PdfPageResult page) {
    completed_pages.fetch_add(1);
    if (page_commit) page_commit(std::move(page));
  };
  auto render = [&] { return render_ready_pages(app, state, line_sink, page_sink, cancel); };

  // The first failure ends the window: stop and abandon the task where it may
  // still run, then release the prepared run in the worker.
  enum class Task { Running, Ended };
  // A caller that passes `Task::Running` loses the receiver and must return at once. The receiver
  // goes before the wait because a task blocked on a full queue would otherwise never end.
  auto fail = [&](PdfError error, bool set_stop, Task task_was) -> std::unexpected<PdfError> {
    if (set_stop) stop.cancel();
    if (task_was == Task::Running) {
      receiver.reset();  // a delivery waiting for room fails at once
      task->wait_ended();
    }
    worker::dispose_pdf_window(app, state.prepared_run_id, state.lane);
    return std::unexpected(std::move(error));
  };

  // Renders the pages without units, which no arriving translation would trigger.
  if (auto first = render(); !first) return fail(std::move(first.error()), true, Task::Running);

  bool queue_closed = false;
  while (!task->has_ended()) {
    if (cancel.is_cancelled()) return fail(PdfError::cancelled(), true, Task::Running);
    // The queue closes shortly before `ended` is set. Receiving from a closed queue does not wait,
    // so this waits on the task instead of spinning.
    if (queue_closed) {
      std::unique_lock lock(task->mutex);
      task->ended_cv.wait_for(lock, kCancelPoll, [&] { return task->ended; });
      continue;
    }
    auto got = receiver->recv_for(kCancelPoll);
    if (got.status == PdfUnitTranslationReceiver::Status::Closed) {
      queue_closed = true;
    } else if (got.status == PdfUnitTranslationReceiver::Status::Item) {
      // Every arrival is followed by a render pass, so a page goes out with its last unit.
      // Meanwhile the task can keep sending until the queue is full.
      retain_translation(state.pending, state.metrics, std::move(*got.item));
      if (auto rendered = render(); !rendered) {
        return fail(std::move(rendered.error()), true, Task::Running);
      }
    }
  }

  // The task has ended; what it sent is still to be taken.
  while (auto item = receiver->recv()) {
    retain_translation(state.pending, state.metrics, std::move(*item));
    if (auto rendered = render(); !rendered) return fail(std::move(rendered.error()), true, Task::Ended);
  }

  PdfUnitTranslationMetrics unit_metrics;
  {
    std::lock_guard lock(task->mutex);
    // The lock is held through these checks, so `fail` must be given `Task::Ended`: with
    // `Task::Running` it would call `wait_ended`, which locks the same mutex again.
    if (std::holds_alternative<std::monostate>(task->result)) {
      return fail(PdfError::generation_failed("PDF unit translation task ended without a result."),
                  false, Task::Ended);
    }
    // Looked at only after the queue is drained, so pages whose units arrived before the
    // translation failed have already been rendered and committed.
    if (auto* error = std::get_if<std::string>(&task->result)) {
      return fail(PdfError::generation_failed(*error), false, Task::Ended);
    }
    unit_metrics = std::get<PdfUnitTranslationBatchResult>(task->result).metrics;
  }

  if (auto last = render(); !last) return fail(std::move(last.error()), false, Task::Ended);

  // A page is missing when one of its units never came back. If only page 4 of pages 3 and 4 is
  // incomplete, the message names 1 page and [4].
  std::vector<std::uint32_t> missing;
  for (const auto page : state.window_pages) {
    if (!state.rendered.contains(page)) missing.push_back(page);
  }
  if (!missing.empty()) {
    return fail(PdfError::generation_failed(fmt::format(
                    "PDF unit translation finished but {} page(s) were not ready to render: [{}]",
                    missing.size(), fmt::join(missing, ", "))),
                true, Task::Ended);
  }

  emit_progress(app, options.job_id, "render", 100, "译文 PDF 页面已生成。", progress,
                completed_pages.load(), std::nullopt);

  Pdf2zhOutput output;
  // Only `units` was moved out of `prepared`, so its other members are still valid.
  output.prepare_cache_hit = prepared->cache_hit;
  output.prepare_cache_tier = prepared->cache_tier;
  output.prepare_timings_ms = prepared->timings_ms;
  output.warmup_ms = warmup_ms;
  output.render_ms = state.render_ms;
  output.render_call_count = state.render_call_count;
  // Spans the whole call and so already contains the warm-up and render times; they must not be
  // added to it.
  output.process_ms = std::max(whole_ms_since(call_start), whole_ms_since(translate_start));
  output.unit_metrics = std::move(unit_metrics);
  {
    auto lock = lock_pending_metrics(state.metrics);
    output.pending = state.metrics->metrics;
  }
  return output;
}

}  // namespace kestrin_pdf::pdf2zh_invoke
