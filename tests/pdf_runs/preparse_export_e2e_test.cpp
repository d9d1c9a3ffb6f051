// The pre-parse and the export beside real runs over `kestrin --headless`: a
// run finds the window the pre-parse prepared, and an export goes on while a
// run commits pages, without either losing the other's record.
#include <gtest/gtest.h>

#include "pdf_run_fixture.h"

namespace {

using namespace kestrin_test;

// The "chunk.completed" details of a job's first chunk.
Json first_chunk(const fs::path& job_dir) {
  for (const auto& line : timeline_lines(job_dir)) {
    if (line["event"] == "chunk.completed" && line["details"]["chunkIndex"] == 0) {
      return line["details"];
    }
  }
  return nullptr;
}

Json preparse_args(const std::string& job, const std::string& pages) {
  return {{"jobId", job},
          {"pageSelection", pages},
          {"targetLang", "zh-CN"},
          {"providerId", "vesk-mobile-batch-chat"},
          {"sourceLang", "auto"}};
}

std::string page_text(const fs::path& pdf, int page) {
  auto text = run_tool("/usr/bin/pdftotext", {"-f", std::to_string(page), "-l",
                                              std::to_string(page), pdf.string(), "-"});
  return text;
}

// Pre-parsed, then translated over the same selection: the run's first window
// takes the layout from the worker's memory, or, after a restart of the
// application, from the job's persistent layout cache.
TEST(PdfPreparseE2e, TheRunsFirstWindowFindsTheLayoutReady) {
  PdfRunApp app;
  FakeModelServer server;
  const std::string warm = app.import_pdf(kManual);
  const std::string cold = app.import_pdf(kManual);

  for (const auto& job : {warm, cold}) {
    const Json prepared = app.call("preparse_kestrin_pdf_pages", preparse_args(job, "3-14"), 300s);
    ASSERT_TRUE(prepared.contains("ok")) << prepared;
    EXPECT_EQ(prepared["ok"]["status"], "prepared");
    EXPECT_EQ(prepared["ok"]["pages"], Json({3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  }

  auto done = app.call("translate_kestrin_pdf_pages", translate_args(warm, "3-14", server), 300s);
  ASSERT_TRUE(done.contains("ok")) << done;
  Json chunk = first_chunk(app.job_dir(warm));
  EXPECT_EQ(chunk["pages"], Json({3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(chunk["prepareCacheHit"], true);
  EXPECT_EQ(chunk["prepareCacheTier"], "memory");

  // A new application process has a new worker: only the disk cache is left.
  app.kill();
  app.start();
  done = app.call("translate_kestrin_pdf_pages", translate_args(cold, "3-14", server), 300s);
  ASSERT_TRUE(done.contains("ok")) << done;
  chunk = first_chunk(app.job_dir(cold));
  EXPECT_EQ(chunk["prepareCacheHit"], true);
  EXPECT_EQ(chunk["prepareCacheTier"], "disk");

  // While a run is live (its model server never answers), a pre-parse steps
  // aside and leaves no trace.
  FakeModelServer hanging({"--hang"});
  const std::string third = app.import_pdf(kManual);
  const Json run = app.send("translate_kestrin_pdf_pages", translate_args(third, "1-4", hanging));
  ASSERT_TRUE(app.wait_event("kestrin-pdf-page-progress",
                             [&](const Json& p) { return p["jobId"] == third; }));
  const auto lines_before = read_file(app.job_dir(warm) / "diagnostics" / "pdf-timeline.jsonl");
  const Json skipped = app.call("preparse_kestrin_pdf_pages", preparse_args(warm, "20-22"));
  EXPECT_EQ(skipped["ok"], (Json{{"reason", "translation-active"}, {"status", "skipped"}}));
  EXPECT_EQ(read_file(app.job_dir(warm) / "diagnostics" / "pdf-timeline.jsonl"), lines_before);
  EXPECT_TRUE(app.call("cancel_kestrin_translated_pdf").contains("ok"));
  EXPECT_TRUE(app.answer(run).contains("err"));
}

// An export of one job while another job's run commits pages, and an export
// of the running job itself: both answer with whole files, and the index
// keeps the export's record and the run's page counts alike.
TEST(PdfExportE2e, ExportsWhileARunCommitsPages) {
  PdfRunApp app;
  FakeModelServer server;
  // Answers the first requests and then never again: the run commits some
  // pages and stays live until it is cancelled.
  FakeModelServer stalling({"--hang-from", "4"});
  const std::string done_job = app.import_pdf(kManual);
  const std::string running_job = app.import_pdf(kManual);
  ASSERT_TRUE(app.call("translate_kestrin_pdf_pages", translate_args(done_job, "2-3", server), 300s)
                  .contains("ok"));

  const Json run =
      app.send("translate_kestrin_pdf_pages", translate_args(running_job, "1-10", stalling));
  const auto committed = app.wait_event("kestrin-pdf-page-progress", [&](const Json& p) {
    return p["jobId"] == running_job && p["status"] == "translated";
  });
  ASSERT_TRUE(committed);
  const int committed_page = (*committed)["pageNumber"];

  const fs::path other = app.data_dir().parent_path().parent_path() / "out" / "done.pdf";
  const Json exported = app.call("export_kestrin_translated_pdf",
                                 {{"jobId", done_job}, {"targetPath", other.string()}}, 120s);
  ASSERT_TRUE(exported.contains("ok")) << exported;
  const auto check = run_tool("/usr/bin/qpdf", {"--check", other.string()});
  EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
  EXPECT_EQ(qpdf_pages(other), 36);
  EXPECT_NE(page_text(other, 2).find("Chinese"), std::string::npos);
  EXPECT_NE(page_text(other, 3).find("Chinese"), std::string::npos);
  EXPECT_EQ(page_text(other, 4).find("Chinese"), std::string::npos);

  // The running job's own export has what its page state holds right now.
  const fs::path mid = app.data_dir().parent_path().parent_path() / "out" / "mid-run.pdf";
  const Json mid_run = app.call("export_kestrin_translated_pdf",
                                {{"jobId", running_job}, {"targetPath", mid.string()}}, 120s);
  ASSERT_TRUE(mid_run.contains("ok")) << mid_run;
  EXPECT_EQ(qpdf_pages(mid), 36);
  EXPECT_NE(page_text(mid, committed_page).find("Chinese"), std::string::npos);
  EXPECT_FALSE(app.driver().wait_answer(run, 0ms)) << "the run was live throughout";

  EXPECT_TRUE(app.call("cancel_kestrin_translated_pdf").contains("ok"));
  EXPECT_TRUE(app.answer(run).contains("err"));
  const Json state = read_json_file(app.job_dir(running_job) / "pdf_pages.zh-CN.json");
  int translated = 0;
  for (const auto& page : state["pages"]) translated += page["status"] == "translated" ? 1 : 0;
  EXPECT_GE(translated, 1);
  const Json index = read_json_file(app.jobs_root() / "index.json");
  ASSERT_EQ(index["jobs"].size(), 2u);
  for (const auto& entry : index["jobs"]) {
    if (entry["id"] == done_job) {
      EXPECT_EQ(entry["exportedAt"], exported["ok"]["job"]["exportedAt"]);
      EXPECT_EQ(entry["completedSegments"], 2);
    } else {
      EXPECT_EQ(entry["exportedAt"], mid_run["ok"]["job"]["exportedAt"]);
      EXPECT_EQ(entry["completedSegments"], translated);
    }
  }
}

}  // namespace
