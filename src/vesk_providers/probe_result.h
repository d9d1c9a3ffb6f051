#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Compact JSON with every key, in the order "ok", "statusCode", "translations",
// "rawResponsePreview", "message", "latencyMs" (null for an absent status).
std::string to_command_json(const VeskTranslationApiProbeResult& result);
std::string to_command_json(const VeskTranslationApiTranslateResult& result);

}  // namespace vesk_providers
