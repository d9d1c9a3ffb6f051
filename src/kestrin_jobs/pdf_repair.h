#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_fields.h"
#include "common/strict_json.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "pdf/page_state.h"
#include "pdf/pdf_error.h"
#include "store/model.h"
#include "shell/app_handle.h"

// The repair of a PDF job: brings its folder back to a consistent state before
// the job is loaded, listed, snapshotted or translated. It rebuilds what can be
// rebuilt from the index entry and "source.pdf", refreshes the source metadata,
// turns runs that another application process left live into paused ones,
// moves page translations from older layouts to the current one and reconciles
// them with the page states, and removes run scratch folders no live run needs.
//
// The ownership rule: a language whose run key is live in this process belongs
// to that run; the repair only reads it (no page-state, run-state or artifact
// write, no summary sync, no compression) unless the caller is that very run.
// Every other language is held (PdfTranslationCancelState::try_hold_language)
// while it is rewritten, so no run of it starts meanwhile, and is left alone
// while a compression pass of it runs.
//
// Runs on the caller's thread; holds nothing between calls.
namespace kestrin_jobs {

struct PdfRepairResult {
  std::string job_id;
  bool repaired = false;
  bool recoverable = true;
  std::vector<std::string> warnings;

  bool operator==(const PdfRepairResult&) const = default;
};

constexpr auto record_table(std::type_identity<PdfRepairResult>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("PdfRepairResult", rf::field("jobId", &PdfRepairResult::job_id),
                   rf::field("repaired", &PdfRepairResult::repaired),
                   rf::field("recoverable", &PdfRepairResult::recoverable),
                   rf::field("warnings", &PdfRepairResult::warnings));
}

// Repairs the job. Unrecoverable jobs (no folder, no index entry, no
// "source.pdf") are reported, not raised, and nothing is written for them.
// `owned_run_key`: the run key the caller holds as the live run (the
// translation command's own repair), whose language the caller may rewrite.
std::expected<PdfRepairResult, std::string> repair_pdf_job_inner(
    const kestrin_shell::AppHandle& app, PdfTranslationCancelState& runs,
    const std::string& job_id, const std::optional<std::string>& owned_run_key = std::nullopt);

// The repair and, for the snapshot that follows it, the page state of every
// language it repaired, as written (keyed by the language as it was found).
struct PdfRepairDetails {
  PdfRepairResult result;
  std::map<std::string, kestrin_pdf::page_state::PdfPageTranslationState> page_states;
};
std::expected<PdfRepairDetails, std::string> repair_pdf_job_with_states(
    const kestrin_shell::AppHandle& app, PdfTranslationCancelState& runs,
    const std::string& job_id);

// The page count of a job's "source.pdf", counted once per version of the file
// (its inode, size and times): every look at a PDF job needs it.
std::expected<std::uint32_t, kestrin_pdf::PdfError> count_source_pages(
    const kestrin_shell::AppHandle& app, const std::filesystem::path& source);

// The command: repairs one job with this session's cancel state.
std::expected<PdfRepairResult, std::string> repair_kestrin_pdf_job(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    PdfTranslationCancelState& runs);

// Repairs every job of format "pdf" in the index, ignoring each outcome (the
// listing's pass). Does nothing when the index cannot be read.
void repair_listed_pdf_jobs(const kestrin_shell::AppHandle& app, PdfTranslationCancelState& runs);

// What listing and loading need to repair PDF jobs first: the application and
// its PDF run state. The bridge makes it from the application; one made by
// hand, or from an application without a PDF run state, repairs nothing.
class PdfRepairHook {
 public:
  PdfRepairHook() = default;
  static PdfRepairHook from_app(const kestrin_shell::AppHandle& app);

  // Each ignores the repair's outcome; a failure is logged.
  void repair_job(const std::string& job_id) const;
  void repair_listed_jobs() const;

 private:
  const kestrin_shell::AppHandle* app_ = nullptr;
  PdfTranslationCancelState* runs_ = nullptr;
};

// The languages to repair: the summary's, its source files', the translation
// files' and those named by page-state files in the job folder; blanks dropped,
// one without a usable directory name replaced by the summary's.
std::vector<std::string> pdf_target_langs_for_repair(const std::filesystem::path& job_dir,
                                                     const kestrin_store::model::KestrinJobSummary& summary);

// The document a PDF job gets back when its "document.json" is gone.
kestrin_store::model::KestrinDocument repair_pdf_document_from_job(const kestrin_store::model::KestrinJobSummary& summary);

// Removes the entries of ".tmp/pdf-runs" not named in `keep`, then the folder
// and an empty ".tmp". True when an entry was removed. A linked ".tmp" or
// "pdf-runs" is not the job's own and is left alone.
std::expected<bool, std::string> cleanup_stale_pdf_run_tmp_dirs(
    const std::filesystem::path& job_dir, const std::set<std::string>& keep);

}  // namespace kestrin_jobs
