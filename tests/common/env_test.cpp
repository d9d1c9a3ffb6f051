/*
 * Checks how numbers are read from environment variables. Each table case sets or unsets a
 * variable, reads it with a fallback and expects the parsed number or that fallback, never an
 * error. The managed llama.cpp settings are then read through the same variables.
 */
#include "common/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/managed_llama_cpp.h"
#include "support/scoped_env.h"

namespace {

namespace env = kestrin_common::env;
namespace managed_llama_cpp = kestrin_common::managed_llama_cpp;
using kestrin_test::ScopedEnv;

TEST(EnvSettings, ManagedLlamaCppSettingsReadPositiveDecimalsAndFallBackOtherwise) {
  const char* var = managed_llama_cpp::kParallelEnv;
  // Surrounding blanks, including the ideographic space U+3000, and one plus sign are accepted.
  // Zero, signs without digits, trailing characters and values too large give the fallback.
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
      {std::nullopt, 16}, {" +8 ", 8}, {"8", 8},      {"0", 16},   {"-3", 16},
      {"12a", 16},        {"+", 16},   {"", 16},      {"   ", 16}, {"99999999999999999999999", 16},
      {"1_0", 16},        {"++4", 16}, {"\u30004", 4},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env(var, value);
    EXPECT_EQ(env::positive_usize(var, 16), expected)
        << "value '" << value.value_or("<unset>") << "'";
  }
  ScopedEnv ctx(managed_llama_cpp::kCtxSizeEnv, "8192");
  ScopedEnv parallel(var, std::nullopt);
  const auto settings = managed_llama_cpp::settings_from_env();
  EXPECT_EQ(settings.ctx_size, 8192u);
  EXPECT_EQ(settings.parallel, 16u);
}

TEST(EnvSettings, UnsignedThirtyTwoBitSettings) {
  const char* var = "KESTRIN_LLAMA_CPP_N_PREDICT";
  // 4294967295 is the largest 32-bit value; one more must give the fallback, not wrap to 0.
  const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> cases = {
      {" 512 ", 512}, {"+7", 7},      {"0", 1024}, {"-5", 1024},        {"+", 1024},
      {"12x", 1024},  {"", 1024},     {std::nullopt, 1024}, {"4294967296", 1024},
      {"4294967295", 4294967295u},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env(var, value);
    EXPECT_EQ(env::positive_u32(var, 1024), expected) << value.value_or("<unset>");
  }
}

}  // namespace
