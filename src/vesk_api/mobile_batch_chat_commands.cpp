/*
 * Runs the batch-chat probe and text commands through the chat client and starts the managed
 * server. The two translation commands build a BatchChatConfig from address and timeout, fill in
 * absent languages and convert the client's answer to the common result type. Starting a server
 * also clears the server roles kept on the client's side, which ties that command to later
 * batch-chat calls.
 */
#include "vesk_api/mobile_batch_chat_commands.h"

#include "managed_vesk/lifecycle.h"
#include "vesk_providers/mobile_batch_chat.h"
#include "vesk_providers/wire_json.h"

namespace vesk_api {

namespace {

namespace chat = vesk_providers::mobile_batch_chat;

constexpr const char* kDefaultSource = "en";
constexpr const char* kDefaultTarget = "zh-CN";

}  // namespace

std::expected<VeskMobileBatchChatProbeRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskMobileBatchChatProbeRequest>) {
  return vesk_providers::wire::read_request<VeskMobileBatchChatProbeRequest>(value);
}

std::expected<VeskMobileBatchChatTranslateRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskMobileBatchChatTranslateRequest>) {
  return vesk_providers::wire::read_request<VeskMobileBatchChatTranslateRequest>(value);
}

vesk_providers::VeskTranslationApiProbeResult probe_vesk_mobile_batch_chat(
    const VeskMobileBatchChatProbeRequest& request) {
  const chat::BatchChatConfig config{request.base_url, request.timeout_ms};
  return vesk_providers::to_probe_result(chat::probe(config, request.source_lang.value_or(kDefaultSource),
                                     request.target_lang.value_or(kDefaultTarget)));
}

vesk_providers::VeskTranslationApiProbeResult translate_vesk_mobile_batch_chat_texts(
    const VeskMobileBatchChatTranslateRequest& request) {
  // Returns before the client is called, so an empty list causes no request.
  if (request.source_texts.empty()) return vesk_providers::to_probe_result(vesk_providers::empty_batch_result());
  const chat::BatchChatConfig config{request.base_url, request.timeout_ms};
  // The whole list goes as one batch, unplanned.
  auto result = chat::translate_batch_for_pair(
      config, request.source_texts, request.source_lang.value_or(kDefaultSource),
      request.target_lang.value_or(kDefaultTarget), std::nullopt, "mobile-adhoc");
  // The batch call may give an error text instead of a result. It becomes a result with ok false,
  // so the caller handles one shape; the error brings no latency with it, hence the 0.
  if (!result) {
    vesk_providers::ProviderTranslateResult failed;
    failed.ok = false;
    failed.message = std::move(result.error());
    failed.latency_ms = 0;
    return vesk_providers::to_probe_result(std::move(failed));
  }
  return vesk_providers::to_probe_result(std::move(*result));
}

std::expected<managed_vesk::lifecycle::ManagedRuntimeStartResult, kestrin_common::Error>
start_managed_vesk_runtime(const kestrin_shell::AppHandle& app,
                           managed_vesk::ManagedVeskRuntimeRegistry& registry,
                           const std::optional<std::string>& profile_id) {
  auto started = managed_vesk::start_managed_vesk_runtime(app, registry, profile_id);
  // Runs whether or not the start succeeded, and after it, so roles learnt while the server was
  // starting are dropped too. Clearing first would leave those in place.
  vesk_providers::mobile_batch_chat::forget_server_roles();
  return started;
}

}  // namespace vesk_api
