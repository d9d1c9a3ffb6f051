#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/command_value.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "pdf/run_state.h"
#include "store/path.h"

// The two commands that stop a PDF run. Both are synchronous and only signal
// the live run, which ends on its own thread; the pause also settles the run
// state of a language whose run is not live any more.
namespace kestrin_jobs {

// Signals the live run of the job language (when `run_id` is given, only the
// run of that id) and answers the language's run state as the pause leaves it
// or null.
//
// The live run owns its run-state file: when the pause reached it, nothing is
// written (the run writes "paused", or its final state if it ended first), and
// the answer is the record as read, shown "pausing" with cancelRequested true,
// when it is the live run's record, else null. Without a live run, a record
// left "running" or "pausing" becomes "paused"; every record read gets
// cancelRequested false and a new updatedAt, and is written. No run of the job
// is admitted while the pause rewrites the file.
std::expected<std::optional<kestrin_pdf::run_state::PdfTranslationRun>, std::string>
pause_kestrin_pdf_run(
    const kestrin_store::path::JobsRoot& jobs, std::string job_id, std::string target_lang,
    std::optional<std::string> run_id, PdfTranslationCancelState& runs);

// Signals whatever PDF run is live. Answers null.
std::expected<void, std::string> cancel_kestrin_translated_pdf(PdfTranslationCancelState& runs);

}  // namespace kestrin_jobs
