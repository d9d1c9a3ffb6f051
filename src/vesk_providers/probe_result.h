#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record_fields.h"
#include "vesk_providers/provider_result.h"

// The answer records of the probe and text commands of all three protocols.
// A failure of the server shows in the record, never as a command error.
namespace vesk_providers {

// Answer of probe_vesk_translation_api, probe_vesk_mobile_batch_chat,
// translate_vesk_mobile_batch_chat_texts, probe_vesk_llama_cpp_chat and
// translate_vesk_llama_cpp_chat_texts.
struct VeskTranslationApiProbeResult {
  bool ok = false;
  std::optional<std::uint16_t> status_code;
  std::vector<std::string> translations;
  std::string raw_response_preview;  // at most 2000 characters, or empty
  std::string message;
  std::uint64_t latency_ms = 0;
};

// Answer of translate_vesk_texts_with_api: the same members, the same JSON form.
struct VeskTranslationApiTranslateResult {
  bool ok = false;
  std::optional<std::uint16_t> status_code;
  std::vector<std::string> translations;
  std::string raw_response_preview;
  std::string message;
  std::uint64_t latency_ms = 0;
};

// Field-for-field copies.
VeskTranslationApiProbeResult to_probe_result(vesk_providers::ProviderTranslateResult result);
VeskTranslationApiTranslateResult to_translate_result(VeskTranslationApiProbeResult result);

// Both results have the same members and the same JSON form: every key, in
// the order below (null for an absent status).
template <class R>
constexpr auto probe_result_table(std::string_view name) {
  namespace rf = kestrin_common::record_fields;
  return rf::table(name, rf::field("ok", &R::ok), rf::field("statusCode", &R::status_code),
                   rf::field("translations", &R::translations),
                   rf::field("rawResponsePreview", &R::raw_response_preview),
                   rf::field("message", &R::message), rf::field("latencyMs", &R::latency_ms));
}
constexpr auto record_table(std::type_identity<VeskTranslationApiProbeResult>) {
  return probe_result_table<VeskTranslationApiProbeResult>("VeskTranslationApiProbeResult");
}
constexpr auto record_table(std::type_identity<VeskTranslationApiTranslateResult>) {
  return probe_result_table<VeskTranslationApiTranslateResult>(
      "VeskTranslationApiTranslateResult");
}

}  // namespace vesk_providers
