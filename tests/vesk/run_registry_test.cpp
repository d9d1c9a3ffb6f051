/*
 * Drives the registry of translation runs, the helpers that mark segments, and the saving of a
 * run's segments to a job on disk. A run is registered with a status and a cancel flag; changes
 * are then applied to that status by run id, and a poll reads back what they left. The marking
 * helpers edit a segment list in memory, while the saving tests write such a list to a temporary
 * job and read it back, so that memory, disk and registry can be compared. Claims on the same
 * registry keep two live runs off one translation file.
 */
#include "vesk_api/run_registry.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "store/translation_files.h"
#include "vesk/run_fixture.h"

namespace {

using namespace vesk_api;
using vesk_test::kFileId;
using vesk_test::segment_id;

// Leaves the state at its default, which is running, and leaves the translation file and the
// segments unset; tests that need other values set them afterwards.
VeskTranslationRunStatus running_status(const std::string& run_id) {
  VeskTranslationRunStatus status;
  status.run_id = run_id;
  status.job_id = "job-1";
  status.translation_file_id = "tr-1";
  status.message = "翻译运行已开始。";
  return status;
}

// Without `text` the translation stays unset, which does not compare equal to an empty one when
// whole lists are checked.
TranslationSegment segment(const std::string& id, const std::string& status,
                           std::optional<std::string> text = std::nullopt) {
  TranslationSegment s;
  s.source_segment_id = id;
  s.target_lang = "zh-CN";
  s.status = status;
  s.translated_text = std::move(text);
  return s;
}

// A run's writer applies the changes of one save together: the earlier ones
// leave the segments alone (an empty patch) and the last brings only the
// entries its steps changed, or the whole list after a whole write.
TEST(RunRegistry, ChangesAppliedTogetherPatchTheSegmentsOrReplaceThem) {
  VeskTranslationRunRegistry registry;
  auto status = running_status("r1");
  status.segments = {segment("a", "pending"), segment("b", "pending"), segment("c", "done", "丙")};
  ASSERT_TRUE(register_run(registry, status, {}));
  std::vector<RunStatusChange> changes;
  // The patch is present but empty, which says that no segment changed. Without it the change's
  // own segment list, empty here, would replace the whole list, as the later BatchDone in this
  // test does.
  changes.push_back(run_change::BatchDone{{"a"}, {}, {}, run_change::SegmentPatch{}});
  changes.push_back(run_change::BatchStarted{
      {},
      {},
      run_change::SegmentPatch{{0, segment("a", "done", "甲")},
                               {1, segment("b", "translating")},
                               {7, segment("z", "done")}}});  // beyond the list: ignored
  // The changes apply in order within one call, so the message comes from the last one, while the
  // completed id set by the first remains because BatchStarted does not touch it.
  ASSERT_TRUE(update_run_status_in_one(registry, "r1", changes));
  auto polled = get_vesk_translation_run_status("r1", registry);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->message, "正在翻译当前批次。");
  EXPECT_EQ(polled->completed_segment_ids, std::vector<std::string>{"a"});
  // Each patch entry carries a position in the list: 0 and 1 are replaced, 2 is left as it was,
  // and 7 lies past the three entries and does not make the list longer.
  const std::vector<TranslationSegment> patched = {
      segment("a", "done", "甲"), segment("b", "translating"), segment("c", "done", "丙")};
  EXPECT_EQ(polled->segments, patched);

  std::vector<RunStatusChange> whole;
  whole.push_back(run_change::BatchDone{{"a", "b"}, {}, {segment("a", "done", "甲")}});
  ASSERT_TRUE(update_run_status_in_one(registry, "r1", whole));
  // No patch this time, so the three entries give way to the single one in the change.
  EXPECT_EQ(get_vesk_translation_run_status("r1", registry)->segments,
            std::vector<TranslationSegment>{segment("a", "done", "甲")});
  EXPECT_EQ(update_run_status_in_one(registry, "other", whole).error(), "翻译运行不存在。");
}

TEST(RunRegistry, UnknownRunIsReportedByPollAndCancel) {
  VeskTranslationRunRegistry registry;
  auto polled = get_vesk_translation_run_status("nope", registry);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "翻译运行不存在。");
  testing::internal::CaptureStderr();
  auto cancelled = cancel_vesk_translation_run("nope", registry);
  // The capture is ended before the first ASSERT that follows, since a failing ASSERT leaves the
  // test at once and would leave the capture open.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "翻译运行不存在。");
  EXPECT_NE(
      err.find("[vesk-cancel] cancel_vesk_translation_run: run_id=nope NOT FOUND in registry"),
      std::string::npos);
}

TEST(RunRegistry, CancelMovesRunningToCancellingAndSetsTheFlagEveryTime) {
  VeskTranslationRunRegistry registry;
  // The test keeps the flag it registers, so that it can see afterwards that the cancel reached
  // it.
  kestrin_common::CancelFlag flag;
  ASSERT_TRUE(register_run(registry, running_status("r1"), flag));

  testing::internal::CaptureStderr();
  auto first = cancel_vesk_translation_run("r1", registry);
  auto second = cancel_vesk_translation_run("r1", registry);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(flag.is_cancelled());
  EXPECT_EQ(first->state, VeskTranslationRunState::Cancelling);
  EXPECT_EQ(first->message, "正在停止翻译。");
  // Comparing the whole JSON text shows that the second cancel altered no field of the status.
  EXPECT_EQ(kestrin_common::strict_json::compact_text(*first), kestrin_common::strict_json::compact_text(*second));
  // The log names the state found before the change, Running and then Cancelling, which proves
  // that both calls went through the step that sets the flag.
  EXPECT_NE(err.find("setting flag for run_id=r1 (was state=Running)"), std::string::npos);
  EXPECT_NE(err.find("setting flag for run_id=r1 (was state=Cancelling)"), std::string::npos);
}

TEST(RunRegistry, CancelOfAnEndedRunOnlySetsTheFlag) {
  VeskTranslationRunRegistry registry;
  kestrin_common::CancelFlag flag;
  ASSERT_TRUE(register_run(registry, running_status("r1"), flag));
  // Ends the run first. A later cancel must not move a completed run back to cancelling, or a
  // caller waiting for an end state would see the run come alive again.
  ASSERT_TRUE(update_run_status(registry, "r1", run_change::Finished{{"a"}, {}}));
  testing::internal::CaptureStderr();
  auto cancelled = cancel_vesk_translation_run("r1", registry);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, VeskTranslationRunState::Completed);
  EXPECT_EQ(cancelled->message, "翻译运行完成。");
  EXPECT_TRUE(flag.is_cancelled());
}

TEST(RunRegistry, PoisonedLockIsReportedAndNothingChanges) {
  VeskTranslationRunRegistry registry;
  ASSERT_TRUE(register_run(registry, running_status("r1"), {}));
  // With this set, poll, cancel, update and register all answer with the same error, even for a
  // run that is registered.
  registry.poisoned = true;
  const std::string message = "翻译运行状态锁不可用。";
  EXPECT_EQ(get_vesk_translation_run_status("r1", registry).error(), message);
  EXPECT_EQ(cancel_vesk_translation_run("r1", registry).error(), message);
  EXPECT_EQ(update_run_status(registry, "r1", run_change::NothingToDo{}).error(), message);
  EXPECT_EQ(register_run(registry, running_status("r2"), {}).error(), message);
  // Read straight from the map, because a poll would be refused while the registry is poisoned.
  EXPECT_EQ(registry.runs.at("r1").status.state, VeskTranslationRunState::Running);
}

TEST(RunRegistry, BatchDoneWithOnlyItsOwnIdsAddsThemToTheCompletedOnes) {
  VeskTranslationRunRegistry registry;
  ASSERT_TRUE(register_run(registry, running_status("r1"), {}));
  ASSERT_TRUE(update_run_status(registry, "r1", run_change::BatchDone{{"a", "b"}, {}, {}}));
  // The last member holds only this batch's ids. When it is given they are appended to those the
  // run already has, so a, b and then c, d make four, and the message counts the total rather than
  // the batch.
  auto added = update_run_status(
      registry, "r1",
      run_change::BatchDone{{}, {}, {}, std::nullopt, std::vector<std::string>{"c", "d"}});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->completed_segment_ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(added->message, "已完成 4 段。");
  // Without them the change's list is the whole list again.
  auto whole = update_run_status(registry, "r1", run_change::BatchDone{{"z"}, {}, {}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->completed_segment_ids, std::vector<std::string>{"z"});
}

TEST(RunRegistry, ChangesSetTheirFieldsAndBatchDoneCountsCompletedIds) {
  VeskTranslationRunRegistry registry;
  ASSERT_TRUE(register_run(registry, running_status("r1"), {}));
  // Grows across the batches, because the first member of BatchDone is the whole list of completed
  // ids and not just the newest: 3 batches of 4 give the 12 in the message.
  std::vector<std::string> completed;
  for (int batch = 0; batch < 3; ++batch) {
    for (int i = 0; i < 4; ++i) completed.push_back(fmt::format("s{}-{}", batch, i));
    ASSERT_TRUE(update_run_status(registry, "r1", run_change::BatchStarted{{}, {}}));
    auto done = update_run_status(registry, "r1", run_change::BatchDone{completed, {}, {}});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, VeskTranslationRunState::Running);
  }
  EXPECT_EQ(registry.runs.at("r1").status.message, "已完成 12 段。");

  // A failure takes its error text as the run's message and sets the failed ids, but keeps the 12
  // completed ones.
  auto failed = update_run_status(
      registry, "r1", run_change::BatchFailed{{"x"}, "boom", {}, {segment("x", "failed")}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, VeskTranslationRunState::Failed);
  EXPECT_EQ(failed->message, "boom");
  EXPECT_EQ(failed->failed_segment_ids, std::vector<std::string>{"x"});
  EXPECT_EQ(failed->completed_segment_ids.size(), 12u);

  // The batch-started change sets running whatever the state was.
  auto restarted = update_run_status(registry, "r1", run_change::BatchStarted{{}, {}});
  EXPECT_EQ(restarted->state, VeskTranslationRunState::Running);
  EXPECT_EQ(restarted->message, "正在翻译当前批次。");
  EXPECT_EQ(update_run_status(registry, "other", run_change::NothingToDo{}).error(),
            "翻译运行不存在。");
}

TEST(RunRegistry, StatusJsonHasEveryKeyInOrder) {
  auto status = running_status("r1");
  // Compared as text because key order is part of the check, which parsing would lose. Unset
  // optional fields must appear as null instead of being left out.
  EXPECT_EQ(kestrin_common::strict_json::compact_text(status),
            R"({"runId":"r1","jobId":"job-1","translationFileId":"tr-1","state":"running",)"
            R"("completedSegmentIds":[],"failedSegmentIds":[],"message":"翻译运行已开始。",)"
            R"("translationFile":null,"segments":null})");
  status.state = VeskTranslationRunState::Cancelled;
  status.segments = std::vector<TranslationSegment>{segment("a", "done", "甲")};
  // Only the values matter in this half, so the text is parsed and looked up by key.
  const auto json = nlohmann::json::parse(kestrin_common::strict_json::compact_text(status));
  EXPECT_EQ(json["state"], "cancelled");
  EXPECT_EQ(json["segments"][0]["sourceSegmentId"], "a");
  EXPECT_EQ(json["segments"][0]["translatedText"], "甲");
}

TEST(RunMarking, DoneTranslatingAndFailed) {
  // The id "a" stands in the list twice, and "z" is in none of the id lists below, so it must come
  // through untouched.
  std::vector<TranslationSegment> list = {segment("a", "pending"), segment("b", "pending"),
                                          segment("c", "pending"), segment("a", "pending"),
                                          segment("z", "done", "kept")};
  const std::vector<std::string> ids = {"a", "b", "c"};
  const std::vector<std::string> two = {"A", "B"};
  // Ids and translations are paired by position. There are three ids but two texts, so "c" has no
  // partner and stays pending.
  mark_translation_segments_done(list, ids, two);
  EXPECT_EQ(list[0].status, "done");
  EXPECT_EQ(list[0].translated_text, "A");
  EXPECT_EQ(list[3].translated_text, "A") << "a repeated id changes every entry";
  EXPECT_EQ(list[1].translated_text, "B");
  EXPECT_EQ(list[2].status, "pending") << "no translation for the third id";
  EXPECT_EQ(list[4].translated_text, "kept");

  const std::vector<std::string> b = {"b"};
  mark_translation_segments_failed(list, b, "bad");
  EXPECT_EQ(list[1].status, "failed");
  EXPECT_EQ(list[1].error, "bad");
  EXPECT_EQ(list[1].translated_text, "B") << "a failed segment keeps its translation";

  // Starting a segment again clears the error of the last attempt but not its translation, so
  // there is still something to go back to if the run is cancelled.
  mark_translation_segments_translating(list, b);
  EXPECT_EQ(list[1].status, "translating");
  EXPECT_EQ(list[1].translated_text, "B") << "the earlier translation stays until a new one";
  EXPECT_FALSE(list[1].error);

  // The later of two translations for one id wins.
  const std::vector<std::string> twice = {"c", "c"};
  const std::vector<std::string> texts = {"first", "second"};
  mark_translation_segments_done(list, twice, texts);
  EXPECT_EQ(list[2].translated_text, "second");
}

TEST(RunSaving, SaveKeepsTheEntrysLanguageWhenBlankAndRefusesAnUnknownFile) {
  vesk_test::AppHarness h;
  const auto job_dir = vesk_test::write_job(h, vesk_test::plain_segments(2));
  auto segments = vesk_test::stored_segments(job_dir);
  segments[0].status = "done";
  segments[0].translated_text = "译文";
  // A blank language does not overwrite the one recorded for the file; the entry keeps "zh-CN".
  auto saved = save_run_segments(job_dir, kFileId, "  ", segments);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->translation_file.target_lang, "zh-CN");
  // The count is worked out from the segments passed in: one of the two is done.
  EXPECT_EQ(saved->translation_file.completed_segments, 1u);
  // Both places on disk are checked, since a save writes the segment file and also the entry in
  // the list of translation files.
  EXPECT_EQ(vesk_test::stored_segments(job_dir)[0].translated_text, "译文");
  EXPECT_EQ(vesk_test::stored_file(job_dir).completed_segments, 1u);

  // The language is valid here, so only the id is at fault. A save does not create an entry for a
  // file that is not listed.
  auto unknown = save_run_segments(job_dir, "tr-file-9-zh", "zh-CN", segments);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "译文文件不存在，无法保存翻译运行状态。");
}

TEST(RunSaving, TheJournalGoesOnlyOnceTheRecordIsWrittenToo) {
  namespace af = kestrin_common::atomic_file;
  namespace tf = kestrin_store::translation_files;
  vesk_test::AppHarness h;
  const auto job_dir = vesk_test::write_job(h, vesk_test::plain_segments(2));
  {
    // The inner block ends the journal object's life before the segments are read and saved below.
    tf::TranslationJournal journal(job_dir, kFileId);
    const tf::TranslationStep done{tf::TranslationStepKind::Done, {segment_id(0)}, {"译文"}, {}};
    ASSERT_TRUE(journal.append(std::span(&done, 1)));
  }
  const auto journal_path = *tf::translation_journal_path(job_dir, kFileId);
  // The segment file still says "pending", as the fixture wrote it. The read gives "done" because
  // it applies the journal's step on top of that file.
  const auto segments = vesk_test::stored_segments(job_dir);
  ASSERT_EQ(segments[0].status, "done");

  // The record's write fails after the segment file was written whole: the
  // journal stays, so readers keep building the record from the segments
  // rather than taking the old one on disk for current.
  struct Hook {
    // The constructor installs the fault and the destructor removes it, so it cannot outlast its
    // block and break the second save.
    Hook() {
      af::set_fault_hook([](af::Step step, const std::filesystem::path& target) {
        // Only the rename onto the record fails, with EIO; 0 lets every other step go on, which is
        // how the segment file gets written before the failure.
        return step == af::Step::Rename && target.filename() == "translation_files.json" ? EIO : 0;
      });
    }
    ~Hook() { af::set_fault_hook({}); }
  };
  {
    const Hook hook;
    EXPECT_FALSE(save_run_segments(job_dir, kFileId, vesk_test::kLang, segments));
  }
  EXPECT_TRUE(std::filesystem::exists(journal_path));
  // The record on disk still counts 0 completed segments although the segments already hold the
  // translation. That gap is the reason the journal has to stay.
  EXPECT_EQ(vesk_test::stored_file(job_dir).completed_segments, 0u);
  EXPECT_EQ(vesk_test::stored_segments(job_dir)[0].translated_text, "译文");

  // The same save without the fault writes the record as well, and only then does the journal go.
  ASSERT_TRUE(save_run_segments(job_dir, kFileId, vesk_test::kLang, segments));
  EXPECT_FALSE(std::filesystem::exists(journal_path));
  EXPECT_EQ(vesk_test::stored_file(job_dir).completed_segments, 1u);
}

TEST(RunSaving, CancelCurrentRunRevertsOnlyTheBatchInFlight) {
  vesk_test::AppHarness h;
  const auto job_dir = vesk_test::write_job(h, vesk_test::plain_segments(3));
  VeskTranslationRunRegistry registry;
  ASSERT_TRUE(register_run(registry, running_status("r1"), {}));
  auto segments = vesk_test::stored_segments(job_dir);
  segments[0].status = "done";
  segments[0].translated_text = "一";
  // This one has no translation from before, unlike the next, and that decides what each returns
  // to when its batch is given up.
  segments[1].status = "translating";
  // Taken again by a re-translation: its earlier translation is still there.
  segments[2].status = "translating";
  segments[2].translated_text = "三";

  // Without batch ids nothing is reverted.
  auto stopped = cancel_current_run(registry, job_dir, "r1", kFileId, "zh-CN", segments, {});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->state, VeskTranslationRunState::Cancelled);
  EXPECT_EQ(stopped->message, "翻译已停止，当前批次已恢复为待翻译。");
  // The run is cancelled all the same, but the segments are saved just as they were passed in,
  // still translating.
  EXPECT_EQ(vesk_test::stored_segments(job_dir)[1].status, "translating");

  // Both ids belong to the batch in flight. The first segment is left out, so its "done" must
  // survive.
  const std::vector<std::string> in_flight = {segment_id(1), segment_id(2)};
  stopped = cancel_current_run(registry, job_dir, "r1", kFileId, "zh-CN", segments, in_flight);
  ASSERT_TRUE(stopped) << stopped.error();
  const auto stored = vesk_test::stored_segments(job_dir);
  EXPECT_EQ(stored[0].status, "done");
  // With nothing to fall back on, the segment is pending again and has no translation.
  EXPECT_EQ(stored[1].status, "pending");
  EXPECT_FALSE(stored[1].translated_text);
  // An earlier translation makes the segment "done" again; setting it to pending would have the
  // finished text look like work still to do.
  EXPECT_EQ(stored[2].status, "done");
  EXPECT_EQ(stored[2].translated_text, "三");
  ASSERT_TRUE(stopped->segments);
  // The status carries the reverted list, so a poll shows the same segments as the disk.
  EXPECT_EQ(*stopped->segments, stored);
}

TEST(LiveRuns, ASecondRunOnTheSameFileOrUnderALiveIdIsRefusedUntilTheFirstEnds) {
  VeskTranslationRunRegistry registry;
  {
    // The claim is held as long as `first` lives, and the closing brace of this block gives it up.
    auto first = LiveRunClaim::acquire(registry, "r1", "job-1", "tr-1");
    ASSERT_TRUE(first);
    // A new run id does not help: the pair of job and translation file is already taken.
    auto same_file = LiveRunClaim::acquire(registry, "r2", "job-1", "tr-1");
    ASSERT_FALSE(same_file);
    EXPECT_EQ(same_file.error(), kRunFileBusy);
    // The file is free this time, but a run id can be live only once.
    auto same_id = LiveRunClaim::acquire(registry, "r1", "job-1", "tr-2");
    ASSERT_FALSE(same_id);
    EXPECT_EQ(same_id.error(), kRunIdBusy);
    // Neither claim clashes, since one names another file of the same job and the other the same
    // file id in another job. Both are temporaries and are given up at the end of their
    // statements.
    EXPECT_TRUE(LiveRunClaim::acquire(registry, "r3", "job-1", "tr-2"));
    EXPECT_TRUE(LiveRunClaim::acquire(registry, "r4", "job-2", "tr-1"));
  }
  // The same id and the same file as `first`, so this succeeds only if both were released.
  EXPECT_TRUE(LiveRunClaim::acquire(registry, "r1", "job-1", "tr-1"));
  // Even the claim just made is gone by now, so an entry left here would mean that some release
  // was missed.
  EXPECT_TRUE(registry.live_files.empty());
}

}  // namespace
