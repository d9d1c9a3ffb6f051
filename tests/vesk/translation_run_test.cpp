/*
 * Drives translation runs against a local fake model server and checks what they leave in three
 * places: the returned status, the run registry and the translation file on disk. A shared helper
 * turns one set of start values into the request type of the chosen protocol and blocks until the
 * run has ended. Tests that must act during a run put that helper on a second thread and poll the
 * registry for the moment to step in. One test goes below the helper and gives the driver its own
 * translate function, and the last one checks how start requests are read from JSON.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_server.h"
#include "vesk/run_fixture.h"
#include "vesk_api/run_driver.h"
#include "vesk_api/translation_runs.h"
#include "vesk_api/lightning_commands.h"
#include "vesk_providers/lightning.h"
#include "common/http_client.h"

namespace {

using namespace vesk_api;
using namespace vesk_providers;
using namespace vesk_providers::lightning;
using namespace vesk_test;
using kestrin_test::FakeModelServer;
using nlohmann::json;

// Selects the request type, the entry point and the server path together. Lightning is the one
// whose request also carries an endpoint, a token and a password.
enum class Protocol { Lightning, BatchChat, LlamaCpp };

std::string name_of(Protocol p) {
  switch (p) {
    case Protocol::Lightning:
      return "lightning";
    case Protocol::BatchChat:
      return "batch chat";
    case Protocol::LlamaCpp:
      return "llama.cpp";
  }
  return "";
}

// The path of the requests that carry texts.
std::string translation_path(Protocol p) {
  switch (p) {
    case Protocol::Lightning:
      return "/v1/batch/completions";
    case Protocol::BatchChat:
      return "/v1/batch/chat";
    case Protocol::LlamaCpp:
      return "/completion";
  }
  return "";
}

// Start values shared by the three request types. The ids are empty until a test fills them, and
// the default batch size of 2 makes even four or five segments span several batches. Token and
// password reach the Lightning request only.
struct Start {
  std::string run_id = "run-1";
  std::string file_id = kFileId;
  std::vector<std::string> ids;
  std::uint64_t batch_size = 2;
  std::string token = "tok-secret-1";
  std::string password = "pw-secret-2";
};

// Returns when the run is over, so the caller gets the final status and not a handle. A refused
// start comes back as an error string, while a run that failed on a bad answer is still a value,
// with the state Failed.
std::expected<VeskTranslationRunStatus, std::string> start(Protocol p, const AppHarness& h,
                                                           VeskTranslationRunRegistry& registry,
                                                           const std::string& base_url,
                                                           const Start& s) {
  switch (p) {
    case Protocol::Lightning: {
      // The request is filled by position, so the order here must match the struct. The empty
      // optional is the source language, kLang the target, and 20000 the time-out in milliseconds.
      VeskTranslationRunStartRequest r{
          s.run_id, kJobId,     s.file_id, s.ids,        base_url, "/v1/batch/completions",
          s.token,  s.password, 20000,     std::nullopt, kLang,    s.batch_size};
      return start_vesk_translation_run(r, h.app, registry);
    }
    case Protocol::BatchChat: {
      VeskMobileBatchChatRunStartRequest r{s.run_id, kJobId,       s.file_id, s.ids,       base_url,
                                           20000,    std::nullopt, kLang,     s.batch_size};
      return start_vesk_mobile_batch_chat_run(r, h.app, registry);
    }
    case Protocol::LlamaCpp: {
      VeskLlamaCppChatRunStartRequest r{s.run_id, kJobId,       s.file_id, s.ids,       base_url,
                                        20000,    std::nullopt, kLang,     s.batch_size};
      return start_vesk_llama_cpp_chat_run(r, h.app, registry);
    }
  }
  // Each enumerator returns inside the switch, so control gets here only with a value outside the
  // enum.
  return std::unexpected("?");
}

// Tests that loop over this array cover a new protocol only once it is added here as well as to
// the switches above.
constexpr Protocol kProtocols[] = {Protocol::Lightning, Protocol::BatchChat, Protocol::LlamaCpp};

TEST(TranslationRun, SelectsSegmentsInDocumentOrderAndTranslatesThemInBatches) {
  // Harness, server and registry are built anew for each protocol, which lets every pass reuse the
  // id run-1 and start from an untouched file.
  for (const Protocol p : kProtocols) {
    SCOPED_TRACE(name_of(p));
    AppHarness h;
    // Of the six segments only 0, 4 and 5 qualify: 1 is skipped in the document, 2 holds nothing
    // but white space (U+3000 is the ideographic space), and 3 is skipped in the translation file.
    const auto job_dir = write_job(
        h, {{"A."}, {"B.", "skipped"}, {" \u3000 "}, {"D.", "pending", "skipped"}, {"E."}, {"F."}});
    FakeModelServer server;
    VeskTranslationRunRegistry registry;
    Start s;
    s.ids = all_ids(6);
    // The ids arrive backwards, followed by an unknown one and a second copy of segment 4. The run
    // must ignore the unknown id, translate 4 once and go by document order, not request order.
    std::reverse(s.ids.begin(), s.ids.end());
    s.ids.push_back("not-a-segment");
    s.ids.push_back(segment_id(4));
    auto status = start(p, h, registry, server.base_url(), s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, VeskTranslationRunState::Completed);
    EXPECT_EQ(status->message, "翻译运行完成。");
    EXPECT_EQ(status->completed_segment_ids,
              (std::vector<std::string>{segment_id(0), segment_id(4), segment_id(5)}));
    EXPECT_TRUE(status->failed_segment_ids.empty());
    // Comparing the JSON text covers every serialized field at once: what the caller is handed and
    // what the registry keeps must be the same status.
    EXPECT_EQ(kestrin_common::strict_json::compact_text(*status),
              kestrin_common::strict_json::compact_text(*get_vesk_translation_run_status("run-1", registry)));

    const auto stored = stored_segments(job_dir);
    EXPECT_EQ(stored[0].status, "done");
    EXPECT_EQ(stored[0].translated_text, "[Chinese] A.");
    EXPECT_EQ(stored[5].translated_text, "[Chinese] F.");
    // Segments left out keep the status they had on disk. Segment 1 stays pending because its skip
    // belongs to the document, while segment 3 was stored as skipped from the beginning.
    EXPECT_EQ(stored[1].status, "pending");
    EXPECT_EQ(stored[2].status, "pending");
    EXPECT_EQ(stored[3].status, "skipped");
    EXPECT_FALSE(stored[1].translated_text);
    EXPECT_EQ(stored_file(job_dir).completed_segments, 3u);
    ASSERT_TRUE(status->segments);
    EXPECT_EQ(*status->segments, stored);

    // Two batches: (A, E) and (F); llama.cpp sends one request per text.
    const auto sent = server.requests_to(translation_path(p));
    // Three texts at batch size 2 give the batches (0, 4) and (5), so two requests, or three where
    // each text is sent by itself.
    EXPECT_EQ(sent.size(), p == Protocol::LlamaCpp ? 3u : 2u);
    if (p == Protocol::Lightning) {
      // A and E share the first request although they are not neighbours in the document: batches
      // are cut after the selection, not before it.
      const auto first = json::parse(sent[0]["body"].get<std::string>());
      EXPECT_EQ(first["contents"],
                json::array({"English: A.\n\nChinese:", "English: E.\n\nChinese:"}));
    }
  }
}

TEST(TranslationRun, NothingSelectedEndsAtOnceWithoutTheServer) {
  for (const Protocol p : kProtocols) {
    SCOPED_TRACE(name_of(p));
    AppHarness h;
    // Each segment drops out for a different reason: skipped in the document, blank, and skipped
    // in the translation file.
    write_job(h, {{"A.", "skipped"}, {"   "}, {"C.", "pending", "skipped"}});
    FakeModelServer server;
    VeskTranslationRunRegistry registry;
    Start s;
    s.ids = all_ids(3);
    auto status = start(p, h, registry, server.base_url(), s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, VeskTranslationRunState::Completed);
    // The message says that there is no text to translate, which tells this ending apart from a
    // run that did some work. The state is Completed in both cases.
    EXPECT_EQ(status->message, "没有需要翻译的文本。");
    EXPECT_TRUE(status->translation_file);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(TranslationRun, StartFailuresLeaveNoEntry) {
  AppHarness h;
  // The job exists but its translation file does not, so a start that passes the id checks still
  // stops at the missing file.
  write_job(h, plain_segments(2), /*list_file=*/false);
  VeskTranslationRunRegistry registry;
  for (const Protocol p : kProtocols) {
    SCOPED_TRACE(name_of(p));
    Start s;
    s.ids = all_ids(2);
    // A blank id is reported ahead of the missing file, so the checks on the request come before
    // the look at the disk. Two spaces count as empty.
    s.run_id = "  ";
    EXPECT_EQ(start(p, h, registry, "http://127.0.0.1:1", s).error(), "翻译运行 id 不能为空。");
    s.run_id = "run-x";
    EXPECT_EQ(start(p, h, registry, "http://127.0.0.1:1", s).error(),
              "译文文件不存在，无法保存翻译运行状态。");
    // The file is missing here too, yet the error is about the id: an id that would climb out of
    // the folder is turned down before the file is looked for.
    s.file_id = "../evil";
    EXPECT_EQ(start(p, h, registry, "http://127.0.0.1:1", s).error(), "译文文件 id 不安全。");
  }
  Start zero;
  // The ids are empty and the file is missing as well, but the batch size is what gets reported. A
  // size of 0 could never cut the selection into batches.
  zero.batch_size = 0;
  EXPECT_EQ(start(Protocol::Lightning, h, registry, "http://127.0.0.1:1", zero).error(),
            "翻译批次大小必须大于 0。");
  // A refused start must leave neither a run nor a claim on the file. A leftover claim would block
  // later runs on that file.
  EXPECT_TRUE(registry.runs.empty());
  EXPECT_TRUE(registry.live_files.empty());
  EXPECT_EQ(get_vesk_translation_run_status("run-x", registry).error(), "翻译运行不存在。");
}

TEST(TranslationRun, AFailedBatchEndsTheRunWithItsMessage) {
  struct Case {
    Protocol protocol;
    std::vector<std::string> flags;
    std::string message;
  };
  // Five segments make the batches (0, 1), (2, 3) and (4), and the failure is timed for the
  // second. That is request 2 where a batch is one request, and request 3 for llama.cpp, whose
  // first batch already used two.
  const Case cases[] = {
      {Protocol::Lightning,
       {"--fail-status", "500", "--fail-from", "2"},
       "VESK API 返回 HTTP 500。"},
      {Protocol::BatchChat,
       {"--fail-status", "500", "--fail-path", "/v1/batch/chat", "--fail-from", "2"},
       "/v1/batch/chat 返回 HTTP 500。"},
      {Protocol::LlamaCpp,
       {"--fail-status", "500", "--fail-path", "/completion", "--fail-from", "3"},
       "llama.cpp /completion 返回 HTTP 500: fake failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.protocol));
    AppHarness h;
    const auto job_dir = write_job(h, plain_segments(5));
    FakeModelServer server(c.flags);
    VeskTranslationRunRegistry registry;
    Start s;
    s.ids = all_ids(5);
    auto status = start(c.protocol, h, registry, server.base_url(), s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, VeskTranslationRunState::Failed);
    EXPECT_EQ(status->message, c.message);
    // The whole failed batch is marked, not just the text whose request failed. Segment 4 appears
    // in neither list because its batch never started.
    EXPECT_EQ(status->failed_segment_ids, (std::vector<std::string>{segment_id(2), segment_id(3)}));
    EXPECT_EQ(status->completed_segment_ids,
              (std::vector<std::string>{segment_id(0), segment_id(1)}));
    const auto stored = stored_segments(job_dir);
    EXPECT_EQ(stored[0].status, "done");
    EXPECT_EQ(stored[1].status, "done");
    EXPECT_EQ(stored[2].status, "failed");
    // The run's message is also stored with the failed segment, so the reason can still be read
    // from the file afterwards.
    EXPECT_EQ(stored[2].error, c.message);
    EXPECT_EQ(stored[3].status, "failed");
    EXPECT_EQ(stored[4].status, "pending");
    const auto file = stored_file(job_dir);
    EXPECT_EQ(file.failed_segments, 2u);
    EXPECT_EQ(file.status, "failed");
    // The llama.cpp count is 4, not 3: the other text of the failed batch is still sent. What must
    // not follow is the request for segment 4, which would make it 5.
    EXPECT_EQ(server.requests_to(translation_path(c.protocol)).size(),
              c.protocol == Protocol::LlamaCpp ? 4u : 2u)
        << "no batch after the failed one";
  }
}

TEST(TranslationRun, CancelInTheMiddleOfABatchRevertsOnlyThatBatch) {
  for (const Protocol p : kProtocols) {
    SCOPED_TRACE(name_of(p));
    AppHarness h;
    const auto job_dir = write_job(h, plain_segments(6));
    // A re-translation: three segments hold an earlier translation, which must
    // stay whether the stop finds them in flight or never reached.
    {
      auto earlier = stored_segments(job_dir);
      // The batches are (0, 1), (2, 3) and (4, 5). Segment 2 will be in flight at the stop and 4
      // and 5 not yet reached, while 3 has no earlier translation to fall back on.
      for (const std::size_t i : {2u, 4u, 5u}) {
        earlier[i].status = "done";
        earlier[i].translated_text = "旧译 " + std::to_string(i);
      }
      ASSERT_TRUE(kestrin_store::translation_files::write_translation_segments(job_dir, kFileId,
                                                                              earlier));
    }
    // The first batch is answered; every translation request after it hangs,
    // so the second batch is in flight when the cancel arrives.
    const std::string hang_from = p == Protocol::LlamaCpp ? "3" : "2";  // one request per text
    FakeModelServer server({"--hang-from", hang_from, "--hang-path", translation_path(p)});
    VeskTranslationRunRegistry registry;
    Start s;
    s.ids = all_ids(6);
    // Capturing starts before the worker thread does, so that none of the run's log lines are
    // missed.
    testing::internal::CaptureStderr();
    // The lambda holds references to the locals above. The future is declared after them and its
    // destructor waits for the thread, so an assertion that leaves the test early cannot pull them
    // away from a live run.
    auto run =
        std::async(std::launch::async, [&] { return start(p, h, registry, server.base_url(), s); });
    // Both waits are needed. The message about translating the current batch can also be seen
    // during the first batch, so the two completed ids must come first to show that the second
    // batch is the one in flight.
    ASSERT_TRUE(wait_for_status(
        registry, "run-1",
        [](const VeskTranslationRunStatus& st) { return st.completed_segment_ids.size() == 2; },
        std::chrono::seconds(30)));
    ASSERT_TRUE(wait_for_status(registry, "run-1", [](const VeskTranslationRunStatus& st) {
      return st.message == "正在翻译当前批次。";
    }));
    auto cancelling = cancel_vesk_translation_run("run-1", registry);
    const auto cancelled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(cancelling);
    // The cancel only asks for the stop and returns at once with Cancelling. The worker thread
    // makes the change to Cancelled, which is seen after run.get().
    EXPECT_EQ(cancelling->state, VeskTranslationRunState::Cancelling);
    auto status = run.get();
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, VeskTranslationRunState::Cancelled);
    EXPECT_EQ(status->message, "翻译已停止，当前批次已恢复为待翻译。");
    // The hanging request was dropped, not waited for (the fake hangs for ten
    // minutes and the request's time-out is a minute). Cancellation is polled
    // every 50 ms; the bound is loose on purpose so that a loaded machine
    // cannot fail it.
    EXPECT_LT(took, std::chrono::seconds(10));

    const auto stored = stored_segments(job_dir);
    EXPECT_EQ(stored[0].status, "done");
    EXPECT_EQ(stored[1].status, "done");
    // Segment 2 gets its old text back from before the batch, and 4 and 5 were never touched.
    // Clearing them to pending would lose translations the user already had.
    for (const std::size_t i : {2u, 4u, 5u}) {
      EXPECT_EQ(stored[i].status, "done") << i;
      EXPECT_EQ(stored[i].translated_text, "旧译 " + std::to_string(i)) << i;
    }
    // With no earlier translation, going back to the state before the batch means pending and no
    // text.
    EXPECT_EQ(stored[3].status, "pending");
    EXPECT_FALSE(stored[3].translated_text);
    EXPECT_EQ(*status->segments, stored);
    const auto file = stored_file(job_dir);
    // The five are 0 and 1 from this run plus 2, 4 and 5 from the earlier one, so the count
    // follows the file and not the run's own progress.
    EXPECT_EQ(file.completed_segments, 5u);
    if (p == Protocol::LlamaCpp) {
      // Batches are numbered from zero in the log, so #1 is the second batch, the one that was
      // hanging.
      EXPECT_NE(err.find("[vesk-cancel] llama_cpp_chat: cancel after batch #1 translate_batch "
                         "returned ok=false"),
                std::string::npos)
          << err;
    } else if (p == Protocol::BatchChat) {
      EXPECT_NE(err.find("[vesk-cancel] mobile_batch_chat: cancel after batch #1"),
                std::string::npos)
          << err;
    }
  }
}

TEST(TranslationRun, SecretsStayOutOfTheStatus) {
  AppHarness h;
  write_job(h, plain_segments(2));
  // The server echoes the request, token and body included, into its answer.
  FakeModelServer server({"--echo-request", "--missing-index", "1"});
  VeskTranslationRunRegistry registry;
  Start s;
  s.ids = all_ids(2);
  auto status = start(Protocol::Lightning, h, registry, server.base_url(), s);
  ASSERT_TRUE(status) << status.error();
  // The run has to fail for this test to mean something, since a failure message is where parts of
  // the server's answer could be quoted. Leaving out index 1 makes the batch of two incomplete.
  EXPECT_EQ(status->state, VeskTranslationRunState::Failed);
  const std::string json_text = kestrin_common::strict_json::compact_text(*status);
  EXPECT_EQ(json_text.find(s.token), std::string::npos);
  EXPECT_EQ(json_text.find(s.password), std::string::npos);
  // The segment file is read as raw text, so the password would be found in whichever field it had
  // ended up.
  const auto stored =
      kestrin_test::read_file(h.jobs_root() / kJobId / "translations" / (kFileId + ".json"));
  EXPECT_EQ(stored.find(s.password), std::string::npos);
}

// Two live runs on one translation file would each rewrite the whole file
// from their own copy, so the second start is refused while the first runs.
TEST(TranslationRun, ASecondRunOnALiveFileIsRefusedAndTheFirstKeepsItsResults) {
  AppHarness h;
  const auto job_dir = write_job(h, plain_segments(4));
  // Four segments make two batches, and at 400 ms for each answer the first run stays live while
  // the refusals below are checked.
  FakeModelServer server({"--latency-ms", "400"});
  VeskTranslationRunRegistry registry;
  Start first;
  first.ids = all_ids(4);
  auto run = std::async(std::launch::async, [&] {
    return start(Protocol::Lightning, h, registry, server.base_url(), first);
  });
  ASSERT_TRUE(wait_for_status(registry, "run-1", [](const VeskTranslationRunStatus& st) {
    return st.message == "正在翻译当前批次。";
  }));

  Start other = first;
  other.run_id = "run-2";
  other.ids = {segment_id(3)};
  // The claim is on the file, whatever protocol holds it, so a Lightning run also shuts out the
  // other two. Segment 3 alone is asked for, yet that is refused as well.
  for (const Protocol p : kProtocols) {
    auto refused = start(p, h, registry, server.base_url(), other);
    ASSERT_FALSE(refused) << name_of(p);
    EXPECT_EQ(refused.error(), kRunFileBusy);
  }
  // Run id and file are both taken here, and the id is the one reported. Reusing a live id would
  // otherwise replace the first run's entry in the registry.
  Start same_id = first;
  auto refused_id = start(Protocol::BatchChat, h, registry, server.base_url(), same_id);
  ASSERT_FALSE(refused_id);
  EXPECT_EQ(refused_id.error(), kRunIdBusy);
  EXPECT_FALSE(registry.runs.contains("run-2"));

  auto status = run.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, VeskTranslationRunState::Completed);
  for (const auto& segment : stored_segments(job_dir)) EXPECT_EQ(segment.status, "done");

  // Once the first run has ended, the file is free again.
  auto again = start(Protocol::LlamaCpp, h, registry, server.base_url(), other);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state, VeskTranslationRunState::Completed);
}

TEST(TranslationRun, AFailedSaveEndsTheRunWithTheSavesMessage) {
  AppHarness h;
  const auto job_dir = write_job(h, plain_segments(4));
  // The batch stays in flight long enough for the file to be broken under it,
  // even on a loaded machine.
  FakeModelServer server({"--latency-ms", "3000"});
  VeskTranslationRunRegistry registry;
  Start s;
  s.ids = all_ids(4);
  auto run = std::async(std::launch::async, [&] {
    return start(Protocol::Lightning, h, registry, server.base_url(), s);
  });
  ASSERT_TRUE(wait_for_status(registry, "run-1", [](const VeskTranslationRunStatus& st) {
    return st.message == "正在翻译当前批次。";
  }));
  // The pause is far shorter than the 3000 ms latency, so the batch is still unanswered when the
  // file is swapped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A directory where the segment file belongs makes every later save fail.
  const auto segment_file = job_dir / "translations" / (kFileId + ".json");
  std::filesystem::remove(segment_file);
  std::filesystem::create_directory(segment_file);

  auto status = run.get();
  // A failed save comes back as an error, unlike a failed batch, which returns a status. The
  // registry entry is then the one place where the run's state can be looked up.
  ASSERT_FALSE(status);
  EXPECT_FALSE(status.error().empty());
  EXPECT_LE(server.requests_to(translation_path(Protocol::Lightning)).size(), 2u)
      << "no batch after the one in flight when the save failed";
  const auto entry = get_vesk_translation_run_status("run-1", registry);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, VeskTranslationRunState::Failed) << "a run never stays running";
  EXPECT_EQ(entry->message, status.error());
  // The answer to the first batch did arrive, but its ids may be listed only after the file holds
  // the texts. Otherwise the status would promise work that is lost on the next load.
  EXPECT_TRUE(entry->completed_segment_ids.empty()) << "no unsaved step is reported";
  EXPECT_TRUE(registry.live_files.empty()) << "the file is free again";
}

// A server answering without end is cut off at the client's cap: the batch
// fails with that reason instead of the process running out of memory.
TEST(TranslationRun, AnAnswerBeyondTheCapFailsTheBatch) {
  for (const auto protocol : kProtocols) {
    SCOPED_TRACE(name_of(protocol));
    AppHarness h;
    const auto job_dir = write_job(h, plain_segments(2));
    FakeModelServer server({"--huge-answer-mb", "100"});
    VeskTranslationRunRegistry registry;
    Start s;
    s.ids = all_ids(2);
    auto status = start(protocol, h, registry, server.base_url(), s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, VeskTranslationRunState::Failed);
    // The text is searched for and not compared whole, which leaves each protocol free to put its
    // own words around the reason.
    EXPECT_NE(status->message.find(kestrin_common::http::answer_too_large_detail()),
              std::string::npos)
        << status->message;
    for (const auto& segment : stored_segments(job_dir)) EXPECT_EQ(segment.status, "failed");
  }
  FakeModelServer server({"--huge-answer-mb", "100"});
  // The probe makes its own request outside any run, so the cap is checked for it separately. It
  // reports through ok and message, not through an error value.
  const auto probe = probe_vesk_translation_api(
      VeskTranslationApiProbeRequest{server.base_url(), "/v1/batch/completions", "", "", 20000});
  EXPECT_FALSE(probe.ok);
  EXPECT_NE(probe.message.find(kestrin_common::http::answer_too_large_detail()), std::string::npos)
      << probe.message;
}

// Whatever goes wrong inside a run (here the allocation failure a huge answer
// gave before answers were capped), the run ends failed with the message and
// its batch in flight goes back to pending on disk.
TEST(TranslationRun, AnExceptionInsideARunFailsItAndPutsItsBatchBack) {
  AppHarness h;
  const auto job_dir = write_job(h, plain_segments(3));
  VeskTranslationRunRegistry registry;
  // Calls the driver directly, because the public start functions leave no place to throw from.
  // The steps are the claim by start_run, then run_batches wrapped in run_to_end, which turns an
  // exception into a failed run.
  auto run = run_driver::start_run(h.app, registry,
                                   run_driver::RunTarget{"run-x", kJobId, kFileId, all_ids(3), kLang});
  ASSERT_TRUE(run) << run.error();
  run_driver::BatchProtocol protocol;
  int calls = 0;
  protocol.translate = [&](const std::vector<std::string>& texts) -> run_driver::BatchReply {
    // Each batch holds one segment, so the second call belongs to segment 1: by then segment 0 is
    // saved and segment 2 has not begun.
    if (++calls == 2) throw std::bad_alloc();
    // The reply must hold one translation for each text it was given, here a vector of size 1.
    return {true, "", std::vector<std::string>(texts.size(), "译文")};
  };
  const std::vector<std::vector<std::size_t>> batches = {{0}, {1}, {2}};
  auto result = run_driver::run_to_end(registry, *run, [&] {
    return run_driver::run_batches(registry, *run, batches, protocol);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::bad_alloc().what());
  const auto entry = get_vesk_translation_run_status("run-x", registry);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, VeskTranslationRunState::Failed);
  EXPECT_EQ(entry->message, std::bad_alloc().what());
  const auto stored = stored_segments(job_dir);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].status, "done");
  // Segment 1 was in flight and returns to pending, not failed as after a bad answer, so a later
  // run can simply pick it up again.
  EXPECT_EQ(stored[1].status, "pending");
  EXPECT_EQ(stored[2].status, "pending");
  // The file has a status of its own beside those of its segments. Left at translating, it would
  // show work in progress with no run behind it.
  EXPECT_NE(stored_file(job_dir).status, "translating");
}

// A base URL may carry credentials; a client's message quoting it (here the
// invalid-URL message) is stored as every failed segment's error, so they must
// not be in it.
TEST(TranslationRun, CredentialsInTheBaseUrlStayOutOfMessagesAndFiles) {
  const std::string secret = "PW-in-url-5c1";
  for (const auto protocol : kProtocols) {
    SCOPED_TRACE(name_of(protocol));
    AppHarness h;
    const auto job_dir = write_job(h, plain_segments(2));
    VeskTranslationRunRegistry registry;
    Start s;
    s.ids = all_ids(2);
    // The port is not a number, so the URL cannot be used and no server is needed. The text before
    // the @ is the part that must not come back.
    auto status =
        start(protocol, h, registry, "http://user:" + secret + "@127.0.0.1:notaport", s);
    // The failure may arrive as a status or as an error, and the check holds for both. The message
    // must also be non-empty, or the search below would pass without proving anything.
    const std::string message = status ? status->message : status.error();
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    const auto entry = get_vesk_translation_run_status("run-1", registry);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, VeskTranslationRunState::Failed);
    // The file outlives the process, so it is searched as a whole and not only in the error
    // fields.
    const std::string stored = kestrin_test::read_file(job_dir / "translations" / (kFileId + ".json"));
    EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
  }
}

TEST(TranslationRunRequests, ObjectAndArrayForms) {
  // The object form goes by key: sourceLang is absent and reads as no value, and the unknown key
  // is ignored.
  const json object = {{"runId", "r"},
                       {"jobId", "j"},
                       {"translationFileId", "t"},
                       {"sourceSegmentIds", {"a"}},
                       {"baseUrl", "b"},
                       {"endpoint", "e"},
                       {"internalToken", "k"},
                       {"bodyPassword", "p"},
                       {"timeoutMs", 1},
                       {"targetLang", "ja"},
                       {"batchSize", 100},
                       {"unknown", true}};
  auto read = from_command_arg(object, std::type_identity<VeskTranslationRunStartRequest>{});
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->source_lang);
  EXPECT_EQ(read->batch_size, 100u);

  json without = object;
  // Unlike the source language, the batch size has no default, and the error names the key as it
  // is spelled in the JSON.
  without.erase("batchSize");
  EXPECT_EQ(from_command_arg(without, std::type_identity<VeskTranslationRunStartRequest>{}).error(),
            "missing field `batchSize`");
  json negative = object;
  // A negative time-out must be refused, not wrapped round to a huge unsigned number.
  negative["timeoutMs"] = -1;
  EXPECT_FALSE(from_command_arg(negative, std::type_identity<VeskTranslationRunStartRequest>{}));

  // The array form goes by position: run, job, file, ids, base URL, time-out, source language,
  // target language, batch size. Null stands for no source language. The batch size of 0 is
  // accepted because reading checks the shape only and the range is left to the start.
  const json nine = json::array({"r", "j", "t", {"a"}, "b", 5, nullptr, "ja", 0});
  auto chat = from_command_arg(nine, std::type_identity<VeskMobileBatchChatRunStartRequest>{});
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(chat->timeout_ms, 5u);
  EXPECT_TRUE(from_command_arg(nine, std::type_identity<VeskLlamaCppChatRunStartRequest>{}));
  json eight = nine;
  // Dropping index 8 removes the batch size. An array has no key to name, so the error gives the
  // length found and the length expected.
  eight.erase(8);
  EXPECT_EQ(from_command_arg(eight, std::type_identity<VeskLlamaCppChatRunStartRequest>{}).error(),
            "invalid length 8, expected struct VeskLlamaCppChatRunStartRequest with 9 elements");
  json ten = nine;
  // One element too many is refused too, whereas the object form lets an extra key pass.
  ten.push_back(1);
  EXPECT_FALSE(from_command_arg(ten, std::type_identity<VeskMobileBatchChatRunStartRequest>{}));
}

}  // namespace
