#include "managed_pdf2zh/protocol.h"

#include <type_traits>

namespace managed_pdf2zh::protocol {

namespace sj = kestrin_common::strict_json;

namespace {

template <class T>
using Result = std::expected<T, std::string>;

// Reads one field into `out`, or returns the reader's message from the caller.
#define KESTRIN_READ(out, expr)                           \
  do {                                                    \
    auto read_ = (expr);                                  \
    if (!read_) return std::unexpected(read_.error());    \
    out = std::move(*read_);                              \
  } while (false)

Result<std::optional<std::uint32_t>> optional_u32(const sj::ObjectReader& r, std::size_t i) {
  const sj::Value* value = r.find(i);
  if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>{};
  auto read = sj::read_u32(*value, r.source());
  if (!read) return std::unexpected(read.error());
  return std::optional<std::uint32_t>(*read);
}

Result<std::optional<bool>> optional_bool(const sj::ObjectReader& r, std::size_t i) {
  const sj::Value* value = r.find(i);
  if (value == nullptr || value->is_null()) return std::optional<bool>{};
  auto read = r.boolean(i);
  if (!read) return std::unexpected(read.error());
  return std::optional<bool>(*read);
}

template <class T>
Result<std::optional<T>> optional_record(const sj::ObjectReader& r, std::size_t i) {
  const sj::Value* value = r.find(i);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto read = sj::read_value<T>(*value, r.source());
  if (!read) return std::unexpected(read.error());
  return std::optional<T>(std::move(*read));
}


}  // namespace

Result<PreparedPdfRun> read_record(const sj::Value& value, const sj::Source& source,
                                   std::type_identity<PreparedPdfRun>) {
  static constexpr std::string_view kKeys[] = {"preparedRunId", "sourcePageCount", "pages",
                                               "unitCount", "sourceChars"};
  auto r = sj::ObjectReader::open(value, "struct PreparedPdfRun", kKeys, source);
  if (!r) return std::unexpected(r.error());
  PreparedPdfRun out;
  KESTRIN_READ(out.prepared_run_id, r->string(0));
  KESTRIN_READ(out.source_page_count, r->u32(1));
  KESTRIN_READ(out.pages, r->list<std::uint32_t>(2, true));
  KESTRIN_READ(out.unit_count, r->u32(3));
  KESTRIN_READ(out.source_chars, r->u64(4));
  return out;
}

Result<PdfTranslationUnit> read_record(const sj::Value& value, const sj::Source& source,
                                       std::type_identity<PdfTranslationUnit>) {
  static constexpr std::string_view kKeys[] = {"unitId",      "pageNumber", "orderOnPage",
                                               "sourceText",  "sourceChars", "kind",
                                               "requiresTranslation"};
  auto r = sj::ObjectReader::open(value, "struct PdfTranslationUnit", kKeys, source);
  if (!r) return std::unexpected(r.error());
  PdfTranslationUnit out;
  KESTRIN_READ(out.unit_id, r->string(0));
  KESTRIN_READ(out.page_number, r->u32(1));
  KESTRIN_READ(out.order_on_page, r->u32(2));
  KESTRIN_READ(out.source_text, r->string(3));
  KESTRIN_READ(out.source_chars, r->u64(4));
  KESTRIN_READ(out.kind, r->string(5));
  KESTRIN_READ(out.requires_translation, r->boolean(6));
  return out;
}

Result<PdfPageResult> read_record(const sj::Value& value, const sj::Source& source,
                                  std::type_identity<PdfPageResult>) {
  static constexpr std::string_view kKeys[] = {
      "pageNumber",         "status",           "artifactPath",          "sourceUnitCount",
      "translatedUnitCount", "sourceChars",     "translatedChars",       "fallbackUnitCount",
      "emptyTranslationCount", "placeholderMismatchCount", "artifactBytes", "error"};
  auto r = sj::ObjectReader::open(value, "struct PdfPageResult", kKeys, source);
  if (!r) return std::unexpected(r.error());
  PdfPageResult out;
  KESTRIN_READ(out.page_number, r->u32(0));
  KESTRIN_READ(out.status, r->string(1));
  KESTRIN_READ(out.artifact_path, r->optional_string(2));
  KESTRIN_READ(out.source_unit_count, r->u32(3));
  KESTRIN_READ(out.translated_unit_count, r->u32(4));
  KESTRIN_READ(out.source_chars, r->u64(5));
  KESTRIN_READ(out.translated_chars, r->u64(6));
  std::optional<std::uint32_t> fallback;
  KESTRIN_READ(fallback, optional_u32(*r, 7));
  out.fallback_unit_count = fallback.value_or(0);
  KESTRIN_READ(out.empty_translation_count, r->u32(8));
  KESTRIN_READ(out.placeholder_mismatch_count, r->u32(9));
  KESTRIN_READ(out.artifact_bytes, r->optional_u64(10));
  KESTRIN_READ(out.error, r->optional_string(11));
  return out;
}

Result<PdfPrepareTimings> read_record(const sj::Value& value, const sj::Source& source,
                                      std::type_identity<PdfPrepareTimings>) {
  static constexpr std::string_view kKeys[] = {"total", "fontAssets", "prepareDocument", "layout",
                                               "unitCollection", "other", "cacheReset"};
  auto r = sj::ObjectReader::open(value, "struct PdfPrepareTimings", kKeys, source);
  if (!r) return std::unexpected(r.error());
  PdfPrepareTimings out;
  KESTRIN_READ(out.total, r->u64(0));
  KESTRIN_READ(out.font_assets, r->u64(1));
  KESTRIN_READ(out.prepare_document, r->u64(2));
  KESTRIN_READ(out.layout, r->u64(3));
  KESTRIN_READ(out.unit_collection, r->u64(4));
  KESTRIN_READ(out.other, r->u64(5));
  KESTRIN_READ(out.cache_reset, r->u64(6));
  return out;
}

Result<WorkerEvent> read_record(const sj::Value& value, const sj::Source& source,
                                std::type_identity<WorkerEvent>) {
  static constexpr std::string_view kKeys[] = {
      "id",          "event",           "message",          "importMs",
      "mps",         "mpsReason",       "yoloWarmupMs",     "yoloWarmupStatus",
      "yoloWarmupDevice", "yoloWarmupReason", "capabilities", "preparedRun",
      "units",       "cacheHit",        "cacheTier",        "timingsMs",
      "cachedOwnerKeys", "pageResult",  "step",             "totalSteps",
      "label"};
  auto r = sj::ObjectReader::open(value, "struct WorkerEvent", kKeys, source);
  if (!r) return std::unexpected(r.error());
  WorkerEvent out;
  KESTRIN_READ(out.id, r->optional_string(0));
  KESTRIN_READ(out.event, r->string(1));
  KESTRIN_READ(out.message, r->optional_string(2));
  KESTRIN_READ(out.import_ms, r->optional_u64(3));
  KESTRIN_READ(out.mps, optional_bool(*r, 4));
  KESTRIN_READ(out.mps_reason, r->optional_string(5));
  KESTRIN_READ(out.yolo_warmup_ms, r->optional_u64(6));
  KESTRIN_READ(out.yolo_warmup_status, r->optional_string(7));
  KESTRIN_READ(out.yolo_warmup_device, r->optional_string(8));
  KESTRIN_READ(out.yolo_warmup_reason, r->optional_string(9));
  out.capabilities = r->optional_any(10);
  KESTRIN_READ(out.prepared_run, optional_record<PreparedPdfRun>(*r, 11));
  KESTRIN_READ(out.units, optional_record<std::vector<PdfTranslationUnit>>(*r, 12));
  KESTRIN_READ(out.cache_hit, optional_bool(*r, 13));
  KESTRIN_READ(out.cache_tier, r->optional_string(14));
  KESTRIN_READ(out.timings_ms, optional_record<PdfPrepareTimings>(*r, 15));
  KESTRIN_READ(out.cached_owner_keys, r->optional_strings(16));
  KESTRIN_READ(out.page_result, optional_record<PdfPageResult>(*r, 17));
  KESTRIN_READ(out.step, optional_u32(*r, 18));
  KESTRIN_READ(out.total_steps, optional_u32(*r, 19));
  KESTRIN_READ(out.label, r->optional_string(20));
  return out;
}

#undef KESTRIN_READ

std::expected<WorkerEvent, std::string> parse_worker_event(std::string_view line) {
  return sj::read_text<WorkerEvent>(line);
}

std::string request_line(const nlohmann::json& request) {
  // nlohmann::json keeps object members in a std::map, so keys come out in
  // ascending byte order.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::ordered_json prepare_timings_json(const PdfPrepareTimings& t) {
  return nlohmann::ordered_json::parse(sj::write_text(t, sj::Form::Compact));
}

}  // namespace managed_pdf2zh::protocol
