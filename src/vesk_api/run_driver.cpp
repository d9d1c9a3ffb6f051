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
#include <set>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "common/text.h"
#include "store/path.h"
#include "store/store.h"
#include "store/translation_files.h"

namespace vesk_api::run_driver {

namespace files = kestrin_store::translation_files;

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

  // A run with batches to send writes the file whole when it ends (and its
  // steps to the file's journal meanwhile); one without writes it now.
  std::expected<SavedRunSegments, std::string> saved;
  if (selected.empty()) {
    saved = save_run_segments(*job_dir, target.translation_file_id, target.target_lang, *working);
  } else if (auto record = run_file_record(*job_dir, target.translation_file_id, target.target_lang,
                                           *working)) {
    saved = SavedRunSegments{std::move(*record), *working};
  } else {
    saved = std::unexpected(std::move(record.error()));
  }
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
// applies the steps queued so far, appends them to the file's journal (or
// writes the whole file, see below), and then applies their changes in order,
// so the registry never shows a step that was not saved. A change is built
// from the file record and segments as that save left them.
//
// The whole segment file and the file record are written when the run asks
// for it (at its end) and when the journal has grown as large as the segment
// file, so that reading the journal never costs more than reading the file.
class RunWriter {
 public:
  RunWriter(VeskTranslationRunRegistry& registry, const ActiveRun& run,
            std::vector<TranslationSegment> segments)
      : registry_(registry),
        run_id_(run.target.run_id),
        job_dir_(run.job_dir),
        translation_file_id_(run.target.translation_file_id),
        language_(run.target.target_lang),
        source_file_id_(run.source_file_id),
        file_language_(run.file_language),
        segments_(std::move(segments)),
        journal_(run.job_dir, run.target.translation_file_id),
        thread_([this](std::stop_token stop) { work(stop); }) {}

  ~RunWriter() {
    (void)flush(Write::Journal);
    thread_.request_stop();
    changed_.notify_all();
  }

  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  // Builds the status change of a step from the record and segments as saved
  // with it. Called on the writer thread, in the order the steps were submitted.
  // The writer puts the segments in.
  using Report = std::function<RunStatusChange(const KestrinTranslationFile& record)>;

  // When the writer starts on a step.
  enum class Wake {
    Now,
    // One tick (kTick) after the writer has seen the first of them: the run
    // submits its steps right before it sends a request, and a writer saving
    // then would take the processor from the run's thread before the request
    // is out. Steps submitted together are saved in one write.
    Soon,
  };

  // How a flush leaves the files.
  enum class Write {
    Journal,  // the steps are in the journal
    Whole,    // the segment file and its record hold everything; no journal is left
  };

  // How long steps submitted to be saved soon wait for the writer.
  static constexpr auto kTick = std::chrono::milliseconds(10);
  // The journal is folded into the file once it holds at least this much,
  // even when the file is smaller.
  static constexpr std::uint64_t kMinFoldBytes = 1 << 20;

  // Queues a step and the change to apply once it is saved.
  void submit(kestrin_store::translation_files::TranslationStep step, Report change = nullptr,
              Wake wake = Wake::Now) {
    bool wake_writer = wake == Wake::Now;
    {
      std::lock_guard lock(mutex_);
      // A writer with nothing queued sleeps until a step comes; the first step
      // to be saved soon wakes it to start its tick.
      if (steps_.empty() && !writing_) wake_writer = true;
      steps_.push_back(std::move(step));
      if (change) changes_.push_back(std::move(change));
      if (wake == Wake::Now) urgent_ = true;
    }
    if (wake_writer) changed_.notify_all();
  }

  // The writer's copy of the segment list, once every step submitted so far is
  // saved or a save has failed; the writer takes no step after this.
  std::vector<TranslationSegment> take_segments() {
    (void)flush(Write::Journal);
    std::lock_guard lock(mutex_);
    return std::move(segments_);
  }

  // The first failed save or status change, if any.
  std::optional<std::string> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // Waits until every submitted step is on disk as `write` says and its change
  // applied; answers the first failure.
  std::expected<void, std::string> flush(Write write) {
    {
      std::lock_guard lock(mutex_);
      urgent_ = true;
      if (write == Write::Whole) whole_wanted_ = true;
    }
    changed_.notify_all();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return (steps_.empty() && !writing_ && !whole_wanted_) || failure_; });
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  // The size of the segment file as last written whole.
  std::uint64_t segment_file_size() const {
    std::error_code ec;
    auto file =
        kestrin_store::translation_files::translation_segments_path(job_dir_, translation_file_id_);
    if (!file) return 0;
    const auto size = std::filesystem::file_size(*file, ec);
    return ec ? 0 : size;
  }

  // This thread's scheduling policy.
  static void schedule_as(int policy) {
    sched_param param{};
    param.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), policy, &param);
  }

  void work(std::stop_token stop) {
    // Saving is background work that must not take the processor from the
    // run's thread. A batch thread does not preempt others when it wakes.
    schedule_as(SCHED_BATCH);
    std::uint64_t fold_at = std::max(kMinFoldBytes, segment_file_size());
    // The record on disk is rebuilt by the first whole write of the run.
    bool whole_owed = true;
    // Where each source segment id is in the list, so that a step looks at its
    // own segments only.
    std::unordered_map<std::string_view, std::vector<std::size_t>> index;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      index[segments_[i].source_segment_id].push_back(i);
    }
    // The entries changed since the registry last got the segments; it holds
    // the list as it was before them.
    std::set<std::size_t> unreported;
    std::unique_lock lock(mutex_);
    for (;;) {
      // Between requests there is nothing to save for most of a batch's time:
      // the writer sleeps until a step or a flush comes rather than looking
      // every tick, and waits one tick for the steps that may be saved soon.
      changed_.wait(lock, stop, [&] { return urgent_ || !steps_.empty(); });
      if (!urgent_) changed_.wait_for(lock, stop, kTick, [&] { return urgent_; });
      urgent_ = false;
      if (failure_) {  // after a failed save nothing more is written
        steps_.clear();
        changes_.clear();
        whole_wanted_ = false;
        idle_.notify_all();
      }
      const bool whole_now = whole_wanted_ && (whole_owed || !steps_.empty());
      if (steps_.empty() && !whole_now) {
        whole_wanted_ = false;
        idle_.notify_all();
        if (stop.stop_requested()) return;  // nothing left to write
        continue;
      }
      auto steps = std::move(steps_);
      auto changes = std::move(changes_);
      steps_.clear();
      changes_.clear();
      whole_wanted_ = false;
      writing_ = true;
      lock.unlock();
      for (const auto& step : steps) {
        std::vector<std::size_t> positions;
        for (const auto& id : step.ids) {
          const auto found = index.find(id);
          if (found != index.end()) {
            positions.insert(positions.end(), found->second.begin(), found->second.end());
          }
        }
        kestrin_store::translation_files::apply_translation_step_at(segments_, step, positions);
        unreported.insert(positions.begin(), positions.end());
      }
      std::optional<std::string> failed;
      std::optional<SavedRunSegments> saved;
      // A journal removed under the run (the file was written whole by someone
      // else) is replaced by a whole write of the run's own copy, as a run that
      // rewrote the file after every step would have done.
      if (whole_now || journal_.size() >= fold_at || journal_.removed()) {
        // The journal goes with the whole write; the next step starts a new one.
        journal_.close();
        // A run that asked for the whole write waits for it: on a busy machine
        // a batch thread would wait for the processor after each of the
        // write's flushes to the disk.
        if (whole_now) schedule_as(SCHED_OTHER);
        auto written = save_run_segments(job_dir_, translation_file_id_, language_, segments_);
        if (whole_now) schedule_as(SCHED_BATCH);
        if (written) {
          saved = std::move(*written);
          whole_owed = false;
          fold_at = std::max(kMinFoldBytes, segment_file_size());
        } else {
          failed = std::move(written.error());
        }
      } else if (auto appended = journal_.append(steps); !appended) {
        failed = std::move(appended.error());
      } else {
        whole_owed = true;
      }
      if (!failed && !changes.empty()) {
        const auto record = saved ? saved->translation_file
                                  : kestrin_store::translation_files::build_translation_file(
                                        source_file_id_, file_language_, segments_);
        // Every change sets the segments, and they are applied together: the
        // earlier ones leave the list alone, and the last brings the entries
        // changed since the status last got them (or the list as saved whole).
        std::vector<RunStatusChange> built;
        built.reserve(changes.size());
        for (std::size_t i = 0; i < changes.size(); ++i) {
          built.push_back(changes[i](record));
          const bool last = i + 1 == changes.size();
          std::visit(
              [&](auto& change) {
                if constexpr (requires { change.patch; }) {
                  if (!last) {
                    change.patch = run_change::SegmentPatch{};
                  } else if (saved) {
                    change.segments = std::move(saved->segments);
                  } else {
                    run_change::SegmentPatch patch;
                    patch.reserve(unreported.size());
                    for (const std::size_t at : unreported) patch.emplace_back(at, segments_[at]);
                    change.patch = std::move(patch);
                  }
                }
              },
              built.back());
        }
        if (auto applied = update_run_status_in_one(registry_, run_id_, built); !applied) {
          failed = std::move(applied.error());
        }
        unreported.clear();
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
  // The record's source file and language, as the run's first save made them.
  const std::string source_file_id_;
  const std::string file_language_;
  std::vector<TranslationSegment> segments_;  // the writer thread's own copy
  kestrin_store::translation_files::TranslationJournal journal_;  // the writer thread's own
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::condition_variable_any idle_;
  std::vector<kestrin_store::translation_files::TranslationStep> steps_;
  std::vector<Report> changes_;
  bool urgent_ = false;        // a step or a flush wants the writer at once
  bool whole_wanted_ = false;  // a flush wants the whole file written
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
  RunWriter writer(registry, run, std::move(run.working));
  // Gives the copy back whenever the run leaves here, an exception included,
  // so that whoever ends the run sees the segments as they were marked. When
  // the run ends normally the whole file is written first.
  struct GiveBack {
    RunWriter& writer;
    std::vector<TranslationSegment>& working;
    bool given = false;
    std::expected<void, std::string> now(RunWriter::Write write) {
      auto flushed = writer.flush(write);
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
  // At the run's end the file is written whole; at a cancel the cancel's own
  // save writes it whole right after.
  auto take_back = [&] { return give_back.now(RunWriter::Write::Whole); };
  // The record the save of the current working copy makes, for the status.
  auto record = [&] {
    return kestrin_store::translation_files::build_translation_file(run.source_file_id,
                                                                   run.file_language, run.working);
  };
  auto stop_at_cancel = [&](std::span<const std::string> in_flight) -> RunResult {
    if (auto flushed = give_back.now(RunWriter::Write::Journal); !flushed) {
      return std::unexpected(flushed.error());
    }
    return cancel_current_run(registry, run.job_dir, target.run_id, target.translation_file_id,
                              target.target_lang, run.working, in_flight);
  };

  std::vector<std::string> completed_ids;
  std::vector<std::string> failed_ids;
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
        {files::TranslationStepKind::Translating, ids, {}, {}},
        [](const KestrinTranslationFile& saved_record) -> RunStatusChange {
          return run_change::BatchStarted{saved_record, {}};
        },
        RunWriter::Wake::Soon);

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
      writer.submit({files::TranslationStepKind::Failed, ids, {}, *failure});
      if (auto flushed = take_back(); !flushed) return std::unexpected(flushed.error());
      return update_run_status(
          registry, target.run_id,
          run_change::BatchFailed{failed_ids, std::move(*failure), record(), run.working});
    }

    completed_ids.insert(completed_ids.end(), ids.begin(), ids.end());
    files::TranslationStep step{
        files::TranslationStepKind::Done, ids, std::move(reply.translations), {}};
    // The status's list of completed ids grows by the batch's own.
    RunWriter::Report report =
        [ids = std::move(ids)](const KestrinTranslationFile& saved_record) -> RunStatusChange {
      return run_change::BatchDone{{}, saved_record, {}, std::nullopt, ids};
    };
    writer.submit(std::move(step), std::move(report), RunWriter::Wake::Soon);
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
    // The whole file is written when steps were put back, and when steps of
    // the run are only in the journal.
    const auto journal =
        files::translation_journal_path(run.job_dir, run.target.translation_file_id);
    std::error_code ec;
    if (reverted || (journal && std::filesystem::exists(*journal, ec))) {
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
