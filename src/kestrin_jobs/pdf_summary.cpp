/*
 * Turns a language's page state into counts and copies them to two places: the job's
 * translation-file entry and the job's entry in the index under the jobs root. Both take their
 * numbers from one count of the state and one timestamp, and the store lock is held from before
 * the first read until the last write. The translation files are written first, so a failure there
 * leaves the index untouched. In repair mode a record that already agrees is not rewritten and
 * keeps its update time.
 */
#include "kestrin_jobs/pdf_summary.h"

#include <system_error>

#include "common/try.h"
#include "store/store.h"

namespace kestrin_jobs {

namespace fs = std::filesystem;
namespace page_state = kestrin_pdf::page_state;

namespace {

constexpr std::string_view kPdfFileId = "file-1";

// Compares directory names, so two spellings that map to one directory count as one language.
bool same_language(std::string_view a, std::string_view b) {
  return page_state::pdf_page_language_dir(a) == page_state::pdf_page_language_dir(b);
}

}  // namespace

PdfPageSummary pdf_page_summary(const page_state::PdfPageTranslationState& state) {
  const auto counts = page_state::pdf_page_status_summary(state);
  PdfPageSummary summary;
  summary.total_pages = counts.source_page_count;
  summary.completed_pages = counts.translated;
  summary.failed_pages = counts.failed;
  // Each subtraction stops at zero because the counts are unsigned: 10 pages with 7 translated and
  // 2 failed leave 1 pending, while 8 translated and 5 failed give 2, then 0 instead of wrapping.
  std::uint64_t pending = summary.total_pages;
  pending = pending > summary.completed_pages ? pending - summary.completed_pages : 0;
  pending = pending > summary.failed_pages ? pending - summary.failed_pages : 0;
  summary.pending_pages = pending;
  return summary;
}

std::expected<void, std::string> sync_pdf_page_translation_summary(
    const kestrin_store::path::JobsRoot& jobs, std::string_view job_id, std::string_view target_lang,
    const page_state::PdfPageTranslationState& state, PdfSummarySync mode) {
  const bool repair = mode == PdfSummarySync::Repair;
  KESTRIN_TRY(const fs::path root, jobs.resolve());
  KESTRIN_TRY(const fs::path job_dir, kestrin_store::path::checked_job_dir(root, job_id));

  // One read-modify-write of both files: the job list, the bundle loads and the
  // other syncs rewrite them too.
  const kestrin_store::store::StoreLock lock = kestrin_store::store::lock_store();
  // Deletion moves the folder away under this lock; a sync that comes after it
  // must not make an empty folder of the job again.
  std::error_code ec;
  // With the error code passed, a failed query also ends here instead of throwing.
  if (!fs::is_directory(job_dir, ec)) return std::unexpected(std::string("项目不存在。"));

  KESTRIN_TRY(auto files, kestrin_store::store::read_translation_files(job_dir));
  const std::string file_id = kestrin_store::path::translation_file_id(kPdfFileId, target_lang);
  const auto counts = page_state::pdf_page_status_summary(state);
  const std::string now = kestrin_store::path::timestamp_ms_string();
  auto apply = [&](kestrin_store::model::KestrinTranslationFile& file) {
    file.status = counts.status;
    file.segment_count = counts.source_page_count;
    file.completed_segments = counts.translated;
    file.failed_segments = counts.failed;
    file.updated_at = now;
  };
  bool found = false;
  // Starts true so that a newly added entry is written too; only a repair that finds matching
  // values clears it.
  bool files_changed = true;
  for (auto& file : files) {
    if (file.id != file_id) continue;
    found = true;
    if (repair && file.status == counts.status &&
        file.segment_count == counts.source_page_count &&
        file.completed_segments == counts.translated && file.failed_segments == counts.failed) {
      files_changed = false;
    } else {
      apply(file);
    }
    break;
  }
  if (!found) {
    kestrin_store::model::KestrinTranslationFile file;
    file.id = file_id;
    file.source_file_id = std::string(kPdfFileId);
    file.target_lang = std::string(target_lang);
    file.exported_at = std::nullopt;
    apply(file);
    files.push_back(std::move(file));
  }
  if (files_changed) KESTRIN_CHECK(kestrin_store::store::write_translation_files(job_dir, files));

  KESTRIN_TRY(auto index, kestrin_store::store::read_index(root));
  auto* summary = kestrin_store::store::find_summary(index, std::string(job_id));
  const std::string job_status = counts.status == "translated" ? "completed" : counts.status;
  if (repair) {
    // The index entry holds one language per job, so repairing another language must not replace
    // the counts it shows.
    if (summary == nullptr || !same_language(summary->target_lang, target_lang)) return {};
    // The status word is left out: the job list derives it from these counts
    // in words of its own ("ready" where this says "untranslated").
    if (!summary->last_error &&
        summary->segment_count == counts.source_page_count &&
        summary->completed_segments == counts.translated &&
        summary->failed_segments == counts.failed) {
      // A leftover last_error prevents this early return even when the counts match, so that it is
      // cleared below.
      return {};
    }
  }
  if (summary != nullptr) {
    summary->status = job_status;
    // Outside repair, the entry switches to the language just synced; a repair keeps the spelling
    // already stored.
    if (!repair) summary->target_lang = std::string(target_lang);
    summary->last_error = std::nullopt;
    summary->segment_count = counts.source_page_count;
    summary->completed_segments = counts.translated;
    summary->failed_segments = counts.failed;
    summary->updated_at = now;
  }
  return kestrin_store::store::write_index(root, index);
}

}  // namespace kestrin_jobs
