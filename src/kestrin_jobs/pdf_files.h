#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/command_value.h"
#include "common/error.h"
#include "common/record_fields.h"
#include "pdf/page_state.h"
#include "shell/app_handle.h"

// What the PDF page pane reads of a PDF job: the paths and bytes of its source
// PDF and its assembled translated PDF, their page counts, and page images of
// either of them or of one page's translated single-page PDF. Nothing here
// writes a file; only the shared page image cache changes.
//
// Threads: the asset and byte commands may run anywhere; the page count and
// page image commands do renderer work and run on the pool, never on the
// main thread.
namespace kestrin_jobs::pdf_files {

namespace fs = std::filesystem;

// The answer of `get_kestrin_pdf_assets`.
struct KestrinPdfAssets {
  std::string source_pdf;
  std::optional<std::string> translated_pdf;  // none until an export assembled it
};
constexpr auto record_table(std::type_identity<KestrinPdfAssets>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("KestrinPdfAssets", rf::field("sourcePdf", &KestrinPdfAssets::source_pdf),
                   rf::field("translatedPdf", &KestrinPdfAssets::translated_pdf));
}

// The file of a kind word, compared exactly: "source" is the job's
// "source.pdf", "translated" its "exports/translated.pdf". Another word is
// "未知的 PDF 类型: {}". The file is not checked.
std::expected<fs::path, std::string> pdf_path_for_kind(const kestrin_shell::AppHandle& app,
                                                       const std::string& job_id,
                                                       std::string_view kind);

// The translated single-page PDF of a page, when the page state records the
// page as translated with an artifact and that artifact is found at one of the
// page's known locations for `target_lang` (see pdf/page_artifacts.h).
std::optional<fs::path> translated_page_artifact_path(
    const fs::path& job_dir,
    const kestrin_pdf::page_state::PdfPageTranslationState& state,
    std::string_view target_lang, std::uint32_t page_number);

// ---- The commands -------------------------------------------------------------------

std::expected<KestrinPdfAssets, std::string> get_kestrin_pdf_assets(
    const kestrin_shell::AppHandle& app, const std::string& job_id);

std::expected<kestrin_common::BinaryResult, std::string> read_kestrin_pdf_bytes(
    const kestrin_shell::AppHandle& app, const std::string& job_id, const std::string& kind);

std::expected<std::uint32_t, kestrin_common::Error> count_kestrin_pdf_pages(
    const kestrin_shell::AppHandle& app, const std::string& job_id, const std::string& kind);

// `target_width` is clamped to 200..1800 pixels.
std::expected<kestrin_common::BinaryResult, kestrin_common::Error> render_kestrin_pdf_page_as_png(
    const kestrin_shell::AppHandle& app, const std::string& job_id, const std::string& kind,
    std::uint32_t page_index, std::uint32_t target_width);

// `page_number` counts from 1 ("页码必须从 1 开始。" for 0); a page without a
// translated artifact is "第 {} 页还没有译文 PDF。".
std::expected<kestrin_common::BinaryResult, std::string> render_kestrin_pdf_translated_page_as_png(
    const kestrin_shell::AppHandle& app, const std::string& job_id, std::uint32_t page_number,
    const std::optional<std::string>& target_lang, std::uint32_t target_width);

}  // namespace kestrin_jobs::pdf_files
