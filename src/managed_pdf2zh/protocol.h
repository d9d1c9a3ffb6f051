#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/record_fields.h"
#include "common/strict_json.h"

// The JSON-lines protocol between the application and the layout worker: the
// records read out of the worker's event lines and the writing of requests.
// Pure functions; safe from any thread.
namespace managed_pdf2zh::protocol {

struct PreparedPdfRun {
  std::string prepared_run_id;
  std::uint32_t source_page_count = 0;
  std::vector<std::uint32_t> pages;
  std::uint32_t unit_count = 0;
  std::uint64_t source_chars = 0;
};

struct PdfTranslationUnit {
  std::string unit_id;
  std::uint32_t page_number = 0;
  std::uint32_t order_on_page = 0;
  std::string source_text;
  std::uint64_t source_chars = 0;
  std::string kind;
  bool requires_translation = false;
};

struct PdfPageResult {
  std::uint32_t page_number = 0;
  std::string status;
  std::optional<std::string> artifact_path;
  std::uint32_t source_unit_count = 0;
  std::uint32_t translated_unit_count = 0;
  std::uint64_t source_chars = 0;
  std::uint64_t translated_chars = 0;
  std::uint32_t fallback_unit_count = 0;
  std::uint32_t empty_translation_count = 0;
  std::uint32_t placeholder_mismatch_count = 0;
  std::optional<std::uint64_t> artifact_bytes;
  std::optional<std::string> error;
};

struct PdfPrepareTimings {
  std::uint64_t total = 0;
  std::uint64_t font_assets = 0;
  std::uint64_t prepare_document = 0;
  std::uint64_t layout = 0;
  std::uint64_t unit_collection = 0;
  std::uint64_t other = 0;
  std::uint64_t cache_reset = 0;
};
// The worker's event carries these under "timingsMs" (read by hand with the
// event); the pre-parse answer and the run timeline show them as written here.
constexpr auto record_table(std::type_identity<PdfPrepareTimings>) {
  namespace rf = kestrin_common::record_fields;
  using T = PdfPrepareTimings;
  return rf::table("PdfPrepareTimings", rf::field("total", &T::total),
                   rf::field("fontAssets", &T::font_assets),
                   rf::field("prepareDocument", &T::prepare_document),
                   rf::field("layout", &T::layout),
                   rf::field("unitCollection", &T::unit_collection), rf::field("other", &T::other),
                   rf::field("cacheReset", &T::cache_reset));
}

// One event line of the worker. Only `event` is required; absent and null keys
// leave their fields empty.
struct WorkerEvent {
  std::optional<std::string> id;
  std::string event;
  std::optional<std::string> message;
  std::optional<std::uint64_t> import_ms;
  std::optional<bool> mps;
  std::optional<std::string> mps_reason;
  std::optional<std::uint64_t> yolo_warmup_ms;
  std::optional<std::string> yolo_warmup_status;
  std::optional<std::string> yolo_warmup_device;
  std::optional<std::string> yolo_warmup_reason;
  std::optional<nlohmann::json> capabilities;
  std::optional<PreparedPdfRun> prepared_run;
  std::optional<std::vector<PdfTranslationUnit>> units;
  std::optional<bool> cache_hit;
  std::optional<std::string> cache_tier;
  std::optional<PdfPrepareTimings> timings_ms;
  std::optional<std::vector<std::string>> cached_owner_keys;
  std::optional<PdfPageResult> page_result;
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> total_steps;
  std::optional<std::string> label;
};

// Parses one output line (without its line end). Fails for a line that is not
// JSON, lacks "event", has a key of the wrong type or a nested record missing a
// required key, or repeats a known key.
std::expected<WorkerEvent, std::string> parse_worker_event(std::string_view line);

// A request as one line: compact JSON with keys in ascending byte order,
// followed by "\n". Text that is not UTF-8 is replaced by U+FFFD.
std::string request_line(const nlohmann::json& request);

// The timings as an object with keys in table order, for a timeline line.
nlohmann::ordered_json prepare_timings_json(const PdfPrepareTimings& timings);

}  // namespace managed_pdf2zh::protocol
