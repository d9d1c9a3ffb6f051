#include "pdf/progress.h"

#include <algorithm>

#include <fmt/core.h>

namespace kestrin_jobs::formats::pdf::pdf2zh_invoke {

nlohmann::ordered_json progress_payload_json(const Pdf2zhProgressPayload& p) {
  nlohmann::ordered_json out;
  out["jobId"] = p.job_id;
  out["phase"] = p.phase;
  out["percent"] = p.percent ? nlohmann::ordered_json(*p.percent) : nlohmann::ordered_json(nullptr);
  out["message"] = p.message;
  if (p.current_page) out["currentPage"] = *p.current_page;
  if (p.total_pages) out["totalPages"] = *p.total_pages;
  if (p.completed_pages) out["completedPages"] = *p.completed_pages;
  if (p.translated_chars) out["translatedChars"] = *p.translated_chars;
  return out;
}

Pdf2zhProgressPayload window_progress_payload(std::string_view job_id, std::string_view phase,
                                              std::optional<std::uint8_t> percent,
                                              std::string_view message,
                                              const std::optional<PdfWindowProgress>& window,
                                              std::uint32_t completed,
                                              std::optional<std::uint64_t> translated_chars) {
  Pdf2zhProgressPayload p;
  p.job_id = job_id;
  p.phase = phase;
  p.percent = percent;
  p.message = message;
  if (window) {
    const std::uint64_t in_window = std::min<std::uint64_t>(
        std::max<std::uint32_t>(window->page_count, 1), std::uint64_t{completed} + 1);
    p.current_page = static_cast<std::uint32_t>(window->completed_before + in_window);
    p.total_pages = window->total_pages;
  }
  p.translated_chars = translated_chars;
  return p;
}

Pdf2zhProgressPayload phase_progress_payload(std::string_view job_id, std::string_view phase,
                                             std::optional<std::uint8_t> percent,
                                             std::string_view message, std::uint32_t total_pages) {
  Pdf2zhProgressPayload p;
  p.job_id = job_id;
  p.phase = phase;
  p.percent = percent;
  p.message = message;
  if (total_pages > 0) {
    p.total_pages = total_pages;
    p.completed_pages = 0;
    p.translated_chars = 0;
  }
  return p;
}

Pdf2zhProgressPayload completed_page_progress_payload(std::string_view job_id,
                                                      std::uint32_t total_pages,
                                                      std::uint32_t completed,
                                                      std::uint32_t page_number,
                                                      std::optional<std::uint64_t> translated_chars) {
  Pdf2zhProgressPayload p;
  p.job_id = job_id;
  p.phase = "translate";
  p.message = fmt::format("page {} committed", page_number);
  if (total_pages > 0) p.total_pages = total_pages;
  p.completed_pages = std::min(total_pages, completed);
  p.translated_chars = translated_chars;
  return p;
}

namespace {

void emit_payload(const kestrin_shell::AppHandle& app, const Pdf2zhProgressPayload& payload) {
  // The shell takes a plain JSON value; building it from the ordered form keeps
  // the members and their values, the transport decides the order it writes.
  (void)app.emit(kProgressEvent, nlohmann::json(progress_payload_json(payload)));
}

}  // namespace

void emit_progress(const kestrin_shell::AppHandle& app, std::string_view job_id,
                   std::string_view phase, std::optional<std::uint8_t> percent,
                   std::string_view message, const std::optional<PdfWindowProgress>& window,
                   std::uint32_t completed, std::optional<std::uint64_t> translated_chars) {
  emit_payload(app, window_progress_payload(job_id, phase, percent, message, window, completed,
                                            translated_chars));
}

void emit_progress_phase(const kestrin_shell::AppHandle& app, std::string_view job_id,
                         std::string_view phase, std::optional<std::uint8_t> percent,
                         std::string_view message, std::uint32_t total_pages) {
  emit_payload(app, phase_progress_payload(job_id, phase, percent, message, total_pages));
}

void emit_completed_page_progress(const kestrin_shell::AppHandle& app, std::string_view job_id,
                                  std::uint32_t total_pages, std::uint32_t completed,
                                  std::uint32_t page_number,
                                  std::optional<std::uint64_t> translated_chars) {
  emit_payload(app, completed_page_progress_payload(job_id, total_pages, completed, page_number,
                                                    translated_chars));
}

}  // namespace kestrin_jobs::formats::pdf::pdf2zh_invoke
