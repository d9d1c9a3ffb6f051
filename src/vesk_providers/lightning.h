#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/cancel_flag.h"
#include "vesk_providers/probe_result.h"

// Client of the lightning batch-completions protocol (provider
// "vesk-lightning-contents"): one POST carries a whole batch of prompts and the
// server answers one completion per prompt, as one JSON document or as a
// stream of server-sent events. A call never fails as a function: every
// outcome, a cancel included, is a VeskTranslationApiProbeResult.
//
// The internal token and the body password come with each call and are never
// stored. They reach no result message, no preview (shown as "<redacted>") and
// no debug record (the logged body shows the password as "[redacted]").
namespace vesk_providers::lightning {

inline constexpr std::string_view kLightningProvider = "vesk-lightning-contents";

// The request body. Only `contents` and `password` vary between calls.
struct VeskChatCompletionsRequest {
  std::vector<std::string> contents;
  std::uint32_t max_tokens = 1024;
  double temperature = 1.0;
  std::uint32_t top_k = 1;
  double top_p = 0.0;
  double alpha_presence = 0.0;
  double alpha_frequency = 0.0;
  double alpha_decay = 0.99;
  bool stream = false;
  std::string password;
};

// The HTTP body: compact JSON, keys in member order, floats with a decimal point.
std::string request_body_text(const VeskChatCompletionsRequest& request);
// The generic JSON form for the debug log: keys in ascending byte order, the
// password replaced by "[redacted]" unless it is empty.
nlohmann::json logged_request_body(const VeskChatCompletionsRequest& request);

// Everything one call needs besides the cancel flag.
struct LightningCall {
  std::string context;
  std::string base_url;
  std::string endpoint;
  std::string internal_token;
  std::string body_password;
  std::string source_lang;
  std::string target_lang;
  std::vector<std::string> texts;
  std::uint64_t timeout_ms = 0;
};

// "{base}/{endpoint}": the base trimmed, given "http://" when it has no
// scheme and stripped of trailing slashes; the endpoint stripped of leading
// slashes only.
std::string api_url(std::string_view base_url, std::string_view endpoint);

// One prompt per text (translation_prompt), in input order.
VeskChatCompletionsRequest build_chat_completions_request(const std::vector<std::string>& texts,
                                                          const std::string& body_password,
                                                          std::string_view source_lang,
                                                          std::string_view target_lang);

// Exactly `expected` translations in index order from a document or a
// server-sent-event answer, or the reason the answer is not usable.
std::expected<std::vector<std::string>, std::string> parse_translations(std::string_view body,
                                                                        std::size_t expected);

// `text` with each non-empty secret replaced by "<redacted>", cut to 2000
// Unicode scalar values.
std::string preview_text_with_redactions(std::string_view text, std::string_view internal_token,
                                         std::string_view body_password);

enum class Preview { Off, On };

// A failed result: no translations, the redacted preview of `raw` when asked
// for, latency since `start`.
VeskTranslationApiProbeResult translation_error(std::optional<std::uint16_t> status_code,
                                                std::string_view raw,
                                                std::string_view internal_token,
                                                std::string_view body_password, Preview preview,
                                                std::string message,
                                                std::chrono::steady_clock::time_point start);

// The whole call: join, build, send with the time-out, read, parse, log. With
// a cancel flag the flag is polled every 50 ms while the request is in flight
// and the request is abandoned as soon as it is set. Blocks the calling thread.
VeskTranslationApiProbeResult request_translations_for_language_pair_with_cancel(
    const LightningCall& call, const std::optional<kestrin_common::CancelFlag>& cancel_flag);
VeskTranslationApiProbeResult request_translations_for_language_pair(const LightningCall& call);

// The call as the probe makes it: the answer's redacted preview is kept.
VeskTranslationApiProbeResult request_probe_translations(const LightningCall& call);

}  // namespace vesk_providers::lightning
