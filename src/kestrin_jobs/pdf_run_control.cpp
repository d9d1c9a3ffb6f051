#include "kestrin_jobs/pdf_run_control.h"

#include "common/strict_json.h"
#include "common/text.h"
#include "common/try.h"
#include "kestrin_jobs/pdf_run.h"
#include "pdf/run_state.h"

namespace kestrin_jobs {

namespace run_state = kestrin_pdf::run_state;
namespace fs = std::filesystem;

std::expected<std::optional<run_state::PdfTranslationRun>, std::string> pause_kestrin_pdf_run(
    const kestrin_store::path::JobsRoot& jobs, std::string job_id, std::string target_lang,
    std::optional<std::string> run_id, PdfTranslationCancelState& runs) {
  using Answer = std::optional<run_state::PdfTranslationRun>;
  target_lang = std::string(kestrin_common::text::trim(target_lang));
  if (target_lang.empty()) return std::unexpected(std::string(kBlankTargetLangMessage));
  KESTRIN_TRY(const fs::path root, jobs.resolve());
  KESTRIN_TRY(const fs::path job_dir, kestrin_store::path::checked_job_dir(root, job_id));
  const std::string key = pdf_run_key(job_id, target_lang);

  bool signalled = runs.request_cancel_for_run(key, run_id);
  // No run of the job may start while the file is rewritten below; one that
  // was admitted just before the hold owns the file and is signalled instead.
  std::optional<PdfTranslationCancelState::AdmissionHold> no_new_run;
  std::optional<PdfTranslationCancelState::LiveRun> live = runs.live_run();
  if (!signalled) {
    no_new_run.emplace(runs.close_admission_for_job(job_id));
    signalled = runs.request_cancel_for_run(key, run_id);
    live = runs.live_run();
  }
  const bool language_live = live && live->run_key == key;

  KESTRIN_TRY(auto stored, run_state::read_pdf_run_state(job_dir, target_lang));
  if (!stored) return Answer{};
  run_state::PdfTranslationRun run = std::move(*stored);
  if (run_id && *run_id != run.run_id) return Answer{};

  if (language_live) {
    // The run writes its own state; a pause that wrote here could land over
    // the run's final "completed" and drop the pages it finished.
    if (!signalled || run.run_id != live->run_id) return Answer{};
    run.state = "pausing";
    run.cancel_requested = true;
    return Answer(std::move(run));
  }
  // A record still live in its words has no run behind it any more.
  if (run_state::PdfTranslationRun::is_live_state(run.state)) run.state = "paused";
  run.cancel_requested = false;
  run.updated_at = kestrin_store::path::timestamp_ms_string();
  KESTRIN_CHECK(run_state::write_pdf_run_state(job_dir, run));
  return Answer(std::move(run));
}

std::expected<void, std::string> cancel_kestrin_translated_pdf(PdfTranslationCancelState& runs) {
  // Only signals: the run stops on its own thread.
  runs.request_cancel();
  return {};
}

}  // namespace kestrin_jobs
