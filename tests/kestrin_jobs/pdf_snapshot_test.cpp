// The snapshot of a PDF job: its fields for a job never translated, mid-run,
// paused, failed and completed; the live-run overlay and when it does not
// apply; the commands over the headless application.
#include "kestrin_jobs/pdf_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrin_jobs/import.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/profile.h"
#include "pdf/page_artifact_compression.h"
#include "pdf/page_state.h"
#include "pdf/run_state.h"
#include "support/app_harness.h"
#include "support/headless_driver.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace page_state = kestrin_pdf::page_state;
namespace run_state = kestrin_pdf::run_state;
namespace page_artifact_compression = kestrin_pdf::page_artifact_compression;
using Json = nlohmann::json;
using kestrin_jobs::PdfTranslationCancelState;
using kestrin_test::PdfSpec;
using run_state::PdfTranslationRun;

// Each test starts from a freshly imported four-page job. It writes page and run records straight
// into the job's folder, then reads them back through the snapshot command. A run counts as live
// only once it is begun on runs_; writing its record is not enough.
class PdfSnapshot : public ::testing::Test {
 protected:
  // Members are built in the order of declaration, so the variable is set before the harness
  // starts and stays set until the harness is gone.
  kestrin_test::ScopedEnv resources_{"KESTRIN_RESOURCE_DIR",
                                     std::string(KESTRIN_TEST_RESOURCE_DIR)};
  // Outlives the harness, whose pool may still run a fake compressor that
  // waits for a file in it.
  kestrin_test::TempDir gates_;
  kestrin_test::AppHarness h_;
  // The same object is registered with the application and passed to the commands, so both sides
  // agree on the live run and on the session id.
  std::shared_ptr<PdfTranslationCancelState> runs_ = std::make_shared<PdfTranslationCancelState>();
  kestrin_test::TempDir inputs_;
  std::string job_;
  fs::path dir_;

  void SetUp() override {
    ASSERT_TRUE(h_.states.manage(runs_));
    fs::create_directories(h_.jobs_root());
    const auto pdf = kestrin_test::write_pdf(inputs_ / "four.pdf",
                                             PdfSpec{.page_texts = {"a", "b", "c", "d"}});
    auto bundle =
        kestrin_jobs::import::import_kestrin_document_from_path(h_.jobs_root(), pdf.string());
    ASSERT_TRUE(bundle) << bundle.error();
    job_ = bundle->job.id;
    // The job's folder is named after its id, and the helpers below read and write their records
    // there.
    dir_ = h_.jobs_root() / job_;
  }

  // The command's answer, as the interface receives it.
  Json snapshot(std::optional<std::string> lang = "zh-CN") {
    // A failed command is recorded as a test failure and gives a null Json, so the error is not
    // dereferenced as a value.
    auto s = kestrin_jobs::get_kestrin_pdf_snapshot(h_.app, job_, lang, *runs_);
    EXPECT_TRUE(s) << s.error();
    return s ? Json::parse(kestrin_common::strict_json::compact_text(*s)) : Json();
  }

  // Page records of zh-CN: page -> status, with an artifact for translated ones.
  void pages(const std::vector<std::pair<std::uint32_t, std::string>>& records) {
    // Starts from what is on disk, so a second call adds to or replaces earlier records. In
    // FailedAndCompleted, page 2 goes from failed to translated and page 4 is added while pages 1
    // and 3 stay.
    auto s = page_state::read_pdf_page_translation_state(dir_, 4, "zh-CN");
    ASSERT_TRUE(s);
    for (const auto& [n, status] : records) {
      std::optional<std::string> path;
      if (status == "translated") {
        path = page_state::pdf_page_relative_path_for_lang("zh-CN", n);
        // The file has to exist: the snapshot's repair would take a translated record without one
        // for a lost page and reset it.
        kestrin_test::write_pdf(dir_ / *path, PdfSpec{.page_texts = {"译文"}});
      }
      page_state::upsert_pdf_page_with_run(*s, n, status, path,
                                           status == "failed" ? std::optional<std::string>("boom")
                                                              : std::nullopt,
                                           "run-pdf-1");
    }
    ASSERT_TRUE(page_state::write_pdf_page_translation_state(dir_, *s));
  }

  // Writes the run record of zh-CN, replacing the one before it. An empty session stands for the
  // current one; another id makes the run look left over from an earlier process. The returned
  // copy lets a test change fields and write the record again.
  PdfTranslationRun run(const std::string& state, std::vector<std::uint32_t> chunk = {},
                        const std::string& session = "") {
    auto r = PdfTranslationRun::create("run-pdf-1", job_, "zh-CN", "continue", {1, 2, 3, 4},
                                       session.empty() ? runs_->owner_session_id() : session);
    r.state = state;
    r.current_chunk = std::move(chunk);
    EXPECT_TRUE(run_state::write_pdf_run_state(dir_, r));
    return r;
  }
};

// Reduces a snapshot to page number and status. Pages without a record stay out, so comparing the
// whole object also shows that no page was added or dropped.
Json statuses(const Json& snapshot) {
  Json out = Json::object();
  for (const auto& p : snapshot["pages"]["pages"]) {
    out[std::to_string(p["pageNumber"].get<int>())] = p["status"];
  }
  return out;
}

TEST_F(PdfSnapshot, NeverTranslated) {
  const Json s = snapshot();
  EXPECT_EQ(s["source"]["pageCount"], 4);
  EXPECT_EQ(s["source"]["filename"], "four.pdf");
  EXPECT_EQ(s["pages"]["schemaVersion"], 2);
  EXPECT_EQ(s["pages"]["sourcePageCount"], 4);
  EXPECT_EQ(s["pages"]["targetLang"], "zh-CN");
  EXPECT_EQ(s["pages"]["pages"], Json::array());
  EXPECT_TRUE(s["run"].is_null());
  // Pages without a record still count as pending: 4 in total, less 0 completed and 0 failed,
  // leaves 4.
  EXPECT_EQ(s["summary"], (Json{{"totalPages", 4}, {"completedPages", 0}, {"failedPages", 0},
                                {"pendingPages", 4}}));
  EXPECT_EQ(s["repairWarnings"], Json::array());
  // The parsed form sorts its keys; the order on the wire is checked on the text.
  const std::string text = kestrin_common::strict_json::compact_text(
      *kestrin_jobs::get_kestrin_pdf_snapshot(h_.app, job_, "zh-CN", *runs_));
  EXPECT_LT(text.find("\"source\""), text.find("\"pages\""));
  EXPECT_LT(text.find("\"pages\""), text.find("\"run\""));
  EXPECT_LT(text.find("\"run\""), text.find("\"summary\""));
  EXPECT_LT(text.find("\"summary\""), text.find("\"repairWarnings\""));
}

TEST_F(PdfSnapshot, MidRunShowsTheLiveRunsPages) {
  pages({{1, "translated"}, {2, "failed"}, {4, "pending"}});
  const PdfTranslationRun r = run("running", {2, 3});
  // The key and the run id must both match the record written above, or the overlay does not
  // apply.
  ASSERT_EQ(runs_->try_begin_pdf_run(kestrin_jobs::pdf_run_key(job_, "zh-CN"), "run-pdf-1"),
            PdfTranslationCancelState::Admission::Admitted);
  const std::string on_disk = kestrin_test::read_file(dir_ / "pdf_pages.zh-CN.json");

  const Json s = snapshot();
  // Page 1 keeps its finished result. Pages 2 and 3 are in the current chunk, so both show as
  // translating, although 2 had failed and 3 had no record. Page 4 belongs to the run but not to
  // the chunk, so it is queued.
  EXPECT_EQ(statuses(s), (Json{{"1", "translated"}, {"2", "translating"}, {"3", "translating"},
                               {"4", "queued"}}));
  // Index 2 is page 3, which has no record on disk. The overlay makes one up from the run, with
  // the run's time and id and no path.
  const Json& added = s["pages"]["pages"][2];
  EXPECT_EQ(added["updatedAt"], r.updated_at);
  EXPECT_EQ(added["lastRunId"], "run-pdf-1");
  EXPECT_TRUE(added["translatedPdfPath"].is_null());
  EXPECT_EQ(s["run"]["state"], "running");
  // The counts are taken after the overlay: the old failure of page 2 is no longer counted, and 4
  // - 1 - 0 leaves 3 pending.
  EXPECT_EQ(s["summary"], (Json{{"totalPages", 4}, {"completedPages", 1}, {"failedPages", 0},
                                {"pendingPages", 3}}));
  // The overlay is in the answer only.
  EXPECT_EQ(kestrin_test::read_file(dir_ / "pdf_pages.zh-CN.json"), on_disk);
  runs_->end_run();
}

TEST_F(PdfSnapshot, APauseUnderWayShowsAsPausingUntilTheRunEnds) {
  pages({{1, "translated"}});
  run("running", {2, 3});
  const std::string key = kestrin_jobs::pdf_run_key(job_, "zh-CN");
  ASSERT_EQ(runs_->try_begin_pdf_run(key, "run-pdf-1"),
            PdfTranslationCancelState::Admission::Admitted);
  // With the run live but no pause asked for, the stored state passes through unchanged. This is
  // the baseline for the checks after the request.
  EXPECT_EQ(snapshot()["run"]["state"], "running");
  EXPECT_EQ(snapshot()["run"]["cancelRequested"], false);
  // The pause reached the run, which still winds down its window.
  ASSERT_TRUE(runs_->request_cancel_for_run(key, std::string("run-pdf-1")));
  const Json s = snapshot();
  // This state comes from the live run's cancel request laid over the stored record, which still
  // says running, as the read from disk below confirms.
  EXPECT_EQ(s["run"]["state"], "pausing");
  EXPECT_EQ(s["run"]["cancelRequested"], true);
  // The live run's pages keep their overlay, and nothing is written.
  EXPECT_EQ(
      statuses(s),
      (Json{{"1", "translated"}, {"2", "translating"}, {"3", "translating"}, {"4", "queued"}}));
  EXPECT_EQ(run_state::read_pdf_run_state(dir_, "zh-CN").value()->state, "running");
  runs_->end_run();
  // Once the run is over its own record speaks again (here, as the test left it).
  EXPECT_EQ(snapshot()["run"]["state"], "running");
}

TEST_F(PdfSnapshot, NoOverlayUnlessTheRunIsThisSessionsLiveOne) {
  pages({{1, "translated"}, {2, "failed"}});
  struct Case {
    const char* what;
    std::string state;
    std::string live_key;  // empty: no live run
    std::string live_id;
  };
  const std::string key = kestrin_jobs::pdf_run_key(job_, "zh-CN");
  const std::vector<Case> cases = {
      {"paused", "paused", "", ""},
      {"failed", "failed", "", ""},
      {"running, but the live run is another language", "running",
       kestrin_jobs::pdf_run_key(job_, "en"), "run-pdf-1"},
      {"running, but the live run is a newer one", "running", key, "run-pdf-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The record carries this session's id, so a running one is not turned into a paused one. Page
    // 2 is in its chunk and would show as translating if the overlay applied.
    run(c.state, {2});
    if (!c.live_key.empty()) {
      ASSERT_EQ(runs_->try_begin_pdf_run(c.live_key, c.live_id),
                PdfTranslationCancelState::Admission::Admitted);
    }
    const Json s = snapshot();
    // Page 2 keeps its failure, and pages 3 and 4 do not appear as queued although the run covers
    // them.
    EXPECT_EQ(statuses(s), (Json{{"1", "translated"}, {"2", "failed"}}));
    EXPECT_EQ(s["run"]["state"], c.state);
    EXPECT_EQ(s["summary"]["failedPages"], 1);
    // The live run is ended before the next case, which may begin one of its own on the same
    // object.
    if (!c.live_key.empty()) runs_->end_run();
  }
}

TEST_F(PdfSnapshot, ARunLeftLiveByAnEarlierProcessComesBackPaused) {
  pages({{1, "translated"}});
  // The session id differs from the one runs_ holds, which marks the run as belonging to a process
  // that is gone.
  run("running", {2, 3}, "session-1-1");
  const Json s = snapshot();
  EXPECT_EQ(s["run"]["state"], "paused");
  EXPECT_EQ(s["run"]["lastError"], "上次翻译在应用退出时中断，已恢复为可继续状态。");
  // With the chunk emptied and the run paused, pages 2 and 3 get no overlay, so just the record of
  // page 1 is left.
  EXPECT_EQ(s["run"]["currentChunk"], Json::array());
  EXPECT_EQ(statuses(s), (Json{{"1", "translated"}}));
  // Unlike the overlay, this recovery is written back, so the record itself now says paused.
  const auto on_disk = run_state::read_pdf_run_state(dir_, "zh-CN");
  ASSERT_TRUE(on_disk && *on_disk);
  EXPECT_EQ((*on_disk)->state, "paused");
}

TEST_F(PdfSnapshot, FailedAndCompleted) {
  pages({{1, "translated"}, {2, "failed"}, {3, "translated"}});
  auto failed = run("failed");
  failed.last_error = "模型服务不可用";
  // run() has already stored the record without a message, so it is written a second time with
  // one.
  ASSERT_TRUE(run_state::write_pdf_run_state(dir_, failed));
  Json s = snapshot();
  EXPECT_EQ(s["run"]["state"], "failed");
  EXPECT_EQ(s["run"]["lastError"], "模型服务不可用");
  // Page 4 has no record and is counted as pending: 4 - 2 - 1 = 1.
  EXPECT_EQ(s["summary"], (Json{{"totalPages", 4}, {"completedPages", 2}, {"failedPages", 1},
                                {"pendingPages", 1}}));

  pages({{2, "translated"}, {4, "translated"}});
  run("completed");
  s = snapshot();
  EXPECT_EQ(s["run"]["state"], "completed");
  EXPECT_EQ(s["summary"], (Json{{"totalPages", 4}, {"completedPages", 4}, {"failedPages", 0},
                                {"pendingPages", 0}}));
  // The job's records follow the pages.
  const Json index = Json::parse(kestrin_test::read_file(h_.jobs_root() / "index.json"));
  // The index is a separate file from the page records, and its completedSegments counts the
  // translated pages of a PDF job.
  EXPECT_EQ(index["jobs"][0]["status"], "completed");
  EXPECT_EQ(index["jobs"][0]["completedSegments"], 4);
}

TEST_F(PdfSnapshot, TheLanguageComesFromTheArgumentOrTheDocument) {
  pages({{1, "translated"}});
  EXPECT_EQ(snapshot(std::nullopt)["pages"]["targetLang"], "zh-CN");
  EXPECT_EQ(snapshot(" zh-CN ")["pages"]["targetLang"], "zh-CN");
  // Finding page 1 shows that the spaces are trimmed before the records are looked up, and not
  // just in the reported language.
  EXPECT_EQ(statuses(snapshot(" zh-CN ")), (Json{{"1", "translated"}}));
  EXPECT_EQ(snapshot("   ")["pages"]["targetLang"], "zh-CN");
  // Records are kept per language, so the translated page of zh-CN does not show up under en.
  EXPECT_EQ(snapshot("en")["pages"]["pages"], Json::array());
}

TEST_F(PdfSnapshot, FailsWithTheStepsMessage) {
  auto unknown = kestrin_jobs::get_kestrin_pdf_snapshot(h_.app, "job-none", "en", *runs_);
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().empty());
  // The id names a folder under the jobs root, so one that climbs out of it is refused with a
  // message of its own.
  auto unsafe = kestrin_jobs::get_kestrin_pdf_snapshot(h_.app, "../x", "en", *runs_);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), "项目 id 不安全。");
  // JSON cut off in the middle must be reported with the file's name, not taken for a job without
  // translated pages.
  kestrin_test::write_file(dir_ / "pdf_pages.zh-CN.json", "{\"schemaVersion\":");
  auto broken = kestrin_jobs::get_kestrin_pdf_page_status(h_.app, job_, "zh-CN", *runs_);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("pdf_pages.zh-CN.json"), std::string::npos) << broken.error();
}

// A source grown far past what any job was imported with (here a sparse file
// of 20 GiB, the PDF's end gone) is refused from its size: the snapshot does
// not have the renderer scan it whole for a cross-reference table.
TEST_F(PdfSnapshot, ASourceGrownPastTheImportLimitIsRefusedWithoutBeingRead) {
  // The unsigned 64-bit literal matters: 20 shifted by 30 does not fit in a 32-bit int. The result
  // is 20 × 1024 MB, the 20480.0 MB in the message below.
  fs::resize_file(dir_ / "source.pdf", 20ull << 30);
  auto refused = kestrin_jobs::get_kestrin_pdf_snapshot(h_.app, job_, "zh-CN", *runs_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "PDF 超过当前版本的处理上限：文件大小 20480.0 MB，当前上限是 100 MB。");
}

// A compression pass swaps each page file through a backup. Snapshots taken
// all along it, whose repair would take a missing file for a lost page, must
// leave the pass alone: no page is reset and the pass ends with every page
// compressed and nothing left behind.
TEST_F(PdfSnapshot, SnapshotsDuringASlowCompressionPassResetNoPage) {
  // The pack's interpreter: Debian's Python with PyMuPDF, held at a gate the
  // test opens, so the pass is in progress while the snapshots run.
  const auto& profile = managed_pdf2zh::profile::current_profile();
  const auto layout = managed_pdf2zh::layout::Pdf2zhLayout::from_app(h_.app, profile);
  ASSERT_TRUE(layout);
  const fs::path python = layout->python_path(profile);
  const fs::path gate = gates_ / "gate";
  // Opened on every way out, so a failing test never leaves the pass waiting.
  struct OpenAtExit {
    fs::path gate;
    ~OpenAtExit() { kestrin_test::write_file(gate, ""); }
  } open_at_exit{gate};
  // The script stands in for the interpreter: it polls for the gate file every 10 ms, then exec
  // hands the same arguments to the real Python. It has to be in place before the first snapshot,
  // which starts the pass.
  kestrin_test::write_file(python, "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                                       "' ]; do sleep 0.01; done\nexec /usr/bin/python3 \"$@\"\n");
  fs::permissions(python, fs::perms::owner_all);

  auto s = page_state::read_pdf_page_translation_state(dir_, 4, "zh-CN");
  ASSERT_TRUE(s);
  std::vector<std::uintmax_t> before;
  for (std::uint32_t n = 1; n <= 4; ++n) {
    const std::string rel = page_state::pdf_page_relative_path_for_lang("zh-CN", n);
    // The padding gives compression something to remove, so that the size comparison at the end
    // can hold. This is why the pages are not written through pages().
    kestrin_test::write_pdf(dir_ / rel,
                            PdfSpec{.page_texts = {"译文 " + std::to_string(n)}, .content_padding = 200'000});
    before.push_back(fs::file_size(dir_ / rel));
    page_state::upsert_pdf_page_with_run(*s, n, "translated", rel, std::nullopt, "run-pdf-1");
  }
  ASSERT_TRUE(page_state::write_pdf_page_translation_state(dir_, *s));

  const auto all_translated = [](const Json& snap) {
    return statuses(snap) == Json{{"1", "translated"}, {"2", "translated"}, {"3", "translated"},
                                  {"4", "translated"}};
  };
  // The first snapshot's repair starts the pass, which waits at the gate.
  ASSERT_TRUE(all_translated(snapshot()));
  const std::string key = page_artifact_compression::compression_key(job_, "zh-CN");
  // A key can be registered by one task at a time, so being refused here proves that the pass is
  // under way and still waiting.
  ASSERT_FALSE(page_artifact_compression::try_register_compression_task(key)) << "no pass runs";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(all_translated(snapshot()));
  // From here on the page files are really being swapped while the loop below takes snapshots.
  kestrin_test::write_file(gate, "");

  // Snapshots keep coming until the pass has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int taken = 0;
  for (;;) {
    ASSERT_TRUE(all_translated(snapshot())) << "after " << taken << " snapshots";
    ++taken;
    // Registering succeeds once the pass has given up its key. The probe then holds the key
    // itself, so it hands it back at once.
    if (page_artifact_compression::try_register_compression_task(key)) {
      page_artifact_compression::unregister_compression_task(key);
      break;
    }
    // Makes a pass that never ends fail the test instead of looping forever.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  const Json last = snapshot();
  ASSERT_TRUE(all_translated(last));
  for (std::uint32_t n = 1; n <= 4; ++n) {
    // The pages are listed by number, so page n is at index n - 1.
    const Json& page = last["pages"]["pages"][n - 1];
    EXPECT_EQ(page["artifactCompression"], "compressed") << n;
    const fs::path file = dir_ / page_state::pdf_page_relative_path_for_lang("zh-CN", n);
    EXPECT_LT(fs::file_size(file), before[n - 1]) << n;
    // The recorded size must be that of the file now in place, not the one from before the swap.
    EXPECT_EQ(page["artifactBytes"], fs::file_size(file)) << n;
  }
  // A name with a leading dot here would be a working file that the swap did not clear away.
  for (const auto& entry : fs::directory_iterator(dir_ / "translated-pages/zh-CN")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

// Runs the commands through the headless application, where an answer holds either "ok" or "err".
// The steps build on each other: each removes one more of the job's files and checks what can
// still be rebuilt.
TEST(PdfSnapshotHeadless, SnapshotRepairAndListingAnswerOverTheProtocol) {
  kestrin_test::TempDir home;
  const auto pdf =
      kestrin_test::write_pdf(home / "in" / "paper.pdf", PdfSpec{.page_texts = {"x", "y"}});
  kestrin_test::HeadlessDriver app(home.path());
  const Json imported = app.call("import_kestrin_document_from_path", {{"path", pdf.string()}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const std::string job = imported["ok"]["job"]["id"];
  const fs::path dir = app.data_dir() / "com.kestrin.desktop" / "jobs" / job;
  ASSERT_TRUE(fs::exists(dir / "document.json")) << dir;
  // The index and source.pdf stay behind, and the repair rebuilds the document from those two.
  fs::remove(dir / "document.json");

  const Json repaired = app.call("repair_kestrin_pdf_job", {{"jobId", job}});
  ASSERT_TRUE(repaired.contains("ok")) << repaired.dump();
  EXPECT_EQ(repaired["ok"],
            (Json{{"jobId", job},
                  {"repaired", true},
                  {"recoverable", true},
                  {"warnings", {"document.json 缺失，已从索引和 source.pdf 重建 PDF 文档记录。"}}}));

  const Json snap = app.call("get_kestrin_pdf_snapshot", {{"jobId", job}});
  ASSERT_TRUE(snap.contains("ok")) << snap.dump();
  EXPECT_EQ(snap["ok"]["summary"]["totalPages"], 2);
  // No language was passed, so this one comes from the rebuilt document.
  EXPECT_EQ(snap["ok"]["pages"]["targetLang"], "zh-CN");
  const Json status = app.call("get_kestrin_pdf_page_status", {{"jobId", job}, {"targetLang", "en"}});
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["targetLang"], "en");

  fs::remove(dir / "segments.json");
  const Json listed = app.call("list_kestrin_jobs");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // Listing the jobs is enough to bring the removed file back; no repair command is sent for it.
  EXPECT_TRUE(fs::exists(dir / "segments.json"));

  fs::remove(dir / "source.pdf");
  // Without source.pdf there is nothing to rebuild from. The repair still answers "ok" and says so
  // in recoverable, while the snapshot after it fails.
  EXPECT_EQ(app.call("repair_kestrin_pdf_job", {{"jobId", job}})["ok"]["recoverable"], false);
  EXPECT_TRUE(app.call("get_kestrin_pdf_snapshot", {{"jobId", job}}).contains("err"));
}

}  // namespace
