/*
 * Turns the state of a PDF run into progress payloads and emits them as one event. Each of the
 * three emitters passes its arguments to a matching payload builder and hands the result to a
 * shared helper. The builders touch no shared state, so the numbers can be checked without an app
 * handle. They differ in which optional counters they fill in, and a counter left unset is omitted
 * from the event.
 */
#include "pdf/progress.h"

#include <algorithm>

#include <fmt/core.h>

namespace kestrin_pdf::pdf2zh_invoke {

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
  // Without a window both page numbers stay absent. The completed-pages counter is not set in
  // either case.
  if (window) {
    // The current page is the one after those completed, capped at the window's size. With 10
    // pages before, 5 in the window and 2 completed, it is 10 + min(5, 3) = 13; with all 5
    // completed it stays at 15 rather than 16. An empty window counts as one page. Adding in 64
    // bits keeps the + 1 from wrapping to 0.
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
  // A total of 0 means no known page count, so all three counters are left out. Otherwise the
  // completed pages and translated characters start at an explicit 0.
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
  // The cap keeps the count from passing the total: 21 completed of 20 is reported as 20. With a
  // total of 0 this gives 0, while the total itself is left out.
  p.completed_pages = std::min(total_pages, completed);
  p.translated_chars = translated_chars;
  return p;
}

namespace {

// The result of the emit is discarded on purpose, so a failed delivery reported that way does not
// reach the code doing the translation.
void emit_payload(const kestrin_shell::AppHandle& app, const Pdf2zhProgressPayload& payload) {
  (void)app.emit(kProgressEvent, payload);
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

}  // namespace kestrin_pdf::pdf2zh_invoke
