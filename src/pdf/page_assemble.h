#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "pdf/page_state.h"

// The whole translated PDF of a job language, built from the source's pages
// and the translated single-page artifacts, and the page-tree counter that
// checks an artifact. Runs on the caller's thread and takes no lock.
namespace kestrin_jobs::formats::pdf::page_assemble {

namespace fs = std::filesystem;

// Writes a PDF with the source's page order and count: each page comes from its
// translated artifact when one exists on disk, else from the source. The file
// is written beside `output` under a name of its own first and renamed into
// place, so two writers never share a temporary file and a failure leaves
// an earlier output untouched. Every page taken carries its size, crop box,
// resources and rotation itself, even where its source inherited them.
std::expected<void, std::string> assemble_pdf_with_page_translations(
    const fs::path& source_pdf, const fs::path& job_dir,
    const page_state::PdfPageTranslationState& state, const fs::path& output);

// The number of leaf pages of a file's page tree. "无法读取 PDF {}: {}".
std::expected<std::uint32_t, std::string> count_pdf_pages_by_tree(const fs::path& pdf);

}  // namespace kestrin_jobs::formats::pdf::page_assemble
