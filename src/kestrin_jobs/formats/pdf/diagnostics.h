#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The PDF diagnostics timeline of a job ("diagnostics/pdf-timeline.jsonl"): one
// compact JSON line per step worth a trace. Written for later inspection only;
// every error is swallowed and never reaches the caller.
namespace kestrin_jobs::formats::pdf::diagnostics {

struct PdfTimelineEvent {
  std::uint32_t schema_version = 1;
  std::string timestamp_ms;
  std::string job_id;
  std::optional<std::string> run_id;
  std::string phase;
  std::string event;
  std::optional<std::string> target_lang;
  std::optional<std::uint32_t> page_number;
  std::optional<std::uint64_t> duration_ms;
  nlohmann::json details;  // null: left out

  // Stamped now, with every optional field absent.
  static PdfTimelineEvent create(std::string job_id, std::string phase, std::string event);
  PdfTimelineEvent&& with_run_id(std::string id) &&;
  PdfTimelineEvent&& with_target_lang(std::string lang) &&;
  PdfTimelineEvent&& with_page_number(std::uint32_t page) &&;
  PdfTimelineEvent&& with_duration_ms(std::uint64_t ms) &&;
  PdfTimelineEvent&& with_details(nlohmann::json value) &&;
};

// The event's line, without the line feed.
std::string timeline_line(const PdfTimelineEvent& event);

// Appends the event's line to the job's timeline, creating what is missing.
void append_timeline_event(const std::filesystem::path& job_dir, PdfTimelineEvent event);

}  // namespace kestrin_jobs::formats::pdf::diagnostics
