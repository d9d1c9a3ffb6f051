/*
 * Answers the two chat commands by handing the request's members to the llama client and
 * converting what it returns into the probe result type. Both commands share that type and the
 * same default languages. Requests come in through from_command_arg, which yields either a filled
 * record or an error text.
 */
#include "vesk_api/llama_cpp_chat_commands.h"

#include "vesk_providers/wire_json.h"
#include "vesk_providers/llama_cpp_chat.h"

namespace vesk_api {

namespace {

namespace llama = vesk_providers::llama_cpp_chat;

// Used only where the optional is absent, so a request that gives just target_lang "ja" runs as
// "en" to "ja".
constexpr const char* kDefaultSource = "en";
constexpr const char* kDefaultTarget = "zh-CN";

}  // namespace

std::expected<VeskLlamaCppChatProbeRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskLlamaCppChatProbeRequest>) {
  return vesk_providers::wire::read_request<VeskLlamaCppChatProbeRequest>(value);
}

std::expected<VeskLlamaCppChatTranslateRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskLlamaCppChatTranslateRequest>) {
  return vesk_providers::wire::read_request<VeskLlamaCppChatTranslateRequest>(value);
}

vesk_providers::VeskTranslationApiProbeResult probe_vesk_llama_cpp_chat(const VeskLlamaCppChatProbeRequest& request) {
  return vesk_providers::to_probe_result(llama::probe(request.base_url, request.timeout_ms,
                                      request.source_lang.value_or(kDefaultSource),
                                      request.target_lang.value_or(kDefaultTarget)));
}

vesk_providers::VeskTranslationApiProbeResult translate_vesk_llama_cpp_chat_texts(
    const VeskLlamaCppChatTranslateRequest& request) {
  // With no texts the prepared empty-batch result is returned and the client is not called.
  if (request.source_texts.empty()) return vesk_providers::to_probe_result(vesk_providers::empty_batch_result());
  // Every text is its own request, all started at once, however long the list.
  return vesk_providers::to_probe_result(llama::translate_batch(
      request.base_url, request.timeout_ms, request.source_lang.value_or(kDefaultSource),
      request.target_lang.value_or(kDefaultTarget), request.source_texts, "llama-cpp-adhoc",
      std::nullopt));
}

}  // namespace vesk_api
