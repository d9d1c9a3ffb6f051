// PDF runs in process, with the real layout worker and the fake model server,
// stopped or broken at chosen moments: the listener of the recorded events
// runs on the emitting thread, so a pause sent from it lands exactly there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "common/atomic_file.h"
#include "fakes/fake_server.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "kestrin_jobs/pdf_run.h"
#include "kestrin_jobs/pdf_run_control.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/pdf2zh_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace kestrin_test;
using namespace std::chrono_literals;
using kestrin_common::Error;
using kestrin_common::ErrorCode;
namespace atomic_file = kestrin_common::atomic_file;

const fs::path kManual = fs::path(KESTRIN_PDF2ZH_FIXTURES) / "libtasn1.pdf";

class PdfRunControl : public ::testing::Test {
 protected:
  PdfRunControl() { install_built_pack(app_.local_data_dir()); }
  ~PdfRunControl() override {
    app_.set_listener({});
    atomic_file::set_fault_hook({});
  }

  std::string import(const fs::path& file = kManual) {
    fs::create_directories(app_.jobs_root());
    const auto bundle =
        kestrin_jobs::import::import_kestrin_document_from_path(app_.jobs_root(), file.string());
    EXPECT_TRUE(bundle.has_value()) << bundle.error();
    return bundle ? bundle->job.id : std::string();
  }
  fs::path job_dir(const std::string& id) { return app_.jobs_root() / id; }

  kestrin_jobs::TranslatePdfPagesRequest request(const std::string& id, const std::string& pages,
                                                 const std::string& lang = "zh-CN") {
    kestrin_jobs::TranslatePdfPagesRequest r;
    r.job_id = id;
    r.page_selection = pages;
    r.target_lang = lang;
    r.vesk_base_url = server_.base_url();
    r.provider_id = "vesk-mobile-batch-chat";
    r.timeout_ms = 60000;
    return r;
  }
  std::expected<Json, kestrin_common::Error> translate(
      const kestrin_jobs::TranslatePdfPagesRequest& r) {
    auto done = kestrin_jobs::translate_kestrin_pdf_pages(*app_.app, r, runs_);
    if (!done) return std::unexpected(done.error());
    return Json::parse(kestrin_common::strict_json::write_text(*done, kestrin_common::strict_json::Form::Compact));
  }
  // The pause command as the interface sends it (no run id); its answer.
  std::expected<Json, std::string> pause(const std::string& id, const std::string& lang = "zh-CN") {
    auto paused = kestrin_jobs::pause_kestrin_pdf_run(app_.jobs_root(), id, lang, std::nullopt,
                                                      runs_);
    if (!paused) return std::unexpected(paused.error());
    return *paused ? Json::parse(kestrin_common::strict_json::write_text(
                         **paused, kestrin_common::strict_json::Form::Compact))
                   : Json();
  }
  Json run_state(const std::string& id, const std::string& lang = "zh-CN") {
    return Json::parse(read_file(job_dir(id) / ("pdf_run." + lang + ".json")));
  }
  std::map<int, std::string> page_statuses(const std::string& id) {
    std::map<int, std::string> out;
    const auto state = Json::parse(read_file(job_dir(id) / "pdf_pages.zh-CN.json"));
    for (const auto& page : state["pages"]) out[page["pageNumber"]] = page["status"];
    return out;
  }

  ScopedEnv resources_{"KESTRIN_RESOURCE_DIR", std::string(KESTRIN_TEST_RESOURCE_DIR)};
  ScopedEnv compression_{"KESTRIN_PDF_PAGE_ARTIFACT_COMPRESSION", "off"};
  RecordedApp app_;
  FakeModelServer server_;
  kestrin_jobs::PdfTranslationCancelState runs_;
};

bool is_page(const Json& payload, const std::string& status) {
  return payload.value("status", "") == status;
}

// One table of the moments a pause can meet a run, each with what the pause
// answers, what the run answers and what the files say afterwards.
TEST_F(PdfRunControl, APauseAtEveryMomentOfARun) {
  struct Moment {
    std::string name;
    std::string selection;
    // The event at which the pause is sent; none: after the run.
    std::function<bool(const std::string& event, const Json& payload)> at;
    std::string answer_state;  // the pause's answer ("" for null)
    bool run_cancelled;
    std::string final_state;
    std::vector<int> completed;
    std::map<int, std::string> statuses;
    bool one_page_windows = false;
    // A model server slow enough that the window is still waiting for page 3
    // when page 2's commit is reported (commits run beside the window).
    bool slow_server = false;
    // Windows one after another, as on a machine with one worker: only then is
    // there a moment between two windows.
    bool one_worker = false;
  };
  const std::vector<Moment> moments = {
      {"between two windows", "2-3",
       [](const std::string& e, const Json& p) {
         return e == "kestrin-pdf2zh-progress" && p["message"] == "译文 PDF 页面已生成。";
       },
       "pausing", true, "paused", {2}, {{2, "translated"}}, true, false, true},
      {"during the set-up", "2-4",
       [](const std::string& e, const Json& p) {
         return e == "kestrin-pdf2zh-progress" && p["message"] == "正在准备翻译引擎…";
       },
       "pausing", true, "paused", {}, {}},
      {"in the window, after its first page", "2-4",
       [](const std::string& e, const Json& p) {
         return e == "kestrin-pdf-page-progress" && is_page(p, "translated");
       },
       "pausing", true, "paused", {2}, {{2, "translated"}, {3, "pending"}, {4, "pending"}},
       false, true},
      {"as the last window ends, before the run ends", "2-3",
       [](const std::string& e, const Json& p) {
         return e == "kestrin-pdf2zh-progress" && p["message"] == "译文 PDF 页面已生成。";
       },
       "pausing", false, "completed", {2, 3}, {{2, "translated"}, {3, "translated"}}},
      {"after the run", "2-3", nullptr, "completed", false, "completed", {2, 3},
       {{2, "translated"}, {3, "translated"}}},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    app_.state->max_workers = m.one_worker ? std::optional<std::size_t>(1) : std::nullopt;
    const std::string id = import();
    std::optional<std::expected<Json, std::string>> paused;
    std::atomic<bool> fired{false};
    app_.set_listener([&](const std::string& event, const Json& payload) {
      if (!m.at || fired || !m.at(event, payload)) return;
      fired = true;
      paused = pause(id);
    });
    auto r = request(id, m.selection);
    std::optional<FakeModelServer> slow;
    if (m.slow_server) {
      slow.emplace(std::vector<std::string>{"--batch-sizes", "1", "--latency-ms", "400"});
      r.vesk_base_url = slow->base_url();
    }
    std::optional<ScopedEnv> window_size;
    if (m.one_page_windows) {
      // Lightning runs take the window size from the environment.
      r.provider_id = "vesk-lightning-contents";
      window_size.emplace("KESTRIN_PDF_LIGHTNING_PAGE_CHUNK_SIZE", "1");
    }
    const auto done = translate(r);
    app_.set_listener({});
    if (!m.at) paused = pause(id);
    ASSERT_TRUE(paused.has_value());
    ASSERT_TRUE(paused->has_value()) << paused->error();
    if (m.answer_state.empty()) {
      EXPECT_TRUE((**paused).is_null());
    } else {
      EXPECT_EQ((**paused)["state"], m.answer_state) << **paused;
      EXPECT_EQ((**paused)["cancelRequested"], m.answer_state == "pausing");
    }
    if (m.run_cancelled) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), Error(ErrorCode::Cancelled, "已取消 PDF 翻译。"));
    } else {
      ASSERT_TRUE(done.has_value()) << done.error();
    }
    const Json run = run_state(id);
    EXPECT_EQ(run["state"], m.final_state);
    EXPECT_EQ(run["cancelRequested"], false);
    EXPECT_EQ(run["currentChunk"], Json::array());
    EXPECT_EQ(run["completedPages"], Json(m.completed));
    if (!m.statuses.empty()) {
      EXPECT_EQ(page_statuses(id), m.statuses);
    }
    EXPECT_FALSE(runs_.run_active());
  }
}

// A paused run is continued by the next one, which leaves the finished pages alone.
TEST_F(PdfRunControl, AContinuedRunSkipsThePagesAPausedOneFinished) {
  const std::string id = import();
  std::atomic<bool> fired{false};
  app_.set_listener([&](const std::string& event, const Json& payload) {
    if (event == "kestrin-pdf-page-progress" && is_page(payload, "translated") && !fired.exchange(true)) {
      (void)pause(id);
    }
  });
  FakeModelServer slow({"--batch-sizes", "1", "--latency-ms", "400"});
  auto slow_request = request(id, "2-4");
  slow_request.vesk_base_url = slow.base_url();
  ASSERT_FALSE(translate(slow_request).has_value());
  app_.set_listener({});
  const auto first_page = read_file(job_dir(id) / "translated-pages/zh-CN/page-0002.pdf");
  auto continued = translate(request(id, "2-4"));
  ASSERT_TRUE(continued.has_value()) << continued.error();
  const Json run = run_state(id);
  EXPECT_EQ(run["state"], "completed");
  EXPECT_EQ(run["requestedPages"], Json({3, 4}));
  EXPECT_EQ(page_statuses(id), (std::map<int, std::string>{{2, "translated"},
                                                             {3, "translated"},
                                                             {4, "translated"}}));
  EXPECT_EQ(read_file(job_dir(id) / "translated-pages/zh-CN/page-0002.pdf"), first_page);
}

// One run per application: a second one, of another job or of the same job in
// another language, is refused and the first can still be paused.
TEST_F(PdfRunControl, ASecondRunIsRefusedAndTheFirstStaysPausable) {
  const std::string a = import();
  const std::string b = import();
  struct Second {
    std::string job;
    std::string lang;
  };
  for (const Second& second : {Second{b, "zh-CN"}, Second{a, "en"}}) {
    SCOPED_TRACE(second.job + " " + second.lang);
    std::optional<std::expected<Json, kestrin_common::Error>> refused;
    std::optional<std::expected<Json, std::string>> paused;
    std::atomic<bool> fired{false};
    app_.set_listener([&](const std::string& event, const Json& payload) {
      if (event != "kestrin-pdf-page-progress" || !is_page(payload, "queued") || fired.exchange(true)) {
        return;
      }
      refused = translate(request(second.job, "1", second.lang));
      paused = pause(a);
    });
    const auto first = translate(request(a, "5-6"));
    app_.set_listener({});
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error(),
              Error(ErrorCode::Busy, "已有 PDF 翻译正在进行，请先停止当前翻译。"));
    ASSERT_TRUE(paused.has_value() && paused->has_value());
    EXPECT_EQ((**paused)["state"], "pausing");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), Error(ErrorCode::Cancelled, "已取消 PDF 翻译。"));
    EXPECT_EQ(run_state(a)["state"], "paused");
    // The refused run wrote nothing for its job language.
    EXPECT_FALSE(fs::exists(job_dir(second.job) / ("pdf_run." + second.lang + ".json")));
  }
}

// A run asked for while the layout pack is being installed (which keeps runs
// out until it ends) is refused in the install's words, not after the wait
// for a deletion's hold and with the deletion's message.
TEST_F(PdfRunControl, ARunDuringAPackInstallIsRefusedInTheInstallsWords) {
  const std::string a = import();
  auto installs = std::make_shared<managed_pdf2zh::Pdf2zhInstallRegistry>();
  ASSERT_TRUE(app_.states.manage(installs));
  kestrin_common::CancelFlag cancel;
  managed_pdf2zh::install::Pdf2zhInstallProgress downloading;
  downloading.phase = managed_pdf2zh::install::Pdf2zhInstallPhase::Downloading;
  ASSERT_TRUE(installs->try_begin(cancel, downloading));
  const auto hold = runs_.close_admission();
  const auto refused = translate(request(a, "1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error(ErrorCode::Busy, "已有 PDF 版面处理组件安装任务在进行中。"));
  EXPECT_FALSE(fs::exists(job_dir(a) / "pdf_run.zh-CN.json"));
}

// A write that fails ends the run "failed" with the write's message and no
// current chunk, and the next run is admitted.
TEST_F(PdfRunControl, AFailedWriteEndsTheRunFailed) {
  struct Fault {
    std::string name;
    std::string file_part;            // the target the fault hits
    atomic_file::Step step;
    int skip;                         // writes of that target let through first
    int count;                        // then this many fail (-1: all)
    std::string message_start;
  };
  const std::vector<Fault> faults = {
      {"the page state at the chunk's end", "pdf_pages.", atomic_file::Step::WriteTemp, 0, -1,
       "无法写入临时 JSON 文件 "},
      {"the run state at the chunk's start", "pdf_run.", atomic_file::Step::Rename, 1, 1,
       "无法替换 JSON 文件 "},
      {"the job's translation files", "translation_files.json", atomic_file::Step::WriteTemp, 0,
       -1, "无法写入临时 JSON 文件 "},
      {"every page's file", "page-0", atomic_file::Step::WriteTemp, 0, -1,
       "无法保存译文页临时文件: No space left on device"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    const std::string id = import();
    std::atomic<int> seen{0};
    atomic_file::set_fault_hook([&](atomic_file::Step step, const fs::path& target) {
      if (step != f.step || target.filename().string().find(f.file_part) == std::string::npos) {
        return 0;
      }
      const int n = seen++;
      if (n < f.skip) return 0;
      if (f.count >= 0 && n >= f.skip + f.count) return 0;
      return ENOSPC;
    });
    const auto done = translate(request(id, "2-3"));
    atomic_file::set_fault_hook({});
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().message.starts_with(f.message_start)) << done.error();
    const Json run = run_state(id);
    EXPECT_EQ(run["state"], "failed");
    EXPECT_EQ(run["lastError"], done.error().message);
    EXPECT_EQ(run["currentChunk"], Json::array());
    EXPECT_FALSE(runs_.run_active());
  }
  // Nothing is left blocked: a run after them goes through.
  const std::string id = import();
  EXPECT_TRUE(translate(request(id, "2")).has_value());
}

// A page the engine cannot finish fails on the layout worker's time budget
// with a message that names it, and only that page is held back: a run that
// continues translates the others and passes over it, and only a forced run
// tries it again.
TEST_F(PdfRunControl, APageThatFailedOnItsTimeBudgetWaitsForAForcedRun) {
  ScopedEnv hook{"KESTRIN_PDF_WORKER_TEST_HOOK", "spin:render:3"};
  app_.state->page_time_budget = 8s;
  const std::string over =
      "PDF 超过当前版本的处理上限：第 3 页的处理超过了时间上限（每页 8 秒），已停止并重启 PDF "
      "组件。";
  const std::string id = import();
  const auto failed = translate(request(id, "2-4"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, over);
  auto page_of = [&](int number) {
    const auto state = Json::parse(read_file(job_dir(id) / "pdf_pages.zh-CN.json"));
    for (const auto& page : state["pages"]) {
      if (page["pageNumber"] == number) return page;
    }
    return Json();
  };
  EXPECT_EQ(page_of(3)["status"], "failed");
  EXPECT_EQ(page_of(3)["resultKind"], "over_budget");
  EXPECT_EQ(page_of(3)["error"], over);
  EXPECT_EQ(page_of(4)["status"], "failed");
  EXPECT_EQ(page_of(4)["resultKind"], "failed");

  auto continued = translate(request(id, "2-4"));
  ASSERT_TRUE(continued.has_value()) << continued.error();
  const Json requested = run_state(id)["requestedPages"];
  EXPECT_EQ(std::count(requested.begin(), requested.end(), Json(3)), 0) << requested;
  EXPECT_EQ(std::count(requested.begin(), requested.end(), Json(4)), 1) << requested;
  EXPECT_EQ(page_statuses(id),
            (std::map<int, std::string>{{2, "translated"}, {3, "failed"}, {4, "translated"}}));

  auto forced = request(id, "3");
  forced.force = true;
  const auto tried_again = translate(forced);
  ASSERT_FALSE(tried_again.has_value());
  EXPECT_EQ(tried_again.error().message, over);
  EXPECT_EQ(run_state(id)["requestedPages"], Json({3}));
}

// A blank target language is refused at the boundary; "zh-CN " and "zh-CN"
// are one language with one state.
TEST_F(PdfRunControl, TheTargetLanguageIsTrimmed) {
  const std::string id = import();
  auto blank = request(id, "2");
  blank.target_lang = "  ";
  EXPECT_EQ(translate(blank).error(), Error(ErrorCode::InvalidInput, "请选择目标语言。"));
  auto padded = request(id, "2");
  padded.target_lang = "zh-CN ";
  const auto done = translate(padded);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ((*done)["targetLang"], "zh-CN");
  EXPECT_EQ(run_state(id)["targetLang"], "zh-CN");
  EXPECT_EQ(pause(id, " zh-CN")->at("state"), "completed");
  EXPECT_EQ(pause(id, "").error(), "请选择目标语言。");
}

}  // namespace
