#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The common shape of the probe and text command requests of the batch-chat
// and llama.cpp protocols: "baseUrl", "timeoutMs", "sourceLang", "targetLang"
// and, for the text commands, "sourceTexts". Read from the command argument as
// an object (unknown keys ignored, a key given twice refused) or as an array of
// exactly one value per key in that order.
namespace vesk_api::request_reading {

struct LanguageRequest {
  std::string base_url;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::vector<std::string> source_texts;  // text commands only
};

// `name` is the record's name in error texts; `with_texts` adds "sourceTexts".
std::expected<LanguageRequest, std::string> read_language_request(const nlohmann::json& value,
                                                                  std::string_view name,
                                                                  bool with_texts);

}  // namespace vesk_api::request_reading
