#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/record_fields.h"
#include "managed_pdf2zh/protocol.h"
#include "pdf/page_state.h"
#include "shell/app_handle.h"

// What a PDF run does with each page the layout worker renders: the result is
// checked against its own counts and against the chunk it belongs to, the
// single-page PDF is installed over the page's earlier one, the page state
// records it (and is written at once), and the page reaches the interface
// through "kestrin-pdf-page-progress" and the job's diagnostics timeline.
namespace kestrin_jobs {

namespace fs = std::filesystem;
using managed_pdf2zh::protocol::PdfPageResult;
using kestrin_pdf::page_state::PdfPageTranslationState;

// The payload of "kestrin-pdf-page-progress". Keys in this order; the three
// optional ones are left out when absent.
struct PdfPageProgressPayload {
  std::string job_id;
  std::string target_lang;
  std::string run_id;
  std::uint32_t page_number = 0;
  std::string status;  // "translated", "failed", "queued" or "pending"
  std::optional<std::string> result_kind;
  std::optional<std::uint32_t> translated_unit_count;
  std::optional<std::uint32_t> fallback_unit_count;
};
constexpr auto record_table(std::type_identity<PdfPageProgressPayload>) {
  namespace rf = kestrin_common::record_fields;
  using P = PdfPageProgressPayload;
  return rf::table("PdfPageProgressPayload", rf::field("jobId", &P::job_id),
                   rf::field("targetLang", &P::target_lang), rf::field("runId", &P::run_id),
                   rf::field("pageNumber", &P::page_number), rf::field("status", &P::status),
                   rf::field("resultKind", &P::result_kind, rf::omitted_when_absent),
                   rf::field("translatedUnitCount", &P::translated_unit_count,
                             rf::omitted_when_absent),
                   rf::field("fallbackUnitCount", &P::fallback_unit_count,
                             rf::omitted_when_absent));
}

inline constexpr kestrin_shell::Event<PdfPageProgressPayload> kPdfPageProgressEvent{
    "kestrin-pdf-page-progress"};

void emit_pdf_page_progress(const kestrin_shell::AppHandle& app,
                            const PdfPageProgressPayload& payload);
// A page the run itself reports (queued, left pending, failed): the first five
// keys only. Emitting never fails the caller.
void emit_pdf_page_progress_for_run(const kestrin_shell::AppHandle& app, std::string_view job_id,
                                    std::string_view target_lang, std::string_view run_id,
                                    std::uint32_t page_number, std::string_view status);

struct PdfCommittedPage {
  std::optional<std::uint64_t> output_bytes;  // absent for "no_text"
  std::string result_kind;                    // "translated", "partial" or "no_text"
  std::optional<std::string> translated_pdf_path;
};

// Installs the worker's single-page PDF at `target` (a file inside the job
// directory, whose folders below the job directory are made when missing, but
// never the job directory itself): a copy goes to a temporary file beside the
// target, is flushed, must open as a PDF of exactly one page, and is renamed
// over the target. The worker's file is never moved; an earlier artifact stays
// whole until the rename replaces it, and a copy that fails a check never
// replaces it.
std::expected<void, std::string> commit_pdf_page_artifact(const fs::path& job_dir,
                                                          const fs::path& artifact,
                                                          const fs::path& target);

// Records one page result of a chunk in `state` and installs its artifact. The
// artifact must be a regular file (not a link) inside `chunk_dir`, reached
// without links. On a rejection `state` is unchanged and the message names the
// page.
std::expected<PdfCommittedPage, std::string> commit_pdf_page_result(
    const fs::path& job_dir, PdfPageTranslationState& state, std::string_view target_lang,
    std::string_view run_id, const PdfPageResult& result, const fs::path& chunk_dir);

// Counters of a whole run, shared by the committers of all its chunks.
struct PdfRunCommitTotals {
  std::atomic<std::uint32_t> committed_pages{0};
  std::atomic<std::uint64_t> translated_chars{0};
};

// The page-commit callback of one chunk. The page window calls it once per
// page result, in order of arrival, on the window's thread; the page state is
// the run's, borrowed for the window (nothing else touches it meanwhile).
//
// A result for a page outside the chunk, or a second result for a page of the
// chunk, is refused without touching that page's record: such a page is not
// this window's to change, or it already has its outcome.
class PdfPageCommitter {
 public:
  struct Context {
    const kestrin_shell::AppHandle* app = nullptr;
    fs::path job_dir;
    std::string job_id;
    std::string target_lang;
    std::string run_id;
    std::uint32_t pages_to_process = 0;
  };

  PdfPageCommitter(Context context, PdfPageTranslationState& state, PdfRunCommitTotals& totals,
                   std::vector<std::uint32_t> chunk_pages, fs::path chunk_dir);

  void commit(PdfPageResult result);
  // A commit that could not be carried out (it threw): the page fails with
  // `message` when it is the chunk's to fail.
  void commit_failed(const PdfPageResult& result, const std::string& message);

  // The message of the first rejected result of the chunk.
  std::optional<std::string> first_error() const;
  // Text units the worker reported for the pages of this chunk.
  std::uint64_t source_units() const;

 private:
  void reject(const PdfPageResult& result, const std::string& message, bool record_page);

  Context context_;
  PdfPageTranslationState& state_;
  PdfRunCommitTotals& totals_;
  std::vector<std::uint32_t> chunk_pages_;
  fs::path chunk_dir_;
  std::set<std::uint32_t> answered_;
  std::uint64_t source_units_ = 0;
  mutable std::mutex first_error_mutex_;
  std::optional<std::string> first_error_;
};

}  // namespace kestrin_jobs
