#include "store/segmenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace {

using kestrin_common::text::scalar_count;
using kestrin_store::model::KestrinBlock;
using kestrin_store::model::Segment;
namespace seg = kestrin_store::segmenter;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// A sentence of exactly `n` characters ending in ".".
std::string sentence(std::size_t n, char fill = 'a') {
  return std::string(n - 1, fill) + ".";
}

std::vector<Segment> segments_of(std::string_view text, std::uint64_t& counter) {
  std::vector<Segment> out;
  seg::push_segments_for_block(out, "d-block-7", "paragraph", 7, text, counter);
  return out;
}

TEST(Segmenter, BlockAtTheBudgetIsOneTrimmedSegment) {
  // 1800 characters counting the surrounding blanks, inner text untouched even
  // with sentence ends and line breaks in it.
  std::string text = " " + repeat("中文。\n", 449) + "ab ";
  ASSERT_EQ(scalar_count(text), 1800u);
  std::uint64_t counter = 5;
  const auto out = segments_of(text, counter);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source_text, std::string(kestrin_common::text::trim(text)));
  EXPECT_EQ(counter, 6u);

  // One more character takes the cutting path: every "。" gains a space and
  // the line feeds between sentences collapse into it.
  text.insert(0, "x");
  ASSERT_EQ(scalar_count(text), 1801u);
  counter = 1;
  const auto cut = segments_of(text, counter);
  // The last sentence "\nab " weighs 4 as cut and tips the buffer over.
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(cut[0].source_text.starts_with("x 中文。 中文。 中文。"));
  EXPECT_EQ(cut[0].source_text.find('\n'), std::string::npos);
  EXPECT_EQ(cut[1].source_text, "ab");
}

TEST(Segmenter, LongSentenceIsNeverCut) {
  const std::string text = std::string(2500, 'w');  // no sentence end at all
  std::uint64_t counter = 1;
  auto out = segments_of(text, counter);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source_text, text);

  const std::string two = sentence(2000) + " " + sentence(100);
  counter = 1;
  out = segments_of(two, counter);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(scalar_count(out[0].source_text), 2000u);
  EXPECT_EQ(scalar_count(out[1].source_text), 100u);
}

TEST(Segmenter, PackingWeighsTheUntrimmedSentenceAgainstTheBuffer) {
  struct Case {
    std::string text;
    std::vector<std::size_t> lengths;
  };
  const std::vector<Case> cases = {
      // 1000 + 800 fits (not over 1800): the joining space makes 1801.
      {sentence(1000) + sentence(800, 'b') + sentence(10, 'c'), {1801, 10}},
      // The second sentence as cut starts with a blank: 1000 + 801 is over.
      {sentence(1000) + " " + sentence(800, 'b') + sentence(10, 'c'), {1000, 811}},
      // "?!" gives a one-character sentence "!".
      {std::string(1799, 'q').append("?!").append(sentence(5)), {1800, 7}},
  };
  for (const auto& c : cases) {
    std::uint64_t counter = 1;
    const auto out = segments_of(c.text, counter);
    std::vector<std::size_t> lengths;
    for (const auto& s : out) lengths.push_back(scalar_count(s.source_text));
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST(Segmenter, IdsCountFromOneWhileIndexInBlockCountsFromZero) {
  const std::string text = sentence(1500) + sentence(1500) + sentence(1500);
  std::uint64_t counter = 10;
  const auto out = segments_of(text, counter);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t k = 0; k < out.size(); ++k) {
    EXPECT_EQ(out[k].id, "d-block-7-segment-" + std::to_string(k + 1));
    EXPECT_EQ(out[k].segment_index_in_block, k);
    EXPECT_EQ(out[k].order, 10 + k);
    EXPECT_EQ(out[k].block_id, "d-block-7");
    EXPECT_EQ(out[k].block_order, 7u);
    EXPECT_EQ(out[k].kind, "paragraph");
    EXPECT_EQ(out[k].source_lang, "en");
    EXPECT_EQ(out[k].target_lang, "zh-CN");
    EXPECT_EQ(out[k].status, "pending");
    EXPECT_TRUE(out[k].preserve_whitespace);
    EXPECT_FALSE(out[k].file_id.has_value());
  }
  EXPECT_EQ(counter, 13u);
}

TEST(Segmenter, BlankTextStillGetsOneEmptySegment) {
  std::uint64_t counter = 1;
  const auto out = segments_of(" \u3000 ", counter);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source_text, "");
  // A long all-blank block comes out of the packing empty and falls back.
  counter = 1;
  const auto long_blank = segments_of(repeat("\u3000", 1900), counter);
  ASSERT_EQ(long_blank.size(), 1u);
  EXPECT_EQ(long_blank[0].source_text, "");
}

TEST(Segmenter, CountsScalarValuesNotBytes) {
  // 1800 Chinese characters are 5400 bytes but still one block-sized segment.
  std::uint64_t counter = 1;
  EXPECT_EQ(segments_of(repeat("字", 1799) + "。", counter).size(), 1u);
}

TEST(Segmenter, RenumberingFollowsOldNumbersAndDropsMissingBlocks) {
  std::vector<KestrinBlock> blocks = {
      seg::translatable_block("b-x", "paragraph", "x", 9, std::nullopt),
      seg::translatable_block("b-y", "paragraph", "y", 4, std::nullopt),
  };
  std::vector<Segment> segments(4);
  segments[0].id = "y2";
  segments[0].block_id = "b-y";
  segments[0].block_order = 4;
  segments[0].order = 6;
  segments[1].id = "gone";
  segments[1].block_id = "b-gone";
  segments[1].block_order = 5;
  segments[1].order = 1;
  segments[2].id = "y1";
  segments[2].block_id = "b-y";
  segments[2].block_order = 4;
  segments[2].order = 5;
  segments[3].id = "x1";
  segments[3].block_id = "b-x";
  segments[3].block_order = std::nullopt;
  segments[3].order = 3;
  std::uint64_t next_block = 1, next_segment = 1;
  seg::renumber_blocks_and_segments(blocks, segments, next_block, next_segment);

  EXPECT_EQ(blocks[0].order, 1u);
  EXPECT_EQ(blocks[0].path, "blocks.1");
  EXPECT_EQ(blocks[1].order, 2u);
  ASSERT_EQ(segments.size(), 4u);
  // Sorted by old (block order with none as 0, order): x1, y1, y2, gone.
  EXPECT_EQ(segments[0].id, "x1");
  EXPECT_EQ(segments[0].block_order, 1u);
  EXPECT_EQ(segments[1].id, "y1");
  EXPECT_EQ(segments[2].id, "y2");
  EXPECT_EQ(segments[2].block_order, 2u);
  EXPECT_EQ(segments[3].id, "gone");
  EXPECT_FALSE(segments[3].block_order.has_value());
  for (std::size_t i = 0; i < segments.size(); ++i) EXPECT_EQ(segments[i].order, i + 1);
  EXPECT_EQ(next_block, 3u);
  EXPECT_EQ(next_segment, 5u);
}

}  // namespace
