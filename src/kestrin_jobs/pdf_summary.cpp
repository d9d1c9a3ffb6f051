#include "kestrin_jobs/pdf_summary.h"

#include <algorithm>

#include "common/record_fields.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_jobs {

namespace {

namespace fs = std::filesystem;
namespace rf = kestrin_common::record_fields;
namespace page_state = formats::pdf::page_state;
using model::KestrinJobSummary;
using model::KestrinTranslationFile;

constexpr auto kSummaryFields = rf::table(
    rf::field("totalPages", &PdfPageSummary::total_pages),
    rf::field("completedPages", &PdfPageSummary::completed_pages),
    rf::field("failedPages", &PdfPageSummary::failed_pages),
    rf::field("pendingPages", &PdfPageSummary::pending_pages));

// The job-level word of a page status word.
std::string job_status_of(const std::string& page_status) {
  return page_status == "translated" ? "completed" : page_status;
}

bool same_language(std::string_view a, std::string_view b) {
  return page_state::pdf_page_language_dir(a) == page_state::pdf_page_language_dir(b);
}

}  // namespace

void write_record(kestrin_common::strict_json::Writer& writer, const PdfPageSummary& value) {
  kSummaryFields.write(writer, value);
}

PdfPageSummary pdf_page_summary(const PdfPageTranslationState& state) {
  PdfPageSummary summary;
  summary.total_pages = state.source_page_count;
  for (const auto& page : state.pages) {
    if (page.status == "translated") ++summary.completed_pages;
    if (page.status == "failed") ++summary.failed_pages;
  }
  std::uint64_t pending = summary.total_pages;
  pending -= std::min(pending, summary.completed_pages);
  pending -= std::min(pending, summary.failed_pages);
  summary.pending_pages = pending;
  return summary;
}

std::expected<void, std::string> sync_pdf_page_translation_summary(
    const kestrin_shell::AppHandle& app, std::string_view job_id, std::string_view target_lang,
    const PdfPageTranslationState& state, PdfSummarySync mode) {
  auto root = path::jobs_root(app);
  if (!root) return std::unexpected(std::move(root.error()));
  return sync_pdf_page_translation_summary_in(*root, job_id, target_lang, state, mode);
}

std::expected<void, std::string> sync_pdf_page_translation_summary_in(
    const fs::path& jobs_root, std::string_view job_id, std::string_view target_lang,
    const PdfPageTranslationState& state, PdfSummarySync mode) {
  auto job_dir = path::checked_job_dir(jobs_root, job_id);
  if (!job_dir) return std::unexpected(std::move(job_dir.error()));
  const bool repair = mode == PdfSummarySync::Repair;

  // Both files are shared with every other writer of the job's records.
  const store::StoreLock lock = store::lock_store();
  auto files = store::read_translation_files(*job_dir);
  if (!files) return std::unexpected(std::move(files.error()));
  const std::string file_id = path::translation_file_id("file-1", target_lang);
  const auto counts = page_state::pdf_page_status_summary(state);
  const std::uint64_t total = counts.source_page_count;
  const std::string now = path::timestamp_ms_string();

  auto entry = std::find_if(files->begin(), files->end(),
                            [&](const KestrinTranslationFile& f) { return f.id == file_id; });
  bool files_changed = true;
  if (entry == files->end()) {
    KestrinTranslationFile created;
    created.id = file_id;
    created.source_file_id = "file-1";
    created.target_lang = std::string(target_lang);
    created.status = counts.status;
    created.segment_count = total;
    created.completed_segments = counts.translated;
    created.failed_segments = counts.failed;
    created.updated_at = now;
    created.exported_at = std::nullopt;
    files->push_back(std::move(created));
  } else if (repair && entry->status == counts.status && entry->segment_count == total &&
             entry->completed_segments == counts.translated &&
             entry->failed_segments == counts.failed) {
    files_changed = false;
  } else {
    entry->status = counts.status;
    entry->segment_count = total;
    entry->completed_segments = counts.translated;
    entry->failed_segments = counts.failed;
    entry->updated_at = now;
  }
  if (files_changed) {
    if (auto written = store::write_translation_files(*job_dir, *files); !written) return written;
  }

  auto index = store::read_index(jobs_root);
  if (!index) return std::unexpected(std::move(index.error()));
  KestrinJobSummary* summary = store::find_summary(*index, std::string(job_id));
  const std::string job_status = job_status_of(counts.status);
  if (repair) {
    // Only the job's own language, and only when its entry disagrees.
    if (summary == nullptr || !same_language(summary->target_lang, target_lang)) return {};
    if (summary->status == job_status && !summary->last_error &&
        summary->segment_count == total && summary->completed_segments == counts.translated &&
        summary->failed_segments == counts.failed) {
      return {};
    }
  }
  if (summary != nullptr) {
    summary->status = job_status;
    if (!repair) summary->target_lang = std::string(target_lang);
    summary->last_error = std::nullopt;
    summary->segment_count = total;
    summary->completed_segments = counts.translated;
    summary->failed_segments = counts.failed;
    summary->updated_at = now;
  }
  return store::write_index(jobs_root, *index);
}

}  // namespace kestrin_jobs
