#include "pdf/run_state.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "common/try.h"
#include "pdf/page_state.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_jobs::formats::pdf::run_state {

namespace sj = kestrin_common::strict_json;

namespace {

constexpr std::array<std::string_view, 16> kRunKeys = {
    "schemaVersion", "runId",          "jobId",          "targetLang",     "state",
    "mode",          "requestedPages", "completedPages", "failedPages",    "currentChunk",
    "ownerSessionId", "leaseUpdatedAt", "cancelRequested", "startedAt",    "updatedAt",
    "lastError"};

std::expected<bool, std::string> bool_or_false(const sj::ObjectReader& r, std::size_t i) {
  if (r.find(i) == nullptr) return false;
  return r.boolean(i);
}

void pages_member(sj::Writer& w, std::string_view key, const std::vector<std::uint32_t>& pages) {
  w.key(key);
  w.begin_array();
  for (const auto page : pages) w.u64(page);
  w.end_array();
}

fs::path run_file(const fs::path& job_dir, std::string_view lang) {
  return job_dir / ("pdf_run." + page_state::pdf_page_language_dir(lang) + ".json");
}

}  // namespace

PdfTranslationRun PdfTranslationRun::create(std::string run_id, std::string job_id,
                                            std::string target_lang, std::string mode,
                                            std::vector<std::uint32_t> requested_pages,
                                            std::string owner_session_id) {
  const std::string now = path::timestamp_ms_string();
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
  updated_at = path::timestamp_ms_string();
}

void PdfTranslationRun::touch_lease() {
  const std::string now = path::timestamp_ms_string();
  lease_updated_at = now;
  updated_at = now;
}

bool PdfTranslationRun::is_live_state(std::string_view state_word) {
  return state_word == "running" || state_word == "pausing";
}

void write_record(sj::Writer& w, const PdfTranslationRun& v) {
  w.begin_object();
  w.member("schemaVersion", static_cast<std::uint64_t>(v.schema_version));
  w.member("runId", v.run_id);
  w.member("jobId", v.job_id);
  w.member("targetLang", v.target_lang);
  w.member("state", v.state);
  w.member("mode", v.mode);
  pages_member(w, "requestedPages", v.requested_pages);
  pages_member(w, "completedPages", v.completed_pages);
  pages_member(w, "failedPages", v.failed_pages);
  pages_member(w, "currentChunk", v.current_chunk);
  w.member("ownerSessionId", v.owner_session_id);
  w.member("leaseUpdatedAt", v.lease_updated_at);
  w.member("cancelRequested", v.cancel_requested);
  w.member("startedAt", v.started_at);
  w.member("updatedAt", v.updated_at);
  w.member("lastError", v.last_error);
  w.end_object();
}

std::expected<PdfTranslationRun, std::string> read_record(const sj::Value& value,
                                                          const sj::Source& source,
                                                          std::type_identity<PdfTranslationRun>) {
  auto r = sj::ObjectReader::open(value, "struct PdfTranslationRun",
                                  std::span<const std::string_view>(kRunKeys), source);
  if (!r) return std::unexpected(std::move(r.error()));
  PdfTranslationRun v;
  KESTRIN_TRY(v.schema_version, r->u32(0));
  KESTRIN_TRY(v.run_id, r->string(1));
  KESTRIN_TRY(v.job_id, r->string(2));
  KESTRIN_TRY(v.target_lang, r->string(3));
  KESTRIN_TRY(v.state, r->string(4));
  KESTRIN_TRY(v.mode, r->string(5));
  // Page lists: a missing member reads as empty, null is a type error.
  KESTRIN_TRY(v.requested_pages, r->list<std::uint32_t>(6, false));
  KESTRIN_TRY(v.completed_pages, r->list<std::uint32_t>(7, false));
  KESTRIN_TRY(v.failed_pages, r->list<std::uint32_t>(8, false));
  KESTRIN_TRY(v.current_chunk, r->list<std::uint32_t>(9, false));
  KESTRIN_TRY(v.owner_session_id, r->string(10));
  KESTRIN_TRY(v.lease_updated_at, r->string(11));
  KESTRIN_TRY(v.cancel_requested, bool_or_false(*r, 12));
  KESTRIN_TRY(v.started_at, r->string(13));
  KESTRIN_TRY(v.updated_at, r->string(14));
  KESTRIN_TRY(v.last_error, r->optional_string(15));
  return v;
}

void append_unique_page(std::vector<std::uint32_t>& pages, std::uint32_t page_number) {
  if (std::find(pages.begin(), pages.end(), page_number) != pages.end()) return;
  pages.push_back(page_number);
  std::sort(pages.begin(), pages.end());
}

std::expected<std::optional<PdfTranslationRun>, std::string> read_pdf_run_state(
    const fs::path& job_dir, std::string_view target_lang) {
  const fs::path file = run_file(job_dir, target_lang);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::optional<PdfTranslationRun>{};
  auto run = store::read_json<PdfTranslationRun>(file);
  if (!run) return std::unexpected(std::move(run.error()));
  return std::optional<PdfTranslationRun>(std::move(*run));
}

std::expected<void, std::string> write_pdf_run_state(const fs::path& job_dir,
                                                     const PdfTranslationRun& run) {
  // Never makes the job folder: one deleted meanwhile stays deleted.
  return store::write_json(run_file(job_dir, run.target_lang), run, store::Parents::MustExist);
}

std::expected<std::optional<PdfTranslationRun>, std::string> recover_stale_run(
    const fs::path& job_dir, std::string_view target_lang, std::string_view session_id) {
  auto stored = read_pdf_run_state(job_dir, target_lang);
  if (!stored || !*stored) return stored;
  PdfTranslationRun run = std::move(**stored);
  if (!PdfTranslationRun::is_live_state(run.state) || run.owner_session_id == session_id) {
    return std::optional<PdfTranslationRun>(std::move(run));
  }
  run.state = "paused";
  run.cancel_requested = false;
  run.current_chunk.clear();
  run.last_error = kStaleRunMessage;
  run.updated_at = path::timestamp_ms_string();
  if (auto written = write_pdf_run_state(job_dir, run); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional<PdfTranslationRun>(std::move(run));
}

}  // namespace kestrin_jobs::formats::pdf::run_state
