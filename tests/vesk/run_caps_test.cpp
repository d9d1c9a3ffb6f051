/*
 * Checks how the sizes asked for are brought down to one batch cap, which is 1 when they are all
 * 0.
 */
#include <gtest/gtest.h>

#include "vesk_api/translation_runs.h"

namespace {

TEST(RunCaps, BatchChatAndLlamaCpp) {
  // The largest listed size counts, wherever it stands, and a second argument of 0 sets no limit.
  EXPECT_EQ(vesk_api::mobile_batch_chat_cap({1, 4, 16}, 0), 16u);
  EXPECT_EQ(vesk_api::mobile_batch_chat_cap({1, 4, 16}, 100), 16u);
  EXPECT_EQ(vesk_api::mobile_batch_chat_cap({1, 4, 16}, 3), 3u);
  EXPECT_EQ(vesk_api::mobile_batch_chat_cap({16, 4}, 0), 16u);
  EXPECT_EQ(vesk_api::mobile_batch_chat_cap({0}, 0), 1u);

  // The smaller argument wins, but a first argument of 0 leaves the choice to the second.
  EXPECT_EQ(vesk_api::llama_cpp_chat_cap(16, 4), 4u);
  EXPECT_EQ(vesk_api::llama_cpp_chat_cap(0, 16), 16u);
  EXPECT_EQ(vesk_api::llama_cpp_chat_cap(2, 16), 2u);
  EXPECT_EQ(vesk_api::llama_cpp_chat_cap(0, 0), 1u);
}

}  // namespace
