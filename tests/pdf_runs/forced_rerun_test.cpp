// Forced runs over pages translated before: a window whose text never reached
// the model is refused without costing any page its earlier translation, the
// run goes on with the next window, and a process killed at any step of a
// forced run leaves every earlier translation in place.
#include <gtest/gtest.h>

#include "common/child_process.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "kestrin_jobs/pdf_repair.h"
#include "kestrin_jobs/pdf_run.h"
#include "pdf/page_state.h"
#include "pdf_run_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace kestrin_test;
namespace page_state = kestrin_pdf::page_state;

constexpr std::string_view kNoTextSent =
    "PDF 重翻没有向翻译模型发送任何文本，已拒绝复用旧译文。请确认该页包含可提取文本后再试。";

// Three pages: rows of figures (text units, but nothing a model translates),
// prose, and figures again.
fs::path figures_prose_figures(const TempDir& work) {
  return pdf_of_kinds(work.path(), {"figures", "mixed", "figures"});
}

// One page window per page, with the lightning protocol.
Json lightning_args(const std::string& job, const std::string& pages, const FakeModelServer& server,
                    bool force) {
  Json args = translate_args(job, pages, server, force);
  args["providerId"] = "vesk-lightning-contents";
  return args;
}

std::map<std::string, std::optional<std::string>> one_page_windows_env() {
  auto env = quiet_env();
  env["KESTRIN_PDF_LIGHTNING_PAGE_CHUNK_SIZE"] = "1";
  return env;
}

const Json* page_of(const Json& state, int page) {
  for (const auto& p : state["pages"]) {
    if (p["pageNumber"] == page) return &p;
  }
  return nullptr;
}

TEST(ForcedRerun, AWindowThatSendsNoTextKeepsItsPagesAndTheRunGoesOn) {
  PdfRunApp app(one_page_windows_env());
  TempDir work;
  const std::string job = app.import_pdf(figures_prose_figures(work));
  const fs::path dir = app.job_dir(job);
  const fs::path pages = dir / "translated-pages" / "zh-CN";
  FakeModelServer server;
  // The first run translates the three pages in one window, which sends the
  // prose, so the figure pages come out translated with it.
  auto first = app.call("translate_kestrin_pdf_pages", translate_args(job, "1-3", server), 300s);
  ASSERT_TRUE(first.contains("ok")) << first;
  const Json before = read_json_file(dir / "pdf_pages.zh-CN.json");
  const std::string page1 = read_file(pages / "page-0001.pdf");
  const std::string page3 = read_file(pages / "page-0003.pdf");

  auto forced =
      app.call("translate_kestrin_pdf_pages", lightning_args(job, "1-3", server, true), 300s);
  // The process lives and says why the run did not redo every page.
  ASSERT_EQ(forced.value("err", ""), kNoTextSent) << forced;
  const Json run = read_json_file(dir / "pdf_run.zh-CN.json");
  EXPECT_EQ(run["state"], "failed");
  EXPECT_EQ(run["lastError"], kNoTextSent);
  EXPECT_EQ(run["completedPages"], Json({2}));
  EXPECT_EQ(run["failedPages"], Json({1, 3}));
  // Every window ran: the refusal of the first did not end the run.
  const auto events = timeline_events(dir, run["runId"].get<std::string>());
  EXPECT_EQ(std::count(events.begin(), events.end(), "chunk.completed"), 3);

  const Json after = read_json_file(dir / "pdf_pages.zh-CN.json");
  for (const int page : {1, 3}) {
    SCOPED_TRACE(page);
    const Json* was = page_of(before, page);
    const Json* is = page_of(after, page);
    ASSERT_TRUE(was && is);
    EXPECT_EQ((*is)["status"], "translated");
    EXPECT_EQ((*is)["translatedPdfPath"], (*was)["translatedPdfPath"]);
    EXPECT_EQ((*is)["artifactVersion"], (*was)["artifactVersion"]);
    EXPECT_EQ((*is)["lastRunId"], (*was)["lastRunId"]);
    EXPECT_EQ((*is)["error"], kNoTextSent);
  }
  EXPECT_EQ(read_file(pages / "page-0001.pdf"), page1);
  EXPECT_EQ(read_file(pages / "page-0003.pdf"), page3);
  // The prose page was translated again.
  EXPECT_EQ((*page_of(after, 2))["lastRunId"], run["runId"]);
  EXPECT_TRUE((*page_of(after, 2))["error"].is_null());

  // The export still has all three translated pages.
  const fs::path out = work / "export.pdf";
  auto exported =
      app.call("export_kestrin_translated_pdf",
               {{"jobId", job}, {"targetLang", "zh-CN"}, {"targetPath", out.string()}}, 120s);
  ASSERT_TRUE(exported.contains("ok")) << exported;
  EXPECT_EQ(qpdf_pages(out), 3);
}

// The forced run of the stand-in application, killed with SIGKILL just before
// each step of its file writes in turn, until a run gets through every step.
// After each kill, and after the repair the next session makes, every page
// keeps a translation: the figure pages exactly the earlier one, the prose page
// the earlier one or a whole new one.
TEST(ForcedRerun, AKillAtEveryStepKeepsEveryEarlierTranslation) {
  ScopedEnv resources("KESTRIN_RESOURCE_DIR", std::string(KESTRIN_TEST_RESOURCE_DIR));
  ScopedEnv compression("KESTRIN_PDF_PAGE_ARTIFACT_COMPRESSION", "off");
  ScopedEnv windows("KESTRIN_PDF_LIGHTNING_PAGE_CHUNK_SIZE", "1");
  RecordedApp app;
  install_built_pack(app.local_data_dir());
  TempDir work;
  fs::create_directories(app.jobs_root());
  const auto imported = kestrin_jobs::import::import_kestrin_document_from_path(
      app.jobs_root(), figures_prose_figures(work).string());
  ASSERT_TRUE(imported) << imported.error();
  const std::string job = imported->job.id;
  const fs::path dir = app.jobs_root() / job;
  FakeModelServer server;
  kestrin_jobs::PdfTranslationCancelState runs;
  kestrin_jobs::TranslatePdfPagesRequest first;
  first.job_id = job;
  first.page_selection = "1-3";
  first.target_lang = "zh-CN";
  first.vesk_base_url = server.base_url();
  // One window over the three pages (the batch-chat protocol): it sends the
  // prose, so the figure pages come out translated with it.
  ASSERT_TRUE(kestrin_jobs::translate_kestrin_pdf_pages(*app.app, first, runs));

  std::map<int, std::string> earlier;
  for (const int page : {1, 2, 3}) {
    earlier[page] = read_file(dir / fmt::format("translated-pages/zh-CN/page-{:04}.pdf", page));
  }
  const fs::path kept = work / "job-before";
  fs::copy(dir, kept, fs::copy_options::recursive);

  const auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto state = page_state::read_pdf_page_translation_state(dir, 3, "zh-CN");
    ASSERT_TRUE(state) << state.error();
    for (const std::uint32_t page : {1u, 2u, 3u}) {
      SCOPED_TRACE(page);
      const auto record = std::find_if(state->pages.begin(), state->pages.end(),
                                       [&](const auto& p) { return p.page_number == page; });
      ASSERT_NE(record, state->pages.end());
      EXPECT_EQ(record->status, "translated");
      ASSERT_TRUE(record->translated_pdf_path);
      const fs::path file = dir / *record->translated_pdf_path;
      ASSERT_TRUE(fs::is_regular_file(file));
      if (page == 2) {
        EXPECT_EQ(qpdf_pages(file), 1);
      } else {
        EXPECT_EQ(read_file(file), earlier[page]);
      }
    }
  };

  long step = 1;
  for (;; ++step) {
    fs::remove_all(dir);
    fs::copy(kept, dir, fs::copy_options::recursive);
    kestrin_common::ChildProcess::Options options;
    options.program = KESTRIN_FORCED_RUN_DRIVER;
    options.args = {(app.dir.path() / "data").string(), job, "1-3", server.base_url(),
                    std::to_string(step)};
    options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
    options.stderr_mode = kestrin_common::ChildProcess::Stdio::Null;
    auto child = kestrin_common::ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    const int status = child->wait();
    check(fmt::format("killed before step {}", step));
    ASSERT_TRUE(kestrin_jobs::repair_pdf_job_inner(*app.app, runs, job));
    check(fmt::format("killed before step {}, then repaired", step));
    if (status != 128 + SIGKILL) {
      // Got through every step: refused for the figure pages, as it must be.
      EXPECT_EQ(status, 1);
      break;
    }
    ASSERT_LT(step, 400) << "the run never got through";
  }
  EXPECT_GT(step, 10);  // the kills met the run at its writes, not before them
}

}  // namespace
