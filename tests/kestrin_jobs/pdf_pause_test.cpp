// The pause command on run states no live run owns: what it writes, what it
// answers, and what it leaves alone.
#include "kestrin_jobs/pdf_run_control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pdf/run_state.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrin_jobs::pause_kestrin_pdf_run;
using kestrin_jobs::PdfTranslationCancelState;
using kestrin_pdf::run_state::PdfTranslationRun;
namespace run_state = kestrin_pdf::run_state;
using Json = nlohmann::json;

TEST(PdfPauseWithoutALiveRun, SettlesTheStoredRunState) {
  struct Case {
    std::string stored;  // "" for no file
    std::optional<std::string> run_id;
    std::string answer_state;  // "" for null
    bool written;
  };
  const std::vector<Case> cases = {
      {"running", std::nullopt, "paused", true},    // left by an earlier process
      {"pausing", std::nullopt, "paused", true},    // no run is left to finish the pause
      {"completed", std::nullopt, "completed", true},
      {"failed", std::nullopt, "failed", true},
      {"paused", "run-pdf-1", "paused", true},
      {"running", "run-pdf-other", "", false},      // another run's record
      {"", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " " + c.run_id.value_or("-"));
    kestrin_test::TempDir dir;
    const fs::path root = dir.path() / "jobs";
    fs::create_directories(root / "job-1");
    PdfTranslationCancelState runs;
    std::optional<PdfTranslationRun> before;
    if (!c.stored.empty()) {
      before = PdfTranslationRun::create("run-pdf-1", "job-1", "zh-CN", "continue", {1, 2},
                                         "session-1-1");
      before->state = c.stored;
      before->cancel_requested = true;
      before->updated_at = "1";
      ASSERT_TRUE(run_state::write_pdf_run_state(root / "job-1", *before));
    }
    auto answer = pause_kestrin_pdf_run(root, "job-1", "zh-CN", c.run_id, runs);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto after = run_state::read_pdf_run_state(root / "job-1", "zh-CN");
    ASSERT_TRUE(after.has_value());
    if (c.answer_state.empty()) {
      EXPECT_FALSE(answer->has_value());
      EXPECT_EQ(*after, before);
      continue;
    }
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->state, c.answer_state);
    EXPECT_FALSE((*answer)->cancel_requested);
    EXPECT_NE((*answer)->updated_at, "1");
    ASSERT_TRUE(after->has_value());
    EXPECT_EQ((*after)->state, c.answer_state);
    EXPECT_FALSE((*after)->cancel_requested);
    // Everything the run recorded stays.
    EXPECT_EQ((*after)->requested_pages, before->requested_pages);
    EXPECT_EQ((*after)->owner_session_id, before->owner_session_id);
  }
}

TEST(PdfPauseWithoutALiveRun, RefusesWhatTheStoreRefuses) {
  kestrin_test::TempDir dir;
  PdfTranslationCancelState runs;
  EXPECT_EQ(pause_kestrin_pdf_run(dir.path(), "../x", "zh-CN", std::nullopt, runs).error(),
            "项目 id 不安全。");
  EXPECT_EQ(pause_kestrin_pdf_run(dir.path(), "job-1", " ", std::nullopt, runs).error(),
            "请选择目标语言。");
}

// A pause that reaches a live run writes nothing: the run owns its file.
TEST(PdfPauseOfALiveRun, SignalsTheRunAndLeavesItsFileAlone) {
  kestrin_test::TempDir dir;
  const fs::path root = dir.path() / "jobs";
  fs::create_directories(root / "job-1");
  PdfTranslationCancelState runs;
  ASSERT_EQ(runs.try_begin_pdf_run(kestrin_jobs::pdf_run_key("job-1", "zh-CN"), "run-pdf-2"),
            PdfTranslationCancelState::Admission::Admitted);
  // The file still holds the language's previous run (the live one is setting up).
  auto previous = PdfTranslationRun::create("run-pdf-1", "job-1", "zh-CN", "continue", {1},
                                            "session-1-1");
  previous.state = "completed";
  ASSERT_TRUE(run_state::write_pdf_run_state(root / "job-1", previous));
  auto answer = pause_kestrin_pdf_run(root, "job-1", "zh-CN", std::nullopt, runs);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  EXPECT_TRUE(runs.is_pdf_run_cancelled(kestrin_jobs::pdf_run_key("job-1", "zh-CN"), "run-pdf-2"));
  EXPECT_EQ(**run_state::read_pdf_run_state(root / "job-1", "zh-CN"), previous);

  // Once the live run has written its own record, the answer shows it pausing.
  auto live = PdfTranslationRun::create("run-pdf-2", "job-1", "zh-CN", "continue", {1},
                                        runs.owner_session_id());
  ASSERT_TRUE(run_state::write_pdf_run_state(root / "job-1", live));
  answer = pause_kestrin_pdf_run(root, "job-1", "zh-CN", std::nullopt, runs);
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ((*answer)->state, "pausing");
  EXPECT_TRUE((*answer)->cancel_requested);
  EXPECT_EQ(**run_state::read_pdf_run_state(root / "job-1", "zh-CN"), live);
  runs.end_run();
}

}  // namespace
