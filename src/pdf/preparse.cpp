/*
 * Runs the layout worker on a set of pages ahead of time and reports the result with the time it
 * took. The component's status is checked first, then a scratch directory is made, the request is
 * built and the worker is called; the first failure ends the sequence as a PdfError. The cancel
 * flag is consulted here only by being handed to the worker call.
 */
#include "pdf/preparse.h"

#include <chrono>
#include <utility>

#include "managed_pdf2zh/status.h"
#include "pdf/pdf2zh_invoke.h"
#include "pdf/prepare_request.h"

namespace kestrin_pdf::pdf2zh_invoke {

std::expected<PreparsedWindow, PdfError> preparse_pdf2zh(const kestrin_shell::AppHandle& app,
                                                         const std::string& job_id,
                                                         const fs::path& source_pdf,
                                                         const std::vector<std::uint32_t>& pages,
                                                         std::string_view source_lang,
                                                         std::string_view target_lang,
                                                         const kestrin_common::CancelFlag& cancel) {
  auto status = managed_pdf2zh::status::build_static_status(app);
  if (!status) return std::unexpected(PdfError::runtime_not_ready(status.error()));
  if (!status->ready) {
    // The status's own error code is kept when it has one; RuntimeNotReady is the fallback.
    return std::unexpected(PdfError::runtime_not_ready(
        status->message, status->code.value_or(kestrin_common::ErrorCode::RuntimeNotReady)));
  }
  // Checked apart from readiness, so that a missing model gets its own message and the
  // PackNeedsUpdate code.
  if (!status->model) {
    return std::unexpected(
        PdfError::runtime_not_ready("PDF 版面处理组件缺少内置 ONNX 版面模型，请更新 PDF 组件。",
                                    kestrin_common::ErrorCode::PackNeedsUpdate));
  }

  // Removed with everything in it when this function returns.
  auto scratch = PdfEngineScratchDir::create(app);
  if (!scratch) return std::unexpected(std::move(scratch.error()));

  // A steady clock is unaffected by changes to the system time. The status check and scratch
  // directory creation are over by now and are not counted.
  const auto start = std::chrono::steady_clock::now();
  // The engine writes nothing of its own here, so its output directory is the
  // scratch directory too. Everything else is built as a run's window builds it.
  auto request = build_prepare_request({source_pdf, scratch->path(), scratch->path(), job_id,
                                        pages, std::string(source_lang),
                                        std::string(target_lang)});
  if (!request) return std::unexpected(std::move(request.error()));
  // The worker's standard-error lines serve no one here.
  const managed_pdf2zh::worker::LineSink ignore_lines = [](const std::string&) {};
  auto prepared =
      managed_pdf2zh::worker::prepare_pdf_window(app, std::move(*request), ignore_lines, cancel);
  // Returning early here still destroys the scratch owner, so a failed or cancelled call leaves
  // cleanup to the same destructor as a successful one.
  if (!prepared) return std::unexpected(worker_outcome_to_pdf_error(prepared.error()));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return PreparsedWindow{
      std::move(*prepared),
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
}

}  // namespace kestrin_pdf::pdf2zh_invoke
