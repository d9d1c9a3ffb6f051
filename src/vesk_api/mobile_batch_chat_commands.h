#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/record_fields.h"
#include "managed_vesk/lifecycle.h"
#include "managed_vesk/registry.h"
#include "shell/app_handle.h"
#include "vesk_api/request_fields.h"
#include "vesk_providers/probe_result.h"

// The batch-chat probe and text commands: probe_vesk_mobile_batch_chat and
// translate_vesk_mobile_batch_chat_texts. Both are asynchronous, take one
// argument "request" and always answer a vesk_providers::VeskTranslationApiProbeResult.
namespace vesk_api {

struct VeskMobileBatchChatProbeRequest {
  std::string base_url;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> source_lang;  // null or missing: "en"
  std::optional<std::string> target_lang;  // null or missing: "zh-CN"
};
constexpr auto record_table(std::type_identity<VeskMobileBatchChatProbeRequest>) {
  return request_fields::probe_table<VeskMobileBatchChatProbeRequest, request_fields::ChatFields>(
      "VeskMobileBatchChatProbeRequest");
}

struct VeskMobileBatchChatTranslateRequest {
  std::string base_url;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::vector<std::string> source_texts;
};
constexpr auto record_table(std::type_identity<VeskMobileBatchChatTranslateRequest>) {
  return request_fields::translate_table<VeskMobileBatchChatTranslateRequest,
                                         request_fields::ChatFields>(
      "VeskMobileBatchChatTranslateRequest");
}

// Record readers of the command bridge (object form with camelCase keys, or an
// array of exactly the values in key order).
std::expected<VeskMobileBatchChatProbeRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskMobileBatchChatProbeRequest>);
std::expected<VeskMobileBatchChatTranslateRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskMobileBatchChatTranslateRequest>);

// Command bodies. They block the calling thread (a thread of the pool) for the
// duration of the requests and never fail.
vesk_providers::VeskTranslationApiProbeResult probe_vesk_mobile_batch_chat(
    const VeskMobileBatchChatProbeRequest& request);
vesk_providers::VeskTranslationApiProbeResult translate_vesk_mobile_batch_chat_texts(
    const VeskMobileBatchChatTranslateRequest& request);

// The command `start_managed_vesk_runtime`: starts the managed server of the
// profile, and forgets the chat roles learnt from servers before it, since the
// server now running holds none of them, even on the same address.
std::expected<managed_vesk::lifecycle::ManagedRuntimeStartResult, kestrin_common::Error>
start_managed_vesk_runtime(const kestrin_shell::AppHandle& app,
                           managed_vesk::ManagedVeskRuntimeRegistry& registry,
                           const std::optional<std::string>& profile_id);

}  // namespace vesk_api
