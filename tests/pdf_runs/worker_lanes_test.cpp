// PDF runs whose windows run at once on several layout workers, in process,
// with the real workers and the fake model server: every page is committed
// once and inside its own window, a worker killed under its windows has their
// pages done again, and a pause stops every window and every extra worker.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "kestrin_jobs/import.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "kestrin_jobs/pdf_run.h"
#include "kestrin_jobs/pdf_run_control.h"
#include "pdf_run_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace kestrin_test;
using namespace std::chrono_literals;

// The parent of a process, or 0.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The command line of a process, or nothing once it has gone (a process that
// ends while its line is read fails the read; the stream only sets its state).
std::string command_line_of(const fs::path& proc_entry) {
  std::ifstream in(proc_entry / "cmdline", std::ios::binary);
  std::string out;
  for (std::string arg; std::getline(in, arg, '\0');) out += arg + ' ';
  return out;
}

// The layout worker processes this test process started (at any depth).
std::vector<pid_t> worker_processes() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (command_line_of(entry.path()).find("kestrin_pdf2zh_worker.py") == std::string::npos) {
      continue;
    }
    const pid_t pid = std::stoi(name);
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
      if (up == self) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

class PdfRunLanes : public ::testing::Test {
 protected:
  PdfRunLanes() {
    install_built_pack(app_.local_data_dir());
    app_.state->max_workers = 3;
  }
  ~PdfRunLanes() override { app_.set_listener({}); }

  std::string import() {
    fs::create_directories(app_.jobs_root());
    const auto bundle =
        kestrin_jobs::import::import_kestrin_document_from_path(app_.jobs_root(), kManual.string());
    EXPECT_TRUE(bundle.has_value()) << bundle.error();
    return bundle ? bundle->job.id : std::string();
  }
  fs::path job_dir(const std::string& id) { return app_.jobs_root() / id; }

  // Pages 2-9 in four windows of two pages.
  kestrin_jobs::TranslatePdfPagesRequest request(const std::string& id,
                                                 const FakeModelServer& server) {
    kestrin_jobs::TranslatePdfPagesRequest r;
    r.job_id = id;
    r.page_selection = "2-9";
    r.target_lang = "zh-CN";
    r.vesk_base_url = server.base_url();
    r.provider_id = "vesk-lightning-contents";
    r.timeout_ms = 60000;
    return r;
  }

  // Records every committed page, and calls `on_first` at the first one.
  // With `held`, a server started with --hold, its requests are let go once
  // two windows are at work at once: the shared worker has taken the first
  // window (its status says so) and the second window has started, which it
  // can only do on a worker of its own while the first one waits for its
  // translations. What the run and the machine show at that moment is kept.
  void watch_commits(std::function<void()> on_first = {}, const std::string& id = {},
                     const FakeModelServer* held = nullptr) {
    app_.set_listener([this, on_first, id, held](const std::string& event, const Json& payload) {
      if (held != nullptr && let_go_when_two_windows_run(event, payload, id)) held->release();
      if (event != "kestrin-pdf-page-progress" || payload.value("status", "") != "translated") {
        return;
      }
      bool first = false;
      {
        std::lock_guard lock(mutex_);
        first = committed_.empty();
        committed_.push_back(payload["pageNumber"].get<int>());
      }
      if (first && on_first) on_first();
    });
  }
  bool let_go_when_two_windows_run(const std::string& event, const Json& payload,
                                   const std::string& id) {
    std::lock_guard lock(mutex_);
    if (event == "kestrin-pdf2zh-worker-status" && payload.value("state", "") == "translating") {
      shared_worker_busy_ = true;
    } else if (event == "kestrin-pdf-page-progress" && payload.value("status", "") == "queued" &&
               payload["pageNumber"] == kSecondWindowPage) {
      second_window_started_ = true;
    } else {
      return false;
    }
    if (released_ || !shared_worker_busy_ || !second_window_started_) return false;
    released_ = true;
    workers_at_release_ = worker_processes().size();
    in_flight_at_release_ = run_state(id)["currentChunk"];
    return true;
  }
  std::vector<int> committed_sorted() {
    std::lock_guard lock(mutex_);
    auto pages = committed_;
    std::sort(pages.begin(), pages.end());
    return pages;
  }

  Json run_state(const std::string& id) {
    return read_json_file(job_dir(id) / "pdf_run.zh-CN.json");
  }
  std::map<int, std::string> page_statuses(const std::string& id) {
    std::map<int, std::string> out;
    const Json state = read_json_file(job_dir(id) / "pdf_pages.zh-CN.json");
    for (const auto& page : state["pages"]) {
      out[page["pageNumber"]] = page["status"];
    }
    return out;
  }
  Json profile(const std::string& id) {
    const std::string run_id = run_state(id)["runId"];
    return read_json_file(job_dir(id) / "diagnostics" /
                          ("pdf-translation-profile-" + run_id + ".json"));
  }

  ScopedEnv resources_{"KESTRIN_RESOURCE_DIR", std::string(KESTRIN_TEST_RESOURCE_DIR)};
  ScopedEnv compression_{"KESTRIN_PDF_PAGE_ARTIFACT_COMPRESSION", "off"};
  ScopedEnv window_size_{"KESTRIN_PDF_LIGHTNING_PAGE_CHUNK_SIZE", "2"};
  RecordedApp app_;
  kestrin_jobs::PdfTranslationCancelState runs_;
  std::mutex mutex_;
  std::vector<int> committed_;
  bool shared_worker_busy_ = false;
  bool second_window_started_ = false;
  bool released_ = false;
  std::size_t workers_at_release_ = 0;
  Json in_flight_at_release_;

  static constexpr int kSecondWindowPage = 4;
};

const std::vector<int> kAllPages{2, 3, 4, 5, 6, 7, 8, 9};

TEST_F(PdfRunLanes, EveryPageIsCommittedOnceInsideItsOwnWindow) {
  FakeModelServer server({"--hold"});
  const std::string id = import();
  watch_commits({}, id, &server);
  const auto done =
      kestrin_jobs::translate_kestrin_pdf_pages(*app_.app, request(id, server), runs_);
  app_.set_listener({});
  ASSERT_TRUE(done.has_value()) << done.error();

  EXPECT_EQ(committed_sorted(), kAllPages);
  // The windows really ran on more than one worker: the first two were at
  // work at once, each on its own worker. The extra workers end with the run.
  ASSERT_TRUE(released_);
  EXPECT_EQ(in_flight_at_release_, Json({2, 3, 4, 5}));
  EXPECT_GE(workers_at_release_, 2u);
  EXPECT_LE(worker_processes().size(), 1u);

  const Json run = run_state(id);
  EXPECT_EQ(run["state"], "completed");
  EXPECT_EQ(run["completedPages"], Json(kAllPages));
  EXPECT_EQ(run["failedPages"], Json::array());
  EXPECT_EQ(run["currentChunk"], Json::array());
  EXPECT_EQ(profile(id)["invocationCount"], 4);

  // Every page.committed lies between its own window's start and end; every
  // window starts and ends once.
  const auto lines = timeline_lines(job_dir(id));
  std::map<int, std::size_t> window_of_page;
  std::map<std::size_t, std::size_t> started_at, ended_at;
  std::map<int, std::size_t> committed_at;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const auto& line = lines[at];
    const std::string event = line["event"];
    if (event == "chunk.started") {
      const std::size_t index = line["details"]["chunkIndex"];
      EXPECT_TRUE(started_at.emplace(index, at).second) << line;
      for (const auto& page : line["details"]["pages"]) window_of_page[page.get<int>()] = index;
    } else if (event == "chunk.completed") {
      EXPECT_TRUE(ended_at.emplace(line["details"]["chunkIndex"].get<std::size_t>(), at).second);
    } else if (event == "page.committed") {
      EXPECT_TRUE(committed_at.emplace(line["pageNumber"].get<int>(), at).second) << line;
    }
  }
  ASSERT_EQ(started_at.size(), 4u);
  ASSERT_EQ(ended_at.size(), 4u);
  ASSERT_EQ(committed_at.size(), kAllPages.size());
  for (const auto& [page, at] : committed_at) {
    ASSERT_TRUE(window_of_page.contains(page)) << page;
    const std::size_t window = window_of_page[page];
    EXPECT_LT(started_at[window], at) << "page " << page;
    EXPECT_LT(at, ended_at[window]) << "page " << page;
  }
  // Windows are settled in their order.
  for (std::size_t window = 1; window < 4; ++window) {
    EXPECT_LT(ended_at[window - 1], ended_at[window]);
  }
}

TEST_F(PdfRunLanes, PagesOfAKilledWorkerAreDoneAgainAndCommittedOnce) {
  // Slow enough that the windows are still at work at the first commit, which
  // comes only once two workers run windows.
  FakeModelServer server({"--batch-sizes", "1", "--latency-ms", "300", "--hold"});
  const std::string id = import();
  std::size_t killed = 0;
  watch_commits(
      [&] {
        for (const pid_t pid : worker_processes()) {
          if (::kill(-pid, SIGKILL) == 0 || ::kill(pid, SIGKILL) == 0) ++killed;
        }
      },
      id, &server);
  const auto done =
      kestrin_jobs::translate_kestrin_pdf_pages(*app_.app, request(id, server), runs_);
  app_.set_listener({});
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_TRUE(released_);
  EXPECT_GE(workers_at_release_, 2u);
  EXPECT_GE(killed, 2u);

  EXPECT_EQ(committed_sorted(), kAllPages);
  const Json run = run_state(id);
  EXPECT_EQ(run["state"], "completed");
  EXPECT_EQ(run["completedPages"], Json(kAllPages));
  for (const auto& [page, status] : page_statuses(id)) EXPECT_EQ(status, "translated") << page;
  // Some windows ran twice.
  EXPECT_GT(profile(id)["invocationCount"].get<int>(), 4);
}

TEST_F(PdfRunLanes, APauseStopsEveryWindowAndEveryExtraWorker) {
  FakeModelServer server({"--batch-sizes", "1", "--latency-ms", "300"});
  const std::string id = import();
  std::optional<decltype(kestrin_jobs::pause_kestrin_pdf_run(app_.jobs_root(), id, "zh-CN",
                                                             std::nullopt, runs_))>
      paused;
  watch_commits([&] {
    paused =
        kestrin_jobs::pause_kestrin_pdf_run(app_.jobs_root(), id, "zh-CN", std::nullopt, runs_);
  });
  const auto done =
      kestrin_jobs::translate_kestrin_pdf_pages(*app_.app, request(id, server), runs_);
  app_.set_listener({});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, kestrin_common::ErrorCode::Cancelled);
  ASSERT_TRUE(paused.has_value());
  ASSERT_TRUE(paused->has_value()) << paused->error();
  EXPECT_LE(worker_processes().size(), 1u);

  const Json run = run_state(id);
  EXPECT_EQ(run["state"], "paused");
  EXPECT_EQ(run["cancelRequested"], false);
  EXPECT_EQ(run["currentChunk"], Json::array());
  EXPECT_EQ(run["failedPages"], Json::array());
  // What was committed is done; the rest waits for the next run.
  std::vector<int> translated;
  for (const auto& [page, status] : page_statuses(id)) {
    if (status == "translated") {
      translated.push_back(page);
    } else {
      EXPECT_EQ(status, "pending") << page;
    }
  }
  EXPECT_LT(translated.size(), kAllPages.size());
  EXPECT_EQ(translated, committed_sorted());
  std::vector<int> completed = run["completedPages"];
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(completed, translated);
  EXPECT_FALSE(runs_.run_active());
}

}  // namespace
