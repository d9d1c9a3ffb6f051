/*
 * Turns a provider outcome into the probe record and that record into the translate record, taking
 * each argument by value so that a caller passing an rvalue pays for no string copy.
 */
#include "vesk_providers/probe_result.h"


namespace vesk_providers {

VeskTranslationApiProbeResult to_probe_result(vesk_providers::ProviderTranslateResult result) {
  // The initializers are positional, so they must follow the declaration order of the record's
  // members. The two optional-free scalars and the status are copied, the rest is moved.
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

}  // namespace vesk_providers
