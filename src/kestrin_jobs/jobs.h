#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/command_value.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "kestrin_jobs/pdf_repair.h"
#include "store/model.h"
#include "store/path.h"

// The job commands: list, load, rename, save segments, delete one file of a
// job and change a file's languages. Each is the command of the same name.
//
// Every read-modify-write of the index or a job's files here holds the store
// lock (store::lock_store) from the first read to the last write, so that the
// synchronous commands on the main thread and the asynchronous ones on the pool
// cannot drop each other's changes.
namespace kestrin_jobs::jobs {

using kestrin_store::model::KestrinJobBundle;
using kestrin_store::model::KestrinJobSummary;
using kestrin_store::model::Segment;

// The answer of `delete_kestrin_job_file`.
struct KestrinJobFileDeleteResult {
  bool deleted_job = false;
  std::vector<KestrinJobSummary> jobs;
  std::optional<KestrinJobBundle> bundle;
  std::string message;
};
constexpr auto record_table(std::type_identity<KestrinJobFileDeleteResult>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("KestrinJobFileDeleteResult",
                   rf::field("deletedJob", &KestrinJobFileDeleteResult::deleted_job),
                   rf::field("jobs", &KestrinJobFileDeleteResult::jobs),
                   rf::field("bundle", &KestrinJobFileDeleteResult::bundle),
                   rf::field("message", &KestrinJobFileDeleteResult::message));
}

// Repairs every PDF job (ignoring the outcome), retries pending deletions,
// re-syncs every job's summary from its files and rewrites the index.
std::expected<std::vector<KestrinJobSummary>, std::string> list_kestrin_jobs(
    const kestrin_store::path::JobsRoot& jobs, const PdfRepairHook& pdf_repair = {});
// The same answer as the command writes it, from the index the store keeps
// rather than a copy of it: with thousands of jobs a copy of the index runs to
// tens of megabytes.
std::expected<kestrin_common::JsonTextOf<std::vector<KestrinJobSummary>>, std::string>
list_kestrin_jobs_text(const kestrin_store::path::JobsRoot& jobs, const PdfRepairHook& pdf_repair = {});

// The part of a job a view paints first: the first `blocks` blocks of the
// source file `fileId`, in document order.
struct KestrinJobWindow {
  std::string file_id;
  std::uint64_t blocks = 0;
};
constexpr auto record_table(std::type_identity<KestrinJobWindow>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("KestrinJobWindow", rf::field("fileId", &KestrinJobWindow::file_id),
                   rf::field("blocks", &KestrinJobWindow::blocks));
}

// The whole job with every status and count re-derived, a PDF job repaired
// first (ignoring the outcome). "项目不存在。".
//
// With a window, the same answer cut down to what a view paints first: the
// summary, the document's files and fields and the translation files exactly
// as in the whole answer; of the document's blocks only the window's (the
// first `blocks` blocks of its file, all of them when the file has fewer), of
// the segments only those of these blocks, in their order; no revisions. A
// window on a file the job does not have answers "当前文件不存在。". Only the
// window's blocks and segments are kept as the files are read; every other
// part is read and derived as the whole load does, so each part is the whole
// answer's own (files that need the strict reader are loaded whole and cut).
std::expected<KestrinJobBundle, kestrin_common::Error> load_kestrin_job(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const PdfRepairHook& pdf_repair = {},
    const std::optional<KestrinJobWindow>& window = std::nullopt);

// Cuts a loaded job down to `window` (see load_kestrin_job).
std::expected<KestrinJobBundle, std::string> cut_to_window(KestrinJobBundle bundle,
                                                           const KestrinJobWindow& window);

// "项目名不能为空。" / "项目名不能超过 80 个字符。", checked before anything else.
std::expected<std::vector<KestrinJobSummary>, std::string> rename_kestrin_job(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& name);

// Saves the job's segments. `base_revision` is the job's `updatedAt` as the
// caller loaded it (the answer of a load or of the previous save): when the
// job has changed since, the save is refused with kStaleSaveMessage and
// nothing is written, so that one caller never silently undoes another's
// edits. Without it the save goes through as before. Every save gives the job
// a newer `updatedAt`, also within one millisecond.
inline constexpr std::string_view kStaleSaveMessage =
    "项目已在别处保存过新的修改，当前内容已过期。请重新加载项目后再保存。";
std::expected<KestrinJobBundle, kestrin_common::Error> save_kestrin_segments(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, std::vector<Segment> segments,
    const std::optional<std::string>& base_revision = std::nullopt);

// Deleting the only file of a job deletes the whole job (its PDF run stopped
// first, see deletion::delete_job_stopping_writers).
std::expected<KestrinJobFileDeleteResult, std::string> delete_kestrin_job_file(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& file_id,
    PdfTranslationCancelState& cancel_state);

// "请选择目标语言。" is checked before anything is read.
std::expected<KestrinJobBundle, std::string> update_kestrin_job_file_languages(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& file_id,
    const std::optional<std::string>& source_lang, const std::string& target_lang);

}  // namespace kestrin_jobs::jobs
