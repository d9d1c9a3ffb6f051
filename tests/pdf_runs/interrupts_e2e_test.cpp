// PDF runs over `kestrin --headless` that something cuts short: the
// application killed, the job deleted, the local data cleared, the model
// server gone; and the pages that have nothing to translate.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pdf_run_fixture.h"

namespace {

using namespace kestrin_test;

// A model server that answers the requests page 2 alone needs (one text
// chunk per request, counted on a run of page 2 into another language) and
// hangs from then on: of "2-4", page 2 commits and the window then waits for
// good.
std::unique_ptr<FakeModelServer> stuck_after_page_two(PdfRunApp& app, const std::string& job) {
  FakeModelServer counting({"--batch-sizes", "1"});
  const auto alone =
      app.call("translate_kestrin_pdf_pages", translate_args(job, "2", counting, false, "en"), 300s);
  EXPECT_TRUE(alone.contains("ok")) << alone;
  const auto requests = counting.request_counts()["/v1/batch/chat"];
  EXPECT_GT(requests, 0u);
  app.forget_events();
  return std::make_unique<FakeModelServer>(std::vector<std::string>{
      "--batch-sizes", "1", "--hang-from", std::to_string(requests + 1)});
}

bool translated_page(const Json& payload, int page) {
  return payload["status"] == "translated" && payload["pageNumber"] == page;
}

// The names in the language's folder, hidden ones included.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PdfRunInterrupted, KilledMidWindowThenContinued) {
  PdfRunApp app;
  const std::string job = app.import_pdf(kManual);
  const fs::path dir = app.job_dir(job);
  const fs::path pages = dir / "translated-pages" / "zh-CN";
  {
    const auto stuck = stuck_after_page_two(app, job);
    app.send("translate_kestrin_pdf_pages", translate_args(job, "2-4", *stuck));
    ASSERT_TRUE(app.wait_event("kestrin-pdf-page-progress",
                               [](const Json& p) { return translated_page(p, 2); }));
    app.kill();
  }
  // What the killed run left: page 2 whole and recorded, no page half-written.
  const Json left = read_json_file(dir / "pdf_run.zh-CN.json");
  EXPECT_EQ(left["state"], "running");
  EXPECT_EQ(left["currentChunk"], Json({2, 3, 4}));
  for (const auto& name : names_in(pages)) {
    if (name.starts_with(".")) continue;  // a copy cut short is never a page
    EXPECT_EQ(name, "page-0002.pdf");
    EXPECT_EQ(qpdf_pages(pages / name), 1);
  }
  const std::string page2 = read_file(pages / "page-0002.pdf");

  app.start();
  // Looked at again, the run of the killed process is paused, not running.
  EXPECT_EQ(read_json_file(dir / "pdf_run.zh-CN.json")["state"], "paused");
  FakeModelServer healthy;
  auto done = app.call("translate_kestrin_pdf_pages", translate_args(job, "2-4", healthy), 300s);
  ASSERT_TRUE(done.contains("ok")) << done;
  const Json run = read_json_file(dir / "pdf_run.zh-CN.json");
  EXPECT_EQ(run["state"], "completed");
  EXPECT_EQ(run["requestedPages"], Json({3, 4}));  // page 2 was done
  EXPECT_EQ(read_file(pages / "page-0002.pdf"), page2);
  EXPECT_EQ(names_in(pages),
            (std::vector<std::string>{"page-0002.pdf", "page-0003.pdf", "page-0004.pdf"}));
  for (const auto& page : done["ok"]["pages"]) EXPECT_EQ(page["status"], "translated");
}

TEST(PdfRunInterrupted, DeletingTheJobStopsItsRunFirst) {
  PdfRunApp app;
  const std::string job = app.import_pdf(kManual);
  const auto stuck = stuck_after_page_two(app, job);
  const Json run_call = app.send("translate_kestrin_pdf_pages", translate_args(job, "2-4", *stuck));
  ASSERT_TRUE(app.wait_event("kestrin-pdf-page-progress",
                             [](const Json& p) { return translated_page(p, 2); }));
  const Json deleted = app.call("delete_kestrin_job", {{"jobId", job}}, 120s);
  ASSERT_TRUE(deleted.contains("ok")) << deleted;
  EXPECT_EQ(deleted["ok"]["cleanupStatus"], "deleted");
  EXPECT_EQ(deleted["ok"]["jobs"], Json::array());
  // The run had ended before the folder went.
  const Json ended = app.answer(run_call, 10s);
  EXPECT_EQ(ended["err"], "已取消 PDF 翻译。");
  EXPECT_EQ(ended["code"], "cancelled");
  EXPECT_FALSE(fs::exists(app.job_dir(job)));
  EXPECT_TRUE(names_in(app.jobs_root() / ".trash").empty());
  // A run of the deleted job finds nothing to run on, and makes nothing.
  auto again = app.call("translate_kestrin_pdf_pages", translate_args(job, "2", *stuck));
  EXPECT_EQ(again["err"], "项目不存在。");
  EXPECT_EQ(again["code"], "not-found");
  EXPECT_FALSE(fs::exists(app.job_dir(job)));
}

TEST(PdfRunInterrupted, ClearingTheLocalDataStopsTheRunFirst) {
  PdfRunApp app;
  const std::string job = app.import_pdf(kManual);
  const auto stuck = stuck_after_page_two(app, job);
  const Json run_call = app.send("translate_kestrin_pdf_pages", translate_args(job, "2-4", *stuck));
  ASSERT_TRUE(app.wait_event("kestrin-pdf-page-progress",
                             [](const Json& p) { return translated_page(p, 2); }));
  const Json cleared = app.call("clear_kestrin_local_data", Json::object(), 120s);
  ASSERT_TRUE(cleared.contains("ok")) << cleared;
  EXPECT_EQ(cleared["ok"]["cancelledPdfTranslation"], true);
  EXPECT_EQ(cleared["ok"]["items"][0]["deleted"], true);
  const Json ended = app.answer(run_call, 10s);
  EXPECT_EQ(ended["err"], "已取消 PDF 翻译。");
  EXPECT_EQ(ended["code"], "cancelled");
  EXPECT_FALSE(fs::exists(app.jobs_root()));
}

TEST(PdfRunInterrupted, AForcedRunWithoutItsServerKeepsTheEarlierTranslations) {
  PdfRunApp app;
  const std::string job = app.import_pdf(kManual);
  const fs::path dir = app.job_dir(job);
  auto server = std::make_unique<FakeModelServer>();
  ASSERT_TRUE(app.call("translate_kestrin_pdf_pages", translate_args(job, "2-3", *server), 300s)
                  .contains("ok"));
  const Json first_state = read_json_file(dir / "pdf_pages.zh-CN.json");
  const std::string page2 = read_file(dir / "translated-pages/zh-CN/page-0002.pdf");
  const std::string page3 = read_file(dir / "translated-pages/zh-CN/page-0003.pdf");
  const std::string base_url = server->base_url();
  server.reset();  // the model server is gone

  Json args = translate_args(job, "2-3", FakeModelServer(), true);
  args["veskBaseUrl"] = base_url;
  args["timeoutMs"] = 5000;
  auto forced = app.call("translate_kestrin_pdf_pages", args, 300s);
  ASSERT_TRUE(forced.contains("err")) << forced;
  const Json run = read_json_file(dir / "pdf_run.zh-CN.json");
  EXPECT_EQ(run["state"], "failed");
  EXPECT_EQ(run["mode"], "retranslate-selected");
  EXPECT_EQ(run["lastError"], forced["err"]);
  EXPECT_EQ(run["failedPages"], Json({2, 3}));
  // Both pages keep their earlier translation, file and record.
  EXPECT_EQ(read_json_file(dir / "pdf_pages.zh-CN.json"), first_state);
  EXPECT_EQ(read_file(dir / "translated-pages/zh-CN/page-0002.pdf"), page2);
  EXPECT_EQ(read_file(dir / "translated-pages/zh-CN/page-0003.pdf"), page3);
}

// Scanned pages have no text: the worker reports no units and no request is
// made. They count as done, and a forced run over them does not fail.
TEST(PdfRunInterrupted, PagesWithoutTextAreDoneAndAForcedRunOverThemCompletes) {
  PdfRunApp app;
  TempDir work;
  const auto make = [&](const std::string& kind, int pages) {
    const fs::path out = work / (kind + ".pdf");
    run_tool("/usr/bin/python3", {(kRealPdfs / "make_pdf.py").string(), kind,
                                  std::to_string(pages), out.string()});
    return out;
  };
  const auto text = make("mixed", 1);
  const auto scans = make("blank", 2);
  const fs::path pdf = work / "mixed-and-scans.pdf";
  run_tool("/usr/bin/qpdf", {"--empty", "--pages", text.string(), scans.string(), "--",
                             pdf.string()});
  const std::string job = app.import_pdf(pdf);
  FakeModelServer server;
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "first");
    auto done = app.call("translate_kestrin_pdf_pages", translate_args(job, "2-3", server, force),
                         300s);
    ASSERT_TRUE(done.contains("ok")) << done;
    for (const auto& page : done["ok"]["pages"]) {
      EXPECT_EQ(page["status"], "translated");
      EXPECT_EQ(page["resultKind"], "no_text");
      EXPECT_TRUE(page["translatedPdfPath"].is_null());
    }
    EXPECT_EQ(read_json_file(app.job_dir(job) / "pdf_run.zh-CN.json")["state"], "completed");
  }
  EXPECT_EQ(server.request_counts()["/v1/batch/chat"], 0u);
}

// The provider's secrets go to the server and nowhere else.
TEST(PdfRunInterrupted, NoProviderSecretIsWrittenAnywhere) {
  const std::string token = "tok-3b9f1c-secret";
  const std::string password = "pw-77e2aa-secret";
  PdfRunApp app;
  const std::string job = app.import_pdf(kManual);
  FakeModelServer server({"--token", token, "--password", password});
  Json args = translate_args(job, "2-3", server);
  args["providerId"] = "vesk-lightning-contents";
  args["providerInternalToken"] = token;
  args["providerBodyPassword"] = password;
  auto done = app.call("translate_kestrin_pdf_pages", args, 300s);
  ASSERT_TRUE(done.contains("ok")) << done;
  EXPECT_EQ(server.requests_to("/v1/batch/completions")[0]["internalToken"], token);
  app.driver().close_input();
  app.driver().wait_exit(60s);

  std::vector<fs::path> files{app.log_file()};
  for (const auto& e : fs::recursive_directory_iterator(app.job_dir(job))) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_GT(files.size(), 5u);
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(token), std::string::npos) << file;
    EXPECT_EQ(bytes.find(password), std::string::npos) << file;
  }
}

}  // namespace
