// Language names, prompts, text cleaning, environment settings and batch
// planning shared by the protocol clients.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "vesk_providers/debug_log.h"
#include "vesk_providers/prompt.h"
#include "vesk_providers/text_cleaning.h"
#include "vesk_providers/llama_cpp_chat.h"
#include "vesk_providers/mobile_batch_chat.h"
#include "vesk_providers/provider_result.h"
#include "support/scoped_env.h"

namespace {

using vesk_providers::prompt_language_label;
using vesk_providers::translation_prompt;
using vesk_providers::vesk_text_cleaning::clean_text_for_vesk;

using kestrin_test::ScopedEnv;

// The lookup takes the code exactly as given: nothing is trimmed, case is not folded, and a region
// does not fall back to its base language. So "ZH", " zh" and "zh-HK" all give "English", the same
// answer as for the empty code.
TEST(PromptLanguageLabel, MatchesWholeCodesExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "English"},    {"zh", "Chinese"},     {"zh-CN", "Chinese"},   {"zh-TW", "Chinese"},
      {"ja", "Japanese"},   {"ko", "Korean"},      {"fr", "French"},       {"de", "German"},
      {"es", "Spanish"},    {"ru", "Russian"},     {"pt", "Portuguese"},   {"it", "Italian"},
      {"vi", "Vietnamese"}, {"id", "Indonesian"},  {"zh-cn", "English"},   {"ZH", "English"},
      {" zh", "English"},   {"zh ", "English"},    {"zh-HK", "English"},   {"", "English"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(prompt_language_label(code), name) << "code '" << code << "'";
  }
}

// The text has its repeated marks folded before it is placed, so three exclamation marks become
// one. An empty text still gets the full frame, and the unknown target code "xx" is labelled
// "English".
TEST(TranslationPrompt, HasLabelsAroundTheCleanedText) {
  EXPECT_EQ(translation_prompt("Hello!!!", "en", "zh-CN"), "English: Hello!\n\nChinese:");
  EXPECT_EQ(translation_prompt("", "ja", "xx"), "Japanese: \n\nEnglish:");
}

// A run is one mark repeated, with or without white space between the repeats. The first mark
// stays, and the repeats go together with the space between them. "？？ ！！" holds two runs, so each
// is folded on its own and the space between the two different marks stays.
TEST(CleanTextForVesk, FoldsRunsOfOneMark) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Wow!!!", "Wow!"},
      {"好。 。 。", "好。"},
      {"a ! ! !  b", "a !  b"},      // space before the run stays, after it stays
      {"x,,\t,y", "x,y"},
      {"!?!?", "!?!?"},              // different marks next to each other are kept
      {"。，", "。，"},
      {"wait…… ok", "wait…… ok"},  // the ellipsis is not a mark
      {"．．", "．．"},              // neither is the full-width full stop
      {"？？ ！！", "？ ！"},
      {"、\u3000、", "、"},          // ideographic space is white space
      {"  lead and trail  ", "  lead and trail  "},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(clean_text_for_vesk(in), out) << "input '" << in << "'";
  }
}

TEST(CleanTextForVesk, HandsBackTheSameStringWhenNothingChanges) {
  // More than 200 characters keep the string out of small-string storage, where a move would copy
  // the characters to another address and the pointer comparison below would fail.
  std::string text =
      std::string(200, 'a').append(". And more text, with marks; but none repeated!");
  const char* before = text.data();
  const std::string cleaned = clean_text_for_vesk(std::move(text));
  EXPECT_EQ(cleaned.data(), before);
}

// Case and surrounding white space are ignored, as "TRUE" and " yes " show, but the word must
// otherwise match whole: "y", "2" and "enabled" leave the switch off, as does an unset variable.
TEST(DebugSwitch, AcceptsTheFiveOnWords) {
  const char* var = "KESTRIN_TEST_DEBUG_SWITCH";
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},   {"on", true},   {"yes", true},  {"TRUE", true},   {" yes ", true},
      {"Debug", true}, {std::nullopt, false}, {"", false}, {"0", false}, {"2", false},
      {"enabled", false}, {"y", false},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env(var, value);
    EXPECT_EQ(vesk_providers::vesk_perf_debug::env_enabled(var), expected)
        << "value '" << value.value_or("<unset>") << "'";
  }
}

TEST(JoinUrl, RemovesSlashesBetweenBaseAndPath) {
  using vesk_providers::mobile_batch_chat::join_url;
  EXPECT_EQ(join_url("http://h:1//", "/v1/chat/roles"), "http://h:1/v1/chat/roles");
  EXPECT_EQ(join_url("h:1", "v1/batch/chat"), "h:1/v1/batch/chat");
  EXPECT_EQ(vesk_providers::llama_cpp_chat::join_url(" http://h/ ", "//completion"),
            " http://h/ /completion");
}

// The limit counts characters, not bytes. Each character here takes three bytes in UTF-8, so 2000
// of them are 6000 bytes; a cut at byte 2000 would fall inside a character.
TEST(Preview, KeepsTheFirst2000Characters) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "界";
  const std::string preview = vesk_providers::preview_of(body);
  EXPECT_EQ(preview.size(), 2000u * 3);
  EXPECT_EQ(vesk_providers::preview_of("short"), "short");
}

// Batch sizes of plan_batches for segments of the given lengths.
std::vector<std::size_t> plan(const std::vector<std::size_t>& lengths, std::size_t cap) {
  std::vector<std::string> texts;
  // Builds a string of n one-byte characters, so lengths in the table are the same in bytes and in
  // characters.
  for (std::size_t n : lengths) texts.emplace_back(n, 'x');
  std::vector<std::size_t> sizes;
  // The accessor names its return type to hand back a reference to the element; without it the
  // lambda would return a copy.
  for (const auto& batch : vesk_providers::mobile_batch_chat::plan_batches(
           texts, cap, [](const std::string& s) -> const std::string& { return s; })) {
    sizes.push_back(batch.size());
  }
  return sizes;
}

// The longest segment in a batch decides how many it may hold. With a cap of 5 the bands are: up
// to 800 characters 5, up to 1600 3, up to 2500 2, and beyond that 1.
TEST(PlanBatches, ShrinksBatchesOfLongSegments) {
  struct Case {
    std::vector<std::size_t> lengths;
    std::size_t cap;
    std::vector<std::size_t> sizes;
  };
  // Parentheses matter here: braces would make a list of the two numbers instead of n copies of
  // len.
  auto repeat = [](std::size_t n, std::size_t len) { return std::vector<std::size_t>(n, len); };
  auto concat = [](std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {concat(repeat(10, 100), {1000}), 16, {10, 1}},  // the long one lowers the limit to 8
      {repeat(12, 100), 5, {5, 5, 2}},
      {repeat(7, 801), 5, {3, 3, 1}},
      {repeat(5, 1601), 5, {2, 2, 1}},
      {repeat(3, 2501), 5, {1, 1, 1}},
      {repeat(4, 800), 5, {4}},     // exactly 800 is still the first band
      {repeat(4, 1600), 5, {3, 1}}, // exactly 1600 is still the second band
      {repeat(4, 2500), 5, {2, 2}}, // exactly 2500 is still the third band
      {repeat(3, 10), 1, {1, 1, 1}},
      {repeat(3, 10), 0, {1, 1, 1}},  // a cap of 0 behaves as 1
      {{}, 16, {}},
      {{100, 100, 100, 3000, 100}, 16, {3, 1, 1}},
  };
  // In the last case the 3000-character segment may only stand alone, so it closes the batch of
  // three before it and the short one after it starts another.
  for (const auto& c : cases) {
    EXPECT_EQ(plan(c.lengths, c.cap), c.sizes) << "cap " << c.cap << ", " << c.lengths.size()
                                               << " segments";
  }
}

TEST(PlanBatches, MeasuresCharactersNotBytes) {
  // 700 CJK characters are 2100 bytes but stay in the first band.
  std::string cjk;
  // Measured in bytes, 2100 would land in the third band instead of the first.
  for (int i = 0; i < 700; ++i) cjk += "字";
  const std::vector<std::string> texts(4, cjk);
  const auto batches = vesk_providers::mobile_batch_chat::plan_batches(
      texts, 4, [](const std::string& s) -> const std::string& { return s; });
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 4u);
}

}  // namespace
