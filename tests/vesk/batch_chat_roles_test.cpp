// The chat roles of a batch-chat server are sent once per server and language
// pair, and again only when the server may have lost them; a run always starts
// with them. Counted on the fake server's log of requests.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel_flag.h"
#include "fakes/fake_server.h"
#include "vesk/run_fixture.h"
#include "vesk_api/translation_runs.h"
#include "vesk_providers/mobile_batch_chat.h"

namespace {

using namespace vesk_test;
using kestrin_test::FakeModelServer;
namespace chat = vesk_providers::mobile_batch_chat;

constexpr std::string_view kRoles = "/v1/chat/roles";
constexpr std::string_view kChat = "/v1/batch/chat";
constexpr std::string_view kSizes = "/v1/batch/supported_batch_sizes";

// The paths of every request the server received, in arrival order, with the
// roles shortened to "R", batches to "C" and the sizes query to "S".
std::string request_trail(const FakeModelServer& server) {
  std::string trail;
  for (const auto& entry : server.requests()) {
    const auto path = entry["path"].get<std::string>();
    // Any other path becomes '?', so an unexpected request also fails the comparisons.
    trail += path == kRoles ? 'R' : path == kChat ? 'C' : path == kSizes ? 'S' : '?';
  }
  return trail;
}

TEST(BatchChatRoles, SentAgainOnlyAfterAPairChangeAFailureOrATimeOut) {
  // The third batch fails with status 500, the fifth never gets an answer.
  FakeModelServer server({"--fail-status", "500", "--fail-path", std::string(kChat),
                          "--fail-from", "3", "--fail-count", "1", "--hang-path",
                          std::string(kChat), "--hang-from", "5", "--hang-count", "1"});
  const chat::BatchChatConfig config{server.base_url(), 20000};
  // The smaller limit is meant for the one batch that the server leaves unanswered, so that the
  // test does not sit through the larger one.
  const chat::BatchChatConfig short_config{server.base_url(), 1500};
  struct Step {
    const char* target;
    chat::Roles roles;
    bool short_time_out;
    bool ok;
    std::string trail_after;
  };
  const auto unless = chat::Roles::SendUnlessHeld;
  // The steps share one server and the trail keeps growing, so each expected value contains the
  // earlier ones and the order matters. The third C falls in step 2 and the fifth in step 4, where
  // the server is told to fail and to hang. The last step asks for the roles outright and gets an
  // R although the pair is held.
  const std::vector<Step> steps = {
      {"zh", unless, false, true, "RC"},            // the server's roles are unknown
      {"zh", unless, false, true, "RCC"},           // held: the batch alone
      {"zh", unless, false, false, "RCCC"},         // fails with status 500
      {"zh", unless, false, true, "RCCCRC"},        // after the failure: roles again
      {"zh", unless, true, false, "RCCCRCC"},       // times out
      {"zh", unless, false, true, "RCCCRCCRC"},     // after the time-out: roles again
      {"ja", unless, false, true, "RCCCRCCRCRC"},   // another pair
      {"ja", unless, false, true, "RCCCRCCRCRCC"},  // held
      {"ja", chat::Roles::Send, false, true, "RCCCRCCRCRCCRC"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    auto result = chat::translate_batch_for_pair(step.short_time_out ? short_config : config,
                                                 {"text"}, "en", step.target, std::nullopt, "t",
                                                 step.roles);
    // A failed or timed-out batch still yields a result, with `ok` false and a message; an empty
    // result would be a different kind of error and ends the test.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->ok, step.ok) << result->message;
    if (result->ok) {
      // The fake server labels its answer with the language from the roles, so this shows which
      // pair was in force: "zh" expects "[Chinese] text", "ja" expects "[Japanese] text".
      EXPECT_EQ(result->translations.at(0),
                std::string(step.target[0] == 'z' ? "[Chinese]" : "[Japanese]") + " text");
    }
    EXPECT_EQ(request_trail(server), step.trail_after);
  }
}

TEST(BatchChatRoles, AFailedRolesRequestLeavesTheRolesUnknown) {
  // Only the second roles request fails, which is the one for "ja" below.
  FakeModelServer server({"--fail-status", "503", "--fail-path", std::string(kRoles),
                          "--fail-from", "2", "--fail-count", "1"});
  const chat::BatchChatConfig config{server.base_url(), 20000};
  ASSERT_TRUE(chat::set_chat_roles_for_pair(config, "en", "zh", std::nullopt));
  EXPECT_FALSE(chat::set_chat_roles_for_pair(config, "en", "ja", std::nullopt));
  // The server may hold either pair now: both need the roles again.
  auto result = chat::translate_batch_for_pair(config, {"text"}, "en", "zh", std::nullopt, "t",
                                               chat::Roles::SendUnlessHeld);
  ASSERT_TRUE(result && result->ok);
  EXPECT_EQ(result->translations.at(0), "[Chinese] text");
  // Two R's come from the direct calls, the second of them refused. The batch then adds R and C
  // even though "zh" was the last pair the server accepted.
  EXPECT_EQ(request_trail(server), "RRRC");
}

TEST(BatchChatRoles, AServerStartMakesEveryServersRolesUnknown) {
  FakeModelServer first;
  FakeModelServer second;
  // The same pair is used on both servers, and the second still gets its own R: what is held is
  // tracked per server.
  for (const auto* server : {&first, &second}) {
    const chat::BatchChatConfig config{server->base_url(), 20000};
    for (int i = 0; i < 2; ++i) {
      auto result = chat::translate_batch_for_pair(config, {"text"}, "en", "zh", std::nullopt, "t",
                                                   chat::Roles::SendUnlessHeld);
      ASSERT_TRUE(result && result->ok);
    }
  }
  // The call names no server, and both have to receive the roles again afterwards: RCC grows to
  // RCCRC on each.
  chat::forget_server_roles();
  for (const auto* server : {&first, &second}) {
    const chat::BatchChatConfig config{server->base_url(), 20000};
    auto result = chat::translate_batch_for_pair(config, {"text"}, "en", "zh", std::nullopt, "t",
                                                 chat::Roles::SendUnlessHeld);
    ASSERT_TRUE(result && result->ok);
    EXPECT_EQ(request_trail(*server), "RCCRC");
  }
}

TEST(BatchChatRoles, NotSentAgainWhenGivenSinceTheMomentNamed) {
  // The first batch fails with status 500.
  FakeModelServer server({"--fail-status", "500", "--fail-path", std::string(kChat), "--fail-from",
                          "1", "--fail-count", "1"});
  const chat::BatchChatConfig config{server.base_url(), 20000};
  // Taken before the first request, so every sending in this test counts as given since the run
  // started.
  const auto run_start = std::chrono::steady_clock::now();
  const auto set = [&](const char* target, std::chrono::steady_clock::time_point since) {
    auto result = chat::set_chat_roles_for_pair(config, "en", target, std::nullopt, since);
    EXPECT_TRUE(result) << result.error();
  };
  set("zh", run_start);
  EXPECT_EQ(request_trail(server), "R");
  set("zh", run_start);  // given since the run started
  EXPECT_EQ(request_trail(server), "R");
  set("zh", std::chrono::steady_clock::now());  // given before that moment
  // The moment passed in is later than the first sending, so that one no longer counts and a
  // second R appears.
  EXPECT_EQ(request_trail(server), "RR");
  set("ja", run_start);  // another pair
  set("ja", run_start);
  // The first "ja" call adds an R because the pair differs; the repeat adds nothing.
  EXPECT_EQ(request_trail(server), "RRR");
  // A failed exchange: the server may have lost them.
  auto failed = chat::translate_batch_for_pair(config, {"text"}, "en", "ja", std::nullopt, "t",
                                               chat::Roles::SendUnlessHeld);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->ok);
  set("ja", run_start);
  // "ja" had been given since the run started, yet the failed batch cancels that: C for the batch,
  // then a new R.
  EXPECT_EQ(request_trail(server), "RRRCR");
  // A new server process holds none.
  chat::forget_server_roles();
  set("ja", run_start);
  EXPECT_EQ(request_trail(server), "RRRCRR");
  // Without a moment, always.
  ASSERT_TRUE(chat::set_chat_roles_for_pair(config, "en", "ja", std::nullopt));
  EXPECT_EQ(request_trail(server), "RRRCRRR");
}

vesk_api::VeskMobileBatchChatRunStartRequest run_request(const std::string& run_id,
                                                         const std::string& job_id,
                                                         const std::string& lang,
                                                         const std::string& base_url,
                                                         std::size_t segments) {
  // The values are matched to the fields by position. The closing 2 limits the batch size, so nine
  // segments make four batches of two and one of one.
  return {run_id, job_id,   kestrin_store::path::translation_file_id("file-1", lang),
          all_ids(segments), base_url, 20000, std::nullopt, lang, 2};
}

TEST(BatchChatRoles, ARunSendsTheRolesAtItsStartAndNotBeforeEveryBatch) {
  AppHarness h(2);
  const auto job_dir = write_job(h, plain_segments(9));
  FakeModelServer server;
  vesk_api::VeskTranslationRunRegistry registry;
  for (const char* run_id : {"run-1", "run-2"}) {
    // The call returns once the run has ended, so its final state can be checked without waiting.
    auto status = vesk_api::start_vesk_mobile_batch_chat_run(
        run_request(run_id, kJobId, kLang, server.base_url(), 9), h.app, registry);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, vesk_api::VeskTranslationRunState::Completed) << status->message;
  }
  // Five batches of at most two per run; the second run of the same pair on
  // the same server still starts with the roles.
  EXPECT_EQ(request_trail(server), "SRCCCCCSRCCCCC");
  const auto counts = server.request_counts();
  EXPECT_EQ(counts.at(std::string(kRoles)), 2u);
  EXPECT_EQ(counts.at(std::string(kChat)), 10u);
  const auto stored = stored_segments(job_dir);
  ASSERT_EQ(stored.size(), 9u);
  // Segments are numbered from 0, so index 8 is the ninth, which travels alone in the last batch.
  EXPECT_EQ(stored[8].translated_text, "[Chinese] Sentence number 8.");
}

TEST(BatchChatRoles, TwoRunsOfDifferentPairsOnOneServerKeepTheirOwnRoles) {
  AppHarness h(2);
  constexpr std::size_t kSegments = 8;
  const std::string second_job = "job-2-test";
  const auto first_dir = write_job(h, plain_segments(kSegments));
  // The second run has its own job and folder, so the runs share the server but not the segments
  // they write.
  const auto second_dir = write_job(h, plain_segments(kSegments), true, second_job, "ja");
  // The delay on the answers gives the two runs time to overlap.
  FakeModelServer server({"--latency-ms", "20"});
  vesk_api::VeskTranslationRunRegistry registry;
  std::expected<vesk_api::VeskTranslationRunStatus, std::string> first, second;
  {
    std::jthread a([&] {
      first = vesk_api::start_vesk_mobile_batch_chat_run(
          run_request("run-zh", kJobId, kLang, server.base_url(), kSegments), h.app, registry);
    });
    std::jthread b([&] {
      second = vesk_api::start_vesk_mobile_batch_chat_run(
          run_request("run-ja", second_job, "ja", server.base_url(), kSegments), h.app, registry);
    });
  }
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->state, vesk_api::VeskTranslationRunState::Completed) << first->message;
  EXPECT_EQ(second->state, vesk_api::VeskTranslationRunState::Completed) << second->message;

  auto read = [](const std::filesystem::path& dir, const std::string& lang) {
    auto segments = kestrin_store::translation_files::read_translation_segments(
        dir, kestrin_store::path::translation_file_id("file-1", lang));
    EXPECT_TRUE(segments) << (segments ? "" : segments.error());
    // On failure an empty list is returned, so the size checks below end the test instead of
    // reading a missing value.
    return segments ? *segments : std::vector<model::TranslationSegment>{};
  };
  const auto zh = read(first_dir, kLang);
  const auto ja = read(second_dir, "ja");
  ASSERT_EQ(zh.size(), kSegments);
  ASSERT_EQ(ja.size(), kSegments);
  // A batch translated under the other run's roles would carry the wrong language label, so every
  // segment of both runs is checked.
  for (std::size_t i = 0; i < kSegments; ++i) {
    const std::string text = "Sentence number " + std::to_string(i) + ".";
    EXPECT_EQ(zh[i].translated_text, "[Chinese] " + text) << i;
    EXPECT_EQ(ja[i].translated_text, "[Japanese] " + text) << i;
  }
}

}  // namespace
