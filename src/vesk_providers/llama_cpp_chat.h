#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "vesk_providers/provider_result.h"

// Client of the llama.cpp native completion endpoint "/completion" (provider id
// "llama-cpp-chat-completions"). The server takes one plain-text prompt per
// request, so a batch is sent as one request per text, all at the same time
// over one client, and the answers are put back in input order. Requests never
// go through a proxy. Every function may be called from any thread.
namespace vesk_providers::llama_cpp_chat {

namespace http = kestrin_common::http;

inline constexpr std::string_view kProviderId = "llama-cpp-chat-completions";
inline constexpr std::string_view kCompletionPath = "/completion";

// Status codes of this client's own: a text whose request was never sent
// because the cancel flag was already set, and a request that could not be sent.
inline constexpr std::uint16_t kStatusCancelledBeforeSend = 499;
inline constexpr std::uint16_t kStatusSendFailed = 599;

// ---- Wire records ----------------------------------------------------------------

struct CompletionRequest {
  std::string prompt;
  std::uint32_t n_predict = 1024;
  double temperature = 0.25;
  std::uint32_t top_k = 20;
  double top_p = 0.9;
  double min_p = 0.05;
  double repeat_penalty = 1.18;
  std::uint32_t repeat_last_n = 192;
  bool penalize_nl = false;
  std::vector<std::string> stop;
  bool stream = false;
};

// Compact JSON in the key order above; floats always carry a decimal point or
// an exponent ("1.0", "0.25").
std::string to_json_body(const CompletionRequest& request);

// Labels of this client's own table: the twelve two-letter codes; anything
// else, "zh-CN" included, is "Chinese".
std::string_view role_label_for_lang(std::string_view code);

// Base and path joined by one "/" (see http::join_url).
using http::join_url;

// The request for one already-cleaned text; reads the sampling settings from
// the environment each time (a batch reads them once for all its texts).
CompletionRequest build_completion_request(std::string_view cleaned_text,
                                           std::string_view source_lang,
                                           std::string_view target_lang);

// The translation of a /completion answer; a truncated completion, one stopped
// at the n_predict limit and an empty one are refused.
std::expected<std::string, std::string> parse_translation(std::string_view body);

// The server's own error text in an error answer ({"error":{"message":…}} or
// {"error":"…"}), trimmed; none when there is no such non-empty text.
std::optional<std::string> llama_cpp_error_message(std::string_view body);

// ---- Batches ---------------------------------------------------------------------

struct SingleTranslation {
  std::size_t index = 0;
  std::string translation;
  std::string preview;  // first 2000 characters of the answer body
  std::uint16_t status = 0;
};

struct SingleTranslationError {
  std::string raw_body;  // empty when no body was read
  std::string message;
  std::uint16_t status = 0;
};

using Cancel = http::Cancel;

// Translates the texts of one batch, one concurrent request per text, and
// writes one input/output debug record per text that got an answer body.
// The first failure in input order fails the whole batch; the other requests
// still run to their end. `context` names the caller in the debug records.
ProviderTranslateResult translate_batch(std::string_view base_url, std::uint64_t timeout_ms,
                                        std::string_view source_lang,
                                        std::string_view target_lang,
                                        const std::vector<std::string>& texts,
                                        std::optional<std::string_view> context,
                                        const Cancel& cancel);

// The probe: the two probe texts as one batch with the context
// "llama-cpp-probe", no cancel flag; on success the message becomes
// "llama.cpp 本地 /completion 探测成功。".
ProviderTranslateResult probe(std::string_view base_url, std::uint64_t timeout_ms,
                              std::string_view source_lang, std::string_view target_lang);

}  // namespace vesk_providers::llama_cpp_chat
