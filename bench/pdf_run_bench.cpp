// A whole PDF translation run against the page windows of the pipeline alone.
//
// Installs the built layout pack into a temporary data directory, starts an
// instant fake model server (batch chat) and measures, on 50 pages of real
// PDFs (the GNU Libtasn1 manual and the first 14 pages of the Shared MIME-info
// specification, from the test fixtures, joined with qpdf):
// - the run: `translate_kestrin_pdf_pages` on an imported job, pages 1-50, in
//   its windows of 10 pages, with every page installed, recorded and reported;
//   pages per second and the time from the call to the first committed page;
// - the pipeline alone: the same five windows through `invoke_pdf2zh` on a
//   fresh copy of the same PDF, with a commit callback that only counts.
// The ratio of the two is what the run adds to its windows (goal: at most
// 1.05). Every measurement works on a fresh job, so no window is served from a
// cache of an earlier one.
//
// Run: pdf_run_bench [rounds]. The data lives under $TMPDIR (default /tmp):
// TMPDIR=/dev/shm takes the disk's flushes out of both measurements.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/headless_shell.h"
#include "common/thread_pool.h"
#include "fakes/fake_server.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "kestrin_jobs/pdf_run.h"
#include "layout_pack_bench_support.h"
#include "managed_pdf2zh/worker.h"
#include "managed_pdf2zh/worker_state.h"
#include "pdf/pdf2zh_invoke.h"
#include "shell/app_handle.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pipeline = kestrin_pdf::pdf2zh_invoke;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPages = 50;
constexpr std::uint32_t kWindow = 10;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path fixtures = fs::path(KESTRIN_SOURCE_DIR) / "tests" / "managed_pdf2zh" / "fixtures";
  ::setenv("KESTRIN_RESOURCE_DIR", KESTRIN_RESOURCE_DIR, 1);
  // The run's background compression would compete with the next measurement.
  ::setenv("KESTRIN_PDF_PAGE_ARTIFACT_COMPRESSION", "off", 1);
  kestrin_test::TempDir dir;

  const fs::path pdf = dir.path() / "fifty.pdf";
  kestrin_bench::run("/usr/bin/qpdf",
                     {"--empty", "--pages", (fixtures / "libtasn1.pdf").string(),
                      (fixtures / "shared-mime-info.pdf").string(), "1-14", "--", pdf.string()});

  std::atomic<bool> timing{false};
  std::atomic<bool> first_seen{false};
  Clock::time_point run_start;
  std::atomic<double> first_page_ms{0};
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  kestrin_app::HeadlessShell::Options shell_options;
  shell_options.output_fd = null_fd;
  shell_options.data_dir_override = dir.path() / "data";
  shell_options.on_event = [&](const std::string& event, const nlohmann::json& payload) {
    if (!timing || event != "kestrin-pdf-page-progress" || payload["status"] != "translated") {
      return;
    }
    if (!first_seen.exchange(true)) first_page_ms = ms_since(run_start);
  };
  kestrin_app::HeadlessShell shell(shell_options);
  kestrin_shell::StateRegistry states;
  kestrin_common::ThreadPool pool(4);
  kestrin_shell::AppHandle app(shell, states, pool);
  (void)states.manage(std::make_shared<managed_pdf2zh::WorkerState>());
  kestrin_jobs::PdfTranslationCancelState runs;

  kestrin_bench::install_built_layout_pack(*shell.app_local_data_dir(), KESTRIN_LAYOUT_PACK_ARCHIVE);
  if (auto warm = managed_pdf2zh::worker::prewarm_worker(app); !warm || !*warm) {
    fmt::print(stderr, "worker start failed\n");
    return 1;
  }

  kestrin_test::FakeModelServer server;
  const fs::path jobs_root = *shell.app_data_dir() / "jobs";
  fs::create_directories(jobs_root);
  kestrin_common::CancelFlag never;
  std::vector<double> run_ms, first_ms, windows_ms, bare_first_ms;
  for (int round = 0; round < rounds; ++round) {
    // The run, on a freshly imported job.
    {
      auto bundle = kestrin_jobs::import::import_kestrin_document_from_path(jobs_root, pdf.string());
      if (!bundle) {
        fmt::print(stderr, "import failed: {}\n", bundle.error().message);
        return 1;
      }
      kestrin_jobs::TranslatePdfPagesRequest request;
      request.job_id = bundle->job.id;
      request.page_selection = fmt::format("1-{}", kPages);
      request.target_lang = "zh-CN";
      request.vesk_base_url = server.base_url();
      request.provider_id = "vesk-mobile-batch-chat";
      first_seen = false;
      run_start = Clock::now();
      timing = true;
      auto done = kestrin_jobs::translate_kestrin_pdf_pages(app, request, runs);
      const double total = ms_since(run_start);
      timing = false;
      if (!done) {
        fmt::print(stderr, "run failed: {}\n", done.error().message);
        return 1;
      }
      run_ms.push_back(total);
      first_ms.push_back(first_page_ms);

    }
    // The same windows through the pipeline alone, on another import of the
    // same PDF (its own folder, source metadata and layout cache).
    {
      auto bare = kestrin_jobs::import::import_kestrin_document_from_path(jobs_root, pdf.string());
      if (!bare) {
        fmt::print(stderr, "import failed: {}\n", bare.error().message);
        return 1;
      }
      const fs::path job = jobs_root / bare->job.id;
      std::size_t committed = 0;
      std::optional<double> first_bare;
      const auto start = Clock::now();
      for (std::uint32_t first = 1; first <= kPages; first += kWindow) {
        std::vector<std::uint32_t> pages;
        for (std::uint32_t p = first; p < first + kWindow && p <= kPages; ++p) pages.push_back(p);
        auto output = pipeline::invoke_pdf2zh(
            app, job / "source.pdf", job / fmt::format("out-{}", first), never,
            [&](managed_pdf2zh::protocol::PdfPageResult) {
              if (!first_bare) first_bare = ms_since(start);
              ++committed;
            },
            {bare->job.id, "en", "zh-CN", pages,
             pipeline::MobileBatchChatProvider{server.base_url(), 120000}},
            pipeline::PdfWindowProgress{first - 1, static_cast<std::uint32_t>(pages.size()), kPages});
        if (!output) {
          fmt::print(stderr, "window failed: {}\n", output.error().user_message());
          return 1;
        }

      }
      windows_ms.push_back(ms_since(start));
      bare_first_ms.push_back(first_bare.value_or(0));
      if (committed != kPages) {
        fmt::print(stderr, "the windows rendered {} pages\n", committed);
        return 1;
      }
    }
  }
  managed_pdf2zh::shutdown_worker(app);

  const double run_median = median(run_ms);
  const double windows_median = median(windows_ms);
  fmt::print("{} pages of real PDFs in windows of {}, instant fake model server (batch chat), {} rounds\n",
             kPages, kWindow, rounds);
  fmt::print("whole run:          median {:.0f} ms, {:.2f} pages/s\n", run_median,
             1000.0 * kPages / run_median);
  fmt::print("pipeline windows:   median {:.0f} ms, {:.2f} pages/s\n", windows_median,
             1000.0 * kPages / windows_median);
  fmt::print("ratio (run / windows alone): {:.3f}\n", run_median / windows_median);
  fmt::print("time to the first committed page: run median {:.0f} ms, windows alone {:.0f} ms\n",
             median(first_ms), median(bare_first_ms));
  ::close(null_fd);
  return 0;
}
