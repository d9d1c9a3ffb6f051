#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "pdf/page_state.h"
#include "shell/app_handle.h"

// The page counts of a PDF job language, carried into the job's records: a PDF
// job counts its pages as the segments of its index entry and of its
// translation file of "file-1" for that language.
namespace kestrin_jobs {

using formats::pdf::page_state::PdfPageTranslationState;

// The counts a snapshot shows. `pending_pages` is what is neither translated
// nor failed, never below 0 (a state may hold more entries than pages).
struct PdfPageSummary {
  std::uint32_t total_pages = 0;
  std::uint64_t completed_pages = 0;
  std::uint64_t failed_pages = 0;
  std::uint64_t pending_pages = 0;

  bool operator==(const PdfPageSummary&) const = default;
};

void write_record(kestrin_common::strict_json::Writer& writer, const PdfPageSummary& value);

PdfPageSummary pdf_page_summary(const PdfPageTranslationState& state);

// Who syncs, and so how far the sync reaches.
enum class PdfSummarySync {
  // A run of the language: its translation file entry and the job's index entry
  // take the counts, the language becomes the job's target language, and both
  // are stamped now.
  Run,
  // The repair: writes only what disagrees with the page state, and moves the
  // job's index entry only for the job's own target language, so looking at a
  // job neither re-stamps it nor switches its language to another one that
  // happens to have a page state.
  Repair,
};

// Writes the counts of `state` into "translation_files.json" (creating the
// entry "tr-file-1-{lang}" when missing) and into the job's entry of
// "index.json" (written back even when the job has no entry). Holds the store
// lock from the first read to the last write. Messages are the store's.
std::expected<void, std::string> sync_pdf_page_translation_summary(
    const kestrin_shell::AppHandle& app, std::string_view job_id, std::string_view target_lang,
    const PdfPageTranslationState& state, PdfSummarySync mode = PdfSummarySync::Run);
std::expected<void, std::string> sync_pdf_page_translation_summary_in(
    const std::filesystem::path& jobs_root, std::string_view job_id,
    std::string_view target_lang, const PdfPageTranslationState& state,
    PdfSummarySync mode = PdfSummarySync::Run);

}  // namespace kestrin_jobs
