/*
 * Declares the request records of the chat commands together with the tables that tie their
 * members to JSON keys. A JSON argument goes through from_command_arg, and the record it gives
 * then goes to its command function. A new member needs a matching entry in the table to be read
 * from the argument.
 */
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

// The llama.cpp probe and text commands: probe_vesk_llama_cpp_chat and
// translate_vesk_llama_cpp_chat_texts. Both are asynchronous, take one
// argument "request" and always answer a vesk_providers::VeskTranslationApiProbeResult.
namespace vesk_api {

struct VeskLlamaCppChatProbeRequest {
  std::string base_url;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> source_lang;  // null or missing: "en"
  std::optional<std::string> target_lang;  // null or missing: "zh-CN"
};
// ChatFields adds no connection fields, so the keys run baseUrl, timeoutMs, sourceLang,
// targetLang; an array argument follows that order, as in [address, 5000, "en", "ja"].
constexpr auto record_table(std::type_identity<VeskLlamaCppChatProbeRequest>) {
  return request_fields::probe_table<VeskLlamaCppChatProbeRequest, request_fields::ChatFields>(
      "VeskLlamaCppChatProbeRequest");
}

struct VeskLlamaCppChatTranslateRequest {
  std::string base_url;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::vector<std::string> source_texts;
};
// The builder names members directly, such as &R::source_texts, so renaming one in the struct
// stops this from compiling.
constexpr auto record_table(std::type_identity<VeskLlamaCppChatTranslateRequest>) {
  return request_fields::translate_table<VeskLlamaCppChatTranslateRequest,
                                         request_fields::ChatFields>(
      "VeskLlamaCppChatTranslateRequest");
}

// The type_identity argument carries no data; it selects the overload, which a return type alone
// cannot do.
std::expected<VeskLlamaCppChatProbeRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskLlamaCppChatProbeRequest>);
std::expected<VeskLlamaCppChatTranslateRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskLlamaCppChatTranslateRequest>);

vesk_providers::VeskTranslationApiProbeResult probe_vesk_llama_cpp_chat(const VeskLlamaCppChatProbeRequest& request);
vesk_providers::VeskTranslationApiProbeResult translate_vesk_llama_cpp_chat_texts(
    const VeskLlamaCppChatTranslateRequest& request);

}  // namespace vesk_api
