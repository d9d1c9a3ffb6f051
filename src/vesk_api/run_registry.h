#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/cancel_flag.h"
#include "common/record_fields.h"
#include "store/model.h"

// Translation runs of a job's translation file: the registry every run reports
// to, the status record the interface polls, and the operations the three run
// drivers share (marking a batch, saving the file, stopping at a cancel).
namespace vesk_api {

using kestrin_store::model::KestrinTranslationFile;
using kestrin_store::model::TranslationSegment;

enum class VeskTranslationRunState { Running, Cancelling, Completed, Failed, Cancelled };

constexpr auto enum_words(std::type_identity<VeskTranslationRunState>) {
  using S = VeskTranslationRunState;
  return kestrin_common::record_fields::words<S>({{S::Running, "running"},
                                                  {S::Cancelling, "cancelling"},
                                                  {S::Completed, "completed"},
                                                  {S::Failed, "failed"},
                                                  {S::Cancelled, "cancelled"}});
}
// "running", "cancelling", ... as the status record writes it.
inline std::string_view run_state_word(VeskTranslationRunState state) {
  return kestrin_common::record_fields::word_of(state);
}
// "Running", "Cancelling", ... as diagnostics print it.
std::string_view run_state_diagnostic_name(VeskTranslationRunState state);

// The status of one run as the interface polls it. Copied out of the registry
// whole; it carries no secret of the provider call.
struct VeskTranslationRunStatus {
  std::string run_id;
  std::string job_id;
  std::string translation_file_id;
  VeskTranslationRunState state = VeskTranslationRunState::Running;
  std::vector<std::string> completed_segment_ids;
  std::vector<std::string> failed_segment_ids;
  std::string message;
  std::optional<KestrinTranslationFile> translation_file;
  std::optional<std::vector<TranslationSegment>> segments;
};

constexpr auto record_table(std::type_identity<VeskTranslationRunStatus>) {
  namespace rf = kestrin_common::record_fields;
  using S = VeskTranslationRunStatus;
  return rf::table("VeskTranslationRunStatus", rf::field("runId", &S::run_id),
                   rf::field("jobId", &S::job_id),
                   rf::field("translationFileId", &S::translation_file_id),
                   rf::field("state", &S::state),
                   rf::field("completedSegmentIds", &S::completed_segment_ids),
                   rf::field("failedSegmentIds", &S::failed_segment_ids),
                   rf::field("message", &S::message),
                   rf::field("translationFile", &S::translation_file),
                   rf::field("segments", &S::segments));
}

struct VeskTranslationRunRecord {
  VeskTranslationRunStatus status;
  // Shared with the run driver and the provider call in flight.
  kestrin_common::CancelFlag cancel_flag;
};

// The shared state of translation runs: a mutex over the runs keyed by run id.
// The lock guards one map operation and one status copy at a time and is never
// held across file access or a network call. Entries stay after their run has
// ended so that its final status remains readable.
//
// Besides the entries, the registry remembers which runs are live and which
// translation files they write. Every run rewrites the whole segment file and
// the file list from its own working copy, so a second live run on the same
// file (or under the id of a live run) would overwrite the first run's results
// with its stale copy; starting one is refused instead (see LiveRunClaim).
struct VeskTranslationRunRegistry {
  std::mutex mutex;
  // Set when an operation failed while it held the lock (an exception escaped
  // the critical section); from then on every operation answers the lock
  // failure, as the entries may be half-changed.
  bool poisoned = false;
  std::unordered_map<std::string, VeskTranslationRunRecord> runs;
  std::set<std::string> live_run_ids;
  std::set<std::pair<std::string, std::string>> live_files;  // (job id, translation file id)
  // While above 0 (the local-data reset), no run or save claims a file, and a
  // run registering is cancelled at once.
  std::size_t admission_closed = 0;
  // Notified whenever a live run or save lets go of its claim.
  std::condition_variable claims_released;
};

inline constexpr std::string_view kRunLockUnavailable = "翻译运行状态锁不可用。";
inline constexpr std::string_view kRunNotFound = "翻译运行不存在。";
inline constexpr std::string_view kRunFileBusy =
    "该译文文件已有翻译运行正在进行，请等待它结束或先停止它。";
inline constexpr std::string_view kRunFileBusyForSave =
    "该译文文件正在翻译，无法保存修改，请等待翻译结束或先停止它。";
inline constexpr std::string_view kRunIdBusy = "该翻译运行 id 正在使用中，请等待它结束或先停止它。";
inline constexpr std::string_view kRunAdmissionClosed = "正在清除本地数据，暂时无法开始翻译。";

// The commands of the interface.
std::expected<VeskTranslationRunStatus, std::string> get_vesk_translation_run_status(
    const std::string& run_id, VeskTranslationRunRegistry& registry);
std::expected<VeskTranslationRunStatus, std::string> cancel_vesk_translation_run(
    const std::string& run_id, VeskTranslationRunRegistry& registry);

// A run's hold on its run id and translation file while it is live. Taken
// before the run reads the segment file and released when the run driver
// returns, whatever the outcome.
class LiveRunClaim {
 public:
  LiveRunClaim() = default;
  LiveRunClaim(LiveRunClaim&& other) noexcept;
  LiveRunClaim& operator=(LiveRunClaim&& other) noexcept;
  LiveRunClaim(const LiveRunClaim&) = delete;
  LiveRunClaim& operator=(const LiveRunClaim&) = delete;
  ~LiveRunClaim();

  // Claims the run id and the (job, translation file) pair, or answers why not.
  static std::expected<LiveRunClaim, std::string> acquire(VeskTranslationRunRegistry& registry,
                                                          const std::string& run_id,
                                                          const std::string& job_id,
                                                          const std::string& translation_file_id);
  // Claims the (job, translation file) pair alone, for a save of the
  // interface's edits: a run rewrites the whole file from its own copy, so an
  // edit saved while one is live would be overwritten by its next save. Refused
  // while a run holds the file; while the save holds it, no run can start on it.
  static std::expected<LiveRunClaim, std::string> acquire_for_save(
      VeskTranslationRunRegistry& registry, const std::string& job_id,
      const std::string& translation_file_id);

 private:
  void release();
  VeskTranslationRunRegistry* registry_ = nullptr;
  std::string run_id_;
  std::pair<std::string, std::string> file_;
};

// Closes admission until the hold is destroyed and cancels every live run (as
// cancel_vesk_translation_run does); a run that claimed its file but has not
// registered yet is cancelled as it registers. What the local-data reset
// holds while it deletes the jobs the runs write into.
class RunAdmissionHold {
 public:
  RunAdmissionHold() = default;
  explicit RunAdmissionHold(VeskTranslationRunRegistry& registry);
  RunAdmissionHold(RunAdmissionHold&& other) noexcept;
  RunAdmissionHold& operator=(RunAdmissionHold&& other) noexcept;
  RunAdmissionHold(const RunAdmissionHold&) = delete;
  RunAdmissionHold& operator=(const RunAdmissionHold&) = delete;
  ~RunAdmissionHold();

  // How many live runs were told to stop.
  std::size_t cancelled() const { return cancelled_; }

 private:
  void release();
  VeskTranslationRunRegistry* registry_ = nullptr;
  std::size_t cancelled_ = 0;
};

// Waits until no run or save holds a claim, or until `deadline`; true when none does.
bool wait_until_no_live_run(VeskTranslationRunRegistry& registry,
                            std::chrono::steady_clock::time_point deadline);

// Puts a new entry under the run id, replacing an old one.
std::expected<void, std::string> register_run(VeskTranslationRunRegistry& registry,
                                              const VeskTranslationRunStatus& status,
                                              const kestrin_common::CancelFlag& cancel_flag);

// The six ways a run driver changes its status.
namespace run_change {
struct NothingToDo {};
struct FailedWithMessage {
  std::string message;
};
struct Finished {
  std::vector<std::string> completed_ids;
  std::vector<std::string> failed_ids;
};
struct BatchFailed {
  std::vector<std::string> failed_ids;
  std::string message;
  KestrinTranslationFile translation_file;
  std::vector<TranslationSegment> segments;
};
// Entries of the status's segment list to replace, by position: what a run
// whose steps touched only these sends instead of the whole list. An empty
// patch leaves the list as it is.
using SegmentPatch = std::vector<std::pair<std::size_t, TranslationSegment>>;
struct BatchStarted {
  KestrinTranslationFile translation_file;
  std::vector<TranslationSegment> segments;
  // When set, applied to the status's segments instead of `segments`.
  std::optional<SegmentPatch> patch = std::nullopt;
};
struct BatchDone {
  std::vector<std::string> completed_ids;
  KestrinTranslationFile translation_file;
  std::vector<TranslationSegment> segments;
  // When set, applied to the status's segments instead of `segments`.
  std::optional<SegmentPatch> patch = std::nullopt;
  // When set, the ids this batch completed, added to the status's completed
  // ids instead of replacing them by `completed_ids`: a run that reports every
  // batch this way does not copy the whole list each time.
  std::optional<std::vector<std::string>> added_completed_ids = std::nullopt;
};
}  // namespace run_change

using RunStatusChange =
    std::variant<run_change::NothingToDo, run_change::FailedWithMessage, run_change::Finished,
                 run_change::BatchFailed, run_change::BatchStarted, run_change::BatchDone>;

// Applies one change to the run's status under the lock; answers a copy.
std::expected<VeskTranslationRunStatus, std::string> update_run_status(
    VeskTranslationRunRegistry& registry, const std::string& run_id, RunStatusChange change);

// Applies several changes in order under one hold of the lock, so a poll sees
// the status before all of them or after all of them; answers no copy.
std::expected<void, std::string> update_run_status_in_one(VeskTranslationRunRegistry& registry,
                                                          const std::string& run_id,
                                                          std::span<RunStatusChange> changes);

// The marking of a batch in the working copy of a translation file's segments.
void mark_translation_segments_translating(std::vector<TranslationSegment>& segments,
                                           std::span<const std::string> ids);
void mark_translation_segments_done(std::vector<TranslationSegment>& segments,
                                    std::span<const std::string> ids,
                                    std::span<const std::string> translations);
void mark_translation_segments_failed(std::vector<TranslationSegment>& segments,
                                      std::span<const std::string> ids, const std::string& error);

struct SavedRunSegments {
  KestrinTranslationFile translation_file;
  std::vector<TranslationSegment> segments;
};

// Writes the segment file, rebuilds the file's record in "translation_files.json"
// and answers both.
std::expected<SavedRunSegments, std::string> save_run_segments(
    const std::filesystem::path& job_dir, const std::string& translation_file_id,
    const std::string& language, std::vector<TranslationSegment> segments);

// The record save_run_segments would write for these segments, without writing
// anything; its failures are those of the save's reading.
std::expected<KestrinTranslationFile, std::string> run_file_record(
    const std::filesystem::path& job_dir, const std::string& translation_file_id,
    const std::string& language, const std::vector<TranslationSegment>& segments);

// Stops a run at a cancel: the batch in flight goes back to its earlier
// translation, or to pending where it had none; the file is saved and the
// state becomes cancelled.
std::expected<VeskTranslationRunStatus, std::string> cancel_current_run(
    VeskTranslationRunRegistry& registry, const std::filesystem::path& job_dir,
    const std::string& run_id, const std::string& translation_file_id, const std::string& language,
    std::vector<TranslationSegment>& segments, std::span<const std::string> batch_ids);

}  // namespace vesk_api
