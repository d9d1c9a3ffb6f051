/*
 * Turns command arguments into calls of the lightning client: from_command_arg reads a JSON value
 * into a request record or returns an error text, and the command function copies that record into
 * a LightningCall. Both commands fill the same kind of call and differ in its context label,
 * languages and texts. This code keeps no state between calls.
 */
#include "vesk_api/lightning_commands.h"

#include "common/record_fields.h"
#include "vesk_providers/lightning.h"
#include "vesk_providers/prompt.h"
#include "vesk_providers/wire_json.h"

namespace vesk_api {

namespace {

namespace wire = vesk_providers::wire;
using vesk_providers::lightning::LightningCall;

constexpr std::string_view kProbeContext = "lightning-probe";
constexpr std::string_view kAdhocContext = "lightning-adhoc";

}  // namespace

std::expected<VeskTranslationApiProbeRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskTranslationApiProbeRequest>) {
  return vesk_providers::wire::read_request<VeskTranslationApiProbeRequest>(value);
}

std::expected<VeskTranslationApiTranslateRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskTranslationApiTranslateRequest>) {
  return vesk_providers::wire::read_request<VeskTranslationApiTranslateRequest>(value);
}

vesk_providers::VeskTranslationApiProbeResult probe_vesk_translation_api(
    const VeskTranslationApiProbeRequest& request) {
  LightningCall call;
  call.context = std::string(kProbeContext);
  call.base_url = request.base_url;
  call.endpoint = request.endpoint;
  call.internal_token = request.internal_token;
  call.body_password = request.body_password;
  call.source_lang = "en";
  call.target_lang = "zh-CN";
  for (const auto probe_text : vesk_providers::kProbeTexts) call.texts.emplace_back(probe_text);
  call.timeout_ms = request.timeout_ms;
  auto result = vesk_providers::lightning::request_probe_translations(call);
  // On failure the client's own message stays in place, so the caller still sees what it reported.
  if (result.ok) result.message = "VESK API 批量翻译探测成功。";
  return result;
}

vesk_providers::VeskTranslationApiTranslateResult translate_vesk_texts_with_api(
    const VeskTranslationApiTranslateRequest& request) {
  // An empty list counts as success and returns before a call is built, so no request is sent and
  // the other result members keep their defaults.
  if (request.source_texts.empty()) {
    vesk_providers::VeskTranslationApiTranslateResult empty;
    empty.ok = true;
    empty.message = "没有需要翻译的文本。";
    return empty;
  }
  LightningCall call;
  call.context = std::string(kAdhocContext);
  call.base_url = request.base_url;
  call.endpoint = request.endpoint;
  call.internal_token = request.internal_token;
  call.body_password = request.body_password;
  // The default replaces only an absent language: with no source_lang and target_lang "ja" the
  // pair is "en" to "ja", while an empty string is passed on unchanged.
  call.source_lang = request.source_lang.value_or("en");
  call.target_lang = request.target_lang.value_or("zh-CN");
  call.texts = request.source_texts;
  call.timeout_ms = request.timeout_ms;
  return vesk_providers::to_translate_result(
      vesk_providers::lightning::request_translations_for_language_pair(call));
}

}  // namespace vesk_api
