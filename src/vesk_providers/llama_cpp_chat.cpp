#include "vesk_providers/llama_cpp_chat.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>

#include "common/env.h"
#include "common/text.h"
#include "vesk_providers/debug_log.h"
#include "vesk_providers/text_cleaning.h"
#include "vesk_providers/wire_json.h"

namespace vesk_providers::llama_cpp_chat {

namespace {

namespace sj = kestrin_common::strict_json;
namespace text = kestrin_common::text;

constexpr std::string_view kCancelled = "VESK 翻译请求已取消。";

void log_llama_vesk_io(std::optional<std::string_view> context, const std::string& url,
                       std::string_view target_lang, std::uint16_t status, bool ok,
                       std::optional<std::string> error, const std::string& cleaned,
                       std::optional<std::string> output, const std::string& raw) {
  if (!vesk_providers::vesk_io_debug::enabled()) return;
  vesk_providers::vesk_io_debug::VeskIoDebugRecord record;
  record.provider = std::string(kProviderId);
  if (context) record.context = std::string(*context);
  record.endpoint = url;
  record.target_lang = std::string(target_lang);
  record.status_code = status;
  record.ok = ok;
  record.error = std::move(error);
  record.inputs = {cleaned};
  if (output) record.outputs = {std::move(*output)};
  record.raw_response = raw;
  vesk_providers::vesk_io_debug::log_record(record);
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Judges one text's exchange (steps after the send).
std::variant<SingleTranslation, SingleTranslationError> judge(
    std::size_t index, http::Outcome outcome, const std::string& url,
    std::string_view target_lang, std::optional<std::string_view> context,
    const std::string& cleaned) {
  if (!outcome) {
    const http::Failure& f = outcome.error();
    if (f.phase == http::Phase::Read) {
      return SingleTranslationError{
          "", f.cancelled ? std::string(kCancelled) : fmt::format("无法读取 llama.cpp 响应: {}", f.detail),
          f.status.value_or(0)};
    }
    return SingleTranslationError{
        "", f.cancelled ? std::string(kCancelled) : fmt::format("llama.cpp HTTP 请求失败: {}", f.detail),
        kStatusSendFailed};
  }
  const std::uint16_t status = outcome->status;
  std::string body = std::move(outcome->body);
  if (!is_success(status)) {
    log_llama_vesk_io(context, url, target_lang, status, false, "HTTP error", cleaned, std::nullopt,
                      body);
    const std::string detail = llama_cpp_error_message(body).value_or(
        fmt::format("llama.cpp /completion 返回 HTTP {}。", status));
    std::string message = fmt::format("llama.cpp /completion 返回 HTTP {}: {}", status, detail);
    return SingleTranslationError{std::move(body), std::move(message), status};
  }
  auto parsed = parse_translation(body);
  if (!parsed) {
    log_llama_vesk_io(context, url, target_lang, status, false, parsed.error(), cleaned,
                      std::nullopt, body);
    std::string message = fmt::format("llama.cpp 响应格式不可用: {}", parsed.error());
    return SingleTranslationError{std::move(body), std::move(message), status};
  }
  log_llama_vesk_io(context, url, target_lang, status, true, std::nullopt, cleaned, *parsed, body);
  return SingleTranslation{index, std::move(*parsed), preview_of(body), status};
}

}  // namespace

std::string to_json_body(const CompletionRequest& r) {
  nlohmann::ordered_json body = {
      {"prompt", r.prompt},
      {"n_predict", r.n_predict},
      {"temperature", r.temperature},
      {"top_k", r.top_k},
      {"top_p", r.top_p},
      {"min_p", r.min_p},
      {"repeat_penalty", r.repeat_penalty},
      {"repeat_last_n", r.repeat_last_n},
      {"penalize_nl", r.penalize_nl},
      {"stop", r.stop},
      {"stream", r.stream},
  };
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view role_label_for_lang(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"en", "English"}, {"zh", "Chinese"},    {"ja", "Japanese"},   {"ko", "Korean"},
      {"fr", "French"},  {"de", "German"},     {"es", "Spanish"},    {"ru", "Russian"},
      {"pt", "Portuguese"}, {"it", "Italian"}, {"vi", "Vietnamese"}, {"id", "Indonesian"},
  };
  for (const auto& [known, name] : kNames) {
    if (known == code) return name;
  }
  return "Chinese";
}

namespace {

std::string completion_prompt(std::string_view cleaned_text, std::string_view source_lang,
                              std::string_view target_lang) {
  return fmt::format("{}: {}\n\n{}:", role_label_for_lang(source_lang), cleaned_text,
                     role_label_for_lang(target_lang));
}

// The bodies of one batch's requests. Only the prompt differs from text to
// text, so the rest of the body (the sampling settings, the stop strings) is
// read and written once per batch, and each body is its prompt put in front of
// that rest: the same bytes to_json_body writes for the whole request.
class BatchBodies {
 public:
  BatchBodies(std::string_view source_lang, std::string_view target_lang)
      : source_lang_(source_lang), target_lang_(target_lang) {
    CompletionRequest request = build_completion_request("", source_lang, target_lang);
    request.prompt.clear();
    rest_ = to_json_body(request);
    rest_.erase(0, kEmptyPrompt.size());
  }

  std::string body_for(std::string_view cleaned_text) const {
    const nlohmann::json prompt = completion_prompt(cleaned_text, source_lang_, target_lang_);
    std::string body = "{\"prompt\":";
    body += prompt.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    body += rest_;
    return body;
  }

 private:
  static constexpr std::string_view kEmptyPrompt = "{\"prompt\":\"\"";
  std::string_view source_lang_;
  std::string_view target_lang_;
  std::string rest_;  // from the "," after the prompt to the closing "}"
};

}  // namespace

CompletionRequest build_completion_request(std::string_view cleaned_text,
                                           std::string_view source_lang,
                                           std::string_view target_lang) {
  const std::string_view source = role_label_for_lang(source_lang);
  const std::string_view target = role_label_for_lang(target_lang);
  CompletionRequest r;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  r.n_predict = kestrin_common::env::positive_u32("KESTRIN_LLAMA_CPP_N_PREDICT", 1024);
  r.temperature = kestrin_common::env::f64_in_range("KESTRIN_LLAMA_CPP_TEMPERATURE", 0.25, 0.0, 2.0);
  r.top_k = kestrin_common::env::positive_u32("KESTRIN_LLAMA_CPP_TOP_K", 20);
  r.top_p = kestrin_common::env::f64_in_range("KESTRIN_LLAMA_CPP_TOP_P", 0.9, 0.0, 1.0);
  r.min_p = kestrin_common::env::f64_in_range("KESTRIN_LLAMA_CPP_MIN_P", 0.05, 0.0, 1.0);
  r.repeat_penalty = kestrin_common::env::f64_in_range("KESTRIN_LLAMA_CPP_REPEAT_PENALTY", 1.18, 0.0, kInf, true);
  r.repeat_last_n = kestrin_common::env::positive_u32("KESTRIN_LLAMA_CPP_REPEAT_LAST_N", 192);
  r.prompt = completion_prompt(cleaned_text, source_lang, target_lang);
  r.stop = {fmt::format("\n\n{}:", source), fmt::format("\n{}:", source),
            fmt::format("\n\n{}:", target), fmt::format("\n{}:", target)};
  r.penalize_nl = false;
  r.stream = false;
  return r;
}

std::expected<std::string, std::string> parse_translation(std::string_view body) {
  static constexpr std::string_view kKeys[] = {"content", "truncated", "stop_type"};
  struct Completion {
    std::string content;
    bool truncated = false;
    std::optional<std::string> stop_type;
  };
  auto read = [&]() -> std::expected<Completion, std::string> {
    auto tree = sj::parse(body);
    if (!tree) return std::unexpected(tree.error());
    const auto source = sj::text_source(body);
    sj::Value storage;
    auto reader = wire::open_record(*tree, "CompletionResponse", kKeys, 0, source, storage);
    if (!reader) return std::unexpected(reader.error());
    Completion c;
    auto content = reader->string_or(0, "");
    if (!content) return std::unexpected(content.error());
    c.content = std::move(*content);
    if (reader->find(1) != nullptr) {
      auto truncated = reader->boolean(1);
      if (!truncated) return std::unexpected(truncated.error());
      c.truncated = *truncated;
    }
    auto stop_type = reader->optional_string(2);
    if (!stop_type) return std::unexpected(stop_type.error());
    c.stop_type = std::move(*stop_type);
    return c;
  }();
  if (!read) return std::unexpected(fmt::format("JSON parse failed: {}", read.error()));
  const std::string_view content = text::trim(read->content);
  constexpr std::string_view kTruncated =
      "llama.cpp completion was truncated (truncated={}, stop_type={})";
  if (read->truncated) {
    return std::unexpected(
        fmt::format(fmt::runtime(kTruncated), true, read->stop_type.value_or("unknown")));
  }
  if (read->stop_type == "limit") {
    return std::unexpected(fmt::format(fmt::runtime(kTruncated), false, "limit"));
  }
  if (content.empty()) return std::unexpected(std::string("completion returned empty content"));
  return std::string(content);
}

std::optional<std::string> llama_cpp_error_message(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto error = json.find("error");
  if (error == json.end()) return std::nullopt;
  std::string message;
  if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
    message = (*error)["message"].get<std::string>();
  } else if (error->is_string()) {
    message = error->get<std::string>();
  } else {
    return std::nullopt;
  }
  const std::string_view trimmed = text::trim(message);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ProviderTranslateResult translate_batch(std::string_view base_url, std::uint64_t timeout_ms,
                                        std::string_view source_lang,
                                        std::string_view target_lang,
                                        const std::vector<std::string>& texts,
                                        std::optional<std::string_view> context,
                                        const Cancel& cancel) {
  const auto start = Clock::now();
  if (texts.empty()) return empty_batch_result();
  const std::string url = join_url(base_url, kCompletionPath);

  std::vector<std::variant<SingleTranslation, SingleTranslationError>> outcomes;
  outcomes.reserve(texts.size());
  if (cancel && cancel->is_cancelled()) {
    // Nothing is sent: every text fails as cancelled before its start.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      outcomes.emplace_back(
          SingleTranslationError{"", std::string(kCancelled), kStatusCancelledBeforeSend});
    }
  } else {
    std::vector<std::string> cleaned;
    std::vector<http::Request> requests;
    cleaned.reserve(texts.size());
    requests.reserve(texts.size());
    const BatchBodies bodies(source_lang, target_lang);
    for (const auto& t : texts) {
      cleaned.push_back(vesk_providers::vesk_text_cleaning::clean_text_for_vesk(t));
      http::Request request;
      request.method = "POST";
      request.url = url;
      request.headers = {{"Content-Type", "application/json"}};
      request.body = bodies.body_for(cleaned.back());
      request.timeout = http::timeout_from_ms(timeout_ms);
      request.proxy = http::Proxy::None;
      requests.push_back(std::move(request));
    }
    // One client for the batch; all requests in flight together.
    auto results = http::perform_all(requests, cancel);
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i] && results[i].error().phase == http::Phase::Build) {
        return error_result(
            start, fmt::format("无法创建 llama.cpp HTTP client: {}", results[i].error().detail));
      }
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      outcomes.push_back(judge(i, std::move(results[i]), url, target_lang, context, cleaned[i]));
    }
  }

  std::vector<std::string> translations(texts.size());
  std::optional<std::uint16_t> status;
  std::string preview;
  for (auto& outcome : outcomes) {
    if (auto* error = std::get_if<SingleTranslationError>(&outcome)) {
      // The first failure in input order is the batch's.
      return error_result_with_status(error->status, start, error->raw_body,
                                      std::move(error->message));
    }
    auto& single = std::get<SingleTranslation>(outcome);
    translations[single.index] = std::move(single.translation);
    status = single.status;
    if (preview.empty()) preview = std::move(single.preview);
  }
  ProviderTranslateResult result;
  result.ok = true;
  result.status_code = status;
  result.translations = std::move(translations);
  result.raw_response_preview = std::move(preview);
  result.message = fmt::format("llama.cpp /completion 已翻译 {} 条。", texts.size());
  result.latency_ms = elapsed_ms(start);
  return result;
}

ProviderTranslateResult probe(std::string_view base_url, std::uint64_t timeout_ms,
                              std::string_view source_lang, std::string_view target_lang) {
  const std::vector<std::string> texts(std::begin(kProbeTexts), std::end(kProbeTexts));
  auto result = translate_batch(base_url, timeout_ms, source_lang, target_lang, texts,
                                "llama-cpp-probe", std::nullopt);
  if (result.ok) result.message = "llama.cpp 本地 /completion 探测成功。";
  return result;
}

}  // namespace vesk_providers::llama_cpp_chat
