/*
 * Maps language codes to English names by a linear search and builds the one-text prompt from two
 * such names around the cleaned text.
 */
#include "vesk_providers/prompt.h"

#include <array>
#include <utility>

#include <fmt/core.h>

#include "vesk_providers/text_cleaning.h"

namespace vesk_providers {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kLanguageNames{{
    {"en", "English"},
    {"zh", "Chinese"},
    {"zh-CN", "Chinese"},
    {"zh-TW", "Chinese"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"fr", "French"},
    {"de", "German"},
    {"es", "Spanish"},
    {"ru", "Russian"},
    {"pt", "Portuguese"},
    {"it", "Italian"},
    {"vi", "Vietnamese"},
    {"id", "Indonesian"},
}};

}  // namespace

std::string_view prompt_language_label(std::string_view code) {
  for (const auto& [known, name] : kLanguageNames) {
    // The whole code must match: "zh-CN" gives Chinese, but "zh-cn" or "fr-CA" matches no row and
    // falls through to English.
    if (known == code) return name;
  }
  return "English";
}

std::string translation_prompt(std::string_view text, std::string_view source_lang,
                               std::string_view target_lang) {
  const std::string cleaned = vesk_text_cleaning::clean_text_for_vesk(std::string(text));
  // "Hi!!" from en to fr gives "English: Hi!", an empty line and "French:".
  return fmt::format("{}: {}\n\n{}:", prompt_language_label(source_lang), cleaned,
                     prompt_language_label(target_lang));
}

}  // namespace vesk_providers
