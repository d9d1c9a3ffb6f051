#include "kestrin_jobs/pdf_preparse.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/cancel_flag.h"
#include "common/text.h"
#include "common/try.h"
#include "kestrin_jobs/pdf_run.h"
#include "managed_pdf2zh/protocol.h"
#include "pdf/diagnostics.h"
#include "pdf/page_state.h"
#include "pdf/preparse.h"
#include "pdf/rasterize.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_jobs::pdf_preparse {

namespace fs = std::filesystem;
namespace pdf = kestrin_pdf;
namespace diagnostics = pdf::diagnostics;

namespace {

constexpr const char* kPhase = "preparse";

diagnostics::PdfTimelineEvent preparse_event(const std::string& job_id,
                                             const std::string& target_lang, const char* event) {
  return diagnostics::PdfTimelineEvent::create(job_id, kPhase, event).with_target_lang(target_lang);
}

// A job deleted while the worker prepared its window: its folder went to the
// trash with "source.pdf", and the worker may have made the folder again for
// its persistent layout cache. That cache is all such a folder holds; it is
// removed, and the folder with it when nothing else is there. True when the
// job is gone.
bool job_gone_meanwhile(const fs::path& job_dir) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(job_dir / "source.pdf", ec))) return false;
  const fs::path cache = job_dir / "pdf-prepare-cache";
  if (fs::exists(fs::symlink_status(cache, ec))) fs::remove_all(cache, ec);
  fs::remove(job_dir, ec);  // only when empty
  return true;
}

}  // namespace

std::vector<std::uint32_t> pdf_preparse_window_pages(
    const std::vector<std::uint32_t>& selected, const std::optional<std::string>& provider_id) {
  const std::size_t size = pdf_run_chunk_size_for_provider_id(provider_id, selected.size());
  return {selected.begin(), selected.begin() + static_cast<std::ptrdiff_t>(
                                                    std::min(size, selected.size()))};
}

std::string resolve_pdf_source_lang(const kestrin_store::model::KestrinJobBundle& bundle,
                                    const std::optional<std::string>& source_lang) {
  if (source_lang && *source_lang != "auto") return *source_lang;
  if (!bundle.document.files.empty() && bundle.document.files.front().source_lang) {
    return *bundle.document.files.front().source_lang;
  }
  return "en";
}

std::expected<PdfPreparseResult, std::string> preparse_kestrin_pdf_pages(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    const std::string& page_selection, const std::string& requested_target_lang,
    const std::optional<std::string>& provider_id, const std::optional<std::string>& source_lang,
    PdfTranslationCancelState& runs) {
  // Trimmed as the run trims it: the request, cache key and folder must be the
  // ones of the run's first window, or the run would not find it prepared.
  const std::string target_lang(kestrin_common::text::trim(requested_target_lang));
  if (target_lang.empty()) return std::unexpected(std::string(kBlankTargetLangMessage));
  // A live run owns the worker's time and its job's files: nothing is read
  // or written while one is.
  if (runs.run_active()) {
    PdfPreparseResult skipped;
    skipped.reason = PdfPreparseSkipReason::TranslationActive;
    skipped.status = PdfPreparseStatus::Skipped;
    return skipped;
  }

  KESTRIN_TRY(const fs::path jobs_root, kestrin_store::path::jobs_root(app));
  KESTRIN_TRY(const kestrin_store::model::KestrinJobBundle bundle,
              kestrin_common::message_only(kestrin_store::store::load_job_bundle(jobs_root, job_id)));
  if (bundle.document.format != "pdf") {
    return std::unexpected(std::string("当前文档不是 PDF，无法后台预解析。"));
  }
  KESTRIN_TRY(const fs::path source_pdf, kestrin_store::store::cached_pdf_source_path(app, job_id));
  auto page_count = pdf::rasterize::count_pages(app, source_pdf);
  if (!page_count) return std::unexpected(page_count.error().user_message());
  KESTRIN_TRY(const std::vector<std::uint32_t> selected,
              pdf::page_state::parse_pdf_page_selection(page_selection, *page_count));
  const std::vector<std::uint32_t> window = pdf_preparse_window_pages(selected, provider_id);
  const std::string lang_in = resolve_pdf_source_lang(bundle, source_lang);
  KESTRIN_TRY(const fs::path job_dir, kestrin_store::path::checked_job_dir(jobs_root, job_id));

  diagnostics::append_timeline_event(
      job_dir, preparse_event(job_id, target_lang, "started")
                   .with_details({{"pages", window},
                                  {"selectedPageCount", selected.size()},
                                  {"providerId", provider_id.value_or("default")}}));

  // The pre-parse never cancels its own request, but a run, a pause or a
  // cancel does: they need the worker more, and a page the engine cannot
  // finish must not keep them waiting on it.
  const kestrin_common::CancelFlag stop;
  auto ticket = runs.begin_preparse(stop);
  auto preparsed = pdf::pdf2zh_invoke::preparse_pdf2zh(app, job_id, source_pdf, window, lang_in,
                                                       target_lang, stop);
  ticket = {};
  const bool gone = job_gone_meanwhile(job_dir);

  if (!preparsed) {
    std::string message = preparsed.error().user_message();
    if (!gone) {
      diagnostics::append_timeline_event(
          job_dir, preparse_event(job_id, target_lang, "failed")
                       .with_details({{"pages", window}, {"error", message}}));
    }
    return std::unexpected(std::move(message));
  }

  const auto& prepared = preparsed->prepared;
  const auto timings = managed_pdf2zh::protocol::prepare_timings_json(prepared.timings_ms);
  const std::size_t unit_count = prepared.units.size();
  if (!gone) {
    diagnostics::append_timeline_event(
        job_dir, preparse_event(job_id, target_lang, "completed")
                     .with_duration_ms(preparsed->duration_ms)
                     .with_details({{"pages", window},
                                    {"cacheHit", prepared.cache_hit},
                                    {"cacheTier", prepared.cache_tier},
                                    {"unitCount", unit_count},
                                    {"timingsMs", nlohmann::json::parse(timings.dump())}}));
  }
  PdfPreparseResult out;
  out.cacheHit = prepared.cache_hit;
  out.cacheTier = prepared.cache_tier;
  out.durationMs = preparsed->duration_ms;
  out.pages = window;
  out.status = prepared.cache_hit ? PdfPreparseStatus::Cached : PdfPreparseStatus::Prepared;
  out.timingsMs = prepared.timings_ms;
  out.unitCount = unit_count;
  return out;
}

}  // namespace kestrin_jobs::pdf_preparse
