/*
 * Runs unit translation from end to end against a fake model server and checks batching, delivery
 * order, failures and metrics. Each call takes the units, a provider configuration and a delivery
 * callback; it hands finished units to the callback as it goes and returns the full list with
 * metrics, or an error text. Units delivered before a failure stay delivered, so the tests look at
 * the callback's record as well as the result. The server's request log shows which units led to a
 * model call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "pdf/unit_translation.h"
#include "support/scoped_env.h"

namespace {

using namespace kestrin_pdf::pdf2zh_invoke;
using managed_pdf2zh::protocol::PdfTranslationUnit;
using kestrin_test::FakeModelServer;
using kestrin_test::ScopedEnv;

PdfTranslationUnit unit(std::string id, std::string text, bool translate = true) {
  PdfTranslationUnit u;
  u.unit_id = std::move(id);
  u.page_number = 1;
  u.source_text = std::move(text);
  u.requires_translation = translate;
  return u;
}

// Ids and sentences carry the same number, so a result can be matched to its source even when
// units travel in different batches.
std::vector<PdfTranslationUnit> numbered_units(int count) {
  std::vector<PdfTranslationUnit> units;
  for (int i = 0; i < count; ++i) {
    units.push_back(unit("u" + std::to_string(i), "Sentence number " + std::to_string(i) + " here."));
  }
  return units;
}

// Collects what the translation delivers. The callback holds a pointer to this object, so the
// object must stay in place and outlive the call that uses it.
struct Delivered {
  std::vector<PdfUnitTranslation> units;
  DeliverUnit deliver() {
    return [this](PdfUnitTranslation u) -> std::expected<void, std::string> {
      units.push_back(std::move(u));
      return {};
    };
  }
};

// Any kind other than lightning or chat gives the llama.cpp provider.
PdfUnitProviderConfig provider_for(const std::string& kind, const FakeModelServer& server) {
  if (kind == "lightning") return LightningProvider{server.base_url(), "/v1/batch/completions", "", "", 30000};
  if (kind == "chat") return MobileBatchChatProvider{server.base_url(), 30000};
  return LlamaCppProvider{server.base_url(), 30000};
}

TEST(UnitTranslation, BatchSizesPerProvider) {
  struct Case {
    std::string provider;
    std::vector<std::string> flags;
    std::optional<std::string> parallel;
    int units;
    std::vector<PdfBatchSizeBucket> buckets;
  };
  // Batches are filled to the limit and the rest goes last. Lightning splits 600 into 256 + 256 +
  // 88. For chat the server's flags set the limit: an empty list gives 8 + 8 + 4, and 0 gives
  // single units. For llama.cpp the environment value sets it: 0 and abc act like an unset value,
  // with 16 + 4, while +4 is read as 4 and gives 4 + 4 + 2. Buckets are listed by size, not by the
  // order of sending.
  const std::vector<Case> cases = {
      {"lightning", {}, std::nullopt, 600, {{88, 1}, {256, 2}}},
      {"chat", {"--batch-sizes", ""}, std::nullopt, 20, {{4, 1}, {8, 2}}},
      {"chat", {"--batch-sizes", "1,4,16"}, std::nullopt, 20, {{4, 1}, {16, 1}}},
      {"chat", {"--batch-sizes", "0"}, std::nullopt, 3, {{1, 3}}},
      {"llama", {}, std::nullopt, 20, {{4, 1}, {16, 1}}},
      {"llama", {}, "0", 20, {{4, 1}, {16, 1}}},
      {"llama", {}, "abc", 20, {{4, 1}, {16, 1}}},
      {"llama", {}, "+4", 10, {{2, 1}, {4, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.parallel.value_or("-") + " " +
                 (c.flags.empty() ? "" : c.flags.back()));
    // A new scope object for each case sets the variable before the translation starts, since the
    // batch limit depends on it.
    ScopedEnv parallel("KESTRIN_MANAGED_LLAMA_CPP_PARALLEL", c.parallel);
    FakeModelServer server(c.flags);
    Delivered delivered;
    auto result = translate_pdf_units_with_events(numbered_units(c.units), provider_for(c.provider, server),
                                                  "en", "zh-CN", std::nullopt, delivered.deliver());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->metrics.batch_sizes, c.buckets);
    ASSERT_EQ(result->translations.size(), static_cast<std::size_t>(c.units));
    EXPECT_EQ(delivered.units.size(), static_cast<std::size_t>(c.units));
    // The last unit comes from the final, smaller batch, so it shows that order and ids survive
    // across batches.
    const auto& last = result->translations.back();
    const std::string n = std::to_string(c.units - 1);
    EXPECT_EQ(last.unit_id, "u" + n);
    EXPECT_NE(last.text.find("Sentence number " + n + " here."), std::string::npos) << last.text;
    // The word Chinese is in neither the source sentence nor the arguments, so its presence shows
    // that the code zh-CN was turned into a language name.
    EXPECT_NE(last.text.find("Chinese"), std::string::npos);
    EXPECT_EQ(result->metrics.failed_request_count, 0u);
    EXPECT_EQ(result->metrics.empty_output_count, 0u);
    EXPECT_EQ(result->metrics.sent_unit_count, static_cast<std::uint64_t>(c.units));
  }
}

TEST(UnitTranslation, PassThroughAndVerbatimUnitsComeFirstWithoutRequests) {
  FakeModelServer server;
  std::vector<PdfTranslationUnit> units = {
      unit("t1", "Translate this sentence."), unit("p1", "Figure 1", false),
      unit("blank", "  \n ", true),           unit("v1", "(a) 12.5%"),
      unit("ph", "{v0}{v1}"),                 unit("p2", "x", false),
  };
  std::vector<std::pair<std::string, std::size_t>> seen;  // id, requests made before it
  // Records how many requests the server had seen at the moment of delivery. This is what proves
  // that a unit came before the model was called, which the final list cannot show.
  auto deliver = [&](PdfUnitTranslation u) -> std::expected<void, std::string> {
    seen.emplace_back(u.unit_id, server.requests_to("/completion").size());
    return {};
  };
  auto result = translate_pdf_units_with_events(units, provider_for("llama", server), "en", "zh-CN",
                                                std::nullopt, deliver);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Six units go in but five come out, as the blank one is dropped. Pass-through units arrive
  // first, then those that can stay verbatim, and t1 last, after its one request.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("p1"), std::size_t{0}));
  EXPECT_EQ(seen[1], std::make_pair(std::string("p2"), std::size_t{0}));
  EXPECT_EQ(seen[2], std::make_pair(std::string("v1"), std::size_t{0}));
  EXPECT_EQ(seen[3], std::make_pair(std::string("ph"), std::size_t{0}));
  EXPECT_EQ(seen[4].first, "t1");
  EXPECT_EQ(seen[4].second, 1u);
  std::vector<std::string> ids;
  for (const auto& t : result->translations) ids.push_back(t.unit_id);
  // The units to translate in order, then the pass-through ones; the blank unit has no output.
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "v1", "ph", "p1", "p2"}));
  EXPECT_EQ(result->translations[1].text, "(a) 12.5%");
  EXPECT_EQ(result->translations[2].text, "{v0}{v1}");
  // A unit that needs no translation returns with empty text, not with its source, whereas the
  // verbatim units above carry theirs.
  EXPECT_EQ(result->translations[3].text, "");
  EXPECT_EQ(result->metrics.request_count, 1u);
  // Only t1 went to the model: the figures and the placeholders stay as they are.
  EXPECT_EQ(result->metrics.sent_unit_count, 1u);

  // Only pass-through units: nothing is asked, every count stays 0.
  Delivered delivered;
  // The same server is used again, so the request count checked at the end must still be the 1
  // from the first call.
  auto only = translate_pdf_units_with_events({unit("a", "x", false), unit("b", "y", false)},
                                              provider_for("llama", server), "en", "zh-CN",
                                              std::nullopt, delivered.deliver());
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->translations.size(), 2u);
  EXPECT_EQ(only->metrics.request_count, 0u);
  EXPECT_TRUE(only->metrics.batch_sizes.empty());
  EXPECT_EQ(only->metrics.sent_unit_count, 0u);
  EXPECT_EQ(server.requests_to("/completion").size(), 1u);
}

TEST(UnitTranslation, FailuresEndTheTaskWithTheirMessage) {
  {
    // Batch chat: the third batch fails; units of the first two stay delivered.
    FakeModelServer server({"--batch-sizes", "2", "--fail-status", "500", "--fail-path",
                            "/v1/batch/chat", "--fail-from", "3", "--fail-body",
                            R"({"error":{"message":"generation stop_type=limit reached"}})"});
    Delivered delivered;
    auto result = translate_pdf_units_with_events(numbered_units(8), provider_for("chat", server), "en",
                                                  "zh-CN", std::nullopt, delivered.deliver());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(delivered.units.size(), 4u);
    EXPECT_NE(result.error().find("500"), std::string::npos) << result.error();
  }
  {
    // llama.cpp: every completion stops at the limit; both split retries fail too.
    FakeModelServer server({"--stop-limit"});
    Delivered delivered;
    std::vector<PdfTranslationUnit> units = {unit("u", "One short sentence to translate.")};
    auto result = translate_pdf_units_with_events(units, provider_for("llama", server), "en", "zh-CN",
                                                  std::nullopt, delivered.deliver());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("stop_type=limit"), std::string::npos) << result.error();
    // The unit produced no usable output in any attempt, so nothing may reach the callback.
    EXPECT_TRUE(delivered.units.empty());
    // One batch and two retry attempts, all three counted as truncated.
    EXPECT_EQ(server.requests_to("/completion").size(), 3u);
  }
  {
    FakeModelServer server;
    kestrin_common::CancelFlag cancel;
    // The flag is raised before the call. The pass-through unit is still delivered because it
    // needs no model, but cancellation is noticed before the first request is sent.
    cancel.cancel();
    Delivered delivered;
    std::vector<PdfTranslationUnit> units = {unit("p", "x", false), unit("t", "Translate me please.")};
    auto result = translate_pdf_units_with_events(units, provider_for("llama", server), "en", "zh-CN",
                                                  cancel, delivered.deliver());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "PDF unit translation cancelled.");
    ASSERT_EQ(delivered.units.size(), 1u);
    EXPECT_EQ(delivered.units[0].unit_id, "p");
    EXPECT_TRUE(server.requests_to("/completion").empty());
  }
  {
    // A delivery that fails ends the task with its text.
    FakeModelServer server;
    // The callback's error text must come back unchanged, without a prefix, as the caller sees
    // nothing else of the cause.
    auto refuse = [](PdfUnitTranslation) -> std::expected<void, std::string> {
      return std::unexpected(std::string("receiver gone"));
    };
    auto result = translate_pdf_units_with_events(numbered_units(2), provider_for("llama", server),
                                                  "en", "zh-CN", std::nullopt, refuse);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "receiver gone");
  }
}

TEST(UnitTranslation, RecordsRequestsByTheTable) {
  PdfUnitTranslationMetrics m;
  m.record_request(8, 100, true, 10, 20);
  m.record_request(2, 300, false, 5, 0);
  m.record_request(8, 50, true, 1, 1);
  // Buckets are sorted by size although 8 was recorded first, and the two requests of that size
  // share one bucket.
  EXPECT_EQ(m.batch_sizes, (std::vector<PdfBatchSizeBucket>{{2, 1}, {8, 2}}));
  EXPECT_EQ(m.request_count, 3u);
  EXPECT_EQ(m.failed_request_count, 1u);
  // The failed request counts fully towards the totals: 100 + 300 + 50 = 450 ms, and it also
  // supplies the maximum. Its input characters are included as well, 10 + 5 + 1 = 16.
  EXPECT_EQ(m.total_request_ms, 450u);
  EXPECT_EQ(m.max_request_ms, 300u);
  EXPECT_EQ(m.input_chars, 16u);
  EXPECT_EQ(m.output_chars, 21u);
}

}  // namespace
