/*
 * Converts the providers' translation result into the command result types and writes either of
 * them as JSON. The conversions pass on the same six values unchanged, and one template serves
 * both writers.
 */
#include "vesk_api/probe_result.h"

#include "common/strict_json.h"

namespace vesk_api {

namespace {

// R needs the six members read below. The order of the calls is the key order of the output.
template <class R>
std::string write(const R& r) {
  kestrin_common::strict_json::Writer w(kestrin_common::strict_json::Form::Compact);
  w.begin_object();
  w.member("ok", r.ok);
  w.key("statusCode");
  // The key is written in both cases: a result without a status gives "statusCode":null, one with
  // 200 gives "statusCode":200.
  if (r.status_code) {
    w.u64(*r.status_code);
  } else {
    w.null();
  }
  w.key("translations");
  w.strings(r.translations);
  w.member("rawResponsePreview", std::string_view(r.raw_response_preview));
  w.member("message", std::string_view(r.message));
  w.member("latencyMs", r.latency_ms);
  w.end_object();
  return w.take();
}

}  // namespace

VeskTranslationApiProbeResult to_probe_result(vesk_providers::ProviderTranslateResult result) {
  // Values are matched by position, so their order must follow the members' declaration order.
  // Taking the argument by value lets its strings and list be moved out.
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

}  // namespace vesk_api
