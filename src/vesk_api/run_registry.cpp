/*
 * Keeps the in-memory state of translation runs and writes their results into a job's files. A run
 * claims its id and file through LiveRunClaim, registers a status entry and then feeds it changes,
 * while the interface polls copies of that entry or asks for a cancel. The registry's mutex guards
 * the entries, the live claims and the admission count. A cancel request only sets the flag and
 * shows Cancelling; the state becomes Cancelled once cancel_current_run has put the batch back and
 * saved the file. File work runs under the store's lock, which is let go before the registry's is
 * taken. Claims and admission holds keep a pointer to the registry, so it must outlive them.
 */
#include "vesk_api/run_registry.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "common/strict_json.h"
#include "common/text.h"
#include "store/store.h"
#include "store/translation_files.h"

namespace vesk_api {

namespace {

using State = VeskTranslationRunState;

// Holds the registry lock for one critical section. An exception that leaves
// the section while the lock is held marks the registry poisoned: the entry it
// was changing may be half-written, so later readers get the lock failure
// instead of a torn status.
class RegistryLock {
 public:
  // The exception count is taken on entry so that a section entered while another exception is
  // already unwinding does not poison the registry by itself: 1 on entry and 1 on exit is a normal
  // end, 1 on entry and 2 on exit is a failure inside.
  explicit RegistryLock(VeskTranslationRunRegistry& registry)
      : registry_(registry), lock_(registry.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~RegistryLock() {
    // The destructor body runs before the members are destroyed, so the mutex is still held while
    // the flag is written.
    if (std::uncaught_exceptions() > exceptions_) registry_.poisoned = true;
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  // Ask this before touching the entries. It reads a field guarded by the mutex, which this object
  // holds for its whole life.
  bool usable() const { return !registry_.poisoned; }

 private:
  VeskTranslationRunRegistry& registry_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

std::unexpected<std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

}  // namespace

std::string_view run_state_diagnostic_name(VeskTranslationRunState state) {
  switch (state) {
    case State::Running:
      return "Running";
    case State::Cancelling:
      return "Cancelling";
    case State::Completed:
      return "Completed";
    case State::Failed:
      return "Failed";
    case State::Cancelled:
      return "Cancelled";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out a state added later.
  return "Running";
}

std::expected<VeskTranslationRunStatus, std::string> get_vesk_translation_run_status(
    const std::string& run_id, VeskTranslationRunRegistry& registry) {
  RegistryLock lock(registry);
  if (!lock.usable()) return fail(kRunLockUnavailable);
  const auto it = registry.runs.find(run_id);
  if (it == registry.runs.end()) return fail(kRunNotFound);
  // The copy is built before the lock is destroyed, so the caller gets one consistent status that
  // later changes do not touch.
  return it->second.status;
}

std::expected<VeskTranslationRunStatus, std::string> cancel_vesk_translation_run(
    const std::string& run_id, VeskTranslationRunRegistry& registry) {
  RegistryLock lock(registry);
  if (!lock.usable()) return fail(kRunLockUnavailable);
  const auto it = registry.runs.find(run_id);
  if (it == registry.runs.end()) {
    std::fprintf(stderr,
                 "[vesk-cancel] cancel_vesk_translation_run: run_id=%s NOT FOUND in registry\n",
                 run_id.c_str());
    return fail(kRunNotFound);
  }
  auto& record = it->second;
  // Taken before the state changes below, so the log shows the state the cancel found. The view is
  // not promised to end in a null character, hence the explicit length in the format.
  const auto was = run_state_diagnostic_name(record.status.state);
  std::fprintf(stderr,
               "[vesk-cancel] cancel_vesk_translation_run: setting flag for run_id=%s (was "
               "state=%.*s)\n",
               run_id.c_str(), static_cast<int>(was.size()), was.data());
  record.cancel_flag.cancel();
  // The flag is set whatever the state, but only a Running entry moves to Cancelling. A cancel
  // that arrives after the end leaves Completed, Failed or Cancelled and its message as they were.
  if (record.status.state == State::Running) {
    record.status.state = State::Cancelling;
    record.status.message = "正在停止翻译。";
  }
  return record.status;
}

// ---- Live runs ----------------------------------------------------------------

LiveRunClaim::LiveRunClaim(LiveRunClaim&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      run_id_(std::move(other.run_id_)),
      file_(std::move(other.file_)) {}

LiveRunClaim& LiveRunClaim::operator=(LiveRunClaim&& other) noexcept {
  if (this != &other) {
    // Gives up the claim held so far before taking the other one; otherwise its file would stay
    // marked as live with no owner left to free it. The self-check matters because release would
    // drop the very claim being assigned.
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    run_id_ = std::move(other.run_id_);
    file_ = std::move(other.file_);
  }
  return *this;
}

LiveRunClaim::~LiveRunClaim() {
  release();
}

// Locks the mutex directly instead of through RegistryLock, so a claim is given back even when the
// registry is poisoned and waiters can still finish. The caller must not hold the mutex. Clearing
// registry_ at the end makes a second call do nothing.
void LiveRunClaim::release() {
  if (registry_ == nullptr) return;
  {
    std::lock_guard lock(registry_->mutex);
    // A claim from acquire_for_save has no run id, so only its file is erased.
    if (!run_id_.empty()) registry_->live_run_ids.erase(run_id_);
    registry_->live_files.erase(file_);
  }
  registry_->claims_released.notify_all();
  registry_ = nullptr;
}

namespace {

// The caller must hold the registry's mutex.
void mark_cancelling(VeskTranslationRunRecord& record) {
  record.cancel_flag.cancel();
  if (record.status.state == State::Running) {
    record.status.state = State::Cancelling;
    record.status.message = "正在停止翻译。";
  }
}

}  // namespace

RunAdmissionHold::RunAdmissionHold(VeskTranslationRunRegistry& registry) : registry_(&registry) {
  std::lock_guard lock(registry.mutex);
  // A count rather than a flag, so holds may overlap: with two of them it stands at 2, and
  // releasing one leaves 1, which still refuses claims.
  ++registry.admission_closed;
  for (const auto& run_id : registry.live_run_ids) {
    const auto it = registry.runs.find(run_id);
    if (it == registry.runs.end()) continue;  // cancelled as it registers
    mark_cancelling(it->second);
    // Counts live ids that have an entry, whatever state it is in. Saves hold a file but no run
    // id, so they are neither cancelled nor counted; wait_until_no_live_run does wait for them.
    ++cancelled_;
  }
}

RunAdmissionHold::RunAdmissionHold(RunAdmissionHold&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), cancelled_(other.cancelled_) {}

RunAdmissionHold& RunAdmissionHold::operator=(RunAdmissionHold&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    cancelled_ = other.cancelled_;
  }
  return *this;
}

RunAdmissionHold::~RunAdmissionHold() { release(); }

void RunAdmissionHold::release() {
  if (registry_ == nullptr) return;
  std::lock_guard lock(registry_->mutex);
  // The count is unsigned, so taking 1 from 0 would wrap to a huge value and keep admission
  // closed.
  if (registry_->admission_closed > 0) --registry_->admission_closed;
  registry_ = nullptr;
}

bool wait_until_no_live_run(VeskTranslationRunRegistry& registry,
                            std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(registry.mutex);
  // The condition is checked before the first wait and again at the deadline, so an idle registry
  // answers true at once. The mutex is free again on return: unless a RunAdmissionHold is kept
  // meanwhile, a new claim can follow directly after a true answer.
  return registry.claims_released.wait_until(
      lock, deadline, [&] { return registry.live_run_ids.empty() && registry.live_files.empty(); });
}

std::expected<LiveRunClaim, std::string> LiveRunClaim::acquire(
    VeskTranslationRunRegistry& registry, const std::string& run_id, const std::string& job_id,
    const std::string& translation_file_id) {
  RegistryLock lock(registry);
  if (!lock.usable()) return fail(kRunLockUnavailable);
  std::pair<std::string, std::string> file{job_id, translation_file_id};
  // The checks and the inserts share one hold of the lock, so two runs asking for the same file
  // cannot both pass. All checks come before the first insert, so a refusal leaves no half-made
  // claim behind.
  if (registry.admission_closed > 0) return fail(kRunAdmissionClosed);
  if (registry.live_run_ids.contains(run_id)) return fail(kRunIdBusy);
  if (registry.live_files.contains(file)) return fail(kRunFileBusy);
  registry.live_run_ids.insert(run_id);
  registry.live_files.insert(file);
  LiveRunClaim claim;
  claim.registry_ = &registry;
  claim.run_id_ = run_id;
  claim.file_ = std::move(file);
  // Returning moves the claim out, which clears registry_ in the local one. That matters because
  // the local claim is destroyed while the lock is still held, and a release that did any work
  // there would lock the same mutex again.
  return claim;
}

std::expected<LiveRunClaim, std::string> LiveRunClaim::acquire_for_save(
    VeskTranslationRunRegistry& registry, const std::string& job_id,
    const std::string& translation_file_id) {
  RegistryLock lock(registry);
  if (!lock.usable()) return fail(kRunLockUnavailable);
  std::pair<std::string, std::string> file{job_id, translation_file_id};
  if (registry.admission_closed > 0) return fail(kRunAdmissionClosed);
  // The file may be held by a run or by another save; both are refused with the same message. The
  // entry added below in turn makes acquire answer that the file is busy.
  if (registry.live_files.contains(file)) return fail(kRunFileBusyForSave);
  registry.live_files.insert(file);
  LiveRunClaim claim;
  claim.registry_ = &registry;
  claim.file_ = std::move(file);
  return claim;
}

std::expected<void, std::string> register_run(VeskTranslationRunRegistry& registry,
                                              const VeskTranslationRunStatus& status,
                                              const kestrin_common::CancelFlag& cancel_flag) {
  RegistryLock lock(registry);
  if (!lock.usable()) return fail(kRunLockUnavailable);
  auto entry =
      registry.runs.insert_or_assign(status.run_id, VeskTranslationRunRecord{status, cancel_flag});
  // A run that claimed its file just before the reset closed admission stops
  // at its first cancel check.
  if (registry.admission_closed > 0) mark_cancelling(entry.first->second);
  return {};
}

// ---- Status changes -------------------------------------------------------------

namespace {

// Writes one change into a status. The handlers take the change by mutable reference and move its
// contents out, so a change can be applied only once. Fields a handler does not name keep their
// value: a failure with a message alone, for example, leaves the completed ids and the segments
// readable.
struct ApplyChange {
  VeskTranslationRunStatus& status;

  void operator()(run_change::NothingToDo&) const {
    status.state = State::Completed;
    status.message = "没有需要翻译的文本。";
  }
  void operator()(run_change::FailedWithMessage& change) const {
    status.state = State::Failed;
    status.message = std::move(change.message);
  }
  void operator()(run_change::Finished& change) const {
    status.state = State::Completed;
    status.message = "翻译运行完成。";
    status.completed_segment_ids = std::move(change.completed_ids);
    status.failed_segment_ids = std::move(change.failed_ids);
  }
  void operator()(run_change::BatchFailed& change) const {
    status.state = State::Failed;
    status.message = std::move(change.message);
    status.failed_segment_ids = std::move(change.failed_ids);
    status.translation_file = std::move(change.translation_file);
    status.segments = std::move(change.segments);
  }
  void operator()(run_change::BatchStarted& change) const {
    status.state = State::Running;
    status.message = "正在翻译当前批次。";
    status.translation_file = std::move(change.translation_file);
    set_segments(change.segments, change.patch);
  }
  // Leaves the state alone, so a Cancelling set while the batch was running stays visible.
  void operator()(run_change::BatchDone& change) const {
    if (change.added_completed_ids) {
      auto& completed = status.completed_segment_ids;
      completed.insert(completed.end(),
                       std::make_move_iterator(change.added_completed_ids->begin()),
                       std::make_move_iterator(change.added_completed_ids->end()));
    } else {
      status.completed_segment_ids = std::move(change.completed_ids);
    }
    // Counted after the list has been updated: 40 ids already there plus 8 added give 48 in the
    // message, while a replacing list of 8 gives 8.
    status.message = fmt::format("已完成 {} 段。", status.completed_segment_ids.size());
    status.translation_file = std::move(change.translation_file);
    set_segments(change.segments, change.patch);
  }

  void set_segments(std::vector<TranslationSegment>& segments,
                    std::optional<run_change::SegmentPatch>& patch) const {
    if (!patch) {
      status.segments = std::move(segments);
      return;
    }
    // A patch needs a list to work on; without one it is dropped.
    if (!status.segments) return;
    for (auto& [position, segment] : *patch) {
      // Positions past the end are skipped, so a patch never lengthens the list: with 5 segments,
      // a patch for positions 1 and 7 replaces the second segment and ignores the other entry.
      if (position < status.segments->size()) (*status.segments)[position] = std::move(segment);
    }
  }
};

}  // namespace

std::expected<VeskTranslationRunStatus, std::string> update_run_status(
    VeskTranslationRunRegistry& registry, const std::string& run_id, RunStatusChange change) {
  RegistryLock lock(registry);
  if (!lock.usable()) return fail(kRunLockUnavailable);
  const auto it = registry.runs.find(run_id);
  if (it == registry.runs.end()) return fail(kRunNotFound);
  std::visit(ApplyChange{it->second.status}, change);
  return it->second.status;
}

std::expected<void, std::string> update_run_status_in_one(VeskTranslationRunRegistry& registry,
                                                          const std::string& run_id,
                                                          std::span<RunStatusChange> changes) {
  RegistryLock lock(registry);
  if (!lock.usable()) return fail(kRunLockUnavailable);
  const auto it = registry.runs.find(run_id);
  if (it == registry.runs.end()) return fail(kRunNotFound);
  // Moves the contents out of the caller's changes, so they must not be reused after a success.
  // When the run is not found they are still untouched.
  for (auto& change : changes) std::visit(ApplyChange{it->second.status}, change);
  return {};
}

// ---- Marking ----------------------------------------------------------------------

void mark_translation_segments_translating(std::vector<TranslationSegment>& segments,
                                           std::span<const std::string> ids) {
  namespace files = kestrin_store::translation_files;
  // The step owns its lists, so the ids are copied out of the caller's span.
  files::apply_translation_step(
      segments, {files::TranslationStepKind::Translating, {ids.begin(), ids.end()}, {}, {}});
}

void mark_translation_segments_done(std::vector<TranslationSegment>& segments,
                                    std::span<const std::string> ids,
                                    std::span<const std::string> translations) {
  namespace files = kestrin_store::translation_files;
  files::apply_translation_step(segments, {files::TranslationStepKind::Done,
                                           {ids.begin(), ids.end()},
                                           {translations.begin(), translations.end()},
                                           {}});
}

void mark_translation_segments_failed(std::vector<TranslationSegment>& segments,
                                      std::span<const std::string> ids, const std::string& error) {
  namespace files = kestrin_store::translation_files;
  files::apply_translation_step(
      segments, {files::TranslationStepKind::Failed, {ids.begin(), ids.end()}, {}, error});
}

// ---- Saving ------------------------------------------------------------------------

namespace {

// The file list and its entry for the translation file, or the message.
std::expected<std::pair<std::vector<KestrinTranslationFile>, std::size_t>, std::string>
find_run_file(const std::filesystem::path& job_dir, const std::string& translation_file_id) {
  // Takes no lock itself; both callers hold the store's lock around it. If an id occurs twice in
  // the list, the first entry is used.
  auto list = kestrin_store::store::read_translation_files(job_dir);
  if (!list) return std::unexpected(std::move(list.error()));
  auto entry = std::find_if(list->begin(), list->end(), [&](const KestrinTranslationFile& file) {
    return file.id == translation_file_id;
  });
  if (entry == list->end()) return fail("译文文件不存在，无法保存翻译运行状态。");
  // Worked out before the list is moved into the result, since begin() of a moved-from list no
  // longer marks the start of these entries.
  const auto index = static_cast<std::size_t>(entry - list->begin());
  return std::pair{std::move(*list), index};
}

KestrinTranslationFile rebuilt_record(const KestrinTranslationFile& entry,
                                      const std::string& language,
                                      const std::vector<TranslationSegment>& segments) {
  // A blank language keeps the one on record: with "de" stored, a blank argument gives "de" and
  // "fr" gives "fr". Apart from that, only the source file id is carried over from the old entry;
  // the segments supply the rest.
  const std::string& lang = kestrin_common::text::is_blank(language) ? entry.target_lang : language;
  return kestrin_store::translation_files::build_translation_file(entry.source_file_id, lang,
                                                                 segments);
}

}  // namespace

std::expected<SavedRunSegments, std::string> save_run_segments(
    const std::filesystem::path& job_dir, const std::string& translation_file_id,
    const std::string& language, std::vector<TranslationSegment> segments) {
  namespace store = kestrin_store::store;
  namespace files = kestrin_store::translation_files;
  // The file list is shared with the job commands; read, change and write it
  // back under the store's lock so no other writer slips in between.
  auto guard = store::lock_store();
  // Looked up before anything is written, so an unknown file id leaves the disk unchanged.
  auto found = find_run_file(job_dir, translation_file_id);
  if (!found) return std::unexpected(std::move(found.error()));
  auto& [list, index] = *found;
  // The journal goes only once the segment file and the record are both on
  // disk: until then, readers build the record from the segments.
  if (auto written =
          files::write_translation_segments_keeping_journal(job_dir, translation_file_id, segments);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto fresh = rebuilt_record(list[index], language, segments);
  list[index] = fresh;
  if (auto written = store::write_translation_files(job_dir, list); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // A failure here is reported as a failed save although the segment file and the record have both
  // been written by then.
  if (auto removed = files::remove_translation_journal(job_dir, translation_file_id); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return SavedRunSegments{std::move(fresh), std::move(segments)};
}

std::expected<KestrinTranslationFile, std::string> run_file_record(
    const std::filesystem::path& job_dir, const std::string& translation_file_id,
    const std::string& language, const std::vector<TranslationSegment>& segments) {
  // Held only for this call, so the answer reflects the file list as it was read here and a later
  // writer may change it.
  auto guard = kestrin_store::store::lock_store();
  auto found = find_run_file(job_dir, translation_file_id);
  if (!found) return std::unexpected(std::move(found.error()));
  return rebuilt_record(found->first[found->second], language, segments);
}

std::expected<VeskTranslationRunStatus, std::string> cancel_current_run(
    VeskTranslationRunRegistry& registry, const std::filesystem::path& job_dir,
    const std::string& run_id, const std::string& translation_file_id, const std::string& language,
    std::vector<TranslationSegment>& segments, std::span<const std::string> batch_ids) {
  // Holds views into batch_ids, which stays in place for the whole call.
  const std::unordered_set<std::string_view> in_flight(batch_ids.begin(), batch_ids.end());
  for (auto& segment : segments) {
    if (!in_flight.contains(segment.source_segment_id)) continue;
    kestrin_store::translation_files::put_back_unfinished_segment(segment);
  }
  // Passes a copy, so the caller's working copy keeps the restored segments. If the save fails,
  // the status entry is not changed and the run is not shown as Cancelled.
  auto saved = save_run_segments(job_dir, translation_file_id, language, segments);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Taken only after the save has returned, so polls are not blocked by file access. A failure
  // from here on leaves the restored batch saved on disk.
  RegistryLock lock(registry);
  if (!lock.usable()) return fail(kRunLockUnavailable);
  const auto it = registry.runs.find(run_id);
  if (it == registry.runs.end()) return fail(kRunNotFound);
  auto& status = it->second.status;
  status.state = State::Cancelled;
  status.message = "翻译已停止，当前批次已恢复为待翻译。";
  status.translation_file = std::move(saved->translation_file);
  status.segments = std::move(saved->segments);
  // Copies the entry through the reference, so the final status stays in the registry for later
  // polls. The completed and failed ids are still those of the earlier changes.
  return status;
}

}  // namespace vesk_api
