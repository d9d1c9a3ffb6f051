#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kestrin_jobs/export.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "shell/app_handle.h"
#include "store/model.h"

// The export of a PDF job's translation in one target language as one whole
// PDF: every page with a translated single-page artifact comes from it, every
// other page from the source, in the source's order. The file is assembled as
// "translated.pdf" in the job's "exports" folder and then copied to the path
// the user chose, which is replaced in one step (an existing file there stays
// whole when the copy fails).
//
// Threads: any but the main one (counting the source's pages is renderer
// work). Exports of the whole application take turns, so one export never
// copies the assembled file of another.
namespace kestrin_jobs::pdf_export {

// The target language of a PDF command: `target_lang` when given and not blank
// (trimmed, as every PDF command trims it, so "en " and "en" are one
// language), else the first source file's target language when the
// document has one, else the document's.
std::string resolve_pdf_target_lang(const kestrin_store::model::KestrinJobBundle& bundle,
                                    const std::optional<std::string>& target_lang);

// The command `export_kestrin_translated_pdf`. A target inside the jobs root
// (the job's own "source.pdf", its "exports" folder, any job's files) is
// refused before anything is written. The answer's message is
// "翻译后 PDF 已导出。", followed by a sentence naming the navigation left out
// when the source's outline, named destinations or links were malformed past
// what the assembly follows; failures answer the failing step's message.
std::expected<export_::KestrinExportResult, std::string> export_kestrin_translated_pdf(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    const std::optional<std::string>& target_lang, const std::string& target_path);

// The retired whole-document command `generate_kestrin_translated_pdf`: checks
// the job and always answers with an error that points to page-by-page
// translation and export. Writes nothing. The arguments after `jobId` are read
// and checked like any command's, then ignored.
std::expected<void, std::string> generate_kestrin_translated_pdf(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    const std::optional<std::string>& vesk_base_url, const std::optional<std::string>& provider_id,
    const std::optional<std::string>& provider_endpoint,
    const std::optional<std::string>& provider_internal_token,
    const std::optional<std::string>& provider_body_password,
    const std::optional<std::string>& source_lang, const std::optional<std::string>& target_lang,
    const std::optional<std::uint64_t>& timeout_ms, const std::optional<bool>& ignore_cache,
    PdfTranslationCancelState& runs);

}  // namespace kestrin_jobs::pdf_export
