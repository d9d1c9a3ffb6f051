/*
 * Runs one PDF translation end to end against a fake model server, then checks what it left
 * behind: the answer, the run record, the page files, the progress events, the timeline, the
 * diagnostics profile and the job index. The run id read from the run record ties these together,
 * since pages, events and the profile's file name must all carry it. A second, identical request
 * must then find nothing to do, so its checks depend on the state the first one left on disk.
 */
#include <gtest/gtest.h>

#include <set>

#include "pdf_run_fixture.h"

namespace {

using namespace kestrin_test;

TEST(PdfRunE2e, TranslatesPagesOfARealManualPageByPage) {
  PdfRunApp app;
  FakeModelServer server;
  const std::string job = app.import_pdf(kManual);
  const fs::path dir = app.job_dir(job);

  auto done = app.call("translate_kestrin_pdf_pages", translate_args(job, "2-4", server), 300s);
  ASSERT_TRUE(done.contains("ok")) << done;
  const Json& pages = done["ok"];
  EXPECT_EQ(pages["schemaVersion"], 2);
  // The source count covers the whole manual, while the page list below holds just the three
  // requested pages.
  EXPECT_EQ(pages["sourcePageCount"], 36);
  EXPECT_EQ(pages["targetLang"], "zh-CN");
  ASSERT_EQ(pages["pages"].size(), 3u) << pages;

  const Json run = read_json_file(dir / "pdf_run.zh-CN.json");
  const std::string run_id = run["runId"];
  EXPECT_TRUE(run_id.starts_with("run-pdf-"));
  EXPECT_EQ(run["state"], "completed");
  EXPECT_EQ(run["mode"], "continue");
  EXPECT_EQ(run["requestedPages"], Json({2, 3, 4}));
  EXPECT_EQ(run["completedPages"], Json({2, 3, 4}));
  EXPECT_EQ(run["failedPages"], Json::array());
  EXPECT_EQ(run["currentChunk"], Json::array());
  EXPECT_EQ(run["cancelRequested"], false);
  EXPECT_TRUE(run["ownerSessionId"].get<std::string>().starts_with("session-"));

  for (const auto& page : pages["pages"]) {
    const auto number = page["pageNumber"].get<int>();
    EXPECT_EQ(page["status"], "translated");
    EXPECT_EQ(page["lastRunId"], run_id);
    // The page number is padded to four digits, so page 2 is expected at
    // translated-pages/zh-CN/page-0002.pdf, relative to the job folder.
    const std::string relative = fmt::format("translated-pages/zh-CN/page-{:04}.pdf", number);
    EXPECT_EQ(page["translatedPdfPath"], relative);
    const fs::path artifact = dir / relative;
    ASSERT_TRUE(fs::is_regular_file(artifact)) << artifact;
    EXPECT_EQ(page["artifactBytes"], fs::file_size(artifact));
    EXPECT_EQ(qpdf_pages(artifact), 1);
    // Another reader sees the fake's translation on the page.
    EXPECT_NE(pdf_text(artifact).find("Chinese"), std::string::npos) << number;
  }

  // Each page queued once, then committed once; the window's own progress too.
  std::vector<std::pair<int, std::string>> progress;
  for (const auto& e : app.events("kestrin-pdf-page-progress")) {
    EXPECT_EQ(e["jobId"], job);
    EXPECT_EQ(e["runId"], run_id);
    EXPECT_EQ(e["targetLang"], "zh-CN");
    progress.emplace_back(e["pageNumber"].get<int>(), e["status"].get<std::string>());
    if (e["status"] == "queued") {
      // Exactly the four fields read above plus the status: a queued event carries no result
      // fields yet.
      EXPECT_EQ(e.size(), 5u) << e;
    } else {
      EXPECT_EQ(e["resultKind"], "translated");
      EXPECT_TRUE(e.contains("translatedUnitCount"));
    }
  }
  // Three pages with two events each make six; stopping here on a mismatch keeps the fixed indexes
  // below in range.
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_EQ(progress[0], std::make_pair(2, std::string("queued")));
  EXPECT_EQ(progress[1], std::make_pair(3, std::string("queued")));
  EXPECT_EQ(progress[2], std::make_pair(4, std::string("queued")));
  std::set<int> committed;
  // Commits may come in any page order, but only after all three queued events. A page committed
  // twice makes insert return false.
  for (std::size_t i = 3; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].second, "translated");
    EXPECT_TRUE(committed.insert(progress[i].first).second);
  }
  EXPECT_EQ(committed, (std::set<int>{2, 3, 4}));
  EXPECT_FALSE(app.events("kestrin-pdf2zh-progress").empty());

  EXPECT_EQ(timeline_events(dir),
            (std::vector<std::string>{"translation.requested", "run.started", "chunk.started",
                                      "page.committed", "page.committed", "page.committed",
                                      "chunk.completed", "run.completed"}));
  const Json profile =
      read_json_file(dir / "diagnostics" / ("pdf-translation-profile-" + run_id + ".json"));
  EXPECT_EQ(profile["status"], "completed");
  EXPECT_EQ(profile["pagesRequested"], 3);
  EXPECT_EQ(profile["pagesTranslated"], 3);
  // One invocation for three pages matches the single chunk in the timeline above.
  EXPECT_EQ(profile["invocationCount"], 1);
  EXPECT_GT(profile["vesk"]["requestCount"].get<int>(), 0);
  // The run's scratch folders are gone.
  EXPECT_FALSE(fs::exists(dir / ".tmp" / "pdf-runs" / run_id));

  // The job's index entry and translation file count the pages.
  const Json index = read_json_file(app.jobs_root() / "index.json");
  ASSERT_EQ(index["jobs"].size(), 1u);
  EXPECT_EQ(index["jobs"][0]["segmentCount"], 36);
  EXPECT_EQ(index["jobs"][0]["completedSegments"], 3);
  // Three of 36 pages are done, and a partly translated job still counts as untranslated in the
  // index.
  EXPECT_EQ(index["jobs"][0]["status"], "untranslated");
  const Json files = read_json_file(dir / "translation_files.json");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["completedSegments"], 3);

  // Asked again without force, nothing is left to do: no run, no new run state.
  app.forget_events();
  auto again = app.call("translate_kestrin_pdf_pages", translate_args(job, "2-4", server), 60s);
  ASSERT_TRUE(again.contains("ok")) << again;
  EXPECT_EQ(again["ok"], pages);
  // Comparing the whole record also catches a new run that ended the same way, because its runId
  // would differ.
  EXPECT_EQ(read_json_file(dir / "pdf_run.zh-CN.json"), run);
  const auto events = timeline_events(dir);
  // The timeline still holds the first request's lines, so only its last two entries belong to
  // this one.
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"translation.requested", "translation.skipped"}));
  EXPECT_TRUE(app.events("kestrin-pdf-page-progress").empty());
}

}  // namespace
