#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/record_fields.h"
#include "pdf/page_state.h"
#include "store/path.h"

// The page counts of a PDF job language carried into the job-level records the
// job list and the bundles read: the job's entry in "index.json" and the
// language's entry in "translation_files.json". Pages count as the segments
// of a PDF job. Only pages 1..sourcePageCount count, each once.
namespace kestrin_jobs {

// The counts the PDF job snapshot shows.
struct PdfPageSummary {
  std::uint32_t total_pages = 0;
  std::uint64_t completed_pages = 0;
  std::uint64_t failed_pages = 0;
  std::uint64_t pending_pages = 0;  // total - completed - failed, never below 0

  bool operator==(const PdfPageSummary&) const = default;
};

constexpr auto record_table(std::type_identity<PdfPageSummary>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("PdfPageSummary", rf::field("totalPages", &PdfPageSummary::total_pages),
                   rf::field("completedPages", &PdfPageSummary::completed_pages),
                   rf::field("failedPages", &PdfPageSummary::failed_pages),
                   rf::field("pendingPages", &PdfPageSummary::pending_pages));
}

PdfPageSummary pdf_page_summary(const kestrin_pdf::page_state::PdfPageTranslationState& state);

// Who syncs, and so how far the sync reaches.
enum class PdfSummarySync {
  // A run of the language: both entries take the counts and are stamped now,
  // and the language becomes the job's target language.
  Run,
  // The repair, on every load, listing and snapshot: writes only what disagrees
  // with the page state, and moves the job's index entry only for the job's own
  // target language. Looking at a job thus neither re-stamps it nor switches
  // its language to another one that merely has a page state.
  Repair,
};

// Writes the counts of `state` into the language's translation file entry
// (made when missing) and into the job's index entry, both under the store
// lock. A job folder that no longer exists is never made again: the sync then
// fails with the store's "项目不存在。".
std::expected<void, std::string> sync_pdf_page_translation_summary(
    const kestrin_store::path::JobsRoot& jobs, std::string_view job_id, std::string_view target_lang,
    const kestrin_pdf::page_state::PdfPageTranslationState& state,
    PdfSummarySync mode = PdfSummarySync::Run);

}  // namespace kestrin_jobs
