#include "kestrin_jobs/pdf_snapshot.h"

#include <algorithm>
#include <set>

#include "common/record_fields.h"
#include "common/text.h"
#include "kestrin_jobs/pdf_repair.h"
#include "pdf/rasterize.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_jobs {

namespace {

namespace fs = std::filesystem;
namespace rf = kestrin_common::record_fields;
namespace sj = kestrin_common::strict_json;
namespace page_state = kestrin_pdf::page_state;
namespace run_state = kestrin_pdf::run_state;
namespace source_state = kestrin_pdf::source_state;
using page_state::PdfPageTranslation;

// The language the snapshot shows: the argument whenever given, else the first
// source file's, else the document's. The argument is trimmed, as every PDF
// command trims it ("en " and "en" are one language on disk, and a state is
// kept under the name it was written with); a blank one counts as not given.
std::string snapshot_language(const std::optional<std::string>& requested,
                              const kestrin_store::model::KestrinDocument& document) {
  if (requested && !kestrin_common::text::trim(*requested).empty()) {
    return std::string(kestrin_common::text::trim(*requested));
  }
  if (!document.files.empty() && document.files.front().target_lang) {
    return *document.files.front().target_lang;
  }
  return document.target_lang;
}

// The live run writes its own record and leaves it "running" until it has
// wound down; a pause that reached it is shown as the pause's answer showed
// it, so that a page loaded meanwhile says the run is stopping.
void show_pause_under_way(std::optional<PdfTranslationRun>& run, const std::string& run_key,
                          const PdfTranslationCancelState& runs) {
  if (!run || run->state != "running") return;
  const auto live = runs.live_run();
  if (!live || live->run_key != run_key || live->run_id != run->run_id) return;
  if (!runs.is_pdf_run_cancelled(run_key, run->run_id)) return;
  run->state = "pausing";
  run->cancel_requested = true;
}

std::expected<PdfJobSnapshot, std::string> build_snapshot(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    const std::optional<std::string>& requested_lang, PdfTranslationCancelState& runs) {
  auto repaired = repair_pdf_job_with_states(app, runs, job_id);
  if (!repaired) return std::unexpected(std::move(repaired.error()));

  auto source = kestrin_store::store::cached_pdf_source_path(app, job_id);
  if (!source) return std::unexpected(std::move(source.error()));
  auto page_count = count_source_pages(app, *source);
  if (!page_count) return std::unexpected(page_count.error().user_message());
  auto root = kestrin_store::path::jobs_root(app);
  if (!root) return std::unexpected(std::move(root.error()));
  auto job_dir = kestrin_store::path::checked_job_dir(*root, job_id);
  if (!job_dir) return std::unexpected(std::move(job_dir.error()));
  auto bundle = kestrin_store::store::load_job_bundle(*root, job_id);
  if (!bundle) return std::unexpected(std::move(bundle.error().message));
  const std::string lang = snapshot_language(requested_lang, bundle->document);
  const std::string key = pdf_run_key(job_id, lang);

  // The state the repair just wrote is the file as it stands, unless a run of
  // the language started since, or the page count changed in between.
  std::expected<PdfPageTranslationState, std::string> pages = std::unexpected(std::string());
  const auto repaired_state = repaired->page_states.find(lang);
  if (repaired_state != repaired->page_states.end() && !runs.is_live(key) &&
      repaired_state->second.source_page_count == *page_count) {
    pages = std::move(repaired_state->second);
  } else {
    pages = page_state::read_pdf_page_translation_state(*job_dir, *page_count, lang);
  }
  if (!pages) return std::unexpected(std::move(pages.error()));

  // A run left live by another process becomes a paused one, unless a run of
  // this process owns the language now: its record is then only read.
  std::expected<std::optional<PdfTranslationRun>, std::string> run;
  if (auto hold = runs.try_hold_language(key)) {
    run = run_state::recover_stale_run(*job_dir, lang, runs.owner_session_id());
  } else {
    run = run_state::read_pdf_run_state(*job_dir, lang);
  }
  if (!run) return std::unexpected(std::move(run.error()));
  show_pause_under_way(*run, key, runs);

  PdfJobSnapshot snapshot;
  snapshot.pages = effective_pdf_page_state(std::move(*pages), *run, key,
                                            runs.owner_session_id(), runs.live_run());
  snapshot.run = std::move(*run);
  auto metadata = source_state::read_pdf_source_metadata(*job_dir);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  snapshot.source = std::move(*metadata);
  snapshot.summary = pdf_page_summary(snapshot.pages);
  snapshot.repair_warnings = std::move(repaired->result.warnings);
  return snapshot;
}

}  // namespace

PdfPageTranslationState effective_pdf_page_state(
    PdfPageTranslationState state, const std::optional<PdfTranslationRun>& run,
    const std::string& run_key, const std::string& owner_session_id,
    const std::optional<PdfTranslationCancelState::LiveRun>& live) {
  if (!run || !PdfTranslationRun::is_live_state(run->state) ||
      run->owner_session_id != owner_session_id || !live || live->run_key != run_key ||
      live->run_id != run->run_id) {
    return state;
  }
  const std::set<std::uint32_t> chunk(run->current_chunk.begin(), run->current_chunk.end());
  for (const std::uint32_t page_number : run->requested_pages) {
    const char* status = chunk.contains(page_number) ? "translating" : "queued";
    auto entry = std::find_if(state.pages.begin(), state.pages.end(),
                              [&](const PdfPageTranslation& p) { return p.page_number == page_number; });
    if (entry != state.pages.end()) {
      if (entry->status == "translated") continue;
      entry->status = status;
      entry->last_run_id = run->run_id;
      continue;
    }
    PdfPageTranslation added;
    added.page_number = page_number;
    added.status = status;
    added.updated_at = run->updated_at;
    added.last_run_id = run->run_id;
    state.pages.push_back(std::move(added));
  }
  std::stable_sort(state.pages.begin(), state.pages.end(),
                   [](const PdfPageTranslation& a, const PdfPageTranslation& b) {
                     return a.page_number < b.page_number;
                   });
  return state;
}

std::expected<PdfJobSnapshot, std::string> get_kestrin_pdf_snapshot(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    const std::optional<std::string>& target_lang, PdfTranslationCancelState& runs) {
  return build_snapshot(app, job_id, target_lang, runs);
}

std::expected<PdfPageTranslationState, std::string> get_kestrin_pdf_page_status(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    const std::optional<std::string>& target_lang, PdfTranslationCancelState& runs) {
  auto snapshot = build_snapshot(app, job_id, target_lang, runs);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return std::move(snapshot->pages);
}

}  // namespace kestrin_jobs
