/*
 * Lists, renames, edits and deletes stored jobs, and opens the two import dialogs. The functions
 * ending in "_in" do the work under a given jobs root and hold the store lock; their counterparts
 * with an application handle find the root and pass it on. A job edit reads what it needs, changes
 * it in memory, then writes the job's own files and the index last. Deleting a job goes the other
 * way round: the index first, then the folder, by way of a trash folder. A folder that cannot be
 * removed is noted in a task list, which the next listing works through.
 */
#include "kestrin_jobs/job_commands.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "shell/dialogs.h"
#include "kestrin_jobs/store/path.h"
#include "kestrin_jobs/store/revisions.h"
#include "kestrin_jobs/store/segmenter.h"
#include "kestrin_jobs/store/store.h"
#include "kestrin_jobs/store/document.h"
#include "kestrin_jobs/store/translation_files.h"

namespace kestrin_jobs::import {

namespace sj = kestrin_common::strict_json;
namespace text = kestrin_common::text;
using model::KestrinDocument;
using model::KestrinJobIndex;
using model::KestrinSourceFile;
using model::KestrinTranslationFile;
using model::TranslationRevision;

// ---- Records ------------------------------------------------------------------------

void write_record(sj::Writer& writer, const DeleteCleanupTask& value) {
  // The four names must stay the same as those in kKeys of read_record, which reads these objects
  // back from the clean-up list.
  writer.begin_object();
  writer.member("jobId", value.job_id);
  writer.member("path", value.path);
  writer.member("createdAt", value.created_at);
  writer.member("lastError", value.last_error);
  writer.end_object();
}

// Fields are read one by one and the first one that fails ends the read with its error, so a
// half-filled task is never returned. The unnamed type_identity parameter only selects this
// overload, since C++ cannot overload on the return type alone.
std::expected<DeleteCleanupTask, std::string> read_record(const sj::Value& value,
                                                          const sj::Source& source,
                                                          std::type_identity<DeleteCleanupTask>) {
  // The numbers passed to the reader below are positions in this array: 0 is "jobId", 3 is
  // "lastError". Reordering the names without the calls would put values into the wrong fields.
  static constexpr std::array<std::string_view, 4> kKeys = {"jobId", "path", "createdAt",
                                                            "lastError"};
  auto reader = sj::ObjectReader::open(value, "struct DeleteCleanupTask", kKeys, source);
  if (!reader) return std::unexpected(std::move(reader.error()));
  DeleteCleanupTask task;
  auto job_id = reader->string(0);
  if (!job_id) return std::unexpected(std::move(job_id.error()));
  auto task_path = reader->string(1);
  if (!task_path) return std::unexpected(std::move(task_path.error()));
  auto created_at = reader->string(2);
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  // The one field read as optional, because a task can be recorded without an error text.
  auto last_error = reader->optional_string(3);
  if (!last_error) return std::unexpected(std::move(last_error.error()));
  task.job_id = std::move(*job_id);
  task.path = std::move(*task_path);
  task.created_at = std::move(*created_at);
  task.last_error = std::move(*last_error);
  return task;
}

namespace {

// Writes a bare array, so inside an object the caller has to write the key first, as both
// to_command_json functions do.
void write_summaries(sj::Writer& writer, const std::vector<KestrinJobSummary>& jobs) {
  writer.begin_array();
  for (const auto& job : jobs) model::write_record(writer, job);
  writer.end_array();
}

}  // namespace

std::string to_command_json(const KestrinJobDeleteResult& value) {
  sj::Writer writer(sj::Form::Compact);
  writer.begin_object();
  writer.key("jobs");
  write_summaries(writer, value.jobs);
  writer.member("cleanupStatus", value.cleanup_status);
  writer.member("warning", value.warning);
  writer.end_object();
  return writer.take();
}

std::string to_command_json(const KestrinJobFileDeleteResult& value) {
  sj::Writer writer(sj::Form::Compact);
  writer.begin_object();
  writer.member("deletedJob", value.deleted_job);
  writer.key("jobs");
  write_summaries(writer, value.jobs);
  // The "bundle" key is written in both cases, with null when the whole job was deleted and there
  // is no job left to show.
  writer.key("bundle");
  if (value.bundle) {
    model::write_record(writer, *value.bundle);
  } else {
    writer.null();
  }
  writer.member("message", value.message);
  writer.end_object();
  return writer.take();
}

// ---- Path safety ------------------------------------------------------------------------

namespace {

// Compares whole components, not characters: "a/../b" is split into "a", ".." and "b" and is
// caught, while a name such as "a..b" passes.
bool has_dot_component(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

// True when no component of `target` below `base`, the last one excepted, is a
// symbolic link. Removing a path through a linked directory would reach outside
// `base`; the last component itself may be a link, since removing a link
// removes only the link. Components that do not exist end the walk: nothing
// beyond them exists either.
bool no_link_below(const fs::path& base, const fs::path& target) {
  // A purely textual step. The result starts with ".." when the target lies outside the base, is
  // "." when both are equal, and is empty when no relative path can be formed; the next line
  // refuses all three. That also guarantees at least one component for the --last below.
  const fs::path relative = target.lexically_relative(base);
  if (relative.empty() || has_dot_component(relative)) return false;
  fs::path current = base;
  auto last = relative.end();
  --last;
  // For base "/j" and target "/j/sources/a/x.txt" the loop looks at "/j/sources" and
  // "/j/sources/a" and stops before "x.txt".
  for (auto it = relative.begin(); it != last; ++it) {
    current /= *it;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(current, ec);
    if (ec) return true;
    if (fs::is_symlink(status)) return false;
  }
  return true;
}

// Removes `target` when it exists, unless it passes through a linked directory
// below `base`. The failure is the reason alone.
std::expected<void, std::string> remove_unlinked(const fs::path& base, const fs::path& target) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as existing and gets
  // removed. A target that is not there is a success, which lets a deletion be repeated.
  if (!fs::exists(fs::symlink_status(target, ec))) return {};
  if (!no_link_below(base, target)) {
    return std::unexpected("the path passes through a symbolic link");
  }
  // Not recursive: this takes a file, a link or an empty directory, and a directory with content
  // gives an error.
  fs::remove(target, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Tells whether the target lies below the root by at least one real component. Both callers' paths
// must already be in normal form, because the comparison goes component by component.
bool strictly_inside(const fs::path& root, const fs::path& target) {
  const auto rest = path::rest_after_components(target, root);
  if (!rest) return false;
  // Something must remain: the root itself is never a clean-up target.
  for (auto t = *rest; t != target.end(); ++t) {
    // A trailing separator shows up as an empty last component, so "/jobs/" against the root
    // "/jobs" leaves only "" and does not count as being inside.
    if (!t->empty()) return true;
  }
  return false;
}

}  // namespace

// The gate before a recursive removal of a path read from the task list. The path must be
// absolute, free of "." and "..", strictly below the root, and not reached through a linked
// directory. Only the last test looks at the disk.
bool is_safe_cleanup_path(const fs::path& jobs_root, const fs::path& target) {
  if (!target.is_absolute() || has_dot_component(target) || has_dot_component(jobs_root)) {
    return false;
  }
  // The dot test has to come before this: lexically_normal folds ".." away, so "/jobs/a/../b"
  // would become "/jobs/b" and the test would find nothing.
  const fs::path normal = target.lexically_normal();
  if (!strictly_inside(jobs_root.lexically_normal(), normal)) return false;
  return no_link_below(jobs_root.lexically_normal(), normal);
}

namespace {

// Writes what an edit of the job's files changed: the document, the segments
// and the revisions, in that order.
std::expected<void, std::string> write_job_content(const fs::path& job_dir,
                                                   const KestrinDocument& document,
                                                   const std::vector<Segment>& segments,
                                                   const std::vector<TranslationRevision>& revisions) {
  // The first write that fails ends the sequence and its error is returned. Callers write the
  // index only after this has succeeded.
  if (auto w = store::write_json(job_dir / "document.json", document); !w) return w;
  if (auto w = store::write_json(job_dir / "segments.json", segments); !w) return w;
  return store::write_translation_revisions(job_dir, revisions);
}

// The answer of a job edit: the job as it now stands.
KestrinJobBundle edited_bundle(KestrinJobSummary summary, KestrinDocument document,
                               std::vector<Segment> segments,
                               std::vector<KestrinTranslationFile> files,
                               std::vector<TranslationRevision> revisions) {
  // Only puts the parts together and touches no file. The arguments are taken by value and moved
  // on, so callers hand over their objects and must not use them afterwards.
  KestrinJobBundle bundle;
  bundle.job = std::move(summary);
  bundle.document = std::move(document);
  bundle.segments = std::move(segments);
  bundle.translation_files = std::move(files);
  bundle.translation_revisions = std::move(revisions);
  return bundle;
}

}  // namespace

// ---- Deletion ---------------------------------------------------------------------------

std::expected<fs::path, std::string> move_job_dir_to_trash(const fs::path& jobs_root,
                                                           const fs::path& job_dir,
                                                           const std::string& job_id) {
  // The trash folder lies under the jobs root itself, so the move is a plain rename and no data is
  // copied. When any step here fails, the job folder is still at its old place, and delete_job_in
  // relies on that when it records which folder is left to clean up.
  const fs::path trash = jobs_root / kTrashDir;
  std::error_code ec;
  // An existing directory is not an error here, so the call can be made on every deletion.
  fs::create_directories(trash, ec);
  if (ec) return std::unexpected(fmt::format("无法创建项目回收目录: {}", ec.message()));
  // A linked trash folder would carry the job out of the root before removal.
  if (fs::is_symlink(fs::symlink_status(trash, ec))) {
    return std::unexpected(
        std::string("无法创建项目回收目录: the trash folder is a symbolic link"));
  }
  // The time in the name keeps this folder apart from an earlier one of the same job id that could
  // not be removed and is still in the trash.
  const fs::path target = trash / fmt::format("{}-{}", job_id, path::timestamp_ms_string());
  fs::rename(job_dir, target, ec);
  if (ec) return std::unexpected(fmt::format("无法移动项目缓存到回收目录: {}", ec.message()));
  return target;
}

// Adds a folder to the list of removals to be tried again. The list holds one entry per path, and
// recording a path again replaces its entry with the new time and error.
std::expected<void, std::string> record_delete_cleanup_task(const fs::path& jobs_root,
                                                            const std::string& job_id,
                                                            const fs::path& dir,
                                                            std::optional<std::string> last_error) {
  // delete_job_in already holds this lock when it calls here, so the store lock has to allow being
  // taken again on the same thread. The calls from list_jobs_in to the clean-up and from
  // delete_job_file_in to delete_job_in depend on the same thing.
  const store::StoreLock lock = store::lock_store();
  const fs::path file = jobs_root / kCleanupTasksFile;
  std::vector<DeleteCleanupTask> tasks;
  std::error_code ec;
  // With no list file yet, the new list starts empty. A file that exists but cannot be read is an
  // error, and it is left as it is, so the tasks in it are not overwritten.
  if (fs::is_regular_file(file, ec)) {
    auto read = store::read_json<std::vector<DeleteCleanupTask>>(file);
    if (!read) return std::unexpected(std::move(read.error()));
    tasks = std::move(*read);
  }
  const std::string path_text = path::display(dir);
  // Tasks are matched by the displayed text of the path and not by job id, so the same job may
  // have several folders waiting in the trash.
  std::erase_if(tasks, [&](const DeleteCleanupTask& t) { return t.path == path_text; });
  tasks.push_back({job_id, path_text, path::timestamp_ms_string(), std::move(last_error)});
  return store::write_json(file, tasks);
}

// Tries each recorded removal once and keeps what is still open. Of three tasks, one whose folder
// is gone, one that is removed now and one that fails, only the last is written back, with its new
// error text.
std::expected<void, std::string> cleanup_pending_job_deletions_in(const fs::path& jobs_root) {
  const store::StoreLock lock = store::lock_store();
  const fs::path file = jobs_root / kCleanupTasksFile;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  auto tasks = store::read_json<std::vector<DeleteCleanupTask>>(file);
  if (!tasks) return std::unexpected(std::move(tasks.error()));

  std::vector<DeleteCleanupTask> remaining;
  for (DeleteCleanupTask& task : *tasks) {
    const fs::path target(task.path);
    // The file is plain JSON anyone can edit: a path that leaves the root, by
    // ".." or through a link, is never removed.
    if (!is_safe_cleanup_path(jobs_root, target)) {
      // A refused path stays in the list with this reason and is checked again on the next run; it
      // is neither removed nor silently forgotten.
      task.last_error = "清理路径不在 Kestrin jobs 目录内，已跳过。";
      remaining.push_back(std::move(task));
      continue;
    }
    const fs::file_status status = fs::symlink_status(target, ec);
    if (ec || !fs::exists(status)) continue;  // already gone
    // Removes the whole tree. Links inside it are removed as links and not followed, so what they
    // point to stays.
    fs::remove_all(target, ec);
    if (!ec) continue;
    task.last_error = ec.message();
    remaining.push_back(std::move(task));
  }
  // With nothing left the file itself goes, and the next run returns at the is_regular_file test
  // above.
  if (remaining.empty()) {
    fs::remove(file, ec);
    return {};
  }
  return store::write_json(file, remaining);
}

std::expected<void, std::string> cleanup_pending_job_deletions(
    const kestrin_shell::AppHandle& app) {
  return store::with_root(app, cleanup_pending_job_deletions_in);
}

// Takes a job out of the list and then off the disk. The outcome is told by cleanup_status:
// "not-found" when neither an entry nor a folder exists, "no-cache" when only the entry existed,
// "deleted" when the folder is gone, and "pending-cleanup" when its removal is left for later. An
// error is returned only when reading, writing the index or recording the task fails.
std::expected<KestrinJobDeleteResult, std::string> delete_job_in(const fs::path& jobs_root,
                                                                 const std::string& job_id) {
  const store::StoreLock lock = store::lock_store();
  auto job = store::read_job(jobs_root, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  // erase_if runs on the index in memory; comparing the sizes before and after tells whether the
  // job was listed at all.
  const std::size_t before = job->index.jobs.size();
  std::erase_if(job->index.jobs, [&](const KestrinJobSummary& s) { return s.id == job_id; });
  const bool removed = job->index.jobs.size() != before;

  std::error_code ec;
  // A folder without an index entry is still cleaned up: removed is then false but on_disk is
  // true, and the code goes on to the trash step.
  const bool on_disk = fs::exists(fs::symlink_status(job->dir, ec));
  KestrinJobDeleteResult result;
  // Copied after the erase, so the list in the answer lacks the job in every outcome.
  result.jobs = job->index.jobs;
  if (!removed && !on_disk) {
    result.cleanup_status = "not-found";
    return result;
  }
  // The index goes first: whatever happens to the folder afterwards, the job
  // never comes back into the list.
  if (auto written = store::write_index(jobs_root, job->index); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (!on_disk) {
    result.cleanup_status = "no-cache";
    return result;
  }

  // Turns a failed folder removal into a success with a warning, since the job has already left
  // the index. Only a failure to record the task becomes an error, because then nothing would
  // remember the folder.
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
  // The path recorded depends on how far the deletion got: the original folder when the move
  // failed, the trash folder when only the removal after it failed.
  if (!moved) return pending(job->dir, moved.error());
  fs::remove_all(*moved, ec);
  if (ec) return pending(*moved, ec.message());
  result.cleanup_status = "deleted";
  return result;
}

std::expected<KestrinJobDeleteResult, std::string> delete_job(const kestrin_shell::AppHandle& app,
                                                              const std::string& job_id) {
  return store::with_root(app, [&](const fs::path& root) { return delete_job_in(root, job_id); });
}

// ---- Listing ------------------------------------------------------------------------------

std::expected<std::vector<KestrinJobSummary>, std::string> list_jobs_in(const fs::path& jobs_root) {
  // The lock is held from the clean-up to the index write, so no other holder of it can change the
  // index between reading and writing it back.
  const store::StoreLock lock = store::lock_store();
  // A failed clean-up is only logged, because leftover folders must not keep the user from seeing
  // the job list.
  if (auto cleaned = cleanup_pending_job_deletions_in(jobs_root); !cleaned) {
    std::fprintf(stderr, "[jobs] pending clean-up failed: %s\n", cleaned.error().c_str());
  }

  // A PDF repair pass over the listed jobs would come here; the PDF pipeline is
  // not part of this build.
  auto index = store::read_index(jobs_root);
  if (!index) return std::unexpected(std::move(index.error()));
  // Each summary is refreshed in place from the job's own files. A job whose folder, document or
  // segments cannot be read keeps its stored summary and stays in the list, but an id that
  // checked_job_dir refuses fails the whole listing.
  for (KestrinJobSummary& summary : index->jobs) {
    auto dir = path::checked_job_dir(jobs_root, summary.id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    std::error_code ec;
    if (!fs::exists(*dir, ec)) continue;
    auto document = store::read_document(*dir);
    if (!document) continue;
    auto segments = store::read_segments(*dir);
    if (!segments) continue;
    document::sync_document_file_statuses(*document, *segments);
    auto files = translation_files::read_or_migrate_translation_files(*dir, *document, *segments);
    // Without usable translation files the counts come from the segments. Otherwise they come from
    // the summary's source files, so sync_job_source_files has to run before
    // sync_job_counts_from_source_files, which is given nothing but the summary.
    if (!files) {
      document::sync_job_counts(summary, *segments);
      document::sync_job_source_files(summary, *document);
    } else {
      document::sync_document_file_translation_statuses(*document, *files);
      document::sync_job_source_files(summary, *document);
      document::sync_job_counts_from_source_files(summary);
    }
  }
  // Of the refreshed data, this function itself stores only the index; the document and its new
  // statuses are dropped at the end of each round.
  if (auto written = store::write_index(jobs_root, *index); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The list is a member of the object inside index, so without std::move the return would copy
  // it.
  return std::move(index->jobs);
}

// ---- Job edits ------------------------------------------------------------------------------

std::expected<std::vector<KestrinJobSummary>, std::string> rename_job_in(const fs::path& jobs_root,
                                                                         const std::string& job_id,
                                                                         const std::string& name) {
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) return std::unexpected("项目名不能为空。");
  // The limit is on scalar_count and not on the byte size. A name of exactly 80 passes, and
  // surrounding blanks are already gone and do not count.
  if (text::scalar_count(trimmed) > 80) return std::unexpected("项目名不能超过 80 个字符。");

  const store::StoreLock lock = store::lock_store();
  auto job = store::read_job(jobs_root, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  auto document = store::read_json<KestrinDocument>(job->dir / "document.json");
  if (!document) return std::unexpected(std::move(document.error()));
  const KestrinJobSummary* found = store::find_summary(job->index, job_id);
  if (found == nullptr) return std::unexpected("项目不存在，无法重命名。");

  // The changes go into a clone, and the entry in the index stays as it was until store_index is
  // given the new summary after the document has been written.
  KestrinJobSummary summary = found->clone();
  // The name is kept in both the document and the index summary, so both have to change together.
  document->filename = trimmed;
  summary.filename = trimmed;
  summary.updated_at = path::timestamp_ms_string();
  if (auto written = store::write_json(job->dir / "document.json", *document); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto written = store::store_index(jobs_root, job->index, summary); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::move(job->index.jobs);
}

// The given segments replace the stored ones as a whole; they are not merged with segments.json,
// so a caller has to pass all segments of the job and not only the changed ones.
std::expected<KestrinJobBundle, std::string> save_segments_in(const fs::path& jobs_root,
                                                              const std::string& job_id,
                                                              std::vector<Segment> segments) {
  const store::StoreLock lock = store::lock_store();
  auto job = store::read_job(jobs_root, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  auto document = store::read_document(job->dir);
  if (!document) return std::unexpected(std::move(document.error()));
  // Revisions are read only to fill the returned bundle; saving segments does not change them.
  // Reading them up front also means that a failure here comes before any of the writes below.
  auto revisions = store::read_translation_revisions(job->dir);
  if (!revisions) return std::unexpected(std::move(revisions.error()));
  auto files = translation_files::read_or_migrate_translation_files(job->dir, *document, segments);
  if (!files) return std::unexpected(std::move(files.error()));
  const KestrinJobSummary* found = store::find_summary(job->index, job_id);
  if (found == nullptr) return std::unexpected("项目索引不存在，无法保存翻译结果。");

  KestrinJobSummary summary = found->clone();
  // The order matters: the translations go into the document first, then its file statuses are
  // brought up to date, and only then are the source files in the summary taken from that
  // document.
  document::apply_segment_translations_to_document(*document, segments);
  document::sync_document_file_statuses(*document, segments);
  document::sync_job_counts(summary, segments);
  document::sync_job_source_files(summary, *document);
  summary.updated_at = path::timestamp_ms_string();
  summary.last_error = std::nullopt;

  if (auto w = store::write_json(job->dir / "document.json", *document); !w) {
    return std::unexpected(std::move(w.error()));
  }
  if (auto w = store::write_json(job->dir / "segments.json", segments); !w) {
    return std::unexpected(std::move(w.error()));
  }
  if (auto w = store::store_index(jobs_root, job->index, summary); !w) {
    return std::unexpected(std::move(w.error()));
  }
  return edited_bundle(std::move(summary), std::move(*document), std::move(segments),
                       std::move(*files), std::move(*revisions));
}

// Removes one source file with its blocks, segments, revisions, cached copy and translation files.
// When it is the only file, the whole job is deleted instead.
std::expected<KestrinJobFileDeleteResult, std::string> delete_job_file_in(
    const fs::path& jobs_root, const std::string& job_id, const std::string& file_id) {
  const store::StoreLock lock = store::lock_store();
  auto job = store::read_job(jobs_root, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  const KestrinJobSummary* found = store::find_summary(job->index, job_id);
  if (found == nullptr) return std::unexpected("项目不存在，无法删除文件。");
  KestrinJobSummary summary = found->clone();
  auto document = store::read_document(job->dir);
  if (!document) return std::unexpected(std::move(document.error()));
  auto segments = store::read_segments(job->dir);
  if (!segments) return std::unexpected(std::move(segments.error()));
  auto revisions = store::read_translation_revisions(job->dir);
  if (!revisions) return std::unexpected(std::move(revisions.error()));
  const auto file = std::find_if(document->files.begin(), document->files.end(),
                                 [&](const KestrinSourceFile& f) { return f.id == file_id; });
  if (file == document->files.end()) return std::unexpected("当前文件不存在，无法删除。");

  KestrinJobFileDeleteResult result;
  // A job never stays behind without files. In this branch the bundle is left empty, and
  // to_command_json writes it as null.
  if (document->files.size() <= 1) {
    auto deleted = delete_job_in(jobs_root, job_id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    result.deleted_job = true;
    result.jobs = std::move(deleted->jobs);
    result.message = "项目只包含一个文件，已删除整个项目。";
    return result;
  }

  // Copied before the erase, which invalidates the iterator; the path is needed further down to
  // find the cached copy.
  const std::string relative = file->relative_path;
  document->files.erase(file);
  std::erase_if(document->blocks,
                [&](const model::KestrinBlock& b) { return store::of_file(b.file_id, file_id); });
  std::erase_if(*segments, [&](const Segment& s) { return store::of_file(s.file_id, file_id); });
  std::erase_if(*revisions, [&](const TranslationRevision& r) { return r.file_id == file_id; });
  // Both counters start at 1 for everything that remains, so the removed file leaves no gap in the
  // numbers.
  std::uint64_t next_block = 1;
  std::uint64_t next_segment = 1;
  segmenter::renumber_blocks_and_segments(document->blocks, *segments, next_block, next_segment);
  document::apply_segment_translations_to_document(*document, *segments);
  document::sync_document_file_statuses(*document, *segments);
  document::sync_job_counts(summary, *segments);
  document::sync_job_source_files(summary, *document);
  summary.updated_at = path::timestamp_ms_string();
  summary.last_error = std::nullopt;

  // The cached source copy. The stored relative path is refused when it holds
  // "." or ".." components, and a linked directory on the way is never followed.
  auto relative_path = path::path_from_relative(relative);
  // The memory copies have changed by now, but this function has written nothing yet, so a refused
  // path leaves the stored job as it was.
  if (!relative_path) return std::unexpected(std::move(relative_path.error()));
  const fs::path sources = job->dir / "sources";
  const fs::path cached = sources / *relative_path;
  if (auto removed = remove_unlinked(job->dir, cached); !removed) {
    return std::unexpected(
        fmt::format("无法删除源文件缓存 {}: {}", path::display(cached), removed.error()));
  }
  // Checked again because remove_unlinked reports success for a missing file before it looks at
  // links. Without this test, removing empty directories could work through a linked one.
  if (no_link_below(job->dir, cached)) {
    if (auto cleaned = path::cleanup_empty_dirs(cached.parent_path(), sources); !cleaned) {
      return std::unexpected(std::move(cleaned.error()));
    }
  }

  // Written before the translation files are read, so that step already works with the job without
  // the deleted file.
  if (auto w = write_job_content(job->dir, *document, *segments, *revisions); !w) {
    return std::unexpected(std::move(w.error()));
  }
  auto files = translation_files::read_or_migrate_translation_files(job->dir, *document, *segments);
  if (!files) return std::unexpected(std::move(files.error()));
  // The segment files go while the entries are still in the list, because their paths are built
  // from the entry ids. The entries are erased and the list is written afterwards.
  for (const KestrinTranslationFile& tf : *files) {
    if (tf.source_file_id != file_id) continue;
    auto segment_file = translation_files::translation_segments_path(job->dir, tf.id);
    if (!segment_file) return std::unexpected(std::move(segment_file.error()));
    if (auto removed = remove_unlinked(job->dir, *segment_file); !removed) {
      return std::unexpected(fmt::format("无法删除译文文件缓存: {}", removed.error()));
    }
  }
  std::erase_if(*files,
                [&](const KestrinTranslationFile& tf) { return tf.source_file_id == file_id; });
  if (auto w = store::write_translation_files(job->dir, *files); !w) {
    return std::unexpected(std::move(w.error()));
  }
  if (auto w = store::store_index(jobs_root, job->index, summary); !w) {
    return std::unexpected(std::move(w.error()));
  }

  result.deleted_job = false;
  result.jobs = job->index.jobs;
  result.bundle = edited_bundle(std::move(summary), std::move(*document), std::move(*segments),
                                std::move(*files), std::move(*revisions));
  result.message = "文件已删除。";
  return result;
}

// Sets the languages of one file. When they really change, the old translations are kept as a
// revision and archived on the segments, and the file goes back to untranslated; with the same
// languages the translations stay.
std::expected<KestrinJobBundle, std::string> update_job_file_languages_in(
    const fs::path& jobs_root, const std::string& job_id, const std::string& file_id,
    const std::optional<std::string>& source_lang_arg, const std::string& target_lang_arg) {
  // Stays empty for a missing argument, a blank one and "auto", also with blanks around it. The
  // comparison is exact, so "Auto" would be stored as a language.
  std::optional<std::string> new_source;
  if (source_lang_arg) {
    const std::string_view trimmed = text::trim(*source_lang_arg);
    if (!trimmed.empty() && trimmed != "auto") new_source = std::string(trimmed);
  }
  auto new_target = translation_files::normalize_required_lang(target_lang_arg);
  if (!new_target) return std::unexpected(std::move(new_target.error()));

  const store::StoreLock lock = store::lock_store();
  auto job = store::read_job(jobs_root, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  auto document = store::read_document(job->dir);
  if (!document) return std::unexpected(std::move(document.error()));
  auto segments = store::read_segments(job->dir);
  if (!segments) return std::unexpected(std::move(segments.error()));
  auto revisions = store::read_translation_revisions(job->dir);
  if (!revisions) return std::unexpected(std::move(revisions.error()));
  const KestrinJobSummary* found = store::find_summary(job->index, job_id);
  if (found == nullptr) return std::unexpected("项目索引不存在，无法保存语言设置。");
  KestrinJobSummary summary = found->clone();
  const auto file = std::find_if(document->files.begin(), document->files.end(),
                                 [&](const KestrinSourceFile& f) { return f.id == file_id; });
  if (file == document->files.end()) return std::unexpected("当前文件不存在，无法保存语言设置。");

  // The file's own language wins and the document's is the fallback. A file without a target in a
  // document set to "en" therefore counts as unchanged when "en" is chosen.
  const std::optional<std::string> old_source =
      file->source_lang ? file->source_lang : document->source_lang;
  const std::string old_target = file->target_lang.value_or(document->target_lang);
  const bool changed = old_source != new_source || old_target != *new_target;

  if (changed) {
    // Must run before the segments and the document are altered below, or the snapshot would hold
    // the cleared state. It may succeed without producing a revision, and then nothing is added.
    auto snapshot = revisions::create_revision_snapshot(job_id, file_id, "language-change",
                                                        std::nullopt, *document, *segments);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    if (*snapshot) revisions->push_back(std::move(**snapshot));
  }

  file->source_lang = new_source;
  file->target_lang = *new_target;
  // With a single file the document's languages are the file's, so both are set together. With
  // more files the document keeps its own values up to the sync call that follows.
  if (document->files.size() == 1) {
    document->source_lang = new_source;
    document->target_lang = *new_target;
  }
  document::sync_document_default_language_from_files(*document);
  // Read after the sync, which may have changed the document's target language.
  summary.target_lang = document->target_lang;

  // One id for the whole edit, so all segments archived by it can be recognised as belonging
  // together.
  const std::string run_id = fmt::format("run-{}", path::timestamp_ms_string());
  for (Segment& segment : *segments) {
    if (!store::of_file(segment.file_id, file_id)) continue;
    // Comes before the assignments below, so the archived entry is made while the segment still
    // holds its old text and languages.
    if (changed) revisions::archive_segment_translation(segment, run_id);
    segment.source_lang = new_source;
    segment.target_lang = *new_target;
    if (changed) {
      segment.translated_text = std::nullopt;
      segment.error = std::nullopt;
      // A skipped segment stays skipped, since a new language does not make it something to
      // translate.
      if (segment.status != "skipped") segment.status = "pending";
    }
  }
  if (changed) {
    for (auto& block : document->blocks) {
      // Blocks that are not meant to be translated keep their status; setting them to "pending"
      // would leave them waiting for work that never comes.
      if (!store::of_file(block.file_id, file_id) || !block.should_translate) continue;
      block.translated_text = std::nullopt;
      block.status = "pending";
    }
  }
  document::sync_document_file_statuses(*document, *segments);
  document::sync_job_counts(summary, *segments);
  document::sync_job_source_files(summary, *document);
  summary.updated_at = path::timestamp_ms_string();
  summary.last_error = std::nullopt;

  if (auto w = write_job_content(job->dir, *document, *segments, *revisions); !w) {
    return std::unexpected(std::move(w.error()));
  }
  auto files = translation_files::read_or_migrate_translation_files(job->dir, *document, *segments);
  if (!files) return std::unexpected(std::move(files.error()));
  if (auto w = store::store_index(jobs_root, job->index, summary); !w) {
    return std::unexpected(std::move(w.error()));
  }
  return edited_bundle(std::move(summary), std::move(*document), std::move(*segments),
                       std::move(*files), std::move(*revisions));
}

// ---- With the application handle -------------------------------------------------------

std::expected<std::vector<KestrinJobSummary>, std::string> rename_job(
    const kestrin_shell::AppHandle& app, const std::string& job_id, const std::string& name) {
  // The name is checked before anything else, the jobs root included.
  const std::string_view trimmed = text::trim(name);
  // rename_job_in makes the same two checks again, so a change to the limit or to the messages has
  // to be made in both places.
  if (trimmed.empty()) return std::unexpected("项目名不能为空。");
  if (text::scalar_count(trimmed) > 80) return std::unexpected("项目名不能超过 80 个字符。");
  return store::with_root(app,
                          [&](const fs::path& root) { return rename_job_in(root, job_id, name); });
}

std::expected<KestrinJobBundle, std::string> save_segments(const kestrin_shell::AppHandle& app,
                                                           const std::string& job_id,
                                                           std::vector<Segment> segments) {
  return store::with_root(app, [&](const fs::path& root) {
    // The segments are moved out inside the callback, so it can run only once; a second call would
    // save an empty or unspecified list.
    return save_segments_in(root, job_id, std::move(segments));
  });
}

std::expected<KestrinJobFileDeleteResult, std::string> delete_job_file(
    const kestrin_shell::AppHandle& app, const std::string& job_id, const std::string& file_id) {
  return store::with_root(app,
                   [&](const fs::path& root) { return delete_job_file_in(root, job_id, file_id); });
}

std::expected<KestrinJobBundle, std::string> update_job_file_languages(
    const kestrin_shell::AppHandle& app, const std::string& job_id, const std::string& file_id,
    const std::optional<std::string>& source_lang, const std::string& target_lang) {
  // The target language is checked before anything is read.
  if (auto target = translation_files::normalize_required_lang(target_lang); !target) {
    return std::unexpected(std::move(target.error()));
  }
  return store::with_root(app, [&](const fs::path& root) {
    return update_job_file_languages_in(root, job_id, file_id, source_lang, target_lang);
  });
}

}  // namespace kestrin_jobs::import

namespace kestrin_jobs {

std::expected<std::vector<model::KestrinJobSummary>, std::string> list_kestrin_jobs(
    const kestrin_shell::AppHandle& app) {
  return store::with_root(app, import::list_jobs_in);
}

std::expected<model::KestrinJobBundle, std::string> load_kestrin_job(
    const kestrin_shell::AppHandle& app, const std::string& job_id) {
  // A PDF job would be repaired here first; the PDF pipeline is not part of
  // this build, and jobs of other formats are never touched by the repair.
  return store::load_job_bundle(app, job_id);
}

std::expected<import::KestrinJobDeleteResult, std::string> delete_kestrin_job(
    const kestrin_shell::AppHandle& app, PdfTranslationCancelState& cancel_state,
    const std::string& job_id) {
  // Comes before the root and the id are checked, so a running translation of this job is asked to
  // stop before its folder is moved away, and even when the deletion then fails.
  cancel_state.request_cancel_for_job(job_id);
  auto root = path::jobs_root(app);
  if (!root) return std::unexpected(std::move(root.error()));
  // Checks the id before the deletion starts; the directory itself is not kept, since
  // delete_job_in works out its own from the root and the id.
  if (auto dir = path::checked_job_dir(*root, job_id); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  return import::delete_job_in(*root, job_id);
}

std::expected<PickedPath, std::string> pick_kestrin_import_path(
    const kestrin_shell::AppHandle& app) {
  kestrin_shell::DialogRequest request;
  request.kind = kestrin_shell::DialogKind::Open;
  request.title = "选择 TXT、Markdown 或 PDF 文件";
  // The first part is the label shown to the user, the second the list of extensions, written
  // without the dot.
  request.filter =
      kestrin_shell::DialogFilter{"TXT / Markdown / PDF", {"txt", "md", "markdown", "pdf"}};
  return kestrin_shell::wait_for_dialog(app, std::move(request));
}

std::expected<PickedPath, std::string> pick_kestrin_import_directory(
    const kestrin_shell::AppHandle& app) {
  kestrin_shell::DialogRequest request;
  request.kind = kestrin_shell::DialogKind::Folder;
  request.title = "选择项目文件夹";
  return kestrin_shell::wait_for_dialog(app, std::move(request));
}

}  // namespace kestrin_jobs
