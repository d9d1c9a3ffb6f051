#include "kestrin_jobs/deletion.h"

#include <fmt/core.h>

#include <array>
#include <system_error>
#include <utility>

#include "common/try.h"
#include "pdf/page_artifact_compression.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_jobs::deletion {

namespace sj = kestrin_common::strict_json;
using kestrin_store::model::KestrinJobSummary;

// ---- Path safety ------------------------------------------------------------------------

namespace {

bool has_dot_component(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

bool strictly_inside(const fs::path& root, const fs::path& target) {
  const auto rest = kestrin_store::path::rest_after_components(target, root);
  if (!rest) return false;
  // Something must remain: the root itself is never a clean-up target.
  for (auto t = *rest; t != target.end(); ++t) {
    if (!t->empty()) return true;
  }
  return false;
}

}  // namespace

// Removes `target` when it exists, unless it passes through a linked directory
// below `base`. The failure is the reason alone.
std::expected<void, std::string> remove_unlinked(const fs::path& base, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return {};
  if (!kestrin_store::path::no_link_below(base, target)) {
    return std::unexpected("the path passes through a symbolic link");
  }
  fs::remove(target, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

bool is_safe_cleanup_path(const fs::path& jobs_root, const fs::path& target) {
  if (!target.is_absolute() || has_dot_component(target) || has_dot_component(jobs_root)) {
    return false;
  }
  const fs::path normal = target.lexically_normal();
  if (!strictly_inside(jobs_root.lexically_normal(), normal)) return false;
  return kestrin_store::path::no_link_below(jobs_root.lexically_normal(), normal);
}

// ---- Deletion ---------------------------------------------------------------------------

std::expected<fs::path, std::string> move_job_dir_to_trash(const fs::path& jobs_root,
                                                           const fs::path& job_dir,
                                                           const std::string& job_id) {
  const fs::path trash = jobs_root / kTrashDir;
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec) return std::unexpected(fmt::format("无法创建项目回收目录: {}", ec.message()));
  // A linked trash folder would carry the job out of the root before removal.
  if (fs::is_symlink(fs::symlink_status(trash, ec))) {
    return std::unexpected(
        std::string("无法创建项目回收目录: the trash folder is a symbolic link"));
  }
  const fs::path target = trash / fmt::format("{}-{}", job_id, kestrin_store::path::timestamp_ms_string());
  fs::rename(job_dir, target, ec);
  if (ec) return std::unexpected(fmt::format("无法移动项目缓存到回收目录: {}", ec.message()));
  return target;
}

std::expected<void, std::string> record_delete_cleanup_task(const fs::path& jobs_root,
                                                            const std::string& job_id,
                                                            const fs::path& dir,
                                                            std::optional<std::string> last_error) {
  const kestrin_store::store::StoreLock lock = kestrin_store::store::lock_store();
  const fs::path file = jobs_root / kCleanupTasksFile;
  std::vector<DeleteCleanupTask> tasks;
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    auto read = kestrin_store::store::read_json<std::vector<DeleteCleanupTask>>(file);
    if (!read) return std::unexpected(std::move(read.error()));
    tasks = std::move(*read);
  }
  const std::string path_text = kestrin_store::path::display(dir);
  std::erase_if(tasks, [&](const DeleteCleanupTask& t) { return t.path == path_text; });
  tasks.push_back({job_id, path_text, kestrin_store::path::timestamp_ms_string(), std::move(last_error)});
  return kestrin_store::store::write_json(file, tasks);
}

std::expected<void, std::string> cleanup_pending_job_deletions(const fs::path& jobs_root) {
  const kestrin_store::store::StoreLock lock = kestrin_store::store::lock_store();
  const fs::path file = jobs_root / kCleanupTasksFile;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  auto tasks = kestrin_store::store::read_json<std::vector<DeleteCleanupTask>>(file);
  if (!tasks) return std::unexpected(std::move(tasks.error()));

  std::vector<DeleteCleanupTask> remaining;
  for (DeleteCleanupTask& task : *tasks) {
    const fs::path target(task.path);
    // The file is plain JSON anyone can edit: a path that leaves the root, by
    // ".." or through a link, is never removed.
    if (!is_safe_cleanup_path(jobs_root, target)) {
      task.last_error = "清理路径不在 Kestrin jobs 目录内，已跳过。";
      remaining.push_back(std::move(task));
      continue;
    }
    const fs::file_status status = fs::symlink_status(target, ec);
    if (ec || !fs::exists(status)) continue;  // already gone
    fs::remove_all(target, ec);
    if (!ec) continue;
    task.last_error = ec.message();
    remaining.push_back(std::move(task));
  }
  if (remaining.empty()) {
    fs::remove(file, ec);
    return {};
  }
  return kestrin_store::store::write_json(file, remaining);
}

std::expected<KestrinJobDeleteResult, std::string> delete_job(const fs::path& jobs_root,
                                                              const std::string& job_id) {
  const kestrin_store::store::StoreLock lock = kestrin_store::store::lock_store();
  auto job = kestrin_store::store::read_job(jobs_root, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  const std::size_t before = job->index.jobs.size();
  std::erase_if(job->index.jobs, [&](const KestrinJobSummary& s) { return s.id == job_id; });
  const bool removed = job->index.jobs.size() != before;

  std::error_code ec;
  const bool on_disk = fs::exists(fs::symlink_status(job->dir, ec));
  KestrinJobDeleteResult result;
  result.jobs = job->index.jobs;
  if (!removed && !on_disk) {
    result.cleanup_status = "not-found";
    return result;
  }
  // The index goes first: whatever happens to the folder afterwards, the job
  // never comes back into the list.
  if (auto written = kestrin_store::store::write_index(jobs_root, job->index); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (!on_disk) {
    result.cleanup_status = "no-cache";
    return result;
  }

  auto pending =
      [&](const fs::path& dir,
          const std::string& message) -> std::expected<KestrinJobDeleteResult, std::string> {
    if (auto recorded = record_delete_cleanup_task(jobs_root, job_id, dir, message); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    result.cleanup_status = "pending-cleanup";
    result.warning = fmt::format("文档已从列表移除，磁盘缓存稍后重试清理: {}", message);
    return result;
  };
  auto moved = move_job_dir_to_trash(jobs_root, job->dir, job_id);
  if (!moved) return pending(job->dir, moved.error());
  fs::remove_all(*moved, ec);
  if (ec) return pending(*moved, ec.message());
  result.cleanup_status = "deleted";
  return result;
}

std::expected<KestrinJobDeleteResult, std::string> delete_job_stopping_writers(
    const fs::path& jobs_root, const std::string& job_id, PdfTranslationCancelState& cancel_state,
    std::chrono::milliseconds run_wait) {
  // From here until the folder is gone, no PDF run of the job starts.
  const auto no_new_run = cancel_state.close_admission_for_job(job_id);
  cancel_state.request_cancel_for_job(job_id);
  const std::string scope = job_id + ":";
  const kestrin_pdf::page_artifact_compression::CompressionHold no_compression(scope);
  if (auto dir = kestrin_store::path::checked_job_dir(jobs_root, job_id); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  // The run owns its files until it has ended: the folder moves only after it,
  // so nothing the run still writes lands in a folder being removed.
  const auto deadline = std::chrono::steady_clock::now() + run_wait;
  if (!cancel_state.wait_until_job_has_no_run(job_id, deadline)) {
    return std::unexpected(std::string(kRunDidNotStopMessage));
  }
  // A compression pass changes nothing any more; its compressor may still be
  // writing a temporary file. A removal that fails because of it is retried.
  (void)kestrin_pdf::page_artifact_compression::wait_until_no_compression(scope, deadline);
  return delete_job(jobs_root, job_id);
}

std::expected<KestrinJobDeleteResult, std::string> delete_kestrin_job(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id,
    PdfTranslationCancelState& cancel_state) {
  KESTRIN_TRY(const fs::path root, jobs.resolve());
  return delete_job_stopping_writers(root, job_id, cancel_state);
}

}  // namespace kestrin_jobs::deletion
