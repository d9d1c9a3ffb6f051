#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/record_fields.h"
#include "common/strict_json.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "kestrin_jobs/pdf_summary.h"
#include "pdf/page_state.h"
#include "pdf/run_state.h"
#include "pdf/source_state.h"
#include "shell/app_handle.h"

// The interface's view of a PDF job in one target language: every page with
// its status, the live run's pages shown as "translating" or "queued", the run
// record, the source metadata and the counts. Computed from the job's files
// and the cancel state on every call, after the job's repair; the live-run
// statuses exist only in the answer.
//
// Synchronous; may run while a run of this process works on the job. A
// language whose run is live is only read (not repaired, its run record not
// recovered), since it belongs to that run.
namespace kestrin_jobs {

using kestrin_pdf::page_state::PdfPageTranslationState;
using kestrin_pdf::run_state::PdfTranslationRun;
using kestrin_pdf::source_state::PdfSourceMetadata;

struct PdfJobSnapshot {
  std::optional<PdfSourceMetadata> source;
  PdfPageTranslationState pages;
  std::optional<PdfTranslationRun> run;
  PdfPageSummary summary;
  std::vector<std::string> repair_warnings;
};

constexpr auto record_table(std::type_identity<PdfJobSnapshot>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("PdfJobSnapshot", rf::field("source", &PdfJobSnapshot::source),
                   rf::field("pages", &PdfJobSnapshot::pages),
                   rf::field("run", &PdfJobSnapshot::run),
                   rf::field("summary", &PdfJobSnapshot::summary),
                   rf::field("repairWarnings", &PdfJobSnapshot::repair_warnings));
}

// The page state as the live run `live` shows it: when `run` is that run (its
// key and id) and live in this session, its requested pages that are not
// translated become "translating" (in the current chunk) or "queued", with the
// run's id; pages without a record get one; entries are sorted by page.
// Otherwise the state as given.
PdfPageTranslationState effective_pdf_page_state(
    PdfPageTranslationState state, const std::optional<PdfTranslationRun>& run,
    const std::string& run_key, const std::string& owner_session_id,
    const std::optional<PdfTranslationCancelState::LiveRun>& live);

std::expected<PdfJobSnapshot, std::string> get_kestrin_pdf_snapshot(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    const std::optional<std::string>& target_lang, PdfTranslationCancelState& runs);

// The same steps; only the page state.
std::expected<PdfPageTranslationState, std::string> get_kestrin_pdf_page_status(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    const std::optional<std::string>& target_lang, PdfTranslationCancelState& runs);

}  // namespace kestrin_jobs
