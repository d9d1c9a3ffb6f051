#pragma once

#include <string>

// Cleaning of a source text before it goes into a prompt. Small models tend to
// loop on runs of one punctuation mark ("!!!!", "。 。 。"), so such a run is
// folded into a single mark.
namespace vesk_providers::vesk_text_cleaning {

// Folds every run of one and the same punctuation mark (with nothing or only
// white space between its members) into its first member, dropping the white
// space between the folded members. Different marks next to each other are
// kept and nothing is trimmed. The marks are ! , . : ; ? ！ ， ： ； ？ 、 。
// and white space is the Unicode White_Space property.
//
// Takes the text by value and hands the very same string back (moved, no copy)
// when nothing is folded, which is by far the common case. Pure; any thread.
std::string clean_text_for_vesk(std::string text);

}  // namespace vesk_providers::vesk_text_cleaning
