// The road of a text translation through the real `kestrin --headless`: import
// a text file, make its translation file, run it with each protocol against
// the fake model server while polling the run's status, and load the result.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_server.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

using kestrin_test::FakeModelServer;
using kestrin_test::HeadlessDriver;
using nlohmann::json;

// The fake server is started with both secrets and the lightning request carries them; at its end
// the first test searches the logs for these same strings.
constexpr const char* kToken = "e2e-token-7f3a";
constexpr const char* kPassword = "e2e-password-91c";

// One row of the protocol table. The label has to agree with the target language, because the test
// compares it with the start of each stored translation: a row with "ja" needs "[Japanese] ".
struct Protocol {
  const char* command;
  const char* target_lang;
  const char* label;  // the fake's translation prefix
};

// Builds the request argument of a start command. The fields common to the protocols come first;
// the lightning command also gets its endpoint and both credentials, which the other branch leaves
// out.
json run_request(const Protocol& p, const std::string& run_id, const std::string& job_id,
                 const std::string& file_id, const json& ids, const std::string& base_url) {
  json request = {{"runId", run_id},
                  {"jobId", job_id},
                  {"translationFileId", file_id},
                  {"sourceSegmentIds", ids},
                  {"baseUrl", base_url},
                  {"timeoutMs", 20000},
                  {"sourceLang", nullptr},
                  {"targetLang", p.target_lang}};
  // Wrapping the command in std::string compares the text; two plain char pointers would be
  // compared by address.
  if (std::string(p.command) == "start_vesk_translation_run") {
    request["endpoint"] = "/v1/batch/completions";
    request["internalToken"] = kToken;
    request["bodyPassword"] = kPassword;
    // A small batch makes the run go to the server several times: five segments go as 2, 2 and 1.
    // The kill test builds its arithmetic on this size, so the two must change together.
    request["batchSize"] = 2;
  } else {
    // Sixteen exceeds the five segments of the first test, so one batch has room for them all.
    request["batchSize"] = 16;
  }
  return request;
}

TEST(TranslationE2E, ImportTranslateWithEachProtocolAndLoad) {
  kestrin_test::TempDir home;
  std::string text;
  // The blank line after each sentence parts the paragraphs, so five rounds give the five segments
  // asserted below.
  for (int i = 1; i <= 5; ++i)
    text += "Paragraph number " + std::to_string(i) + " of the test.\n\n";
  kestrin_test::write_file(home / "story.txt", text);

  // The delay before an answer gives the polls below a chance to meet the run while it is still
  // going.
  FakeModelServer server({"--token", kToken, "--password", kPassword, "--latency-ms", "50"});
  HeadlessDriver app(home.path(), {{"KESTRIN_VESK_IO_DEBUG", "1"}});

  const json imported =
      app.call("import_kestrin_document_from_path", {{"path", (home / "story.txt").string()}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const std::string job_id = imported["ok"]["job"]["id"];
  // The ids keep the document's order. They are sent in that order and later compared as a whole
  // array with the ids the run reports as completed.
  json ids = json::array();
  for (const auto& segment : imported["ok"]["segments"]) ids.push_back(segment["id"]);
  ASSERT_EQ(ids.size(), 5u);

  const Protocol protocols[] = {
      {"start_vesk_translation_run", "zh-CN", "[Chinese] "},
      {"start_vesk_mobile_batch_chat_run", "ja", "[Japanese] "},
      {"start_vesk_llama_cpp_chat_run", "fr", "[French] "},
  };
  // Numbers the runs from 1. The lightning row stands first in the table and so gets run-e2e-1,
  // the id that the debug log is searched for at the end; reordering the rows would break that
  // check.
  int n = 0;
  for (const auto& p : protocols) {
    SCOPED_TRACE(p.command);
    // The start request names a translation file by its id, so the file for this target language
    // has to exist before the run is started.
    const json ensured =
        app.call("ensure_kestrin_translation_file",
                 {{"jobId", job_id}, {"sourceFileId", "file-1"}, {"targetLang", p.target_lang}});
    ASSERT_TRUE(ensured.contains("ok")) << ensured.dump();
    const std::string file_id = ensured["ok"]["translationFile"]["id"];
    const std::string run_id = "run-e2e-" + std::to_string(++n);

    // The answer to a start command reports the finished run. The command is therefore sent
    // without waiting, and its id is kept so that the answer can be fetched once the polling is
    // over.
    const json id = app.next_id();
    app.send_line(json{
        {"id", id},
        {"cmd", p.command},
        {"args", {{"request", run_request(p, run_id, job_id, file_id, ids, server.base_url())}}}}
                      .dump());
    // Poll as the interface does until the run has ended.
    std::string state;
    // The limit keeps a stuck run from hanging the test: 2000 polls with 10 ms between them are at
    // least 20 seconds. After that the state is not "completed" and the check below the loop
    // fails.
    for (int polls = 0; polls < 2000; ++polls) {
      const json polled = app.call("get_vesk_translation_run_status", {{"runId", run_id}});
      if (polled.contains("ok")) {
        state = polled["ok"]["state"];
        // The run was given the password, but its status goes to the interface and must not carry
        // it.
        EXPECT_EQ(polled["ok"].dump().find(kPassword), std::string::npos);
        // Any other state ends the polling, so a failed run leaves the loop at once and shows up
        // at the check for "completed".
        if (state != "running" && state != "cancelling") break;
      } else {
        // A poll may be handled before the start command has registered the run. This one error is
        // accepted and the polling goes on; another text fails the test.
        EXPECT_EQ(polled["err"], "翻译运行不存在。") << "only before registration";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state, "completed");
    // The assertion tests first that an answer came in time and then that it holds "ok", so the
    // lines after it can dereference the answer.
    const auto answer = app.wait_answer(id, std::chrono::seconds(30));
    ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
    EXPECT_EQ((*answer)["ok"]["message"], "翻译运行完成。");
    // Comparing whole arrays checks the order too: the ids must come back in document order even
    // though the lightning run worked through them in batches.
    EXPECT_EQ((*answer)["ok"]["completedSegmentIds"], ids);

    // The translations are asked for again through the load command, so the check does not rest on
    // the run's own answer.
    const json loaded = app.call("load_kestrin_translation_file",
                                 {{"jobId", job_id}, {"translationFileId", file_id}});
    ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
    EXPECT_EQ(loaded["ok"]["translationFile"]["status"], "translated");
    for (const auto& segment : loaded["ok"]["segments"]) {
      EXPECT_EQ(segment["status"], "done");
      // Reading the text as a string throws on null, so a segment without a translation fails here
      // as well.
      EXPECT_TRUE(segment["translatedText"].get<std::string>().starts_with(p.label))
          << segment.dump();
    }
  }

  // Closing the input lets the app end by itself with status 0. The logs are read only after that,
  // when the app can no longer add to them.
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);

  // The debug log holds the lightning calls, but neither secret.
  const auto logs = kestrin_test::logs_dir_under(home.path());
  const std::string io_log = kestrin_test::read_file(logs / "vesk-io-debug.jsonl");
  // These two hits prove that the calls were logged and the masking took place. Without them the
  // searches below would also succeed on an empty log.
  EXPECT_NE(io_log.find("lightning-run:run-e2e-1:"), std::string::npos);
  EXPECT_NE(io_log.find("[redacted]"), std::string::npos);
  for (const char* file : {"vesk-io-debug.jsonl", "vesk-performance.jsonl", "kestrin.log"}) {
    const std::string content = kestrin_test::read_file(logs / file);
    EXPECT_EQ(content.find(kToken), std::string::npos) << file;
    EXPECT_EQ(content.find(kPassword), std::string::npos) << file;
  }
}

// A cancel from the interface reaches a run that waits on a server which never
// answers: the request is dropped and the run ends cancelled.
TEST(TranslationE2E, CancelAHangingRunThroughTheBridge) {
  kestrin_test::TempDir home;
  kestrin_test::write_file(home / "story.txt", "First paragraph.\n\nSecond paragraph.\n");
  FakeModelServer server({"--hang"});
  HeadlessDriver app(home.path());

  const json imported =
      app.call("import_kestrin_document_from_path", {{"path", (home / "story.txt").string()}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const std::string job_id = imported["ok"]["job"]["id"];
  // The order of the ids is the order in which the run receives its segments.
  json ids = json::array();
  for (const auto& segment : imported["ok"]["segments"]) ids.push_back(segment["id"]);
  const json ensured =
      app.call("ensure_kestrin_translation_file",
               {{"jobId", job_id}, {"sourceFileId", "file-1"}, {"targetLang", "zh-CN"}});
  const std::string file_id = ensured["ok"]["translationFile"]["id"];

  const Protocol lightning{"start_vesk_translation_run", "zh-CN", "[Chinese] "};
  const json id = app.next_id();
  app.send_line(json{
      {"id", id},
      {"cmd", lightning.command},
      {"args",
       {{"request", run_request(lightning, "run-hang", job_id, file_id, ids, server.base_url())}}}}
                    .dump());
  // The cancel is held back until the run says that it is translating a batch. Sent earlier, it
  // could meet a run that has no request open yet and would test something else.
  bool in_flight = false;
  for (int polls = 0; polls < 1000 && !in_flight; ++polls) {
    const json polled = app.call("get_vesk_translation_run_status", {{"runId", "run-hang"}});
    // The "ok" test has to come first: before the run is registered the answer holds only an
    // error, and a const json object must not be indexed with a key it lacks.
    in_flight = polled.contains("ok") && polled["ok"]["message"] == "正在翻译当前批次。";
    if (!in_flight) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(in_flight);
  // The cancel command is answered while the run is still winding down, hence "cancelling"; the
  // final state arrives with the answer to the start command.
  const json cancelling = app.call("cancel_vesk_translation_run", {{"runId", "run-hang"}});
  ASSERT_TRUE(cancelling.contains("ok")) << cancelling.dump();
  EXPECT_EQ(cancelling["ok"]["state"], "cancelling");

  // Ten seconds is less than the request's own limit of 20000 ms, so a run that ended only through
  // that timeout would come too late to pass.
  const auto answer = app.wait_answer(id, std::chrono::seconds(10));
  ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
  // A cancelled run is a regular outcome: it is answered with "ok" and a state, not with an error.
  EXPECT_EQ((*answer)["ok"]["state"], "cancelled");
  const json loaded = app.call("load_kestrin_translation_file",
                               {{"jobId", job_id}, {"translationFileId", file_id}});
  // The interrupted batch must not stay marked as translating, so that its segments can be taken
  // up by a later run.
  for (const auto& segment : loaded["ok"]["segments"]) EXPECT_EQ(segment["status"], "pending");
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

// The app is killed while its run waits for the answer to batch k, for every k:
// at the next start every batch the run had reported finished is there with
// its translations, in the segment file itself, and the batch in flight is
// back to what it was.
TEST(TranslationE2E, ARunKilledWithTheAppKeepsEveryFinishedBatch) {
  constexpr int kBatches = 3;  // of two segments each
  // Each round has its own home directory, server and app, so what one kill leaves behind cannot
  // help the next round.
  for (int hung = 1; hung <= kBatches; ++hung) {
    SCOPED_TRACE("killed during batch " + std::to_string(hung));
    kestrin_test::TempDir home;
    std::string text = "Zero.\n\n";
    // With "Zero." in front there are seven segments. Index 0 stays out of the run, and batch k
    // holds the indexes 2k-1 and 2k, so batch 2 is segments 3 and 4.
    for (int i = 1; i <= 2 * kBatches; ++i) text += "Sentence " + std::to_string(i) + ".\n\n";
    kestrin_test::write_file(home / "story.txt", text);
    // Batch `hung` never gets its answer; the ones before it do.
    FakeModelServer server({"--hang-from", std::to_string(hung)});
    // These outlive the block below because the second app is checked against what the first one
    // was given and reported.
    std::string job_id, file_id;
    json ids = json::array();
    json sources = json::array();
    json reported;
    {
      // The first driver lives only in this block, so it is gone before another one opens the same
      // home directory.
      HeadlessDriver app(home.path());
      const json imported =
          app.call("import_kestrin_document_from_path", {{"path", (home / "story.txt").string()}});
      ASSERT_TRUE(imported.contains("ok")) << imported.dump();
      job_id = imported["ok"]["job"]["id"];
      for (const auto& segment : imported["ok"]["segments"]) {
        ids.push_back(segment["id"]);
        sources.push_back(segment["sourceText"]);
      }
      ASSERT_EQ(ids.size(), 2u * kBatches + 1);
      const json ensured =
          app.call("ensure_kestrin_translation_file",
                   {{"jobId", job_id}, {"sourceFileId", "file-1"}, {"targetLang", "zh-CN"}});
      file_id = ensured["ok"]["translationFile"]["id"];
      // The first segment was translated earlier; the run takes the others.
      json segments = ensured["ok"]["segments"];
      // A translation that did not come from the run must survive the kill too. It is saved before
      // the start because edits are refused while a run works on the file.
      segments[0]["status"] = "done";
      segments[0]["translatedText"] = "零。";
      ASSERT_TRUE(
          app.call("save_kestrin_translation_segments",
                   {{"jobId", job_id}, {"translationFileId", file_id}, {"segments", segments}})
              .contains("ok"));

      const Protocol lightning{"start_vesk_translation_run", "zh-CN", "[Chinese] "};
      json run_ids = ids;
      // Removes by position, so the run gets the six ids after the first.
      run_ids.erase(0);
      // The id of this command is not kept, as the app is killed before it can answer.
      app.send_line(json{{"id", app.next_id()},
                         {"cmd", lightning.command},
                         {"args",
                          {{"request", run_request(lightning, "run-killed", job_id, file_id,
                                                   run_ids, server.base_url())}}}}
                        .dump());
      // The run reports a batch only once it is saved: wait until it reports
      // every batch before the hung one, and the hung one as started.
      const std::size_t finished = 2u * static_cast<std::size_t>(hung - 1);
      bool waiting = false;
      for (int polls = 0; polls < 3000 && !waiting; ++polls) {
        const json polled = app.call("get_vesk_translation_run_status", {{"runId", "run-killed"}});
        // The message alone is not enough, since it also appears during earlier batches. For batch
        // 2 it has to come together with two completed ids, for batch 3 with four.
        waiting = polled.contains("ok") && polled["ok"]["message"] == "正在翻译当前批次。" &&
                  polled["ok"]["completedSegmentIds"].size() == finished;
        // The snapshot is taken from the very poll that met the condition; after the restart it is
        // the measure of what must still be there.
        if (waiting) reported = polled["ok"];
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(waiting) << "the run never waited for batch " << hung;
      ::kill(app.process().pid(), SIGKILL);
      // SIGKILL cannot be caught, so the app gets no chance to save anything on its way out.
      // Waiting for its end makes sure that the old process has stopped writing before the next
      // one starts.
      ASSERT_TRUE(app.wait_exit());
    }

    // A new process on the same home directory has only the files to go by.
    HeadlessDriver app(home.path());
    const json loaded = app.call("load_kestrin_translation_file",
                                 {{"jobId", job_id}, {"translationFileId", file_id}});
    ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
    const json& segments = loaded["ok"]["segments"];
    ASSERT_EQ(segments.size(), ids.size());
    EXPECT_EQ(segments[0]["status"], "done");
    EXPECT_EQ(segments[0]["translatedText"], "零。");
    const json& done_ids = reported["completedSegmentIds"];
    const json& seen = reported["segments"];  // the segments as the run last reported them
    ASSERT_EQ(seen.size(), ids.size());
    for (std::size_t i = 1; i < segments.size(); ++i) {
      SCOPED_TRACE(segments[i].dump());
      // What must be kept is taken from the run's own report, not worked out from the batch
      // number.
      const bool reported_done =
          std::find(done_ids.begin(), done_ids.end(), ids[i]) != done_ids.end();
      // Marks the two segments of the hung batch: for batch 2 the indexes 3 and 4, for batch 1 the
      // indexes 1 and 2.
      const bool in_flight = i > 2u * (hung - 1) && i <= 2u * hung;
      if (reported_done) {
        EXPECT_EQ(segments[i]["status"], "done");
        EXPECT_EQ(segments[i]["translatedText"], "[Chinese] " + sources[i].get<std::string>());
        // Compares the whole segment, so the other fields must have survived along with the text
        // and status.
        EXPECT_EQ(seen[i], segments[i]);
      } else {
        // Holds for the hung batch and the ones after it. Only the last report tells them apart:
        // there the hung batch was "translating".
        EXPECT_EQ(segments[i]["status"], "pending");
        EXPECT_TRUE(segments[i]["translatedText"].is_null());
        EXPECT_EQ(seen[i]["status"], in_flight ? "translating" : "pending");
      }
    }
    // Even with batch 3 hung, two of the seven segments lack a translation, so the file does not
    // count as translated.
    EXPECT_EQ(loaded["ok"]["translationFile"]["status"], "untranslated");
    // The 1 is the segment saved before the run; with batch 3 hung the sum is 1 + 4 = 5.
    EXPECT_EQ(loaded["ok"]["translationFile"]["completedSegments"], 1 + done_ids.size());
    // The start wrote it all back into the segment file; nothing is left to apply.
    const auto translations =
        app.data_dir() / "com.kestrin.desktop" / "jobs" / job_id / "translations";
    // Reads the file from disk, past the app, to show that the loaded segments are what is stored
    // there.
    const json stored = json::parse(kestrin_test::read_file(translations / (file_id + ".json")));
    EXPECT_EQ(stored, segments);
    EXPECT_FALSE(std::filesystem::exists(translations / (file_id + ".journal")));
    const json job = app.call("load_kestrin_job", {{"jobId", job_id}});
    ASSERT_TRUE(job.contains("ok"));
    // The killed run could not reset its job, so the new start must not leave it looking busy.
    EXPECT_NE(job["ok"]["job"]["status"], "translating");
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
  }
}

// An edit saved while a run translates the same file would be overwritten by
// the run's next save: it is refused until the run has ended.
TEST(TranslationE2E, EditsWaitUntilTheRunOnTheirFileHasEnded) {
  kestrin_test::TempDir home;
  kestrin_test::write_file(home / "story.txt", "One.\n\nTwo.\n");
  FakeModelServer server({"--hang"});
  HeadlessDriver app(home.path());
  const json imported =
      app.call("import_kestrin_document_from_path", {{"path", (home / "story.txt").string()}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const std::string job_id = imported["ok"]["job"]["id"];
  json ids = json::array();
  for (const auto& segment : imported["ok"]["segments"]) ids.push_back(segment["id"]);
  const json ensured =
      app.call("ensure_kestrin_translation_file",
               {{"jobId", job_id}, {"sourceFileId", "file-1"}, {"targetLang", "zh-CN"}});
  const std::string file_id = ensured["ok"]["translationFile"]["id"];
  json edited = ensured["ok"]["segments"];
  // The edit touches segment 0 while the run below takes only segment 1. The refusal therefore
  // covers the whole file, not just the segments being translated.
  edited[0]["status"] = "edited";
  edited[0]["translatedText"] = "我的译文";
  // Both attempts to save use these same arguments, so only the state of the run can make the
  // difference between them.
  const json save_args = {{"jobId", job_id}, {"translationFileId", file_id}, {"segments", edited}};

  const Protocol lightning{"start_vesk_translation_run", "zh-CN", "[Chinese] "};
  const json run_id = app.next_id();
  app.send_line(json{{"id", run_id},
                     {"cmd", lightning.command},
                     {"args",
                      {{"request", run_request(lightning, "run-edit", job_id, file_id,
                                               json::array({ids[1]}), server.base_url())}}}}
                    .dump());
  // The save must fall into the time the run is active; the hanging server keeps it there once
  // this message appears.
  bool in_flight = false;
  for (int polls = 0; polls < 3000 && !in_flight; ++polls) {
    const json polled = app.call("get_vesk_translation_run_status", {{"runId", "run-edit"}});
    in_flight = polled.contains("ok") && polled["ok"]["message"] == "正在翻译当前批次。";
    if (!in_flight) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(in_flight);

  const json refused = app.call("save_kestrin_translation_segments", save_args);
  // With a default value, an unexpected success gives an empty string and a readable failure.
  EXPECT_EQ(refused.value("err", ""), "该译文文件正在翻译，无法保存修改，请等待翻译结束或先停止它。")
      << refused.dump();

  ASSERT_TRUE(app.call("cancel_vesk_translation_run", {{"runId", "run-edit"}}).contains("ok"));
  // The answer to the cancel does not mean that the run has ended. Saving again has to wait for
  // the start command's own answer.
  const auto ended = app.wait_answer(run_id, std::chrono::seconds(30));
  ASSERT_TRUE(ended && ended->contains("ok"));
  const json saved = app.call("save_kestrin_translation_segments", save_args);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const json loaded =
      app.call("load_kestrin_translation_file", {{"jobId", job_id}, {"translationFileId", file_id}});
  // Loading again shows that the cancelled run did not write over the edit afterwards.
  EXPECT_EQ(loaded["ok"]["segments"][0]["translatedText"], "我的译文");
  EXPECT_EQ(loaded["ok"]["segments"][0]["status"], "edited");
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
