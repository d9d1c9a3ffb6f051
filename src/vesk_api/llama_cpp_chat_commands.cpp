#include "vesk_api/llama_cpp_chat_commands.h"

#include "vesk_api/request_reading.h"
#include "vesk_providers/llama_cpp_chat.h"

namespace vesk_api {

namespace {

namespace llama = vesk_providers::llama_cpp_chat;

constexpr const char* kDefaultSource = "en";
constexpr const char* kDefaultTarget = "zh-CN";

}  // namespace

std::expected<VeskLlamaCppChatProbeRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskLlamaCppChatProbeRequest>) {
  auto r = request_reading::read_language_request(value, "VeskLlamaCppChatProbeRequest", false);
  if (!r) return std::unexpected(std::move(r.error()));
  return VeskLlamaCppChatProbeRequest{std::move(r->base_url), r->timeout_ms,
                                      std::move(r->source_lang), std::move(r->target_lang)};
}

std::expected<VeskLlamaCppChatTranslateRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskLlamaCppChatTranslateRequest>) {
  auto r = request_reading::read_language_request(value, "VeskLlamaCppChatTranslateRequest", true);
  if (!r) return std::unexpected(std::move(r.error()));
  return VeskLlamaCppChatTranslateRequest{std::move(r->base_url), r->timeout_ms,
                                          std::move(r->source_lang), std::move(r->target_lang),
                                          std::move(r->source_texts)};
}

vesk_providers::VeskTranslationApiProbeResult probe_vesk_llama_cpp_chat(const VeskLlamaCppChatProbeRequest& request) {
  return vesk_providers::to_probe_result(llama::probe(request.base_url, request.timeout_ms,
                                      request.source_lang.value_or(kDefaultSource),
                                      request.target_lang.value_or(kDefaultTarget)));
}

vesk_providers::VeskTranslationApiProbeResult translate_vesk_llama_cpp_chat_texts(
    const VeskLlamaCppChatTranslateRequest& request) {
  if (request.source_texts.empty()) return vesk_providers::to_probe_result(vesk_providers::empty_batch_result());
  // Every text is its own request, all started at once, however long the list.
  return vesk_providers::to_probe_result(llama::translate_batch(
      request.base_url, request.timeout_ms, request.source_lang.value_or(kDefaultSource),
      request.target_lang.value_or(kDefaultTarget), request.source_texts, "llama-cpp-adhoc",
      std::nullopt));
}

}  // namespace vesk_api
