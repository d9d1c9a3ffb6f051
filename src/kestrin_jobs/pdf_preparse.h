#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrin_jobs/pdf_cancel_state.h"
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
std::string resolve_pdf_source_lang(const model::KestrinJobBundle& bundle,
                                    const std::optional<std::string>& source_lang);

// The command `preparse_kestrin_pdf_pages`. Answers an object with its keys in
// ascending order: {"reason":"translation-active","status":"skipped"} while a
// run is live, else "status" ("prepared", or "cached" when the worker had the
// layout), "pages", "cacheHit", "cacheTier", "durationMs", "timingsMs" and
// "unitCount"; or the failing step's message. A job deleted while the worker
// prepared is not brought back by its cache or its timeline.
std::expected<nlohmann::ordered_json, std::string> preparse_kestrin_pdf_pages(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    const std::string& page_selection, const std::string& target_lang,
    const std::optional<std::string>& provider_id, const std::optional<std::string>& source_lang,
    PdfTranslationCancelState& runs);

}  // namespace kestrin_jobs::pdf_preparse
