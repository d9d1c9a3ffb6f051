#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/strict_json.h"
#include "store/model.h"
#include "store/path.h"
#include "kestrin_jobs/pdf_cancel_state.h"

// Deleting jobs: the index entry goes first, then the folder moves to the trash
// and is removed; a removal that fails is recorded in
// "delete_cleanup_tasks.json" and retried on the next listing. Everything that
// removes files checks that the path stays strictly inside the jobs root and
// never passes through a symbolic link.
//
// Every read-modify-write here holds the store lock from the first read to the
// last write.
namespace kestrin_jobs::deletion {

namespace fs = std::filesystem;
using kestrin_store::model::KestrinJobSummary;

// One folder whose removal failed and is retried on the next listing; an
// element of "delete_cleanup_tasks.json" in the jobs root.
struct DeleteCleanupTask {
  std::string job_id;
  std::string path;
  std::string created_at;
  std::optional<std::string> last_error;

  bool operator==(const DeleteCleanupTask&) const = default;
};
constexpr auto record_table(std::type_identity<DeleteCleanupTask>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("DeleteCleanupTask", rf::field("jobId", &DeleteCleanupTask::job_id),
                   rf::field("path", &DeleteCleanupTask::path),
                   rf::field("createdAt", &DeleteCleanupTask::created_at),
                   rf::field("lastError", &DeleteCleanupTask::last_error));
}

// The answer of `delete_kestrin_job`.
struct KestrinJobDeleteResult {
  std::vector<KestrinJobSummary> jobs;
  std::string cleanup_status;  // "deleted", "no-cache", "not-found" or "pending-cleanup"
  std::optional<std::string> warning;
};
constexpr auto record_table(std::type_identity<KestrinJobDeleteResult>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("KestrinJobDeleteResult", rf::field("jobs", &KestrinJobDeleteResult::jobs),
                   rf::field("cleanupStatus", &KestrinJobDeleteResult::cleanup_status),
                   rf::field("warning", &KestrinJobDeleteResult::warning));
}

inline constexpr std::string_view kCleanupTasksFile = "delete_cleanup_tasks.json";
inline constexpr std::string_view kTrashDir = ".trash";

// ---- Path safety -------------------------------------------------------------------

// True when a stored clean-up path may be removed: an absolute path strictly
// inside the jobs root, without "." or ".." components, and with no symbolic
// link between the root and the folder, so nothing outside the root can be
// reached through it.
bool is_safe_cleanup_path(const fs::path& jobs_root, const fs::path& target);

// Removes `target` when it exists, unless it passes through a linked directory
// below `base`. The failure is the reason alone.
std::expected<void, std::string> remove_unlinked(const fs::path& base, const fs::path& target);

// ---- Steps -------------------------------------------------------------------------

// Deletes the job below a known root: the deletion itself, also used when the
// last file of a job is deleted.
std::expected<KestrinJobDeleteResult, std::string> delete_job(const fs::path& jobs_root,
                                                              const std::string& job_id);
std::expected<fs::path, std::string> move_job_dir_to_trash(const fs::path& jobs_root,
                                                           const fs::path& job_dir,
                                                           const std::string& job_id);
std::expected<void, std::string> record_delete_cleanup_task(const fs::path& jobs_root,
                                                            const std::string& job_id,
                                                            const fs::path& dir,
                                                            std::optional<std::string> last_error);
// Retries the recorded removals; called by every listing.
std::expected<void, std::string> cleanup_pending_job_deletions(const fs::path& jobs_root);

// ---- The command --------------------------------------------------------------------

// How long a deletion waits for the job's PDF run to end.
inline constexpr std::chrono::seconds kRunStopWait{30};
inline constexpr std::string_view kRunDidNotStopMessage =
    "PDF 翻译未能及时停止，文档未删除，请稍后重试。";

// Deletes the job once nothing of this process writes into its folder any
// more: no PDF run of the job is admitted from the start, a live one is
// cancelled and waited for (at most `run_wait`; when it does not end, nothing
// is deleted), and no page compression of the job changes a file meanwhile.
std::expected<KestrinJobDeleteResult, std::string> delete_job_stopping_writers(
    const fs::path& jobs_root, const std::string& job_id, PdfTranslationCancelState& cancel_state,
    std::chrono::milliseconds run_wait = kRunStopWait);

// The command: delete_job_stopping_writers below the application's jobs root.
std::expected<KestrinJobDeleteResult, std::string> delete_kestrin_job(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, PdfTranslationCancelState& cancel_state);

}  // namespace kestrin_jobs::deletion
