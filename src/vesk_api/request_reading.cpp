/*
 * Converts a JSON command argument into a LanguageRequest by opening it as a record over an
 * ordered key list and reading each field by its position there. The first read that fails returns
 * its error, so the caller gets a filled request or none.
 */
#include "vesk_api/request_reading.h"

#include "vesk_providers/wire_json.h"

namespace vesk_api::request_reading {

namespace sj = kestrin_common::strict_json;

std::expected<LanguageRequest, std::string> read_language_request(const nlohmann::json& value,
                                                                  std::string_view name,
                                                                  bool with_texts) {
  // Order matters: the indexes passed to the reader below are positions in this list, and
  // "sourceTexts" stays last so that a shorter span can drop it.
  static constexpr std::string_view kKeys[] = {"baseUrl", "timeoutMs", "sourceLang", "targetLang",
                                               "sourceTexts"};
  const std::span<const std::string_view> keys(kKeys, with_texts ? 5 : 4);
  const sj::Value tree = sj::from_json(value);
  const sj::Source source;
  sj::Value storage;
  auto reader = vesk_providers::wire::open_record(tree, name, keys, keys.size(), source, storage);
  if (!reader) return std::unexpected(reader.error());
  LanguageRequest out;
  auto base_url = reader->string(0);
  if (!base_url) return std::unexpected(base_url.error());
  out.base_url = std::move(*base_url);
  auto timeout = reader->u64(1);
  if (!timeout) return std::unexpected(timeout.error());
  out.timeout_ms = *timeout;
  // A failed read is an error here, while an empty optional inside a successful one is passed on
  // as no language.
  auto source_lang = reader->optional_string(2);
  if (!source_lang) return std::unexpected(source_lang.error());
  out.source_lang = std::move(*source_lang);
  auto target_lang = reader->optional_string(3);
  if (!target_lang) return std::unexpected(target_lang.error());
  out.target_lang = std::move(*target_lang);
  // Index 4 is within the keys only when the span has five; otherwise source_texts stays empty.
  if (with_texts) {
    auto texts = reader->list<std::string>(4, true);
    if (!texts) return std::unexpected(texts.error());
    out.source_texts = std::move(*texts);
  }
  return out;
}

}  // namespace vesk_api::request_reading
