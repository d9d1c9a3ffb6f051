/*
 * Pins down which protocol a translation run speaks and how many pages go into one of its windows.
 * shim_provider_from_parts turns an id, an endpoint and credentials into one of three
 * configuration forms held in a variant. The size functions then take either that configuration or
 * the bare id, together with the run's page count. The lightning size also depends on an
 * environment variable, so the size tests pin it with ScopedEnv before they ask for a size.
 */
#include "kestrin_jobs/pdf_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/scoped_env.h"

namespace {

using namespace kestrin_jobs;
namespace pipeline = kestrin_pdf::pdf2zh_invoke;
using kestrin_test::ScopedEnv;
using OptStr = std::optional<std::string>;

TEST(PdfRunProvider, TheProviderIdOrElseTheEndpointChoosesTheProtocol) {
  struct Case {
    OptStr id;
    std::string endpoint;
    std::string_view protocol;
  };
  // A known id wins over the endpoint: the batch chat id stays batch chat even with the endpoint
  // that alone would mean lightning. With no known id, an empty endpoint gives batch chat and a
  // non-empty one gives lightning, whatever its path, as "/x" shows.
  const std::vector<Case> cases = {
      {"vesk-lightning-contents", "", kLightningProviderId},
      {"vesk-lightning-contents", "/custom", kLightningProviderId},
      {"vesk-mobile-batch-chat", "/v1/batch/completions", kBatchChatProviderId},
      {"llama-cpp-chat-completions", "/v1/batch/completions", kLlamaCppProviderId},
      {std::nullopt, "", kBatchChatProviderId},
      {std::nullopt, "/v1/batch/completions", kLightningProviderId},
      // Ids are compared exactly; an unknown one counts as none.
      {"Vesk-Lightning-Contents", "", kBatchChatProviderId},
      {"something-else", "/x", kLightningProviderId},
  };
  for (const auto& c : cases) {
    const auto config = shim_provider_from_parts("http://127.0.0.1:1", c.id, c.endpoint,
                                                 "token", "password", 5);
    EXPECT_EQ(provider_id_of(config), c.protocol) << c.id.value_or("(none)") << " " << c.endpoint;
  }
}

TEST(PdfRunProvider, OnlyTheLightningFormKeepsTheSecretsAndTheEndpointDefaults) {
  const auto lightning = shim_provider_from_parts("http://h", OptStr("vesk-lightning-contents"),
                                                  "", std::nullopt, OptStr("pw"), 0);
  // std::get throws when the variant holds another form, so this access also checks which form was
  // chosen.
  const auto& l = std::get<pipeline::LightningProvider>(lightning);
  EXPECT_EQ(l.base_url, "http://h");
  // The empty endpoint is replaced by the default path, while the absent token turns into an empty
  // string.
  EXPECT_EQ(l.endpoint, "/v1/batch/completions");
  EXPECT_EQ(l.internal_token, "");
  EXPECT_EQ(l.body_password, "pw");
  EXPECT_EQ(l.timeout_ms, 0u);  // a given 0 is passed on as 0

  const auto chat = shim_provider_from_parts("http://h", std::nullopt, "", OptStr("token"),
                                             OptStr("pw"), 120000);
  const auto& c = std::get<pipeline::MobileBatchChatProvider>(chat);
  EXPECT_EQ(c.base_url, "http://h");
  EXPECT_EQ(c.timeout_ms, 120000u);
  const auto llama = shim_provider_from_parts("http://h", OptStr("llama-cpp-chat-completions"),
                                              "/e", OptStr("token"), OptStr("pw"), 7);
  EXPECT_EQ(std::get<pipeline::LlamaCppProvider>(llama).timeout_ms, 7u);
}

TEST(PdfRunChunkSize, LightningRunsOfUpToThirtyPagesGoAsOneWindow) {
  // Clears a value set in the surrounding environment, which would replace the sizes expected
  // below.
  const ScopedEnv unset(kLightningChunkSizeVariable, std::nullopt);
  const OptStr lightning("vesk-lightning-contents");
  // Thirty pages fit in a window of 100. At 31 the size drops to 10, which makes windows of 10,
  // 10, 10 and 1.
  EXPECT_EQ(pdf_run_chunk_size_for_provider_id(lightning, 1), 100u);
  EXPECT_EQ(pdf_run_chunk_size_for_provider_id(lightning, 30), 100u);
  EXPECT_EQ(pdf_run_chunk_size_for_provider_id(lightning, 31), 10u);
  EXPECT_EQ(pdf_run_chunk_size_for_provider_id(OptStr("vesk-mobile-batch-chat"), 5), 10u);
  EXPECT_EQ(pdf_run_chunk_size_for_provider_id(OptStr("llama-cpp-chat-completions"), 5), 10u);
  EXPECT_EQ(pdf_run_chunk_size_for_provider_id(std::nullopt, 5), 10u);

  // The configuration form decides: an unknown id with an endpoint is lightning.
  const auto by_endpoint =
      shim_provider_from_parts("http://h", OptStr("other"), "/v1/batch/completions", {}, {}, 1);
  EXPECT_EQ(pdf_run_chunk_size_for_provider(by_endpoint, 30), 100u);
  const auto blank = shim_provider_from_parts("http://h", std::nullopt, "", {}, {}, 1);
  EXPECT_EQ(pdf_run_chunk_size_for_provider(blank, 30), 10u);
}

TEST(PdfRunChunkSize, TheVariableSetsTheLightningSizeWhenItIsAPositiveNumber) {
  struct Case {
    std::string value;
    std::size_t short_run;  // 30 pages
    std::size_t long_run;   // 31 pages
  };
  // A usable value replaces both sizes: outer spaces and a leading plus are accepted, and anything
  // above 1000 is cut to 1000. Zero, a negative, trailing letters, a bare sign, an overflowing
  // number or a byte that is not text leaves the defaults of 100 and 10.
  const std::vector<Case> cases = {
      {"+25", 25, 25},   {" 12 ", 12, 12},  {"5000", 1000, 1000}, {"1000", 1000, 1000},
      {"0", 100, 10},    {"-3", 100, 10},   {"12a", 100, 10},     {"", 100, 10},
      {"+", 100, 10},    {"-", 100, 10},    {"99999999999999999999999", 100, 10},
      {"\xff", 100, 10},
  };
  for (const auto& c : cases) {
    const ScopedEnv set(kLightningChunkSizeVariable, c.value);
    const OptStr lightning("vesk-lightning-contents");
    EXPECT_EQ(pdf_run_chunk_size_for_provider_id(lightning, 30), c.short_run) << c.value;
    EXPECT_EQ(pdf_run_chunk_size_for_provider_id(lightning, 31), c.long_run) << c.value;
    // Other providers never read it.
    EXPECT_EQ(pdf_run_chunk_size_for_provider_id(OptStr("vesk-mobile-batch-chat"), 30), 10u);
  }
}

}  // namespace
