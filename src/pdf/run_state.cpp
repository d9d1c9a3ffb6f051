/*
 * Keeps one JSON record per job and language for a PDF translation run. A record is built in
 * memory by create, changed through its methods or fields, and reaches disk only when
 * write_pdf_run_state is called. At the start of a session, recover_stale_run reads the record
 * and, when another session left it live, rewrites it as paused. Reading, writing and recovery
 * take the path from the same helper, so they meet at one file.
 */
#include "pdf/run_state.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "common/try.h"
#include "pdf/page_state.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_pdf::run_state {

namespace sj = kestrin_common::strict_json;

namespace {

fs::path run_file(const fs::path& job_dir, std::string_view lang) {
  return job_dir / ("pdf_run." + page_state::pdf_page_language_dir(lang) + ".json");
}

}  // namespace

PdfTranslationRun PdfTranslationRun::create(std::string run_id, std::string job_id,
                                            std::string target_lang, std::string mode,
                                            std::vector<std::uint32_t> requested_pages,
                                            std::string owner_session_id) {
  // The clock is read once, so a new record has equal lease, start and update stamps. The
  // completed, failed and current page lists start empty.
  const std::string now = kestrin_store::path::timestamp_ms_string();
  PdfTranslationRun run;
  run.schema_version = 1;
  run.run_id = std::move(run_id);
  run.job_id = std::move(job_id);
  run.target_lang = std::move(target_lang);
  run.state = "running";
  run.mode = std::move(mode);
  run.requested_pages = std::move(requested_pages);
  run.owner_session_id = std::move(owner_session_id);
  run.lease_updated_at = now;
  run.started_at = now;
  run.updated_at = now;
  return run;
}

void PdfTranslationRun::set_state(std::string state_word) {
  state = std::move(state_word);
  updated_at = kestrin_store::path::timestamp_ms_string();
}

// Both stamps take the same reading, so a renewed lease also counts as an update. Nothing is
// written until the caller saves the record.
void PdfTranslationRun::touch_lease() {
  const std::string now = kestrin_store::path::timestamp_ms_string();
  lease_updated_at = now;
  updated_at = now;
}

// "pausing" counts as live, so a run that was interrupted before it reached "paused" is recovered
// too.
bool PdfTranslationRun::is_live_state(std::string_view state_word) {
  return state_word == "running" || state_word == "pausing";
}

void append_unique_page(std::vector<std::uint32_t>& pages, std::uint32_t page_number) {
  if (std::find(pages.begin(), pages.end(), page_number) != pages.end()) return;
  pages.push_back(page_number);
  // The new page lands at the end and is then sorted into place: adding 3 to [2, 5] gives [2, 5,
  // 3], then [2, 3, 5]. Adding 5 again returns early.
  std::sort(pages.begin(), pages.end());
}

std::expected<std::optional<PdfTranslationRun>, std::string> read_pdf_run_state(
    const fs::path& job_dir, std::string_view target_lang) {
  const fs::path file = run_file(job_dir, target_lang);
  std::error_code ec;
  // The error_code overload doesn't throw, so a status failure also reads as no record, while a
  // file that is there but can't be parsed is an error.
  if (!fs::is_regular_file(file, ec)) return std::optional<PdfTranslationRun>{};
  auto run = kestrin_store::store::read_json<PdfTranslationRun>(file);
  if (!run) return std::unexpected(std::move(run.error()));
  return std::optional<PdfTranslationRun>(std::move(*run));
}

std::expected<void, std::string> write_pdf_run_state(const fs::path& job_dir,
                                                     const PdfTranslationRun& run) {
  // Never makes the job folder: one deleted meanwhile stays deleted.
  const fs::path target = run_file(job_dir, run.target_lang);
  if (auto checked = kestrin_store::store::check_job_write_target(job_dir, target); !checked) return checked;
  return kestrin_store::store::write_json(target, run, kestrin_store::store::Parents::MustExist);
}

std::expected<std::optional<PdfTranslationRun>, std::string> recover_stale_run(
    const fs::path& job_dir, std::string_view target_lang, std::string_view session_id) {
  auto stored = read_pdf_run_state(job_dir, target_lang);
  // A read error and a missing record both go back unchanged, so the double dereference below
  // always has a value.
  if (!stored || !*stored) return stored;
  PdfTranslationRun run = std::move(**stored);
  // A "running" record owned by session "a" is returned as it is to "a", but is paused when "b"
  // asks. A record in a state that isn't live is left alone whoever owns it.
  if (!PdfTranslationRun::is_live_state(run.state) || run.owner_session_id == session_id) {
    return std::optional<PdfTranslationRun>(std::move(run));
  }
  // The completed and failed page lists are kept, as are the owner and lease stamp; only the chunk
  // in progress is dropped.
  run.state = "paused";
  run.cancel_requested = false;
  run.current_chunk.clear();
  run.last_error = kStaleRunMessage;
  run.updated_at = kestrin_store::path::timestamp_ms_string();
  // The paused record is returned only once it is on disk, so the caller never sees a recovery
  // that wasn't saved.
  if (auto written = write_pdf_run_state(job_dir, run); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional<PdfTranslationRun>(std::move(run));
}

}  // namespace kestrin_pdf::run_state
