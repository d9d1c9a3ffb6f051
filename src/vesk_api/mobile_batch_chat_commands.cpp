#include "vesk_api/mobile_batch_chat_commands.h"

#include "vesk_api/request_reading.h"
#include "vesk_providers/mobile_batch_chat.h"

namespace vesk_api {

namespace {

namespace chat = vesk_providers::mobile_batch_chat;

constexpr const char* kDefaultSource = "en";
constexpr const char* kDefaultTarget = "zh-CN";

}  // namespace

std::expected<VeskMobileBatchChatProbeRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskMobileBatchChatProbeRequest>) {
  auto r = request_reading::read_language_request(value, "VeskMobileBatchChatProbeRequest", false);
  if (!r) return std::unexpected(std::move(r.error()));
  return VeskMobileBatchChatProbeRequest{std::move(r->base_url), r->timeout_ms,
                                         std::move(r->source_lang), std::move(r->target_lang)};
}

std::expected<VeskMobileBatchChatTranslateRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskMobileBatchChatTranslateRequest>) {
  auto r =
      request_reading::read_language_request(value, "VeskMobileBatchChatTranslateRequest", true);
  if (!r) return std::unexpected(std::move(r.error()));
  return VeskMobileBatchChatTranslateRequest{std::move(r->base_url), r->timeout_ms,
                                             std::move(r->source_lang), std::move(r->target_lang),
                                             std::move(r->source_texts)};
}

vesk_providers::VeskTranslationApiProbeResult probe_vesk_mobile_batch_chat(
    const VeskMobileBatchChatProbeRequest& request) {
  const chat::BatchChatConfig config{request.base_url, request.timeout_ms};
  return vesk_providers::to_probe_result(chat::probe(config, request.source_lang.value_or(kDefaultSource),
                                     request.target_lang.value_or(kDefaultTarget)));
}

vesk_providers::VeskTranslationApiProbeResult translate_vesk_mobile_batch_chat_texts(
    const VeskMobileBatchChatTranslateRequest& request) {
  if (request.source_texts.empty()) return vesk_providers::to_probe_result(vesk_providers::empty_batch_result());
  const chat::BatchChatConfig config{request.base_url, request.timeout_ms};
  // The whole list goes as one batch, unplanned.
  auto result = chat::translate_batch_for_pair(
      config, request.source_texts, request.source_lang.value_or(kDefaultSource),
      request.target_lang.value_or(kDefaultTarget), std::nullopt, "mobile-adhoc");
  if (!result) {
    vesk_providers::ProviderTranslateResult failed;
    failed.ok = false;
    failed.message = std::move(result.error());
    failed.latency_ms = 0;
    return vesk_providers::to_probe_result(std::move(failed));
  }
  return vesk_providers::to_probe_result(std::move(*result));
}

}  // namespace vesk_api
