#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/app_handle.h"
#include "common/strict_json.h"
#include "kestrin_jobs/store/model.h"
#include "kestrin_jobs/store/path.h"
#include "kestrin_jobs/store/pdf_cancel_state.h"

// The job commands: list, load, rename, delete, save segments, delete one file
// of a job and change a file's languages; the deferred clean-up of deleted job
// folders; and the command bodies of import (with the open and folder dialogs).
//
// Every read-modify-write of the index or a job's files here holds the store
// lock (store::lock_store) from the first read to the last write, so that the
// synchronous commands on the main thread and the asynchronous ones on the pool
// cannot drop each other's changes.
namespace kestrin_jobs::import {

namespace fs = std::filesystem;
using model::KestrinJobBundle;
using model::KestrinJobSummary;
using model::Segment;

// One folder whose removal failed and is retried on the next listing; an
// element of "delete_cleanup_tasks.json" in the jobs root.
struct DeleteCleanupTask {
  std::string job_id;
  std::string path;
  std::string created_at;
  std::optional<std::string> last_error;

  bool operator==(const DeleteCleanupTask&) const = default;
};
void write_record(kestrin_common::strict_json::Writer& writer, const DeleteCleanupTask& value);
std::expected<DeleteCleanupTask, std::string> read_record(
    const kestrin_common::strict_json::Value& value,
    const kestrin_common::strict_json::Source& source, std::type_identity<DeleteCleanupTask>);

// The answer of `delete_kestrin_job`.
struct KestrinJobDeleteResult {
  std::vector<KestrinJobSummary> jobs;
  std::string cleanup_status;  // "deleted", "no-cache", "not-found" or "pending-cleanup"
  std::optional<std::string> warning;
};
std::string to_command_json(const KestrinJobDeleteResult& value);

// The answer of `delete_kestrin_job_file`.
struct KestrinJobFileDeleteResult {
  bool deleted_job = false;
  std::vector<KestrinJobSummary> jobs;
  std::optional<KestrinJobBundle> bundle;
  std::string message;
};
std::string to_command_json(const KestrinJobFileDeleteResult& value);

inline constexpr std::string_view kCleanupTasksFile = "delete_cleanup_tasks.json";
inline constexpr std::string_view kTrashDir = ".trash";

// True when a stored clean-up path may be removed: an absolute path strictly
// inside the jobs root, without "." or ".." components, and with no symbolic
// link between the root and the folder, so nothing outside the root can be
// reached through it.
bool is_safe_cleanup_path(const fs::path& jobs_root, const fs::path& target);

// ---- Deletion -------------------------------------------------------------------

std::expected<KestrinJobDeleteResult, std::string> delete_job_in(const fs::path& jobs_root,
                                                                 const std::string& job_id);
std::expected<KestrinJobDeleteResult, std::string> delete_job(const kestrin_shell::AppHandle& app,
                                                              const std::string& job_id);
std::expected<fs::path, std::string> move_job_dir_to_trash(const fs::path& jobs_root,
                                                           const fs::path& job_dir,
                                                           const std::string& job_id);
std::expected<void, std::string> record_delete_cleanup_task(const fs::path& jobs_root,
                                                            const std::string& job_id,
                                                            const fs::path& dir,
                                                            std::optional<std::string> last_error);
std::expected<void, std::string> cleanup_pending_job_deletions_in(const fs::path& jobs_root);
std::expected<void, std::string> cleanup_pending_job_deletions(const kestrin_shell::AppHandle& app);

// ---- Listing ----------------------------------------------------------------------

// Retries pending deletions, re-syncs every job's summary from its files and
// rewrites the index.
std::expected<std::vector<KestrinJobSummary>, std::string> list_jobs_in(const fs::path& jobs_root);

// ---- Job edits ----------------------------------------------------------------------

std::expected<std::vector<KestrinJobSummary>, std::string> rename_job_in(const fs::path& jobs_root,
                                                                         const std::string& job_id,
                                                                         const std::string& name);
std::expected<KestrinJobBundle, std::string> save_segments_in(const fs::path& jobs_root,
                                                              const std::string& job_id,
                                                              std::vector<Segment> segments);
std::expected<KestrinJobFileDeleteResult, std::string> delete_job_file_in(
    const fs::path& jobs_root, const std::string& job_id, const std::string& file_id);
std::expected<KestrinJobBundle, std::string> update_job_file_languages_in(
    const fs::path& jobs_root, const std::string& job_id, const std::string& file_id,
    const std::optional<std::string>& source_lang, const std::string& target_lang);

std::expected<std::vector<KestrinJobSummary>, std::string> rename_job(
    const kestrin_shell::AppHandle& app, const std::string& job_id, const std::string& name);
std::expected<KestrinJobBundle, std::string> save_segments(const kestrin_shell::AppHandle& app,
                                                           const std::string& job_id,
                                                           std::vector<Segment> segments);
std::expected<KestrinJobFileDeleteResult, std::string> delete_job_file(
    const kestrin_shell::AppHandle& app, const std::string& job_id, const std::string& file_id);
std::expected<KestrinJobBundle, std::string> update_job_file_languages(
    const kestrin_shell::AppHandle& app, const std::string& job_id, const std::string& file_id,
    const std::optional<std::string>& source_lang, const std::string& target_lang);

}  // namespace kestrin_jobs::import

// The command bodies, as the command table calls them.
namespace kestrin_jobs {

using PickedPath = std::optional<std::string>;

std::expected<std::vector<model::KestrinJobSummary>, std::string> list_kestrin_jobs(
    const kestrin_shell::AppHandle& app);
std::expected<model::KestrinJobBundle, std::string> load_kestrin_job(
    const kestrin_shell::AppHandle& app, const std::string& job_id);
std::expected<import::KestrinJobDeleteResult, std::string> delete_kestrin_job(
    const kestrin_shell::AppHandle& app, PdfTranslationCancelState& cancel_state,
    const std::string& job_id);

// Open dialogs: the chosen path, or nothing when the user cancels. They wait for
// the answer on the calling (pool) thread, never on the main thread.
std::expected<PickedPath, std::string> pick_kestrin_import_path(
    const kestrin_shell::AppHandle& app);
std::expected<PickedPath, std::string> pick_kestrin_import_directory(
    const kestrin_shell::AppHandle& app);

}  // namespace kestrin_jobs
