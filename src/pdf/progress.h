#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/record_fields.h"
#include "shell/app_handle.h"

// The event "kestrin-pdf2zh-progress", which tells the interface how far a PDF
// translation has got: the phases of one page window, the run's own warm-up
// and every committed page. Emitting never fails a caller. Safe from any thread.
namespace kestrin_pdf::pdf2zh_invoke {

struct Pdf2zhProgressPayload {
  std::string job_id;
  std::string phase;
  std::optional<std::uint8_t> percent;  // written as null when absent
  std::string message;
  std::optional<std::uint32_t> current_page;  // the optional ones are left out when absent
  std::optional<std::uint32_t> total_pages;
  std::optional<std::uint32_t> completed_pages;
  std::optional<std::uint64_t> translated_chars;
};
constexpr auto record_table(std::type_identity<Pdf2zhProgressPayload>) {
  namespace rf = kestrin_common::record_fields;
  using P = Pdf2zhProgressPayload;
  return rf::table("Pdf2zhProgressPayload", rf::field("jobId", &P::job_id),
                   rf::field("phase", &P::phase), rf::field("percent", &P::percent),
                   rf::field("message", &P::message),
                   rf::field("currentPage", &P::current_page, rf::omitted_when_absent),
                   rf::field("totalPages", &P::total_pages, rf::omitted_when_absent),
                   rf::field("completedPages", &P::completed_pages, rf::omitted_when_absent),
                   rf::field("translatedChars", &P::translated_chars, rf::omitted_when_absent));
}

inline constexpr kestrin_shell::Event<Pdf2zhProgressPayload> kProgressEvent{
    "kestrin-pdf2zh-progress"};

// The place of one window in the whole run.
struct PdfWindowProgress {
  std::uint32_t completed_before = 0;  // pages of the run done in earlier windows
  std::uint32_t page_count = 0;        // pages in this window
  std::uint32_t total_pages = 0;       // pages the run processes
};

// The payloads of the three emitters, for the emitters and their tests.
Pdf2zhProgressPayload window_progress_payload(std::string_view job_id, std::string_view phase,
                                              std::optional<std::uint8_t> percent,
                                              std::string_view message,
                                              const std::optional<PdfWindowProgress>& window,
                                              std::uint32_t completed,
                                              std::optional<std::uint64_t> translated_chars);
Pdf2zhProgressPayload phase_progress_payload(std::string_view job_id, std::string_view phase,
                                             std::optional<std::uint8_t> percent,
                                             std::string_view message, std::uint32_t total_pages);
Pdf2zhProgressPayload completed_page_progress_payload(std::string_view job_id,
                                                      std::uint32_t total_pages,
                                                      std::uint32_t completed,
                                                      std::uint32_t page_number,
                                                      std::optional<std::uint64_t> translated_chars);

// A phase of one page window.
void emit_progress(const kestrin_shell::AppHandle& app, std::string_view job_id,
                   std::string_view phase, std::optional<std::uint8_t> percent,
                   std::string_view message, const std::optional<PdfWindowProgress>& window,
                   std::uint32_t completed, std::optional<std::uint64_t> translated_chars);
// A phase of the whole run (its warm-up before the first window).
void emit_progress_phase(const kestrin_shell::AppHandle& app, std::string_view job_id,
                         std::string_view phase, std::optional<std::uint8_t> percent,
                         std::string_view message, std::uint32_t total_pages);
// One page of the run committed.
void emit_completed_page_progress(const kestrin_shell::AppHandle& app, std::string_view job_id,
                                  std::uint32_t total_pages, std::uint32_t completed,
                                  std::uint32_t page_number,
                                  std::optional<std::uint64_t> translated_chars);

}  // namespace kestrin_pdf::pdf2zh_invoke
