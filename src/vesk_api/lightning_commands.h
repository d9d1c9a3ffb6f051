#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/record_fields.h"
#include "vesk_api/request_fields.h"
#include "vesk_providers/probe_result.h"

// The probe and text commands of the lightning batch-completions protocol,
// over its client in the providers.
namespace vesk_api {

struct VeskTranslationApiProbeRequest {
  std::string base_url;
  std::string endpoint;
  std::string internal_token;
  std::string body_password;
  std::uint64_t timeout_ms = 0;
};
constexpr auto record_table(std::type_identity<VeskTranslationApiProbeRequest>) {
  return request_fields::probe_table<VeskTranslationApiProbeRequest,
                                     request_fields::LightningFields>(
      "VeskTranslationApiProbeRequest");
}

struct VeskTranslationApiTranslateRequest {
  std::string base_url;
  std::string endpoint;
  std::string internal_token;
  std::string body_password;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::vector<std::string> source_texts;
};
constexpr auto record_table(std::type_identity<VeskTranslationApiTranslateRequest>) {
  return request_fields::translate_table<VeskTranslationApiTranslateRequest,
                                         request_fields::LightningFields>(
      "VeskTranslationApiTranslateRequest");
}

std::expected<VeskTranslationApiProbeRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskTranslationApiProbeRequest>);
std::expected<VeskTranslationApiTranslateRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskTranslationApiTranslateRequest>);

// Sends the two fixed test sentences and reports whether a usable batch came back.
vesk_providers::VeskTranslationApiProbeResult probe_vesk_translation_api(
    const VeskTranslationApiProbeRequest& request);
// Translates the given texts in one call, without a job or a run.
vesk_providers::VeskTranslationApiTranslateResult translate_vesk_texts_with_api(
    const VeskTranslationApiTranslateRequest& request);

}  // namespace vesk_api
