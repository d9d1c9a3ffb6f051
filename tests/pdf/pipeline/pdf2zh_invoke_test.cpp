#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include <fmt/core.h>

#include "fakes/fake_server.h"
#include "pdf/diagnostics.h"
#include "pdf/pdf2zh_invoke.h"
#include "managed_pdf2zh/pdf2zh_fixture.h"

namespace {

using namespace kestrin_test;
using namespace kestrin_pdf::pdf2zh_invoke;
namespace diagnostics = kestrin_pdf::diagnostics;
using kestrin_pdf::PdfError;
namespace worker = managed_pdf2zh::worker;

const fs::path kRealPdfs = KESTRIN_PDF2ZH_FIXTURES;

// What the PDF translation run does with a committed page, reduced to what the
// window can be checked by: the page results in commit order, each page's
// progress event, and an optional hold-up or action per commit.
class CommitHarness {
 public:
  CommitHarness(RecordedApp& app, std::string job_id, std::uint32_t total)
      : app_(app), job_id_(std::move(job_id)), total_(total) {}

  std::function<void(const PdfPageResult&)> on_commit;

  PageCommitCallback callback() {
    return [this](PdfPageResult page) {
      if (on_commit) on_commit(page);
      std::lock_guard lock(mutex_);
      chars_ += page.translated_chars;
      const auto number = page.page_number;
      pages_.push_back(std::move(page));
      emit_completed_page_progress(*app_.app, job_id_, total_,
                                   static_cast<std::uint32_t>(pages_.size()), number, chars_);
    };
  }

  std::vector<PdfPageResult> pages() {
    std::lock_guard lock(mutex_);
    return pages_;
  }
  std::vector<std::uint32_t> numbers() {
    std::vector<std::uint32_t> out;
    for (const auto& p : pages()) out.push_back(p.page_number);
    return out;
  }

 private:
  RecordedApp& app_;
  std::string job_id_;
  std::uint32_t total_;
  std::mutex mutex_;
  std::vector<PdfPageResult> pages_;
  std::uint64_t chars_ = 0;
};

// A PDF job with the built pack installed: the source copied into the job
// directory with its recorded metadata.
struct PipelineFixture {
  RecordedApp app;
  std::string job_id = "job-1";
  fs::path job_dir;
  fs::path source;
  fs::path out_dir;

  explicit PipelineFixture(const fs::path& pdf) {
    install_built_pack(app.local_data_dir());
    job_dir = app.jobs_root() / job_id;
    fs::create_directories(job_dir);
    source = job_dir / "source.pdf";
    fs::copy_file(pdf, source);
    write_file(job_dir / "pdf_source.json",
               R"({"schemaVersion":1,"pageCount":1,"sourceFingerprint":"sha256:fixture","filename":"source.pdf","originalPath":null,"importedAt":"1","updatedAt":"1"})");
    out_dir = job_dir / ".tmp" / "pdf-runs" / "run-1" / "chunk-0000";
  }

  Pdf2zhInvokeOptions options(std::vector<std::uint32_t> pages, PdfUnitProviderConfig provider) {
    return {job_id, "en", "zh-CN", std::move(pages), std::move(provider)};
  }

  std::vector<std::string> ready_job_ids() {
    const auto statuses = app.events("kestrin-pdf2zh-prepare-cache-status");
    if (statuses.empty()) return {};
    return statuses.back()["readyJobIds"].get<std::vector<std::string>>();
  }

  // Runs the same pages again against a healthy server: a prepared run left in
  // the worker comes back from memory, a disposed one only from the disk cache.
  std::string next_window_tier(const std::vector<std::uint32_t>& pages) {
    FakeModelServer healthy;
    kestrin_common::CancelFlag never;
    auto again = invoke_pdf2zh(*app.app, source, out_dir, never, nullptr,
                               options(pages, MobileBatchChatProvider{healthy.base_url(), 60000}),
                               std::nullopt);
    EXPECT_TRUE(again.has_value()) << again.error().user_message();
    return again ? again->prepare_cache_tier : std::string("failed");
  }

  bool scratch_empty() {
    const auto root = app.local_data_dir() / "pdf-engine-scratch";
    return !fs::exists(root) || fs::is_empty(root);
  }
};

std::uint32_t page_count_of(const fs::path& pdf) {
  return static_cast<std::uint32_t>(std::stoul(run_tool("/usr/bin/qpdf", {"--show-npages", pdf.string()})));
}

TEST(PageWindow, RunsARealWindowEndToEnd) {
  PipelineFixture f(kRealPdfs / "shared-mime-info.pdf");
  FakeModelServer server({"--batch-sizes", "1,4"});
  const std::vector<std::uint32_t> pages{2, 3, 4, 5};
  CommitHarness harness(f.app, f.job_id, 17);
  kestrin_common::CancelFlag cancel;
  auto output = invoke_pdf2zh(*f.app.app, f.source, f.out_dir, cancel, harness.callback(),
                              f.options(pages, MobileBatchChatProvider{server.base_url(), 60000}),
                              PdfWindowProgress{1, 4, 17});
  ASSERT_TRUE(output.has_value()) << output.error().user_message();

  // Every page once, in window order (each page has text, so none is ready early).
  EXPECT_EQ(harness.numbers(), pages);
  for (const auto& page : harness.pages()) {
    SCOPED_TRACE(page.page_number);
    EXPECT_EQ(page.status, "translated");
    ASSERT_TRUE(page.artifact_path.has_value());
    const fs::path artifact = *page.artifact_path;
    EXPECT_EQ(artifact.parent_path(), f.out_dir);
    EXPECT_EQ(page_count_of(artifact), 1u);
    const std::string text = pdf_text(artifact);
    EXPECT_NE(text.find("[Chinese]"), std::string::npos) << text;
    EXPECT_GT(page.translated_unit_count, 0u);
  }
  std::cerr << "units metrics: requests=" << output->unit_metrics.request_count
            << " queuePeak=" << output->pending.translation_queue_peak_units
            << " pendingPeak=" << output->pending.pending_translation_map_peak_units
            << " renderMs=" << output->render_ms << " warmupMs=" << output->warmup_ms
            << " processMs=" << output->process_ms << "\n";
  EXPECT_EQ(output->render_call_count, 4u);
  EXPECT_EQ(output->pending.translation_queue_capacity_units, 32u);
  EXPECT_LE(output->pending.translation_queue_peak_units, 32u);
  EXPECT_GT(output->pending.render_payload_peak_units, 0u);
  EXPECT_GT(output->unit_metrics.request_count, 0u);
  EXPECT_EQ(output->unit_metrics.failed_request_count, 0u);
  EXPECT_EQ(output->prepare_cache_tier, "miss");

  // The prepared run stays in the worker; the scratch directory is gone.
  EXPECT_EQ(f.ready_job_ids(), std::vector<std::string>{"job-1"});
  EXPECT_TRUE(f.scratch_empty());

  // Progress: the window's three phases with the commits between them (the
  // recorder reads them from a pipe, so the last may still be on its way).
  f.app.wait_until([&] { return f.app.events("kestrin-pdf2zh-progress").size() >= 7; },
                   std::chrono::seconds(30));
  const auto events = f.app.events("kestrin-pdf2zh-progress");
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0], Json::parse(R"({"jobId":"job-1","phase":"warmup","percent":0,"message":"正在准备 PDF engine…","currentPage":2,"totalPages":17})"));
  EXPECT_EQ(events[1], Json::parse(R"({"jobId":"job-1","phase":"translate","percent":20,"message":"正在翻译 PDF 文本单元…","currentPage":2,"totalPages":17})"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(events[2 + i]["message"], fmt::format("page {} committed", pages[i]));
    EXPECT_EQ(events[2 + i]["completedPages"], i + 1);
    EXPECT_TRUE(events[2 + i]["percent"].is_null());
  }
  EXPECT_EQ(events[6], Json::parse(R"({"jobId":"job-1","phase":"render","percent":100,"message":"译文 PDF 页面已生成。","currentPage":5,"totalPages":17})"));

  // The run's diagnostics from this window's figures.
  diagnostics::append_timeline_event(
      f.job_dir, diagnostics::PdfTimelineEvent::create(f.job_id, "translate", "chunk.completed")
                     .with_run_id("run-1")
                     .with_details(diagnostics::vesk_snapshot_details(output->unit_metrics)));
  auto profile = diagnostics::new_profile("run-1", f.job_id, "en", "zh-CN", "2-5", 4, "1");
  diagnostics::VeskAggregate aggregate;
  aggregate.add(output->unit_metrics);
  profile.vesk = aggregate;
  profile.render_call_count = output->render_call_count;
  diagnostics::write_profile(f.job_dir, profile);
  const auto line = Json::parse(read_file(f.job_dir / "diagnostics" / "pdf-timeline.jsonl"));
  EXPECT_EQ(line["details"]["requestCount"], output->unit_metrics.request_count);
  const auto written = Json::parse(read_file(f.job_dir / "diagnostics" / "pdf-translation-profile-run-1.json"));
  EXPECT_EQ(written["vesk"]["requestCount"], output->unit_metrics.request_count);
  EXPECT_EQ(written["vesk"]["totalBatchItems"], line["details"]["totalBatchItems"]);

  // The prepared run was left in the worker: the same pages again come from memory.
  EXPECT_EQ(f.next_window_tier(pages), "memory");
}


// The units of a later page fail at the model server: the pages whose units
// came back before are committed, then the window fails and releases its
// prepared run.
TEST(PageWindow, APageWhoseUnitsFailEndsTheWindowAfterEarlierPages) {
  PipelineFixture f(kRealPdfs / "shared-mime-info.pdf");
  const std::vector<std::uint32_t> pages{2, 3, 4, 5};
  // One chunk per request; request 40 and all later ones fail.
  FakeModelServer server({"--batch-sizes", "1", "--fail-status", "500", "--fail-path",
                          "/v1/batch/chat", "--fail-from", "40"});
  CommitHarness harness(f.app, f.job_id, 4);
  kestrin_common::CancelFlag cancel;
  auto output = invoke_pdf2zh(*f.app.app, f.source, f.out_dir, cancel, harness.callback(),
                              f.options(pages, MobileBatchChatProvider{server.base_url(), 60000}),
                              std::nullopt);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind(), PdfError::Kind::GenerationFailed);
  EXPECT_NE(output.error().detail().find("500"), std::string::npos) << output.error().detail();
  const auto committed = harness.numbers();
  std::cerr << "committed before the failure: " << committed.size() << " chat requests "
            << server.requests_to("/v1/batch/chat").size() << "\n";
  ASSERT_FALSE(committed.empty());
  ASSERT_LT(committed.size(), pages.size());
  EXPECT_TRUE(std::equal(committed.begin(), committed.end(), pages.begin()));
  EXPECT_EQ(f.app.worker_state_name(), "ready");
  EXPECT_TRUE(f.scratch_empty());
  // No "render" phase after a failure.
  for (const auto& e : f.app.events("kestrin-pdf2zh-progress")) EXPECT_NE(e["phase"], "render");
  // Disposed, and the worker still serves.
  EXPECT_EQ(f.next_window_tier(pages), "disk");
}

// The model server goes away in the middle of the window.
TEST(PageWindow, ProviderDyingMidWindow) {
  PipelineFixture f(kRealPdfs / "shared-mime-info.pdf");
  const std::vector<std::uint32_t> pages{2, 3, 4};
  std::optional<FakeModelServer> server(std::in_place, std::vector<std::string>{
      "--batch-sizes", "1", "--exit-after", "30"});
  CommitHarness harness(f.app, f.job_id, 3);
  kestrin_common::CancelFlag cancel;
  auto output = invoke_pdf2zh(*f.app.app, f.source, f.out_dir, cancel, harness.callback(),
                              f.options(pages, MobileBatchChatProvider{server->base_url(), 60000}),
                              std::nullopt);
  server.reset();
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind(), PdfError::Kind::GenerationFailed);
  const auto committed = harness.numbers();
  ASSERT_LT(committed.size(), pages.size());
  EXPECT_TRUE(std::equal(committed.begin(), committed.end(), pages.begin()));
  EXPECT_EQ(f.next_window_tier(pages), "disk");
}

TEST(PageWindow, CancellingWhileWaitingForTheProviderDisposesAndKeepsTheWorker) {
  PipelineFixture f(kRealPdfs / "shared-mime-info.pdf");
  // The first batch never gets an answer.
  FakeModelServer server({"--hang", "--hang-path", "/v1/batch/chat"});
  CommitHarness harness(f.app, f.job_id, 4);
  kestrin_common::CancelFlag cancel;
  auto running = std::async(std::launch::async, [&] {
    return invoke_pdf2zh(*f.app.app, f.source, f.out_dir, cancel, harness.callback(),
                         f.options({2, 3}, MobileBatchChatProvider{server.base_url(), 600000}),
                         std::nullopt);
  });
  ASSERT_TRUE(f.app.wait_until([&] { return !server.requests_to("/v1/batch/chat").empty(); }));
  const int pid = f.app.state->live_pid.load();
  ASSERT_GT(pid, 0);
  cancel.cancel();
  auto output = running.get();
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().user_message(), "PDF 翻译已取消。");
  EXPECT_TRUE(harness.pages().empty());
  EXPECT_EQ(f.app.state->live_pid.load(), pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(f.app.worker_state_name(), "ready");
  EXPECT_TRUE(f.scratch_empty());
  f.app.wait_until([&] { return f.app.events("kestrin-pdf2zh-progress").size() >= 2; },
                   std::chrono::seconds(30));
  const auto events = f.app.events("kestrin-pdf2zh-progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["phase"], "translate");
  // The prepared run was disposed, in the same worker.
  EXPECT_EQ(f.next_window_tier({2, 3}), "disk");
  EXPECT_EQ(f.app.state->live_pid.load(), pid);
}

TEST(PageWindow, CancelledBeforePrepareEndsWithoutTranslating) {
  PipelineFixture f(kRealPdfs / "shared-mime-info.pdf");
  FakeModelServer server;
  CommitHarness harness(f.app, f.job_id, 1);
  kestrin_common::CancelFlag cancel;
  cancel.cancel();
  auto output = invoke_pdf2zh(*f.app.app, f.source, f.out_dir, cancel, harness.callback(),
                              f.options({2}, MobileBatchChatProvider{server.base_url(), 60000}),
                              std::nullopt);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind(), PdfError::Kind::Cancelled);
  // Events reach the recorder through a pipe: the one sent is awaited, then no
  // other may follow it.
  EXPECT_TRUE(f.app.wait_until(
      [&] { return !f.app.events("kestrin-pdf2zh-progress").empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(f.app.events("kestrin-pdf2zh-progress").size(), 1u);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(f.scratch_empty());
}

// A committer that holds the first page keeps the window's render loop
// waiting; the translation task runs on until the queue holds 32 units and
// then waits for room instead of asking the server for more.
TEST(PageWindow, SlowCommitterHoldsTheTaskAtThirtyTwoQueuedUnits) {
  PipelineFixture f(kRealPdfs / "shared-mime-info.pdf");
  FakeModelServer server({"--batch-sizes", "1"});
  const std::vector<std::uint32_t> pages{2, 3, 4, 5, 6, 7};
  CommitHarness harness(f.app, f.job_id, 6);
  std::size_t requests_while_held = 0;
  std::atomic<bool> first{true};
  harness.on_commit = [&](const PdfPageResult&) {
    if (!first.exchange(false)) return;
    // Far more than the task needs to fill the queue, if it could.
    f.app.wait_until([&] { return server.requests_to("/v1/batch/chat").size() >= 1000; },
                     std::chrono::seconds(5));
    requests_while_held = server.requests_to("/v1/batch/chat").size();
  };
  kestrin_common::CancelFlag cancel;
  auto output = invoke_pdf2zh(*f.app.app, f.source, f.out_dir, cancel, harness.callback(),
                              f.options(pages, MobileBatchChatProvider{server.base_url(), 60000}),
                              std::nullopt);
  ASSERT_TRUE(output.has_value()) << output.error().user_message();
  const std::size_t total_requests = server.requests_to("/v1/batch/chat").size();
  std::cerr << "requests while held " << requests_while_held << " of " << total_requests << "\n";
  EXPECT_LT(requests_while_held, total_requests);
  EXPECT_EQ(output->pending.translation_queue_peak_units, 32u);
  EXPECT_EQ(harness.numbers(), pages);
}

}  // namespace
