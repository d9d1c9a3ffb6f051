// Runs that are not forced: a window whose pages had text of which nothing went
// to the model translates none of them, its pages fail with the reason, and
// the run record and the run's end line name the text units sent.
#include <gtest/gtest.h>

#include "pdf_run_fixture.h"

namespace {

using namespace kestrin_test;

constexpr std::string_view kNoTextSent =
    "PDF 重翻没有向翻译模型发送任何文本，已拒绝复用旧译文。请确认该页包含可提取文本后再试。";

// One page window per page, with the lightning protocol.
Json one_window_per_page_args(const std::string& job, const std::string& pages,
                              const FakeModelServer& server) {
  Json args = translate_args(job, pages, server, false);
  args["providerId"] = "vesk-lightning-contents";
  return args;
}

const Json* page_of(const Json& state, int page) {
  for (const auto& p : state["pages"]) {
    if (p["pageNumber"] == page) return &p;
  }
  return nullptr;
}

// The details of the run's last event (its end line).
Json run_end_details(const fs::path& job_dir, const std::string& run_id) {
  Json last;
  for (const auto& line : timeline_lines(job_dir)) {
    if (line.value("runId", "") == run_id) last = line;
  }
  return last;
}

TEST(NoTextSent, APageWhoseTextNeverReachedTheModelFailsAndTheRunSaysSo) {
  auto env = quiet_env();
  env["KESTRIN_PDF_LIGHTNING_PAGE_CHUNK_SIZE"] = "1";
  PdfRunApp app(env);
  TempDir work;
  // Rows of figures, prose, and a page without any text.
  const std::string job = app.import_pdf(pdf_of_kinds(work.path(), {"figures", "mixed", "blank"}));
  const fs::path dir = app.job_dir(job);
  FakeModelServer server;

  // The figure page alone: its window sends nothing.
  auto figures =
      app.call("translate_kestrin_pdf_pages", one_window_per_page_args(job, "1", server), 300s);
  ASSERT_EQ(figures.value("err", ""), kNoTextSent) << figures;
  Json run = read_json_file(dir / "pdf_run.zh-CN.json");
  EXPECT_EQ(run["state"], "failed");
  EXPECT_EQ(run["lastError"], kNoTextSent);
  EXPECT_EQ(run["failedPages"], Json({1}));
  EXPECT_EQ(run["completedPages"], Json::array());
  EXPECT_EQ(run["sentUnitCount"], 0);
  Json end = run_end_details(dir, run["runId"]);
  EXPECT_EQ(end["event"], "run.failed");
  EXPECT_EQ(end["details"]["sentUnitCount"], 0);

  Json pages = read_json_file(dir / "pdf_pages.zh-CN.json");
  const Json* page1 = page_of(pages, 1);
  ASSERT_TRUE(page1);
  EXPECT_EQ((*page1)["status"], "failed");
  EXPECT_EQ((*page1)["error"], kNoTextSent);
  EXPECT_TRUE((*page1)["translatedPdfPath"].is_null());
  EXPECT_EQ((*page1)["lastRunId"], run["runId"]);
  EXPECT_FALSE(fs::exists(dir / "translated-pages" / "zh-CN" / "page-0001.pdf"));

  // The prose page and the page without text: both pass, and the run names
  // the units it sent.
  auto rest =
      app.call("translate_kestrin_pdf_pages", one_window_per_page_args(job, "2-3", server), 300s);
  ASSERT_TRUE(rest.contains("ok")) << rest;
  run = read_json_file(dir / "pdf_run.zh-CN.json");
  EXPECT_EQ(run["state"], "completed");
  EXPECT_TRUE(run["lastError"].is_null());
  EXPECT_EQ(run["completedPages"], Json({2, 3}));
  pages = read_json_file(dir / "pdf_pages.zh-CN.json");
  const Json* prose = page_of(pages, 2);
  const Json* blank = page_of(pages, 3);
  ASSERT_TRUE(prose && blank);
  EXPECT_EQ((*prose)["status"], "translated");
  EXPECT_TRUE((*prose)["translatedPdfPath"].is_string());
  EXPECT_EQ((*blank)["status"], "translated");
  EXPECT_EQ((*blank)["resultKind"], "no_text");
  const auto sent = run["sentUnitCount"].get<std::uint64_t>();
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, (*prose)["sourceUnitCount"].get<std::uint64_t>());
  end = run_end_details(dir, run["runId"]);
  EXPECT_EQ(end["event"], "run.completed");
  EXPECT_EQ(end["details"]["sentUnitCount"], sent);
  // The figure page keeps its reason.
  EXPECT_EQ((*page_of(pages, 1))["error"], kNoTextSent);
}

}  // namespace
