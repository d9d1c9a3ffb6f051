#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/record_fields.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "managed_pdf2zh/protocol.h"
#include "shell/app_handle.h"
#include "store/model.h"

// The background pre-parse of a PDF job: while the user picks pages,
// languages and a model server, the layout worker prepares the first page
// window a translation run over the same selection would process, so the run
// starts with that window's layout ready. It translates nothing, writes no
// page or run state (only lines of the job's diagnostics timeline) and steps
// aside while any PDF run is live.
//
// Threads: a task on the pool; it blocks on the layout worker.
namespace kestrin_jobs::pdf_preparse {

// The first window of a run over `selected` pages: as many pages as the run's
// chunk size for that provider and that many pages (an absent provider id is
// not the lightning provider).
std::vector<std::uint32_t> pdf_preparse_window_pages(const std::vector<std::uint32_t>& selected,
                                                     const std::optional<std::string>& provider_id);

// The source language of a PDF run: the argument unless it is absent or
// exactly "auto", else the first source file's, else "en".
std::string resolve_pdf_source_lang(const kestrin_store::model::KestrinJobBundle& bundle,
                                    const std::optional<std::string>& source_lang);

enum class PdfPreparseStatus : std::uint8_t { Skipped, Prepared, Cached };
constexpr auto enum_words(std::type_identity<PdfPreparseStatus>) {
  using S = PdfPreparseStatus;
  return kestrin_common::record_fields::words<S>(
      {{S::Skipped, "skipped"}, {S::Prepared, "prepared"}, {S::Cached, "cached"}});
}

// Why a pre-parse did nothing.
enum class PdfPreparseSkipReason : std::uint8_t { TranslationActive };
constexpr auto enum_words(std::type_identity<PdfPreparseSkipReason>) {
  return kestrin_common::record_fields::words<PdfPreparseSkipReason>(
      {{PdfPreparseSkipReason::TranslationActive, "translation-active"}});
}

// The answer of `preparse_kestrin_pdf_pages`, its keys in ascending order:
// {"reason":"translation-active","status":"skipped"} while a run is live, else
// the prepared window without a reason ("cached" when the worker had the layout).
struct PdfPreparseResult {
  std::optional<bool> cacheHit;
  std::optional<std::string> cacheTier;
  std::optional<std::uint64_t> durationMs;
  std::optional<std::vector<std::uint32_t>> pages;
  std::optional<PdfPreparseSkipReason> reason;
  PdfPreparseStatus status = PdfPreparseStatus::Skipped;
  std::optional<managed_pdf2zh::protocol::PdfPrepareTimings> timingsMs;
  std::optional<std::uint64_t> unitCount;
};
constexpr auto record_table(std::type_identity<PdfPreparseResult>) {
  namespace rf = kestrin_common::record_fields;
  using R = PdfPreparseResult;
  return rf::table("PdfPreparseResult", rf::field("cacheHit", &R::cacheHit, rf::omitted_when_absent),
                   rf::field("cacheTier", &R::cacheTier, rf::omitted_when_absent),
                   rf::field("durationMs", &R::durationMs, rf::omitted_when_absent),
                   rf::field("pages", &R::pages, rf::omitted_when_absent),
                   rf::field("reason", &R::reason, rf::omitted_when_absent),
                   rf::field("status", &R::status),
                   rf::field("timingsMs", &R::timingsMs, rf::omitted_when_absent),
                   rf::field("unitCount", &R::unitCount, rf::omitted_when_absent));
}

// The command `preparse_kestrin_pdf_pages`: the answer above, or the failing
// step's message. A job deleted while the worker prepared is not brought back
// by its cache or its timeline.
std::expected<PdfPreparseResult, std::string> preparse_kestrin_pdf_pages(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    const std::string& page_selection, const std::string& target_lang,
    const std::optional<std::string>& provider_id, const std::optional<std::string>& source_lang,
    PdfTranslationCancelState& runs);

}  // namespace kestrin_jobs::pdf_preparse
