#include "vesk_providers/probe_result.h"

#include "common/record_fields.h"
#include "common/strict_json.h"

namespace vesk_providers {

namespace {

namespace rf = kestrin_common::record_fields;
namespace sj = kestrin_common::strict_json;

// Both results have the same members and the same JSON form.
template <class R>
constexpr auto kResultFields =
    rf::table(rf::field("ok", &R::ok), rf::field("statusCode", &R::status_code),
              rf::field("translations", &R::translations),
              rf::field("rawResponsePreview", &R::raw_response_preview),
              rf::field("message", &R::message), rf::field("latencyMs", &R::latency_ms));

template <class R>
std::string write(const R& r) {
  sj::Writer w(sj::Form::Compact);
  kResultFields<R>.write(w, r);
  return w.take();
}

}  // namespace

VeskTranslationApiProbeResult to_probe_result(vesk_providers::ProviderTranslateResult result) {
  return VeskTranslationApiProbeResult{result.ok,
                                       result.status_code,
                                       std::move(result.translations),
                                       std::move(result.raw_response_preview),
                                       std::move(result.message),
                                       result.latency_ms};
}

VeskTranslationApiTranslateResult to_translate_result(VeskTranslationApiProbeResult result) {
  return VeskTranslationApiTranslateResult{result.ok,
                                           result.status_code,
                                           std::move(result.translations),
                                           std::move(result.raw_response_preview),
                                           std::move(result.message),
                                           result.latency_ms};
}

std::string to_command_json(const VeskTranslationApiProbeResult& result) { return write(result); }
std::string to_command_json(const VeskTranslationApiTranslateResult& result) {
  return write(result);
}

}  // namespace vesk_providers
