#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "pdf/page_state.h"

// Keeping a language's translated page files and its page state in step.
//
// Both operations change the page state in memory only; the caller writes it.
// They run on the caller's thread and lock nothing: the caller must be the
// language's only writer at that moment (the live run itself, or the repair
// holding the language and its compression key).
//
// Which file is a page's translation is decided by the one shared lookup
// (pdf/page_artifacts.h): a stored path is never followed by itself, links are
// never followed, and the current location wins over older ones.
namespace kestrin_jobs {

using kestrin_pdf::page_state::PdfPageTranslationState;

// Copies artifacts from the older layouts to the current location (through a
// temporary file, flushed, renamed into place), points translated records at
// it, resets translated pages that have no usable artifact anywhere to
// "pending", records artifact sizes, clears artifact data from pages without
// text, and adopts page files at the current location that have no record.
// True when the state or a file changed. Messages: "无法创建 PDF 页译文目录: {}",
// "无法迁移 PDF 页译文产物: {}" and those of the compression clean-up.
std::expected<bool, std::string> repair_pdf_page_artifacts(const std::filesystem::path& job_dir,
                                                           PdfPageTranslationState& state,
                                                           std::string_view target_lang);

// Deletes the page's files at its current and per-language legacy locations
// (regular files only, reached without links), and that page's compression
// leftovers, and records the page as "pending" with nothing else. The
// language-less legacy file is shared history of Chinese pages and is never
// deleted; a stored path outside the page's known locations is never touched.
// Never fails: a file that cannot be deleted is left.
void clear_pdf_page_artifacts(const std::filesystem::path& job_dir,
                              PdfPageTranslationState& state, std::string_view target_lang,
                              std::uint32_t page_number);

}  // namespace kestrin_jobs
