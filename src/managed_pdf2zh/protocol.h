#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/record_fields.h"
#include "common/strict_json.h"

// The JSON-lines protocol between the application and the layout worker, each
// message declared once: a request or event is a struct with its "cmd" or
// "event" word and a field table beside it. The application reads events and
// writes requests from these tables; the worker's Python module
// (resources/layout-pack/pdf2zh/kestrin_protocol.py) is printed from the same
// tables by `kestrin_worker_protocol`, and the test WorkerProtocol.Current fails
// when the committed module differs from what they print.
//
// Where a key the worker has always written names something it no longer does
// ("yoloWarmupMs": no such model runs, the warm-up is the layout detector's),
// the key stays on the wire and in the Python builders, and the C++ member
// says what it holds.
//
// Pure declarations and functions; safe from any thread.
namespace managed_pdf2zh::protocol {

namespace rf = kestrin_common::record_fields;

// ---- Records carried inside events ------------------------------------------

// The prepared page window. The worker passes the engine's object through, so
// further keys (such as "persistentLayoutCacheHit") may come along; they are
// ignored.
struct PreparedPdfRun {
  std::string prepared_run_id;
  std::uint32_t source_page_count = 0;
  std::vector<std::uint32_t> pages;
  std::uint32_t unit_count = 0;
  std::uint64_t source_chars = 0;
  bool operator==(const PreparedPdfRun&) const = default;
};
constexpr auto record_table(std::type_identity<PreparedPdfRun>) {
  using T = PreparedPdfRun;
  return rf::table("PreparedPdfRun", rf::field("preparedRunId", &T::prepared_run_id),
                   rf::field("sourcePageCount", &T::source_page_count),
                   rf::field("pages", &T::pages), rf::field("unitCount", &T::unit_count),
                   rf::field("sourceChars", &T::source_chars));
}

// One text unit of a prepared run.
struct PdfTranslationUnit {
  std::string unit_id;
  std::uint32_t page_number = 0;
  std::uint32_t order_on_page = 0;
  std::string source_text;
  std::uint64_t source_chars = 0;
  std::string kind;
  bool requires_translation = false;
  bool operator==(const PdfTranslationUnit&) const = default;
};
constexpr auto record_table(std::type_identity<PdfTranslationUnit>) {
  using T = PdfTranslationUnit;
  return rf::table(
      "PdfTranslationUnit", rf::field("unitId", &T::unit_id),
      rf::field("pageNumber", &T::page_number), rf::field("orderOnPage", &T::order_on_page),
      rf::field("sourceText", &T::source_text), rf::field("sourceChars", &T::source_chars),
      rf::field("kind", &T::kind), rf::field("requiresTranslation", &T::requires_translation));
}

// One rendered (or failed) page.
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
  bool operator==(const PdfPageResult&) const = default;
};
constexpr auto record_table(std::type_identity<PdfPageResult>) {
  using T = PdfPageResult;
  return rf::table("PdfPageResult", rf::field("pageNumber", &T::page_number),
                   rf::field("status", &T::status), rf::field("artifactPath", &T::artifact_path),
                   rf::field("sourceUnitCount", &T::source_unit_count),
                   rf::field("translatedUnitCount", &T::translated_unit_count),
                   rf::field("sourceChars", &T::source_chars),
                   rf::field("translatedChars", &T::translated_chars),
                   rf::field("fallbackUnitCount", &T::fallback_unit_count,
                             rf::null_or_default(std::uint32_t{0})),
                   rf::field("emptyTranslationCount", &T::empty_translation_count),
                   rf::field("placeholderMismatchCount", &T::placeholder_mismatch_count),
                   rf::field("artifactBytes", &T::artifact_bytes), rf::field("error", &T::error));
}

// The prepare timings in whole milliseconds. The pre-parse answer and the run
// timeline show them in this key order too.
struct PdfPrepareTimings {
  std::uint64_t total = 0;
  std::uint64_t font_assets = 0;
  std::uint64_t prepare_document = 0;
  std::uint64_t layout = 0;
  std::uint64_t unit_collection = 0;
  std::uint64_t other = 0;
  std::uint64_t cache_reset = 0;
  bool operator==(const PdfPrepareTimings&) const = default;
};
constexpr auto record_table(std::type_identity<PdfPrepareTimings>) {
  using T = PdfPrepareTimings;
  return rf::table("PdfPrepareTimings", rf::field("total", &T::total),
                   rf::field("fontAssets", &T::font_assets),
                   rf::field("prepareDocument", &T::prepare_document),
                   rf::field("layout", &T::layout),
                   rf::field("unitCollection", &T::unit_collection), rf::field("other", &T::other),
                   rf::field("cacheReset", &T::cache_reset));
}

// ---- Requests ------------------------------------------------------------------
//
// Each request is an object with "id" and "cmd" and the keys of its table. A
// member the worker may find missing (a policy other than required) is read
// leniently there, with the table's default where it has one.

struct PrepareOptions {
  bool cleanup_scratch_dir = true;
  std::string persistent_layout_cache_dir;
  std::string persistent_layout_cache_key;
  std::string persistent_source_fingerprint;
  bool operator==(const PrepareOptions&) const = default;
};
constexpr auto record_table(std::type_identity<PrepareOptions>) {
  using T = PrepareOptions;
  // The worker completes the options with its own before the engine reads
  // them, so each may be missing there.
  return rf::table(
      "PrepareOptions",
      rf::field("cleanupScratchDir", &T::cleanup_scratch_dir, rf::or_default(false)),
      rf::field("persistentLayoutCacheDir", &T::persistent_layout_cache_dir, rf::or_default("")),
      rf::field("persistentLayoutCacheKey", &T::persistent_layout_cache_key, rf::or_default("")),
      rf::field("persistentSourceFingerprint", &T::persistent_source_fingerprint,
                rf::or_default("")));
}

// Analyse the layout of a window of pages and collect its text units.
struct PrepareRequest {
  static constexpr std::string_view kCmd = "prepare_pdf_window";
  std::string file;
  // Null when the caller has no page list.
  std::optional<std::vector<std::uint32_t>> pages;
  std::string output_dir;
  std::string tmp_dir;
  std::string lang_in;
  std::string lang_out;
  std::uint32_t thread = 1;
  std::string cache_key;
  std::string cache_owner_key;
  PrepareOptions options;
  // The detector's input size; honoured by the worker, never sent by the
  // application.
  std::optional<std::uint32_t> layout_imgsz;
  bool operator==(const PrepareRequest&) const = default;
};
constexpr auto record_table(std::type_identity<PrepareRequest>) {
  using T = PrepareRequest;
  return rf::table(
      "PrepareRequest", rf::field("file", &T::file), rf::field("pages", &T::pages),
      rf::field("outputDir", &T::output_dir, rf::or_default("")),
      rf::field("tmpDir", &T::tmp_dir, rf::or_default("")),
      rf::field("langIn", &T::lang_in, rf::or_default("en")),
      rf::field("langOut", &T::lang_out, rf::or_default("zh")),
      rf::field("thread", &T::thread, rf::or_default(std::uint32_t{1})),
      rf::field("cacheKey", &T::cache_key, rf::or_default("")),
      rf::field("cacheOwnerKey", &T::cache_owner_key, rf::or_default("")),
      rf::field("options", &T::options, rf::or_default([] { return PrepareOptions{}; })),
      rf::field("layoutImgsz", &T::layout_imgsz, rf::omitted_when_absent));
}

// Render pages of a prepared run with their translations.
struct RenderRequest {
  static constexpr std::string_view kCmd = "render_pdf_window";
  std::string prepared_run_id;
  std::string output_dir;
  std::unordered_map<std::string, std::string> translations_by_unit_id;
  std::vector<std::uint32_t> pages;
  bool operator==(const RenderRequest&) const = default;
};
constexpr auto record_table(std::type_identity<RenderRequest>) {
  using T = RenderRequest;
  using Map = std::unordered_map<std::string, std::string>;
  return rf::table("RenderRequest", rf::field("preparedRunId", &T::prepared_run_id),
                   rf::field("outputDir", &T::output_dir),
                   rf::field("translationsByUnitId", &T::translations_by_unit_id,
                             rf::or_default([] { return Map{}; })),
                   rf::field("pages", &T::pages, rf::or_empty));
}

// Release a prepared run.
struct DisposeRequest {
  static constexpr std::string_view kCmd = "dispose_pdf_window";
  std::string prepared_run_id;
  bool operator==(const DisposeRequest&) const = default;
};
constexpr auto record_table(std::type_identity<DisposeRequest>) {
  using T = DisposeRequest;
  return rf::table("DisposeRequest",
                   rf::field("preparedRunId", &T::prepared_run_id, rf::or_default("")));
}

// Answered with "pong"; the application does not send it.
struct PingRequest {
  static constexpr std::string_view kCmd = "ping";
  bool operator==(const PingRequest&) const = default;
};
constexpr auto record_table(std::type_identity<PingRequest>) {
  return rf::Table<PingRequest>("PingRequest");
}

// Ends the worker's read loop; the application stops the worker by signal instead.
struct ExitRequest {
  static constexpr std::string_view kCmd = "exit";
  bool operator==(const ExitRequest&) const = default;
};
constexpr auto record_table(std::type_identity<ExitRequest>) {
  return rf::Table<ExitRequest>("ExitRequest");
}

// ---- Events ------------------------------------------------------------------------
//
// Each event is an object with "event", "id" when it answers a request, and the
// keys of its table. Every key of an event is optional: absent and null leave
// the member empty.

// Start-up progress.
struct WarmingEvent {
  static constexpr std::string_view kEvent = "warming";
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> total_steps;
  std::optional<std::string> label;
  bool operator==(const WarmingEvent&) const = default;
};
constexpr auto record_table(std::type_identity<WarmingEvent>) {
  using T = WarmingEvent;
  return rf::table("WarmingEvent", rf::field("step", &T::step),
                   rf::field("totalSteps", &T::total_steps), rf::field("label", &T::label));
}

// Start-up finished. The last three keys are nothing the worker sends; they
// are accepted and logged.
struct ReadyEvent {
  static constexpr std::string_view kEvent = "ready";
  std::optional<std::uint64_t> import_ms;
  std::optional<std::uint64_t> layout_warmup_ms;
  std::optional<std::string> layout_warmup_status;
  std::optional<std::string> layout_warmup_device;
  std::optional<nlohmann::json> capabilities;
  std::optional<std::vector<std::string>> cached_owner_keys;
  std::optional<bool> mps;
  std::optional<std::string> mps_reason;
  std::optional<std::string> layout_warmup_reason;
  bool operator==(const ReadyEvent&) const = default;
};
constexpr auto record_table(std::type_identity<ReadyEvent>) {
  using T = ReadyEvent;
  return rf::table("ReadyEvent", rf::field("importMs", &T::import_ms),
                   rf::field("yoloWarmupMs", &T::layout_warmup_ms),
                   rf::field("yoloWarmupStatus", &T::layout_warmup_status),
                   rf::field("yoloWarmupDevice", &T::layout_warmup_device),
                   rf::field("capabilities", &T::capabilities),
                   rf::field("cachedOwnerKeys", &T::cached_owner_keys), rf::field("mps", &T::mps),
                   rf::field("mpsReason", &T::mps_reason),
                   rf::field("yoloWarmupReason", &T::layout_warmup_reason));
}

// Start-up failed (the worker then exits), or the worker is ending.
struct FatalEvent {
  static constexpr std::string_view kEvent = "fatal";
  std::optional<std::string> message;
  bool operator==(const FatalEvent&) const = default;
};
constexpr auto record_table(std::type_identity<FatalEvent>) {
  return rf::table("FatalEvent", rf::field("message", &FatalEvent::message));
}

// Progress of a prepare or render; the application does not act on it.
struct StageEvent {
  static constexpr std::string_view kEvent = "stage";
  std::optional<std::string> stage;
  std::optional<std::string> status;
  std::optional<std::uint64_t> duration_ms;
  std::optional<nlohmann::json> details;
  bool operator==(const StageEvent&) const = default;
};
constexpr auto record_table(std::type_identity<StageEvent>) {
  using T = StageEvent;
  return rf::table("StageEvent", rf::field("stage", &T::stage), rf::field("status", &T::status),
                   rf::field("durationMs", &T::duration_ms), rf::field("details", &T::details));
}

// A prepare finished.
struct PreparedPdfWindowEvent {
  static constexpr std::string_view kEvent = "prepared_pdf_window";
  std::optional<PreparedPdfRun> prepared_run;
  std::optional<std::vector<PdfTranslationUnit>> units;
  std::optional<bool> cache_hit;
  std::optional<std::string> cache_tier;
  std::optional<std::vector<std::string>> cached_owner_keys;
  std::optional<PdfPrepareTimings> timings_ms;
  bool operator==(const PreparedPdfWindowEvent&) const = default;
};
constexpr auto record_table(std::type_identity<PreparedPdfWindowEvent>) {
  using T = PreparedPdfWindowEvent;
  return rf::table("PreparedPdfWindowEvent", rf::field("preparedRun", &T::prepared_run),
                   rf::field("units", &T::units), rf::field("cacheHit", &T::cache_hit),
                   rf::field("cacheTier", &T::cache_tier),
                   rf::field("cachedOwnerKeys", &T::cached_owner_keys),
                   rf::field("timingsMs", &T::timings_ms));
}

// One page was rendered or failed.
struct PageResultEvent {
  static constexpr std::string_view kEvent = "page_result";
  std::optional<PdfPageResult> page_result;
  bool operator==(const PageResultEvent&) const = default;
};
constexpr auto record_table(std::type_identity<PageResultEvent>) {
  return rf::table("PageResultEvent", rf::field("pageResult", &PageResultEvent::page_result));
}

// A render finished.
struct DoneEvent {
  static constexpr std::string_view kEvent = "done";
  std::optional<std::uint64_t> result_count;
  bool operator==(const DoneEvent&) const = default;
};
constexpr auto record_table(std::type_identity<DoneEvent>) {
  return rf::table("DoneEvent", rf::field("resultCount", &DoneEvent::result_count));
}

// A dispose finished.
struct DisposedPdfWindowEvent {
  static constexpr std::string_view kEvent = "disposed_pdf_window";
  std::optional<std::vector<std::string>> cached_owner_keys;
  bool operator==(const DisposedPdfWindowEvent&) const = default;
};
constexpr auto record_table(std::type_identity<DisposedPdfWindowEvent>) {
  return rf::table("DisposedPdfWindowEvent",
                   rf::field("cachedOwnerKeys", &DisposedPdfWindowEvent::cached_owner_keys));
}

// A request failed; "cachedOwnerKeys" comes with a request that raised. The
// answer to a line that is not JSON has no "id".
struct ErrorEvent {
  static constexpr std::string_view kEvent = "error";
  std::optional<std::string> message;
  std::optional<std::vector<std::string>> cached_owner_keys;
  bool operator==(const ErrorEvent&) const = default;
};
constexpr auto record_table(std::type_identity<ErrorEvent>) {
  using T = ErrorEvent;
  return rf::table("ErrorEvent", rf::field("message", &T::message),
                   rf::field("cachedOwnerKeys", &T::cached_owner_keys));
}

// A request reached the worker's memory limit; the worker ends after it.
struct OutOfMemoryEvent {
  static constexpr std::string_view kEvent = "out_of_memory";
  std::optional<std::string> message;
  bool operator==(const OutOfMemoryEvent&) const = default;
};
constexpr auto record_table(std::type_identity<OutOfMemoryEvent>) {
  return rf::table("OutOfMemoryEvent", rf::field("message", &OutOfMemoryEvent::message));
}

// The answer to "ping".
struct PongEvent {
  static constexpr std::string_view kEvent = "pong";
  bool operator==(const PongEvent&) const = default;
};
constexpr auto record_table(std::type_identity<PongEvent>) {
  return rf::Table<PongEvent>("PongEvent");
}

// An event no declaration names; read for its word alone.
struct OtherEvent {
  std::string event;
  bool operator==(const OtherEvent&) const = default;
};

template <class... T>
struct TypeList {};

// Every request and every event, in the order the worker's module lists them.
using Requests = TypeList<PrepareRequest, RenderRequest, DisposeRequest, PingRequest, ExitRequest>;
using Events = TypeList<WarmingEvent, ReadyEvent, FatalEvent, StageEvent, PreparedPdfWindowEvent,
                        PageResultEvent, DoneEvent, DisposedPdfWindowEvent, ErrorEvent,
                        OutOfMemoryEvent, PongEvent>;

// The records carried inside messages, for the worker's module.
using Records =
    TypeList<PreparedPdfRun, PdfTranslationUnit, PdfPageResult, PdfPrepareTimings, PrepareOptions>;

using EventBody =
    std::variant<WarmingEvent, ReadyEvent, FatalEvent, StageEvent, PreparedPdfWindowEvent,
                 PageResultEvent, DoneEvent, DisposedPdfWindowEvent, ErrorEvent, OutOfMemoryEvent,
                 PongEvent, OtherEvent>;

// One event line of the worker: the id of the request it answers, if any, and
// the event of its kind.
struct WorkerEvent {
  std::optional<std::string> id;
  EventBody body;

  // The event's word ("ready", "page_result", …).
  std::string_view name() const;
  // The event as kind E, or nullptr when it is another kind.
  template <class E>
  const E* as() const {
    return std::get_if<E>(&body);
  }
  template <class E>
  E* as() {
    return std::get_if<E>(&body);
  }
  bool operator==(const WorkerEvent&) const = default;
};

// Parses one output line (without its line end). A line is read against every
// event's table, whatever its kind, so it fails when it is not JSON, lacks
// "event", gives any declared key a value of the wrong type or a nested record
// without a required key, or repeats a declared key.
std::expected<WorkerEvent, std::string> parse_worker_event(std::string_view line);

// A request as the JSON object its table writes, without "id" and "cmd".
template <class R>
nlohmann::json request_json(const R& request) {
  return nlohmann::json::parse(
      kestrin_common::strict_json::write_text(request, kestrin_common::strict_json::Form::Compact));
}

// A request as one line: compact JSON with keys in ascending byte order,
// followed by "\n". Text that is not UTF-8 is replaced by U+FFFD.
std::string request_line(const nlohmann::json& request);

// The timings as an object with keys in table order, for a timeline line.
nlohmann::ordered_json prepare_timings_json(const PdfPrepareTimings& timings);

}  // namespace managed_pdf2zh::protocol
