#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_flag.h"
#include "managed_pdf2zh/worker.h"
#include "pdf/pdf_error.h"
#include "shell/app_handle.h"

// The layout step of a page window, done ahead of a run: the layout worker
// prepares the window with the same request, persistent cache key and cache
// directory as a run's page window would, and keeps the prepared run, so the
// run that follows finds the window's layout ready (in the worker's memory or
// in the job's persistent layout cache). Nothing is translated or rendered.
namespace kestrin_pdf::pdf2zh_invoke {

namespace fs = std::filesystem;

struct PreparsedWindow {
  managed_pdf2zh::worker::PreparedPdfWindow prepared;
  // Whole milliseconds from just before the request was built until the
  // worker answered, any wait for the worker included.
  std::uint64_t duration_ms = 0;
};

// Prepares `pages` of `source_pdf` (the job's cached "source.pdf"), counted
// from 1, with the job's language codes. Blocks the calling thread, never the
// main one. The scratch directory made for the call is removed whatever the
// outcome; the prepared run is left in the worker for the run that follows.
// Fails with the runtime-not-ready error ("PDF 翻译运行时未就绪：{}") when the
// layout pack is not ready, or with the error of the scratch directory, the
// cache key or the worker.
std::expected<PreparsedWindow, PdfError> preparse_pdf2zh(const kestrin_shell::AppHandle& app,
                                                         const std::string& job_id,
                                                         const fs::path& source_pdf,
                                                         const std::vector<std::uint32_t>& pages,
                                                         std::string_view source_lang,
                                                         std::string_view target_lang,
                                                         const kestrin_common::CancelFlag& cancel);

}  // namespace kestrin_pdf::pdf2zh_invoke
