/*
 * Tests how source text is cut into chunks for a translation model and put together again
 * afterwards. Text is normalized, split into sentences and packed under a cost budget; a plan per
 * unit then records which parts are chunks, placeholders or verbatim text. Rendering walks a plan
 * and looks up translations by chunk index, so the translated list must keep the order of the
 * prepared chunks. The target language decides whether joined parts get a space.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pdf/provider_chunks.h"

namespace {

using namespace kestrin_pdf::pdf2zh_invoke;
using Strings = std::vector<std::string>;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ProviderChunks, CostAndBudgets) {
  struct Case {
    std::string text;
    int cost;  // rounded up
    bool fits_provider_hard;
  };
  // The rows show a base cost of 12 for empty text and 1 more per Chinese character, so 60
  // characters cost 72. The hard limit lies between the last two rows: 88 still fits and 89 does
  // not. Latin text is much cheaper, with 12 characters adding at most 3.
  const std::vector<Case> cases = {
      {"", 12, true},
      {"Hello world.", 15, true},
      {repeat("中", 60), 72, true},
      {repeat("中", 76), 88, true},
      {repeat("中", 77), 89, false},
  };
  for (const auto& c : cases) {
    // Costs can be fractional, so they are rounded up before being compared with whole numbers.
    EXPECT_EQ(static_cast<int>(std::ceil(text_cost(c.text))), c.cost) << c.text;
    EXPECT_EQ(fits_budget(c.text, kProviderBudget.hard), c.fits_provider_hard) << c.text;
  }
  // Without a sentence mark or a space, 77 characters stay one chunk above the hard budget.
  EXPECT_EQ(split_pdf_text_with_budget(repeat("中", 77), kProviderBudget), Strings{repeat("中", 77)});
}

TEST(ProviderChunks, NormalizesAndCutsSentences) {
  // A hyphen followed by a space inside a word is treated as a line-break hyphen and removed with
  // the space; runs of blanks and line breaks shrink to one space.
  EXPECT_EQ(normalize_pdf_text("trans- lation  of\n the  text"), "translation of the text");
  // Hyphens that are the text's own stay.
  for (const char* kept : {"begin with -- and end", "pre- and post-processing", "x- or y-axis",
                           "Version 2- 3", "OP- TIONAL"}) {
    // The samples cover a free-standing double hyphen, a hyphen before "and" or "or", one between
    // digits and one in capitals. Joining these would change the meaning or the spelling.
    EXPECT_EQ(normalize_pdf_text(kept), kept);
  }
  // The ideographic space and the no-break space count as blanks too, both at the ends and inside.
  EXPECT_EQ(normalize_pdf_text("\u3000 a\u00a0 b \n"), "a b");
  // A Latin mark ends a sentence only when a blank or the end follows: the point in 3.14 does not
  // cut, and A;B; stays together. The Chinese marks below cut without a blank.
  EXPECT_EQ(split_sentences("Pi is 3.14 today. Next one! A;B; c? Done"),
            (Strings{"Pi is 3.14 today.", "Next one!", "A;B;", "c?", "Done"}));
  EXPECT_EQ(split_sentences("第一句。第二句！第三句"), (Strings{"第一句。", "第二句！", "第三句"}));
}

TEST(ProviderChunks, PacksSentencesUnderTheProviderBudget) {
  std::string text;
  for (int i = 1; i <= 14; ++i) {
    if (i > 1) text += " ";
    text += "This is sentence number " + std::to_string(i) + " of the test.";
  }
  const auto pieces = split_pdf_text_with_budget(text, kProviderBudget);
  ASSERT_EQ(pieces.size(), 3u);
  std::vector<int> costs;
  std::vector<std::size_t> sentences;
  for (const auto& p : pieces) {
    costs.push_back(static_cast<int>(std::ceil(text_cost(p))));
    sentences.push_back(split_sentences(p).size());
  }
  // Sentences are packed in order, six to a piece, and the rest goes into the last: 6 + 6 + 2 =
  // 14. The second piece costs slightly more than the first because 10, 11 and 12 have an extra
  // digit. Both stay well below the hard limit.
  EXPECT_EQ(sentences, (std::vector<std::size_t>{6, 6, 2}));
  EXPECT_EQ(costs, (std::vector<int>{64, 65, 30}));
  // A long sentence without marks is cut between words, never inside one.
  const auto words = split_pdf_text_with_budget(repeat("word ", 100), kProviderBudget);
  ASSERT_GT(words.size(), 1u);
  for (const auto& w : words) {
    EXPECT_TRUE(fits_budget(w, kProviderBudget.soft)) << w;
    // Starting with w and ending with d shows that cuts fall between words and that the blank at a
    // cut is dropped.
    EXPECT_EQ(w.front(), 'w');
    EXPECT_EQ(w.back(), 'd');
  }
}

TEST(ProviderChunks, LightningCutsNumberedReferenceLists) {
  // Text before the first marker becomes a piece of its own, and each marker stays at the head of
  // its entry.
  EXPECT_EQ(split_pdf_text_for_lightning(
                "References [1] A. Smith, A study of layout analysis, 2019. [2] B. Jones, Table "
                "detection at scale, 2020. [3] C. Wu, Short."),
            (Strings{"References", "[1] A. Smith, A study of layout analysis, 2019.",
                     "[2] B. Jones, Table detection at scale, 2020.", "[3] C. Wu, Short."}));
  // Bracketed numbers in running prose do not cut, so a marker's presence alone is not enough to
  // make a reference list.
  EXPECT_EQ(split_pdf_text_for_lightning("as shown in [1] and [2] the method works"),
            Strings{"as shown in [1] and [2] the method works"});
  // A marker number beyond 32 bits is no marker.
  EXPECT_EQ(split_pdf_text_for_lightning("see [99999999999] and the next one, which is far away [100000000000] x").size(), 1u);
}

TEST(ProviderChunks, PlansKeepPlaceholdersAndVerbatimText) {
  // The units pair texts that need the model with texts that do not. A bracketed single letter
  // stays verbatim, while a lone Chinese character or a three-letter word is translated. In u6 the
  // braces lack a digit, use a capital V or are not closed, so they are ordinary text.
  const std::vector<ProviderTranslationUnit> units = {
      {"u1", "See {v1} and {v23} here", true},
      {"u2", "(a)", true},
      {"u3", "{v0}{v1}", true},
      {"u4", "中", true},
      {"u5", "Fig", true},
      {"u6", "{v} {V1} {v12", true},
      {"u7", "12.5% of Fig", true},
  };
  const auto prepared = prepare_provider_chunks(units, ChunkBudgets::Provider);
  // The sentence goes to the model whole, placeholders inside it.
  const auto& p1 = prepared.plans.at("u1").parts;
  ASSERT_EQ(p1.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ChunksPart>(p1[0]));
  EXPECT_EQ(prepared.plans.at("u2").parts, (std::vector<UnitPlanPart>{VerbatimPart{"(a)"}}));
  EXPECT_EQ(prepared.plans.at("u3").parts,
            (std::vector<UnitPlanPart>{PlaceholderPart{"{v0}"}, PlaceholderPart{"{v1}"}}));
  EXPECT_TRUE(std::holds_alternative<ChunksPart>(prepared.plans.at("u4").parts.at(0)));
  EXPECT_TRUE(std::holds_alternative<ChunksPart>(prepared.plans.at("u5").parts.at(0)));
  // Not tokens: the whole text is one segment to translate.
  ASSERT_EQ(prepared.plans.at("u6").parts.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ChunksPart>(prepared.plans.at("u6").parts[0]));
  // Chunk indices run over all units in order.
  for (std::size_t i = 0; i < prepared.chunks.size(); ++i) EXPECT_EQ(prepared.chunks[i].index, i);
  EXPECT_EQ(prepared.chunks[0].text, "See {v1} and {v23} here");

  // Rendering: the chunk's translation, placeholders where the model put them.
  std::vector<std::string> translated;
  // Wrapping each text in angle brackets stands for a translation and shows in the output where a
  // chunk was used. The position in this list has to equal the chunk index.
  for (const auto& c : prepared.chunks) translated.push_back("<" + c.text + ">");
  EXPECT_EQ(*render_unit_plan(prepared.plans.at("u1"), translated, "en"),
            "<See {v1} and {v23} here>");
  // This plan has no chunks, so an empty translation list is enough. English output puts a space
  // between the two placeholders.
  EXPECT_EQ(*render_unit_plan(prepared.plans.at("u3"), {}, "en"), "{v0} {v1}");
  // A missing translation or an unknown unit comes back as an error that names the index or id,
  // instead of a partly filled text.
  EXPECT_EQ(render_unit_plan(prepared.plans.at("u1"), {}, "en").error(),
            "missing translated chunk 0");
  EXPECT_EQ(build_unit_outputs({{"nope", "x", true}}, prepared, translated, "en").error(),
            "missing prepared chunks for unit nope");
}

TEST(ProviderChunks, VerbatimPunctuationJoinsWithoutASpace) {
  // The parts mix chunks with verbatim pieces that begin with a comma, a bracket or a letter. In
  // English a space goes before "two" and "x1" but not before the comma or bracket; for Chinese no
  // spaces are added, though the one inside ", 12" stays.
  UnitChunkPlan plan{{ChunksPart{{0}}, VerbatimPart{", 12"}, ChunksPart{{1}}, VerbatimPart{"(3)"},
                      VerbatimPart{"x1"}}};
  EXPECT_EQ(*render_unit_plan(plan, {"one ", " two"}, "en"), "one, 12 two(3) x1");
  EXPECT_EQ(*render_unit_plan(plan, {"一", "二"}, "zh-CN"), "一, 12二(3)x1");
}

TEST(ProviderChunks, CompactTargets) {
  // Matching ignores case and outer blanks and accepts a region after a hyphen, even an empty one
  // as in "ko-". An underscore or a longer code such as zho does not match.
  for (const char* lang : {"zh", "ja", "ko", "ZH", " zh-cn ", "ja-JP", "ko-"}) {
    EXPECT_TRUE(is_compact_target_lang(lang)) << lang;
  }
  for (const char* lang : {"zh_CN", "zho", "en", "", "z"}) EXPECT_FALSE(is_compact_target_lang(lang)) << lang;
  // Chunks are trimmed and blank ones dropped before joining, so they leave no double space
  // behind.
  EXPECT_EQ(join_translated_chunks({" a ", "", "  ", "b"}, "en"), "a b");
  EXPECT_EQ(join_translated_chunks({" 甲 ", "", "乙"}, "zh-TW"), "甲乙");
}

}  // namespace
