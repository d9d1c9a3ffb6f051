// The background pre-parse of a PDF job through the real layout worker (the
// built pack, installed as the installer would): the window a run would take
// first, prepared and kept; stepping aside for a live run; refusals; and a
// job deleted while the worker works.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrin_jobs/deletion.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "kestrin_jobs/pdf_preparse.h"
#include "managed_pdf2zh/pdf2zh_fixture.h"
#include "managed_pdf2zh/worker.h"
#include "support/answer_text.h"
#include "support/scoped_env.h"

namespace {

using namespace kestrin_test;
namespace preparse = kestrin_jobs::pdf_preparse;

const fs::path kRealPdfs = KESTRIN_PDF2ZH_FIXTURES;

// The lines of the job's timeline, parsed.
std::vector<Json> timeline(const fs::path& job_dir) {
  std::vector<Json> out;
  std::ifstream in(job_dir / "diagnostics" / "pdf-timeline.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

std::vector<Json> preparse_lines(const fs::path& job_dir) {
  std::vector<Json> out;
  for (auto& line : timeline(job_dir)) {
    if (line["phase"] == "preparse") out.push_back(std::move(line));
  }
  return out;
}

class PdfPreparse : public ::testing::Test {
 protected:
  ScopedEnv resources_{"KESTRIN_RESOURCE_DIR", std::string(KESTRIN_TEST_RESOURCE_DIR)};
  ScopedEnv chunk_size_{"KESTRIN_PDF_LIGHTNING_PAGE_CHUNK_SIZE", std::nullopt};
  RecordedApp app_;
  kestrin_jobs::PdfTranslationCancelState runs_;

  std::string import(const fs::path& file) {
    fs::create_directories(app_.jobs_root());
    const auto bundle =
        kestrin_jobs::import::import_kestrin_document_from_path(app_.jobs_root(), file.string());
    EXPECT_TRUE(bundle.has_value()) << bundle.error();
    return bundle ? bundle->job.id : std::string();
  }

  std::expected<nlohmann::ordered_json, std::string> run(
      const std::string& id, const std::string& selection,
      std::optional<std::string> provider = std::nullopt,
      std::optional<std::string> source_lang = std::nullopt, std::string target_lang = "zh-CN") {
    auto answer = preparse::preparse_kestrin_pdf_pages(*app_.app, id, selection, target_lang,
                                                       provider, source_lang, runs_);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return kestrin_test::answer_json(*answer);
  }
};

// The window is the first chunk a run would take: ten pages, or the whole
// selection of at most 30 on the lightning provider.
TEST(PdfPreparseWindow, IsTheRunsFirstChunk) {
  ScopedEnv chunk_size{"KESTRIN_PDF_LIGHTNING_PAGE_CHUNK_SIZE", std::nullopt};
  std::vector<std::uint32_t> thirty, thirty_one;
  for (std::uint32_t p = 1; p <= 31; ++p) (p <= 30 ? thirty : thirty_one).push_back(p);
  thirty_one.insert(thirty_one.begin(), thirty.begin(), thirty.end());
  const std::vector<std::uint32_t> first_ten(thirty.begin(), thirty.begin() + 10);
  const std::string lightning = "vesk-lightning-contents";
  EXPECT_EQ(preparse::pdf_preparse_window_pages(thirty, lightning), thirty);
  EXPECT_EQ(preparse::pdf_preparse_window_pages(thirty_one, lightning), first_ten);
  EXPECT_EQ(preparse::pdf_preparse_window_pages(thirty, std::nullopt), first_ten);
  EXPECT_EQ(preparse::pdf_preparse_window_pages(thirty, "llama-cpp-chat-completions"), first_ten);
  EXPECT_EQ(preparse::pdf_preparse_window_pages({3, 7}, std::nullopt),
            (std::vector<std::uint32_t>{3, 7}));
}

// The first window of the selection is prepared and kept: asked again, the
// worker answers from its memory; after a worker restart, from the job's
// persistent layout cache. (That a run then finds it ready is shown over
// `kestrin --headless` with real runs.)
TEST_F(PdfPreparse, PreparesTheFirstWindowAndKeepsIt) {
  install_built_pack(app_.local_data_dir());
  const std::string id = import(kRealPdfs / "shared-mime-info.pdf");
  const fs::path job_dir = app_.jobs_root() / id;

  const auto first = run(id, "1-12");
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::vector<std::uint32_t> window = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ((*first)["status"], "prepared");
  EXPECT_EQ((*first)["cacheHit"], false);
  EXPECT_EQ((*first)["cacheTier"], "miss");
  EXPECT_EQ((*first)["pages"], Json(window));
  EXPECT_GT((*first)["unitCount"].get<std::uint64_t>(), 10u);
  std::vector<std::string> keys;
  for (const auto& item : first->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cacheHit", "cacheTier", "durationMs", "pages",
                                            "status", "timingsMs", "unitCount"}));
  EXPECT_EQ(first->at("timingsMs").begin().key(), "total");
  // Byte for byte: keys in ascending order, the worker's timings in their own
  // order, every number an integer, nothing null.
  const auto& t = first->at("timingsMs");
  const auto n = [](const nlohmann::ordered_json& v) { return std::to_string(v.get<std::uint64_t>()); };
  EXPECT_EQ(kestrin_test::answer_text(*first),
            R"({"cacheHit":false,"cacheTier":"miss","durationMs":)" + n(first->at("durationMs")) +
                R"(,"pages":[1,2,3,4,5,6,7,8,9,10],"status":"prepared","timingsMs":{"total":)" +
                n(t.at("total")) + R"(,"fontAssets":)" + n(t.at("fontAssets")) +
                R"(,"prepareDocument":)" + n(t.at("prepareDocument")) + R"(,"layout":)" +
                n(t.at("layout")) + R"(,"unitCollection":)" + n(t.at("unitCollection")) +
                R"(,"other":)" + n(t.at("other")) + R"(,"cacheReset":)" + n(t.at("cacheReset")) +
                R"(},"unitCount":)" + n(first->at("unitCount")) + "}");

  const auto lines = preparse_lines(job_dir);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "started");
  EXPECT_EQ(lines[0]["targetLang"], "zh-CN");
  EXPECT_FALSE(lines[0].contains("runId"));
  EXPECT_EQ(lines[0]["details"],
            (Json{{"pages", window}, {"selectedPageCount", 12}, {"providerId", "default"}}));
  EXPECT_EQ(lines[1]["event"], "completed");
  EXPECT_EQ(lines[1]["durationMs"], (*first)["durationMs"]);
  EXPECT_EQ(lines[1]["details"]["unitCount"], (*first)["unitCount"]);
  EXPECT_EQ(lines[1]["details"]["cacheTier"], "miss");
  EXPECT_TRUE(fs::is_empty(app_.local_data_dir() / "pdf-engine-scratch"))
      << "the scratch directory goes with the call";

  // A second pre-parse of the same window is answered from the worker, also
  // when the language comes with blanks around it (the run trims them).
  const auto again = run(id, "1-12", std::nullopt, std::nullopt, " zh-CN ");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["status"], "cached");
  EXPECT_EQ((*again)["cacheTier"], "memory");

  // Without the worker's memory, the persistent cache the first one wrote.
  ASSERT_TRUE(managed_pdf2zh::worker::stop_worker_for_install(*app_.app));
  const auto from_disk = run(id, "1-12", std::nullopt, "auto");  // "auto": the document's "en"
  ASSERT_TRUE(from_disk.has_value()) << from_disk.error();
  EXPECT_EQ((*from_disk)["status"], "cached");
  EXPECT_EQ((*from_disk)["cacheTier"], "disk");
}

// While any run is live, nothing is read, written or asked of the worker.
TEST_F(PdfPreparse, StepsAsideWhileARunIsLive) {
  const std::string id = import(kRealPdfs / "libtasn1.pdf");
  using Admission = kestrin_jobs::PdfTranslationCancelState::Admission;
  ASSERT_EQ(runs_.try_begin_pdf_run(kestrin_jobs::pdf_run_key("job-other", "en"), "run-pdf-1"),
            Admission::Admitted);
  const auto skipped = run(id, "1-3");
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_EQ(kestrin_test::answer_text(*skipped), R"({"reason":"translation-active","status":"skipped"})");
  EXPECT_TRUE(preparse_lines(app_.jobs_root() / id).empty());
  EXPECT_EQ(app_.worker_state_name(), "idle");
  runs_.end_run();
}

// A pre-parse stuck on a page the engine cannot finish does not hold the
// worker against a run, a pause or a cancel: each stops it at once, the stuck
// worker is replaced, and the pre-parse reports the cancel.
TEST_F(PdfPreparse, ARunAPauseOrACancelStopsAStuckPreparse) {
  ScopedEnv hook{"KESTRIN_PDF_WORKER_TEST_HOOK", "spin:prepare"};
  install_built_pack(app_.local_data_dir());
  const std::string id = import(kRealPdfs / "libtasn1.pdf");
  using Admission = kestrin_jobs::PdfTranslationCancelState::Admission;
  const std::vector<std::pair<const char*, std::function<void()>>> interrupts = {
      {"run",
       [&] {
         ASSERT_EQ(runs_.try_begin_pdf_run(kestrin_jobs::pdf_run_key("job-other", "en"), "run-1"),
                   Admission::Admitted);
       }},
      {"pause",
       [&] {
         (void)runs_.request_cancel_for_run(kestrin_jobs::pdf_run_key(id, "zh-CN"), std::nullopt);
       }},
      {"cancel", [&] { runs_.request_cancel(); }},
  };
  for (const auto& [what, interrupt] : interrupts) {
    ASSERT_TRUE(*managed_pdf2zh::worker::prewarm_pdf2zh_worker(*app_.app)) << what;
    const int pid = app_.state->live_pid.load();
    bool fired = false;
    app_.set_listener([&](const std::string& event, const Json& payload) {
      if (!fired && event == "kestrin-pdf2zh-worker-status" && payload["state"] == "translating") {
        fired = true;
        interrupt();
      }
    });
    const auto stopped = run(id, "1-2");
    app_.set_listener({});
    ASSERT_TRUE(fired) << what;
    ASSERT_FALSE(stopped.has_value()) << what;
    EXPECT_EQ(stopped.error(), "PDF 翻译已取消。") << what;
    EXPECT_EQ(preparse_lines(app_.jobs_root() / id).back()["event"], "failed") << what;
    EXPECT_TRUE(app_.wait_until([&] { return ::kill(pid, 0) != 0; })) << what;
    if (runs_.run_active()) runs_.end_run();
  }
}

// Refusals: a text job and a bad selection write nothing; a layout pack that
// is not installed is reported after the "started" line, with a "failed" one.
TEST_F(PdfPreparse, RefusalsAndTheirTraces) {
  const std::string id = import(kRealPdfs / "libtasn1.pdf");
  write_file(app_.dir / "note.txt", "Hello there.\n");
  const std::string text_job = import(app_.dir / "note.txt");

  EXPECT_EQ(run(text_job, "1").error(), "当前文档不是 PDF，无法后台预解析。");
  const auto bad = run(id, "0-2");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(preparse_lines(app_.jobs_root() / id).empty()) << bad.error();
  EXPECT_EQ(run("job-none", "1").error(), "项目不存在。");
  EXPECT_EQ(run(id, "1", std::nullopt, std::nullopt, " ").error(), "请选择目标语言。");

  const auto not_ready = run(id, "2-4", "vesk-lightning-contents");
  ASSERT_FALSE(not_ready.has_value());
  EXPECT_TRUE(not_ready.error().starts_with("PDF 翻译运行时未就绪：")) << not_ready.error();
  const auto lines = preparse_lines(app_.jobs_root() / id);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["details"]["providerId"], "vesk-lightning-contents");
  EXPECT_EQ(lines[1]["event"], "failed");
  EXPECT_EQ(lines[1]["details"], (Json{{"pages", {2, 3, 4}}, {"error", not_ready.error()}}));
}

// A job deleted while the worker works is not brought back: neither by the
// pre-parse's last timeline line nor by the layout cache the worker wrote
// into its folder.
TEST_F(PdfPreparse, AJobDeletedMeanwhileStaysDeleted) {
  install_built_pack(app_.local_data_dir());
  const fs::path pdf = kRealPdfs / "libtasn1.pdf";

  // Deleted just before the worker gets the request: the worker cannot read
  // the source, and the failure is not written into a new folder.
  {
    const std::string id = import(pdf);
    app_.set_listener([&](const std::string& event, const Json& payload) {
      if (event == "kestrin-pdf2zh-worker-status" && payload["state"] == "translating") {
        ASSERT_TRUE(kestrin_jobs::deletion::delete_job(app_.jobs_root(), id));
      }
    });
    const auto failed = run(id, "1-2");
    app_.set_listener({});
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(fs::exists(app_.jobs_root() / id));
  }

  // Deleted while the worker wrote its cache into the folder (which it makes
  // again when it is gone): the cache goes with the job.
  {
    const std::string id = import(pdf);
    const fs::path job_dir = app_.jobs_root() / id;
    bool asked = false;
    app_.set_listener([&](const std::string& event, const Json& payload) {
      if (event != "kestrin-pdf2zh-worker-status") return;
      if (payload["state"] == "translating") asked = true;
      if (asked && payload["state"] == "ready") {
        ASSERT_TRUE(kestrin_jobs::deletion::delete_job(app_.jobs_root(), id));
        write_file(job_dir / "pdf-prepare-cache" / "v1" / "0a1b" / "layout.npz", "layout");
      }
    });
    const auto prepared = run(id, "1-2");
    app_.set_listener({});
    EXPECT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_FALSE(fs::exists(job_dir));
  }
}

}  // namespace
