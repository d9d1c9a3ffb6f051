#pragma once

#include <string>
#include <string_view>

// Language names and the prompt form shared by the batch-chat and lightning
// clients. The model was trained on prompts that name the languages in
// English, so codes are mapped to English names here and nowhere else.
namespace vesk_providers {

// The English name of a language code, matched exactly and case-sensitively on
// the whole code; any code outside the table (the empty one included) is
// "English". Pure; any thread.
std::string_view prompt_language_label(std::string_view code);

// "{source label}: {cleaned text}\n\n{target label}:" — the lightning prompt of
// one text. Pure; any thread.
std::string translation_prompt(std::string_view text, std::string_view source_lang,
                               std::string_view target_lang);

}  // namespace vesk_providers
