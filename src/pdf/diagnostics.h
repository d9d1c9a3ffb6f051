#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pdf/unit_translation.h"

// The PDF diagnostics of a job, in its "diagnostics" folder: the timeline
// ("pdf-timeline.jsonl", one compact JSON line per step worth a trace) and one
// profile per translation run ("pdf-translation-profile-{run id}.json") with
// the run's totals and its model-server request statistics. Written for later
// inspection only; every error is swallowed and never reaches the caller.
namespace kestrin_pdf::diagnostics {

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

// Appends the event's line to the job's timeline, creating the "diagnostics"
// folder when it is missing. A job folder that does not exist (a job deleted
// meanwhile) is never created: the line is dropped.
void append_timeline_event(const std::filesystem::path& job_dir, PdfTimelineEvent event);

// The model-server request statistics of a whole run: every window's
// metrics added up.
struct VeskAggregate {
  std::uint64_t request_count = 0;
  std::uint64_t failed_request_count = 0;
  std::uint64_t total_request_ms = 0;
  std::uint64_t average_request_ms = 0;
  std::uint64_t max_request_ms = 0;
  // The largest single latency, like max_request_ms: no distribution is kept.
  std::uint64_t p95_request_ms = 0;
  std::uint64_t total_batch_items = 0;
  double average_batch_size = 0.0;
  std::vector<pdf2zh_invoke::PdfBatchSizeBucket> batch_sizes;  // ascending by size
  std::uint64_t total_assembly_wait_ms = 0;
  std::uint64_t average_assembly_wait_ms = 0;
  std::uint64_t max_assembly_wait_ms = 0;
  std::uint64_t total_input_chars = 0;
  std::uint64_t total_output_chars = 0;

  void add(const pdf2zh_invoke::PdfUnitTranslationMetrics& window);
};

struct PdfTranslationDurations {
  std::uint64_t total = 0;
  std::uint64_t pdf2zh_warmup = 0;
  std::uint64_t pdf_prepare_font_assets = 0;
  std::uint64_t pdf_prepare_document = 0;
  std::uint64_t pdf_layout = 0;
  std::uint64_t pdf_unit_collection = 0;
  std::uint64_t pdf_prepare_other = 0;
  std::uint64_t pdf_prepare_cache_reset = 0;
  std::uint64_t pdf_render = 0;
  std::uint64_t pdf2zh_process = 0;
  std::uint64_t page_artifact_assembly = 0;
};

struct PdfTranslationProfile {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::string job_id;
  std::string status = "completed";
  std::string source_lang;
  std::string target_lang;
  std::string page_selection;
  std::uint32_t pages_requested = 0;
  std::uint32_t pages_translated = 0;
  std::uint32_t pages_failed = 0;
  std::string started_at;
  std::string ended_at;
  PdfTranslationDurations durations_ms;
  std::uint32_t invocation_count = 0;
  std::uint32_t prepared_cache_hits = 0;
  std::uint32_t render_call_count = 0;
  std::optional<VeskAggregate> vesk;
};

PdfTranslationProfile new_profile(std::string run_id, std::string job_id, std::string source_lang,
                                  std::string target_lang, std::string page_selection,
                                  std::uint32_t pages_requested, std::string started_at);

// The profile pretty-printed (two spaces), keys in field order, no final line feed.
std::string profile_text(const PdfTranslationProfile& profile);

// Writes (replacing) "diagnostics/pdf-translation-profile-{run id}.json"; like
// the timeline, never creates a job folder that does not exist.
void write_profile(const std::filesystem::path& job_dir, const PdfTranslationProfile& profile);

// The statistics of one window, for its timeline event; keys in ascending
// byte order once written.
nlohmann::json vesk_snapshot_details(const pdf2zh_invoke::PdfUnitTranslationMetrics& window);
// The statistics of a run, for its end-of-run event; likewise ordered.
nlohmann::json vesk_aggregate_details(const VeskAggregate& aggregate);

}  // namespace kestrin_pdf::diagnostics
