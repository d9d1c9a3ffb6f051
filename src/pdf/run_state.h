#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/record_fields.h"
#include "common/strict_json.h"

// The record of the latest PDF translation run of one job language
// ("pdf_run.{lang}.json"): what it was asked for, what it finished, which
// session owns it, and the rule that turns a run left behind by an earlier
// process into a paused, resumable one. No locking; the last complete write wins.
namespace kestrin_pdf::run_state {

namespace fs = std::filesystem;

struct PdfTranslationRun {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::string job_id;
  std::string target_lang;
  std::string state;
  std::string mode;
  std::vector<std::uint32_t> requested_pages;
  std::vector<std::uint32_t> completed_pages;
  std::vector<std::uint32_t> failed_pages;
  std::vector<std::uint32_t> current_chunk;
  std::string owner_session_id;
  std::string lease_updated_at;
  bool cancel_requested = false;
  std::string started_at;
  std::string updated_at;
  std::optional<std::string> last_error;
  // What the last error was (records of earlier versions have none).
  std::optional<kestrin_common::ErrorCode> last_error_code;
  // Text units of the run's windows that went to the model (records of
  // earlier versions have none).
  std::optional<std::uint64_t> sent_unit_count;

  // A "running" record stamped now; writes nothing.
  static PdfTranslationRun create(std::string run_id, std::string job_id, std::string target_lang,
                                  std::string mode, std::vector<std::uint32_t> requested_pages,
                                  std::string owner_session_id);
  void set_state(std::string state_word);
  void touch_lease();
  static bool is_live_state(std::string_view state_word);

  bool operator==(const PdfTranslationRun&) const = default;
};
// Page lists read a missing member as empty (null is a type error), and a
// missing cancel flag as false.
constexpr auto record_table(std::type_identity<PdfTranslationRun>) {
  namespace rf = kestrin_common::record_fields;
  using R = PdfTranslationRun;
  return rf::table("PdfTranslationRun", rf::field("schemaVersion", &R::schema_version),
                   rf::field("runId", &R::run_id), rf::field("jobId", &R::job_id),
                   rf::field("targetLang", &R::target_lang), rf::field("state", &R::state),
                   rf::field("mode", &R::mode),
                   rf::field("requestedPages", &R::requested_pages, rf::or_empty),
                   rf::field("completedPages", &R::completed_pages, rf::or_empty),
                   rf::field("failedPages", &R::failed_pages, rf::or_empty),
                   rf::field("currentChunk", &R::current_chunk, rf::or_empty),
                   rf::field("ownerSessionId", &R::owner_session_id),
                   rf::field("leaseUpdatedAt", &R::lease_updated_at),
                   rf::field("cancelRequested", &R::cancel_requested, rf::or_default(false)),
                   rf::field("startedAt", &R::started_at), rf::field("updatedAt", &R::updated_at),
                   rf::field("lastError", &R::last_error),
                   rf::field("lastErrorCode", &R::last_error_code, rf::omitted_when_absent),
                   rf::field("sentUnitCount", &R::sent_unit_count, rf::omitted_when_absent));
}

// Adds a page once and keeps the list ascending.
void append_unique_page(std::vector<std::uint32_t>& pages, std::uint32_t page_number);

// The record of `target_lang`; nothing when the file is not a regular file.
std::expected<std::optional<PdfTranslationRun>, std::string> read_pdf_run_state(
    const fs::path& job_dir, std::string_view target_lang);
// Writes "pdf_run.{lang}.json" of the record's own language.
std::expected<void, std::string> write_pdf_run_state(const fs::path& job_dir,
                                                     const PdfTranslationRun& run);

// The record, turned into "paused" and rewritten when it is live but owned by
// another session; nothing when there is no record.
std::expected<std::optional<PdfTranslationRun>, std::string> recover_stale_run(
    const fs::path& job_dir, std::string_view target_lang, std::string_view session_id);

inline constexpr const char* kStaleRunMessage = "上次翻译在应用退出时中断，已恢复为可继续状态。";

}  // namespace kestrin_pdf::run_state
