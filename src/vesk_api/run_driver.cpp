#include "vesk_api/run_driver.h"

#include <fmt/core.h>

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "store/path.h"
#include "store/store.h"
#include "store/translation_files.h"

namespace vesk_api::run_driver {

std::vector<Segment> select_run_segments(
    const std::vector<Segment>& segments, std::span<const std::string> requested_ids,
    const std::vector<TranslationSegment>& translation_segments) {
  const std::unordered_set<std::string_view> requested(requested_ids.begin(), requested_ids.end());
  // When a segment file holds an id twice, its first entry decides, as every
  // lookup of the job store takes the first match.
  std::unordered_map<std::string_view, const TranslationSegment*> first_by_id;
  for (const auto& entry : translation_segments) {
    first_by_id.try_emplace(entry.source_segment_id, &entry);
  }
  std::vector<Segment> selected;
  for (const auto& segment : segments) {
    if (!requested.contains(segment.id)) continue;
    if (segment.status == "skipped") continue;
    if (kestrin_common::text::is_blank(segment.source_text)) continue;
    const auto it = first_by_id.find(segment.id);
    if (it == first_by_id.end() || it->second->status == "skipped") continue;
    selected.push_back(segment);
  }
  return selected;
}

std::expected<ActiveRun, std::string> start_run(const kestrin_shell::AppHandle& app,
                                                VeskTranslationRunRegistry& registry,
                                                RunTarget target) {
  // Claimed before anything is read, so that the copy this run reads cannot be
  // rewritten behind its back by another run of the same file.
  auto claim =
      LiveRunClaim::acquire(registry, target.run_id, target.job_id, target.translation_file_id);
  if (!claim) return std::unexpected(std::move(claim.error()));

  auto root = kestrin_store::path::jobs_root(app);
  if (!root) return std::unexpected(std::move(root.error()));
  auto job_dir = kestrin_store::path::checked_job_dir(*root, target.job_id);
  if (!job_dir) return std::unexpected(std::move(job_dir.error()));
  auto segments = kestrin_store::store::read_json<std::vector<Segment>>(*job_dir / "segments.json");
  if (!segments) return std::unexpected(std::move(segments.error()));
  auto working = kestrin_store::translation_files::read_translation_segments(
      *job_dir, target.translation_file_id);
  if (!working) return std::unexpected(std::move(working.error()));

  auto selected = select_run_segments(*segments, target.source_segment_ids, *working);
  kestrin_common::CancelFlag cancel_flag;

  auto saved =
      save_run_segments(*job_dir, target.translation_file_id, target.target_lang, *working);
  if (!saved) return std::unexpected(std::move(saved.error()));

  VeskTranslationRunStatus status;
  status.run_id = target.run_id;
  status.job_id = target.job_id;
  status.translation_file_id = target.translation_file_id;
  status.state = VeskTranslationRunState::Running;
  status.message = selected.empty() ? "没有需要翻译的文本。" : "翻译运行已开始。";
  status.translation_file = std::move(saved->translation_file);
  status.segments = std::move(saved->segments);
  if (auto registered = register_run(registry, status, cancel_flag); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  if (selected.empty()) {
    auto done = update_run_status(registry, target.run_id, run_change::NothingToDo{});
    if (!done) return std::unexpected(std::move(done.error()));
    status = std::move(*done);
  }
  ActiveRun run{std::move(target),
                std::move(*job_dir),
                std::move(selected),
                std::move(*working),
                std::move(cancel_flag),
                {},
                {},
                std::move(*claim),
                std::move(status)};
  run.source_file_id = run.status.translation_file->source_file_id;
  run.file_language = run.status.translation_file->target_lang;
  return run;
}

using RunResult = std::expected<VeskTranslationRunStatus, std::string>;

std::expected<VeskTranslationRunStatus, std::string> cancel_without_batch(
    VeskTranslationRunRegistry& registry, ActiveRun& run) {
  return cancel_current_run(registry, run.job_dir, run.target.run_id,
                            run.target.translation_file_id, run.target.target_lang, run.working,
                            {});
}

namespace {

// The run's writer thread for the translation file (see run_batches). It keeps
// its own copy of the segment list, and the run hands it each step as the
// marking to apply to that copy, so the run's own thread never copies the
// list. Each step comes with the status change that reports it; the writer
// applies the steps queued so far, saves the result, and then applies their
// changes in order, so the registry never shows a step that was not saved.
// A change is built from the file record and segments that save produced.
class SnapshotWriter {
 public:
  SnapshotWriter(VeskTranslationRunRegistry& registry, std::string run_id,
                 std::filesystem::path job_dir, std::string translation_file_id,
                 std::string language, std::vector<TranslationSegment> segments)
      : registry_(registry),
        run_id_(std::move(run_id)),
        job_dir_(std::move(job_dir)),
        translation_file_id_(std::move(translation_file_id)),
        language_(std::move(language)),
        segments_(std::move(segments)),
        thread_([this](std::stop_token stop) { work(stop); }) {}

  ~SnapshotWriter() {
    (void)flush();
    thread_.request_stop();
    changed_.notify_all();
  }

  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  // One step's marking, applied to the writer's copy of the segment list.
  using Step = std::function<void(std::vector<TranslationSegment>& segments)>;
  // Builds the status change of a step from the save that contains it. Called
  // on the writer thread, in the order the steps were submitted.
  using Report = std::function<RunStatusChange(const SavedRunSegments& saved)>;

  // When the writer starts on a step.
  enum class Wake {
    Now,
    // At the writer's next tick (within kTick), without waking it: the run
    // submits its steps right before it sends a request, and a writer woken
    // then would take the processor from the run's thread before the request
    // is out. Steps submitted together are saved in one write.
    Soon,
  };

  // How often the writer looks for steps submitted to be saved soon.
  static constexpr auto kTick = std::chrono::milliseconds(10);

  // Queues a step and the change to apply once it is saved.
  void submit(Step step, Report change = nullptr, Wake wake = Wake::Now) {
    {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
      if (change) changes_.push_back(std::move(change));
      if (wake == Wake::Now) urgent_ = true;
    }
    if (wake == Wake::Now) changed_.notify_all();
  }

  // The writer's copy of the segment list, once every step submitted so far is
  // saved or a save has failed; the writer takes no step after this.
  std::vector<TranslationSegment> take_segments() {
    (void)flush();
    std::lock_guard lock(mutex_);
    return std::move(segments_);
  }

  // The first failed save or status change, if any.
  std::optional<std::string> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // Waits until every submitted step is on disk and its change applied;
  // answers the first failure.
  std::expected<void, std::string> flush() {
    {
      std::lock_guard lock(mutex_);
      urgent_ = true;
    }
    changed_.notify_all();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return (steps_.empty() && !writing_) || failure_; });
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  void work(std::stop_token stop) {
    // Saving is background work that must not take the processor from the
    // run's thread. A batch thread does not preempt others when it wakes.
    sched_param param{};
    param.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait_for(lock, stop, kTick, [&] { return urgent_; });
      urgent_ = false;
      if (failure_) {  // after a failed save nothing more is written
        steps_.clear();
        changes_.clear();
        idle_.notify_all();
      }
      if (steps_.empty()) {
        if (stop.stop_requested()) return;  // nothing left to write
        continue;
      }
      auto steps = std::move(steps_);
      auto changes = std::move(changes_);
      steps_.clear();
      changes_.clear();
      writing_ = true;
      lock.unlock();
      for (auto& step : steps) step(segments_);
      std::optional<std::string> failed;
      if (auto saved = save_run_segments(job_dir_, translation_file_id_, language_, segments_);
          !saved) {
        failed = std::move(saved.error());
      } else {
        for (auto& change : changes) {
          if (auto applied = update_run_status(registry_, run_id_, change(*saved)); !applied) {
            failed = std::move(applied.error());
            break;
          }
        }
      }
      lock.lock();
      writing_ = false;
      // After a failure nothing more is written: the run ends at its next step.
      if (failed && !failure_) failure_ = std::move(failed);
      if (failure_) {
        steps_.clear();
        changes_.clear();
      }
      idle_.notify_all();
    }
  }

  VeskTranslationRunRegistry& registry_;
  const std::string run_id_;
  const std::filesystem::path job_dir_;
  const std::string translation_file_id_;
  const std::string language_;
  std::vector<TranslationSegment> segments_;  // the writer thread's own copy
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::condition_variable_any idle_;
  std::vector<Step> steps_;
  std::vector<Report> changes_;
  bool urgent_ = false;  // a step or a flush wants the writer at once
  bool writing_ = false;
  std::optional<std::string> failure_;
  std::jthread thread_;  // last: starts after the members it uses
};

}  // namespace

std::expected<VeskTranslationRunStatus, std::string> run_batches(
    VeskTranslationRunRegistry& registry, ActiveRun& run,
    const std::vector<std::vector<std::size_t>>& batches, const BatchProtocol& protocol) {
  const auto& target = run.target;
  // The writer keeps the working copy while the batches run, so the run's
  // thread does no work over the whole segment list between two requests; the
  // run takes it back when it stops.
  SnapshotWriter writer(registry, target.run_id, run.job_dir, target.translation_file_id,
                        target.target_lang, std::move(run.working));
  // Gives the copy back whenever the run leaves here, an exception included,
  // so that whoever ends the run sees the segments as they were marked.
  struct GiveBack {
    SnapshotWriter& writer;
    std::vector<TranslationSegment>& working;
    bool given = false;
    std::expected<void, std::string> now() {
      auto flushed = writer.flush();
      working = writer.take_segments();
      given = true;
      return flushed;
    }
    ~GiveBack() {
      if (given) return;
      try {
        working = writer.take_segments();
      } catch (...) {
        // Only a failing lock could throw here; the copy is then lost.
      }
    }
  } give_back{writer, run.working};
  auto take_back = [&] { return give_back.now(); };
  // The record the save of the current working copy makes, for the status.
  auto record = [&] {
    return kestrin_store::translation_files::build_translation_file(run.source_file_id,
                                                                   run.file_language, run.working);
  };
  auto stop_at_cancel = [&](std::span<const std::string> in_flight) -> RunResult {
    if (auto flushed = take_back(); !flushed) return std::unexpected(flushed.error());
    return cancel_current_run(registry, run.job_dir, target.run_id, target.translation_file_id,
                              target.target_lang, run.working, in_flight);
  };

  std::vector<std::string> completed_ids;
  std::vector<std::string> failed_ids;
  // The completed ids as the writer thread reports them; only that thread
  // touches it, one step after another.
  auto reported = std::make_shared<std::vector<std::string>>();
  const std::size_t count = batches.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (auto failure = writer.failure()) {
      (void)take_back();
      return std::unexpected(std::move(*failure));
    }
    if (run.cancel_flag.is_cancelled()) {
      if (protocol.on_cancel_before) protocol.on_cancel_before(i, count);
      return stop_at_cancel({});
    }
    std::vector<std::string> ids;
    std::vector<std::string> texts;
    ids.reserve(batches[i].size());
    texts.reserve(batches[i].size());
    for (const std::size_t index : batches[i]) {
      ids.push_back(run.selected[index].id);
      texts.push_back(run.selected[index].source_text);
    }

    writer.submit(
        [ids](std::vector<TranslationSegment>& segments) {
          mark_translation_segments_translating(segments, ids);
        },
        [](const SavedRunSegments& saved) -> RunStatusChange {
          return run_change::BatchStarted{saved.translation_file, saved.segments};
        },
        SnapshotWriter::Wake::Soon);

    BatchReply reply = protocol.translate(texts);

    if (run.cancel_flag.is_cancelled()) {
      if (protocol.on_cancel_after) protocol.on_cancel_after(i, reply.ok);
      return stop_at_cancel(ids);
    }

    std::optional<std::string> failure;
    if (!reply.ok) {
      failure = std::move(reply.message);
    } else if (!protocol.count_mismatch_format.empty() &&
               reply.translations.size() != texts.size()) {
      failure = fmt::format(fmt::runtime(protocol.count_mismatch_format), reply.translations.size(),
                            texts.size());
    }

    if (failure) {
      failed_ids.insert(failed_ids.end(), ids.begin(), ids.end());
      writer.submit([ids, message = *failure](std::vector<TranslationSegment>& segments) {
        mark_translation_segments_failed(segments, ids, message);
      });
      if (auto flushed = take_back(); !flushed) return std::unexpected(flushed.error());
      return update_run_status(
          registry, target.run_id,
          run_change::BatchFailed{failed_ids, std::move(*failure), record(), run.working});
    }

    completed_ids.insert(completed_ids.end(), ids.begin(), ids.end());
    SnapshotWriter::Step step = [ids, translations = std::move(reply.translations)](
                                    std::vector<TranslationSegment>& segments) {
      mark_translation_segments_done(segments, ids, translations);
    };
    SnapshotWriter::Report report = [ids = std::move(ids),
                                     reported](const SavedRunSegments& saved) -> RunStatusChange {
      reported->insert(reported->end(), ids.begin(), ids.end());
      return run_change::BatchDone{*reported, saved.translation_file, saved.segments};
    };
    writer.submit(std::move(step), std::move(report), SnapshotWriter::Wake::Soon);
  }
  if (auto flushed = take_back(); !flushed) return std::unexpected(flushed.error());
  return update_run_status(registry, target.run_id,
                           run_change::Finished{std::move(completed_ids), std::move(failed_ids)});
}

namespace {

bool still_live(VeskTranslationRunRegistry& registry, const std::string& run_id) {
  auto status = get_vesk_translation_run_status(run_id, registry);
  return status && (status->state == VeskTranslationRunState::Running ||
                    status->state == VeskTranslationRunState::Cancelling);
}

// Puts the run's in-flight segments back and fails it. Best effort: when the
// disk refuses the save as well, the segments are put back at the next start.
void fail_live_run(VeskTranslationRunRegistry& registry, ActiveRun& run,
                   const std::string& message) noexcept {
  try {
    if (!still_live(registry, run.target.run_id)) return;
    bool reverted = false;
    for (auto& segment : run.working) {
      if (segment.status != "translating") continue;
      kestrin_store::translation_files::put_back_unfinished_segment(segment);
      reverted = true;
    }
    if (reverted) {
      if (auto saved = save_run_segments(run.job_dir, run.target.translation_file_id,
                                         run.target.target_lang, run.working);
          !saved) {
        std::fprintf(stderr, "[vesk] run %s could not put its batch back: %s\n",
                     run.target.run_id.c_str(), saved.error().c_str());
      }
    }
    (void)update_run_status(registry, run.target.run_id,
                            run_change::FailedWithMessage{message});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[vesk] run %s could not be ended: %s\n", run.target.run_id.c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "[vesk] run %s could not be ended\n", run.target.run_id.c_str());
  }
}

}  // namespace

RunResult run_to_end(VeskTranslationRunRegistry& registry, ActiveRun& run,
                     const std::function<RunResult()>& body) {
  RunResult result;
  try {
    result = body();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    result = std::unexpected(std::string("unknown error"));
  }
  if (!result) fail_live_run(registry, run, result.error());
  return result;
}

}  // namespace vesk_api::run_driver
