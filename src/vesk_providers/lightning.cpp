#include "vesk_providers/lightning.h"

#include <fmt/core.h>

#include <utility>

#include "common/record_fields.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "vesk_providers/debug_log.h"
#include "vesk_providers/prompt.h"
#include "common/http_client.h"
#include "vesk_providers/provider_result.h"
#include "vesk_providers/wire_json.h"

namespace vesk_providers::lightning {

namespace {

namespace sj = kestrin_common::strict_json;
namespace text = kestrin_common::text;
namespace wire = vesk_providers::wire;
namespace vesk_debug = vesk_providers::vesk_debug;
using vesk_providers::Clock;
using vesk_providers::elapsed_ms;

constexpr std::string_view kCancelledMessage = "VESK API 请求已取消。";

std::uint64_t total_chars(const std::vector<std::string>& texts) {
  std::uint64_t total = 0;
  for (const auto& t : texts) total += text::scalar_count(t);
  return total;
}

// `text` with each non-empty secret of the call replaced by "<redacted>".
std::string redacted(std::string text, std::string_view internal_token,
                     std::string_view body_password) {
  return vesk_providers::vesk_debug::redact(std::move(text),
                            {std::string(internal_token), std::string(body_password)});
}

// Every secret of a call: the token, the body password and the password the
// base URL may carry.
std::vector<std::string> call_secrets(const LightningCall& call) {
  std::vector<std::string> secrets{call.internal_token, call.body_password};
  for (auto& password : vesk_providers::vesk_debug::url_password_secrets(call.base_url)) {
    secrets.push_back(std::move(password));
  }
  return secrets;
}

// ---- Answer records --------------------------------------------------------------

namespace rf = kestrin_common::record_fields;

struct Message {
  std::string content;
};

struct Choice {
  std::uint64_t index = 0;
  Message message;
};

struct StreamingChoice {
  std::uint64_t index = 0;
  std::optional<Message> delta;
  std::optional<Message> message;
};

struct Response {
  std::vector<Choice> choices;
};

struct StreamingChunk {
  std::vector<StreamingChoice> choices;
};

// A missing `content` is empty; null is a type error.
constexpr auto kMessageFields =
    rf::table(rf::field("content", &Message::content, rf::or_default(std::string_view{})));
constexpr auto kChoiceFields =
    rf::table(rf::field("index", &Choice::index), rf::field("message", &Choice::message));
constexpr auto kStreamingChoiceFields = rf::table(rf::field("index", &StreamingChoice::index),
                                                  rf::field("delta", &StreamingChoice::delta),
                                                  rf::field("message", &StreamingChoice::message));
constexpr auto kResponseFields = rf::table(rf::field("choices", &Response::choices));
constexpr auto kStreamingChunkFields = rf::table(rf::field("choices", &StreamingChunk::choices));

// The readers, found by the list and member readers by argument-dependent
// lookup. The last argument of each is how many members an array form must
// have at least.
std::expected<Message, std::string> read_record(const sj::Value& value, const sj::Source& source,
                                                std::type_identity<Message>) {
  return wire::read_fields(value, source, "VeskChatCompletionMessage", kMessageFields, 0);
}
std::expected<Choice, std::string> read_record(const sj::Value& value, const sj::Source& source,
                                               std::type_identity<Choice>) {
  return wire::read_fields(value, source, "VeskChatCompletionChoice", kChoiceFields, 2);
}
std::expected<StreamingChoice, std::string> read_record(const sj::Value& value,
                                                        const sj::Source& source,
                                                        std::type_identity<StreamingChoice>) {
  return wire::read_fields(value, source, "VeskStreamingChoice", kStreamingChoiceFields, 1);
}

std::expected<std::vector<Choice>, std::string> read_response(const sj::Value& value,
                                                              const sj::Source& source) {
  auto response =
      wire::read_fields(value, source, "VeskChatCompletionsResponse", kResponseFields, 1);
  if (!response) return std::unexpected(std::move(response.error()));
  return std::move(response->choices);
}

std::expected<std::vector<StreamingChoice>, std::string> read_chunk(const sj::Value& value,
                                                                    const sj::Source& source) {
  auto chunk = wire::read_fields(value, source, "VeskStreamingChunk", kStreamingChunkFields, 1);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  return std::move(chunk->choices);
}

template <class T, class Read>
std::expected<T, std::string> read_text_as(std::string_view body, Read read) {
  auto tree = sj::parse(body);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read(*tree, sj::text_source(body));
}

bool starts_with_data(std::string_view line) {
  return line.starts_with("data:");
}

std::expected<std::vector<std::string>, std::string> parse_stream(
    const std::vector<std::string_view>& lines, std::size_t expected) {
  std::vector<std::string> texts(expected);
  for (const std::string_view raw : lines) {
    const std::string_view line = text::trim(raw);
    if (!starts_with_data(line)) continue;
    const std::string_view payload = text::trim(line.substr(5));
    if (payload.empty() || payload == "[DONE]") continue;
    auto choices = read_text_as<std::vector<StreamingChoice>>(payload, read_chunk);
    if (!choices) return std::unexpected("stream JSON parse failed: " + choices.error());
    for (const auto& choice : *choices) {
      const Message* fragment = choice.delta     ? &*choice.delta
                                : choice.message ? &*choice.message
                                                 : nullptr;
      if (fragment == nullptr || choice.index >= expected) continue;
      texts[choice.index] += fragment->content;
    }
  }
  for (std::size_t i = 0; i < expected; ++i) {
    texts[i] = std::string(text::trim(texts[i]));
    if (texts[i].empty()) {
      return std::unexpected(fmt::format("missing translation for stream choice index {}", i));
    }
  }
  return texts;
}

std::expected<std::vector<std::string>, std::string> parse_document(std::string_view body,
                                                                    std::size_t expected) {
  auto choices = read_text_as<std::vector<Choice>>(body, read_response);
  if (!choices) return std::unexpected("JSON parse failed: " + choices.error());
  std::vector<std::string> slots(expected);
  for (const auto& choice : *choices) {
    if (choice.index >= expected) continue;
    const std::string_view content = text::trim(choice.message.content);
    if (content.empty()) {
      return std::unexpected(fmt::format("choice {} returned empty content", choice.index));
    }
    slots[choice.index] = std::string(content);
  }
  for (std::size_t i = 0; i < expected; ++i) {
    if (slots[i].empty()) {
      return std::unexpected(fmt::format("missing translation for choice index {}", i));
    }
  }
  return slots;
}

}  // namespace

// ---- Request ------------------------------------------------------------------------

namespace {

// The body's members in member order; an ordered_json keeps that order, a json
// sorts the keys.
template <class Json>
Json body_json(const VeskChatCompletionsRequest& request, std::string_view password) {
  Json body = Json::object();
  body["contents"] = request.contents;
  body["max_tokens"] = request.max_tokens;
  body["temperature"] = request.temperature;
  body["top_k"] = request.top_k;
  body["top_p"] = request.top_p;
  body["alpha_presence"] = request.alpha_presence;
  body["alpha_frequency"] = request.alpha_frequency;
  body["alpha_decay"] = request.alpha_decay;
  body["stream"] = request.stream;
  body["password"] = password;
  return body;
}

}  // namespace

std::string request_body_text(const VeskChatCompletionsRequest& request) {
  return body_json<nlohmann::ordered_json>(request, request.password)
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json logged_request_body(const VeskChatCompletionsRequest& request) {
  return body_json<nlohmann::json>(request, request.password.empty() ? "" : "[redacted]");
}

std::string api_url(std::string_view base_url, std::string_view endpoint) {
  std::string base(text::trim(base_url));
  if (base.find("://") == std::string::npos) base.insert(0, "http://");
  return kestrin_common::http::join_url(base, endpoint);
}

VeskChatCompletionsRequest build_chat_completions_request(const std::vector<std::string>& texts,
                                                          const std::string& body_password,
                                                          std::string_view source_lang,
                                                          std::string_view target_lang) {
  VeskChatCompletionsRequest request;
  request.contents.reserve(texts.size());
  for (const auto& t : texts) {
    request.contents.push_back(vesk_providers::translation_prompt(t, source_lang, target_lang));
  }
  request.password = body_password;
  return request;
}

// ---- Answer ---------------------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> parse_translations(std::string_view body,
                                                                        std::size_t expected) {
  const auto lines = text::split_lines(body);
  for (const std::string_view line : lines) {
    if (starts_with_data(text::trim_start(line))) return parse_stream(lines, expected);
  }
  return parse_document(body, expected);
}

std::string preview_text_with_redactions(std::string_view raw, std::string_view internal_token,
                                         std::string_view body_password) {
  return vesk_providers::preview_of(redacted(std::string(raw), internal_token, body_password));
}

VeskTranslationApiProbeResult translation_error(std::optional<std::uint16_t> status_code,
                                                std::string_view raw,
                                                std::string_view internal_token,
                                                std::string_view body_password, Preview preview,
                                                std::string message, Clock::time_point start) {
  VeskTranslationApiProbeResult result;
  result.ok = false;
  result.status_code = status_code;
  if (preview == Preview::On) {
    result.raw_response_preview = preview_text_with_redactions(raw, internal_token, body_password);
  }
  result.message = std::move(message);
  result.latency_ms = elapsed_ms(start);
  return result;
}

// ---- The call -----------------------------------------------------------------------------

namespace {

enum class Caller { Client, Probe };

struct Timings {
  std::uint64_t prepare_ms = 0;
  std::uint64_t send_ms = 0;
  std::uint64_t read_ms = 0;
  std::uint64_t parse_ms = 0;
};

class CallLog {
 public:
  CallLog(const LightningCall& call, const std::string& url,
          const VeskChatCompletionsRequest& request)
      : call_(call), url_(url), request_(request) {}

  void perf(std::optional<std::uint16_t> status, bool ok, std::optional<std::string> error,
            const std::vector<std::string>& outputs, const Timings& timings,
            Clock::time_point start) const {
    if (!vesk_providers::vesk_perf_debug::enabled()) return;
    vesk_providers::vesk_perf_debug::VeskPerfDebugRecord record;
    record.provider = std::string(kLightningProvider);
    record.context = call_.context;
    record.endpoint = url_;
    record.source_lang = call_.source_lang;
    record.target_lang = call_.target_lang;
    record.batch_size = call_.texts.size();
    record.input_chars = total_chars(call_.texts);
    record.output_chars = total_chars(outputs);
    record.status_code = status;
    record.ok = ok;
    record.error = std::move(error);
    record.prepare_request_ms = timings.prepare_ms;
    record.http_send_ms = timings.send_ms;
    record.response_read_ms = timings.read_ms;
    record.response_parse_ms = timings.parse_ms;
    record.latency_ms = elapsed_ms(start);
    record.secrets = secrets();
    vesk_providers::vesk_perf_debug::log_record(record);
  }

  void io(std::optional<std::uint16_t> status, bool ok, std::optional<std::string> error,
          const std::vector<std::string>& outputs, const std::string& raw) const {
    if (!vesk_providers::vesk_io_debug::enabled()) return;
    vesk_providers::vesk_io_debug::VeskIoDebugRecord record;
    record.provider = std::string(kLightningProvider);
    record.context = call_.context;
    record.endpoint = url_;
    record.source_lang = call_.source_lang;
    record.target_lang = call_.target_lang;
    record.status_code = status;
    record.ok = ok;
    record.error = std::move(error);
    record.request_body = logged_request_body(request_);
    record.inputs = request_.contents;
    record.outputs = outputs;
    record.raw_response = raw;
    record.secrets = secrets();
    vesk_providers::vesk_io_debug::log_record(record);
  }

 private:
  std::vector<std::string> secrets() const { return call_secrets(call_); }

  const LightningCall& call_;
  const std::string& url_;
  const VeskChatCompletionsRequest& request_;
};

VeskTranslationApiProbeResult run_call(const LightningCall& call,
                                       const std::optional<kestrin_common::CancelFlag>& cancel,
                                       Caller caller) {
  const auto start = Clock::now();
  const Preview preview = caller == Caller::Probe ? Preview::On : Preview::Off;
  const std::string url = api_url(call.base_url, call.endpoint);
  const auto prepare_start = Clock::now();
  const VeskChatCompletionsRequest request = build_chat_completions_request(
      call.texts, call.body_password, call.source_lang, call.target_lang);
  kestrin_common::http::Request http_request;
  http_request.method = "POST";
  http_request.url = url;
  http_request.headers = {{"X-Internal-Token", call.internal_token},
                          {"Content-Type", "application/json"},
                          {"Accept", "*/*"}};
  http_request.body = request_body_text(request);
  http_request.timeout = kestrin_common::http::timeout_from_ms(call.timeout_ms);
  http_request.proxy = kestrin_common::http::Proxy::System;
  Timings timings;
  timings.prepare_ms = elapsed_ms(prepare_start);
  const CallLog log(call, url, request);
  const std::vector<std::string> no_outputs;
  const std::vector<std::string> secrets = call_secrets(call);
  auto fail = [&](std::optional<std::uint16_t> status, std::string_view raw, std::string message) {
    // A server may repeat the base URL's password in its answer.
    const std::string cleaned = vesk_providers::vesk_debug::redact(std::string(raw), secrets);
    return translation_error(status, cleaned, call.internal_token, call.body_password, preview,
                             std::move(message), start);
  };

  if (cancel && cancel->is_cancelled()) {
    log.perf(std::nullopt, false, "cancelled before request", no_outputs, timings, start);
    return fail(std::nullopt, {}, std::string(kCancelledMessage));
  }
  const auto send_start = Clock::now();
  auto outcome = kestrin_common::http::perform(http_request, cancel);
  // The exchange is one transfer; its whole time counts as the send.
  timings.send_ms = elapsed_ms(send_start);

  if (!outcome) {
    const auto& failure = outcome.error();
    using kestrin_common::http::Phase;
    switch (failure.phase) {
      case Phase::Build: {
        log.perf(std::nullopt, false, "failed to create the HTTP client: " + failure.detail,
                 no_outputs, timings, start);
        return fail(std::nullopt, {}, "无法创建 VESK API client: " + failure.detail);
      }
      case Phase::Send: {
        if (failure.cancelled) {
          log.perf(std::nullopt, false, "cancelled during request", no_outputs, timings, start);
          return fail(std::nullopt, {}, std::string(kCancelledMessage));
        }
        log.perf(std::nullopt, false, "request failed: " + failure.detail, no_outputs, timings,
                 start);
        return fail(std::nullopt, {}, "VESK API 请求失败: " + failure.detail);
      }
      case Phase::Read: {
        std::string message = failure.cancelled ? std::string(kCancelledMessage)
                                                : "无法读取 VESK API 响应: " + failure.detail;
        std::string perf_error = (caller == Caller::Probe && !failure.cancelled)
                                     ? "unable to read response: " + failure.detail
                                     : message;
        log.perf(failure.status, false, std::move(perf_error), no_outputs, timings, start);
        return fail(failure.status, {}, std::move(message));
      }
    }
  }

  const std::uint16_t status = outcome->status;
  const std::string& body = outcome->body;
  if (status < 200 || status > 299) {
    log.io(status, false, "HTTP error", no_outputs, body);
    log.perf(status, false, "HTTP error", no_outputs, timings, start);
    return fail(status, body, fmt::format("VESK API 返回 HTTP {}。", status));
  }

  const auto parse_start = Clock::now();
  auto translations = parse_translations(body, call.texts.size());
  timings.parse_ms = elapsed_ms(parse_start);
  if (!translations) {
    // The reader quotes the values it refuses; a server that echoes the
    // request could thereby carry a secret into the message.
    const std::string reason = vesk_providers::vesk_debug::redact(translations.error(), secrets);
    log.io(status, false, reason, no_outputs, body);
    log.perf(status, false, reason, no_outputs, timings, start);
    return fail(status, body, "VESK API 响应格式不可用: " + reason);
  }

  log.io(status, true, std::nullopt, *translations, body);
  log.perf(status, true, std::nullopt, *translations, timings, start);
  VeskTranslationApiProbeResult result;
  result.ok = true;
  result.status_code = status;
  result.message = fmt::format("VESK API 已翻译 {} 条文本。", call.texts.size());
  if (preview == Preview::On) {
    result.raw_response_preview =
        vesk_providers::preview_of(vesk_providers::vesk_debug::redact(body, secrets));
  }
  result.translations = std::move(*translations);
  result.latency_ms = elapsed_ms(start);
  return result;
}

}  // namespace

VeskTranslationApiProbeResult request_translations_for_language_pair_with_cancel(
    const LightningCall& call, const std::optional<kestrin_common::CancelFlag>& cancel_flag) {
  return run_call(call, cancel_flag, Caller::Client);
}

VeskTranslationApiProbeResult request_translations_for_language_pair(const LightningCall& call) {
  return run_call(call, std::nullopt, Caller::Client);
}

VeskTranslationApiProbeResult request_probe_translations(const LightningCall& call) {
  return run_call(call, std::nullopt, Caller::Probe);
}

}  // namespace vesk_providers::lightning
