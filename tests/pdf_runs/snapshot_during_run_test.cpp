// Snapshots, listings and loads of a PDF job taken every 50 ms while a run of
// the real worker and a slowed model server works on it, and while a slow
// compression pass and a forced run meet on one language: the repair that
// each of them runs first must leave the run's language, its scratch folder
// and the pass's files alone.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "managed_pdf2zh/layout.h"
#include "pdf_run_fixture.h"

namespace {

using namespace kestrin_test;

// Page number -> status of a snapshot's pages.
std::map<int, std::string> statuses(const Json& snapshot) {
  std::map<int, std::string> out;
  for (const auto& p : snapshot["pages"]["pages"]) out[p["pageNumber"]] = p["status"];
  return out;
}

// Every translated page of a page state has its file at the recorded place,
// of the recorded size.
void expect_records_match_files(const Json& pages, const fs::path& job_dir) {
  for (const auto& p : pages["pages"]) {
    if (p["status"] != "translated") continue;
    ASSERT_TRUE(p["translatedPdfPath"].is_string()) << p;
    const fs::path file = job_dir / p["translatedPdfPath"].get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(p["artifactBytes"], fs::file_size(file)) << file;
  }
}

// The timeline's lines of one phase.
std::vector<Json> phase_lines(const fs::path& job_dir, const std::string& phase) {
  std::vector<Json> out;
  for (auto& line : timeline_lines(job_dir)) {
    if (line["phase"] == phase) out.push_back(std::move(line));
  }
  return out;
}

// Waits (bounded) for a timeline event.
void wait_for_timeline_event(const fs::path& job_dir, const std::string& phase,
                             const std::string& event) {
  const auto deadline = std::chrono::steady_clock::now() + 3min;
  for (;;) {
    for (const auto& line : phase_lines(job_dir, phase)) {
      if (line["event"] == event) return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << event;
    std::this_thread::sleep_for(20ms);
  }
}

// Waits (bounded) until every compression pass the timeline shows started
// has also ended.
void wait_for_compression_passes(const fs::path& job_dir) {
  const auto deadline = std::chrono::steady_clock::now() + 3min;
  for (;;) {
    int open = 0;
    for (const auto& line : phase_lines(job_dir, "artifact-compression")) {
      if (line["event"] == "started") ++open;
      if (line["event"] == "completed") --open;
    }
    if (open == 0) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a compression pass never ended";
    std::this_thread::sleep_for(50ms);
  }
}

TEST(PdfSnapshotDuringRun, SnapshotsListingsAndLoadsEvery50msLeaveTheRunAlone) {
  PdfRunApp app;
  FakeModelServer server({"--latency-ms", "150"});
  const std::string job = app.import_pdf(kManual);
  const fs::path dir = app.job_dir(job);

  // French: neither the job's language nor named by any of its files before
  // the run's first page lands, so only the run state tells the repair of it.
  const Json id = app.send("translate_kestrin_pdf_pages", translate_args(job, "1-12", server,
                                                                         false, "fr"));
  std::set<int> translated_seen;
  int live_snapshots = 0;
  std::optional<Json> answer;
  const auto deadline = std::chrono::steady_clock::now() + 10min;
  while (!(answer = app.driver().wait_answer(id, 50ms))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    for (const char* lang : {"fr", "zh-CN"}) {
      const Json snap = app.call("get_kestrin_pdf_snapshot", {{"jobId", job}, {"targetLang", lang}});
      ASSERT_TRUE(snap.contains("ok")) << snap;
      if (std::string(lang) != "fr") continue;
      const Json& s = snap["ok"];
      if (!s["run"].is_null() && s["run"]["state"] == "running") ++live_snapshots;
      for (const auto& [page, status] : statuses(s)) {
        ASSERT_TRUE(status == "translated" || status == "translating" || status == "queued")
            << page << " " << status;
        // A page once committed stays committed.
        if (status == "translated") translated_seen.insert(page);
      }
      for (const int page : translated_seen) EXPECT_EQ(statuses(s)[page], "translated") << page;
      expect_records_match_files(s["pages"], dir);
    }
    const Json listed = app.call("list_kestrin_jobs");
    ASSERT_TRUE(listed.contains("ok")) << listed;
    const Json loaded = app.call("load_kestrin_job", {{"jobId", job}});
    ASSERT_TRUE(loaded.contains("ok")) << loaded;
  }
  ASSERT_TRUE(answer->contains("ok")) << *answer;
  EXPECT_GT(live_snapshots, 3) << "the snapshots must have met the run";

  // Every page the run committed is recorded, with its file, and none failed:
  // the run's window folder was never taken from under it.
  const Json run = read_json_file(dir / "pdf_run.fr.json");
  EXPECT_EQ(run["state"], "completed");
  EXPECT_EQ(run["failedPages"], Json::array());
  EXPECT_EQ(run["completedPages"].size(), 12u);
  const Json pages = read_json_file(dir / "pdf_pages.fr.json");
  ASSERT_EQ(pages["pages"].size(), 12u);
  for (const auto& p : pages["pages"]) EXPECT_EQ(p["status"], "translated") << p;
  expect_records_match_files(pages, dir);
  const Json last = app.call("get_kestrin_pdf_snapshot", {{"jobId", job}, {"targetLang", "fr"}});
  EXPECT_EQ(last["ok"]["summary"]["completedPages"], 12);
  EXPECT_EQ(last["ok"]["pages"], pages);
  EXPECT_FALSE(fs::exists(dir / ".tmp"));
}

// A run held in its first window by a model server that never answers, in a
// language nothing on disk names yet: the repairs of the snapshots, the
// listing and the load clear stale run folders, never the live one, and leave
// the run's own records as the run wrote them.
TEST(PdfSnapshotDuringRun, TheLiveRunsScratchFolderSurvivesEveryRepair) {
  PdfRunApp app;
  FakeModelServer server({"--hang"});
  const std::string job = app.import_pdf(kManual);
  const fs::path dir = app.job_dir(job);
  const Json id = app.send("translate_kestrin_pdf_pages", translate_args(job, "1-3", server,
                                                                         false, "fr"));
  // The run is in its window once its record names the window's pages; it
  // writes nothing more until it is told to stop.
  fs::path live;
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (live.empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    if (fs::exists(dir / "pdf_run.fr.json")) {
      const Json run = read_json_file(dir / "pdf_run.fr.json");
      if (!run["currentChunk"].empty()) live = dir / ".tmp/pdf-runs" / run["runId"].get<std::string>();
    }
    if (live.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::is_directory(live));
  write_file(live / "marker", "the run's own");
  write_file(dir / ".tmp/pdf-runs/run-pdf-1/chunk-0001/page-0001.pdf", "stale");
  const std::string run_record = read_file(dir / "pdf_run.fr.json");

  for (int i = 0; i < 5; ++i) {
    for (const char* lang : {"zh-CN", "fr"}) {
      const Json snap =
          app.call("get_kestrin_pdf_snapshot", {{"jobId", job}, {"targetLang", lang}});
      ASSERT_TRUE(snap.contains("ok")) << snap;
    }
    ASSERT_TRUE(app.call("list_kestrin_jobs").contains("ok"));
    ASSERT_TRUE(app.call("load_kestrin_job", {{"jobId", job}}).contains("ok"));
    ASSERT_TRUE(app.call("repair_kestrin_pdf_job", {{"jobId", job}}).contains("ok"));
    EXPECT_FALSE(fs::exists(dir / ".tmp/pdf-runs/run-pdf-1"));
    ASSERT_TRUE(fs::exists(live / "marker")) << "after round " << i;
  }
  // The snapshot of the live language shows the run's pages from its record.
  const Json snap = app.call("get_kestrin_pdf_snapshot", {{"jobId", job}, {"targetLang", "fr"}});
  EXPECT_EQ(snap["ok"]["run"]["state"], "running");
  EXPECT_EQ(statuses(snap["ok"]), (std::map<int, std::string>{
                                      {1, "translating"}, {2, "translating"}, {3, "translating"}}));
  EXPECT_EQ(read_file(dir / "pdf_run.fr.json"), run_record);
  EXPECT_FALSE(fs::exists(dir / "pdf_pages.fr.json"));

  // Paused, the run ends and takes its folder with it.
  ASSERT_TRUE(app.call("pause_kestrin_pdf_run", {{"jobId", job}, {"targetLang", "fr"}})
                  .contains("ok"));
  const auto answer = app.driver().wait_answer(id, 120s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["err"], "已取消 PDF 翻译。");
  EXPECT_EQ((*answer)["code"], "cancelled");
  EXPECT_EQ(read_json_file(dir / "pdf_run.fr.json")["state"], "paused");
}

TEST(PdfSnapshotDuringRun, ASlowCompressionPassAndAForcedRunResetNoPage) {
  // Compression on, with the pack's interpreter held at a gate whenever it is
  // asked to compress a page (the worker, which runs the same interpreter,
  // passes straight through).
  auto env = quiet_env();
  env.erase("KESTRIN_PDF_PAGE_ARTIFACT_COMPRESSION");
  PdfRunApp app(env);
  TempDir gates;
  const fs::path gate = gates / "open";
  struct OpenAtExit {
    fs::path gate;
    ~OpenAtExit() { write_file(gate, ""); }
  } open_at_exit{gate};
  const fs::path python = app.local_dir() / "pdf2zh-sidecar/pack/linux-x64/python/bin/python";
  ASSERT_TRUE(fs::is_regular_file(python));
  fs::rename(python, python.string() + ".real");
  write_file(python, "#!/bin/sh\ncase \"$4\" in *.compressing.tmp.pdf)\n  while [ ! -e '" +
                         gate.string() + "' ]; do sleep 0.01; done;;\nesac\nexec '" +
                         python.string() + ".real' \"$@\"\n");
  fs::permissions(python, fs::perms::owner_all);

  FakeModelServer server;
  const std::string job = app.import_pdf(kManual);
  const fs::path dir = app.job_dir(job);
  const auto all_translated = [&](const Json& snap) {
    const auto s = statuses(snap["ok"]);
    return s == std::map<int, std::string>{
                    {1, "translated"}, {2, "translated"}, {3, "translated"}, {4, "translated"}};
  };
  const auto snapshot = [&] {
    return app.call("get_kestrin_pdf_snapshot", {{"jobId", job}, {"targetLang", "zh-CN"}});
  };

  // The first run ends by starting a compression pass, which waits at the gate
  // with a page's compressed copy half made.
  auto first = app.call("translate_kestrin_pdf_pages", translate_args(job, "1-4", server), 300s);
  ASSERT_TRUE(first.contains("ok")) << first;
  const std::string first_run_id = read_json_file(dir / "pdf_run.zh-CN.json")["runId"];
  wait_for_timeline_event(dir, "artifact-compression", "page.started");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(all_translated(snapshot())) << i;

  // A forced run of the same pages meets the pass; snapshots all along.
  const Json id = app.send("translate_kestrin_pdf_pages", translate_args(job, "1-4", server, true));
  bool opened = false;
  std::optional<Json> answer;
  const auto deadline = std::chrono::steady_clock::now() + 10min;
  while (!(answer = app.driver().wait_answer(id, 50ms))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    const Json snap = snapshot();
    // Each page keeps its earlier translation until the new one replaces it.
    ASSERT_TRUE(all_translated(snap)) << snap;
    for (const auto& p : snap["ok"]["pages"]["pages"]) {
      EXPECT_TRUE(fs::is_regular_file(dir / p["translatedPdfPath"].get<std::string>())) << p;
    }
    // Once the forced run owns the language, the pass may go on: it must
    // then stop before it touches a file.
    const Json& run = snap["ok"]["run"];
    if (!opened && run["runId"] != first_run_id && run["state"] == "running") {
      write_file(gate, "");
      opened = true;
    }
  }
  ASSERT_TRUE(answer->contains("ok")) << *answer;
  EXPECT_TRUE(opened) << "the forced run must have been seen live";
  write_file(gate, "");
  wait_for_compression_passes(dir);

  // The forced run replaced every page; the pass changed none of its files.
  const Json run = read_json_file(dir / "pdf_run.zh-CN.json");
  EXPECT_EQ(run["state"], "completed");
  EXPECT_EQ(run["mode"], "retranslate-selected");
  const Json pages = read_json_file(dir / "pdf_pages.zh-CN.json");
  ASSERT_EQ(pages["pages"].size(), 4u);
  for (const auto& p : pages["pages"]) {
    EXPECT_EQ(p["status"], "translated") << p;
    EXPECT_EQ(p["lastRunId"], run["runId"]) << p;
  }
  const Json last = snapshot();
  ASSERT_TRUE(all_translated(last));
  expect_records_match_files(last["ok"]["pages"], dir);
  for (const auto& entry : fs::directory_iterator(dir / "translated-pages/zh-CN")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

}  // namespace
