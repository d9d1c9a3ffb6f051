// One page window through the whole pipeline against the layout worker alone.
//
// Installs the built layout pack into a temporary data directory, starts an
// instant fake model server (batch chat) and measures, on a 20-page window of a
// real PDF (the GNU Libtasn1 manual from the test fixtures), translated into
// real Chinese prose (bench/fixtures/zh-prose.txt, a slice per unit chosen by
// the unit's text, so both sides render the same kind and amount of text):
// - the page window run: prepare, unit translation, one render per ready page,
//   every page handed to a commit callback; pages per second and the time from
//   the call to the first committed page;
// - the worker alone: the same prepare request, then one render request per
//   page with the same translations the fake server gives, one after the other.
// The ratio of the two is the pipeline's overhead (goal: at most 1.15). Every
// measurement prepares a fresh copy of the job, so none is served from a cache.
//
// Run: pdf_pipeline_bench [rounds] [dir to keep the translated pages of the last round]

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/headless_shell.h"
#include "layout_pack_bench_support.h"
#include "common/child_process.h"
#include "common/text.h"
#include "common/thread_pool.h"
#include "fakes/fake_server.h"
#include "fakes/prose_translation.h"
#include "pdf/pdf2zh_invoke.h"
#include "pdf/prepare_request.h"
#include "managed_pdf2zh/install.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/profile.h"
#include "managed_pdf2zh/worker.h"
#include "shell/app_handle.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pipeline = kestrin_pdf::pdf2zh_invoke;
namespace worker = managed_pdf2zh::worker;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A job directory holding a copy of the source.
fs::path fresh_job(const fs::path& jobs_root, const fs::path& pdf, int n) {
  const fs::path job = jobs_root / fmt::format("job-{}", n);
  fs::create_directories(job);
  fs::copy_file(pdf, job / "source.pdf");
  return job;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::optional<fs::path> keep = argc > 2 ? std::optional<fs::path>(argv[2]) : std::nullopt;
  const fs::path source_dir = KESTRIN_SOURCE_DIR;
  const fs::path fixtures = source_dir / "tests" / "managed_pdf2zh" / "fixtures";
  kestrin_test::TempDir dir;

  const fs::path pdf = dir.path() / "twenty.pdf";
  kestrin_bench::run("/usr/bin/qpdf", {"--empty", "--pages", (fixtures / "libtasn1.pdf").string(), "2-21", "--",
                        pdf.string()});
  std::vector<std::uint32_t> pages;
  for (std::uint32_t p = 1; p <= 20; ++p) pages.push_back(p);

  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  kestrin_app::HeadlessShell::Options shell_options;
  shell_options.output_fd = null_fd;
  shell_options.data_dir_override = dir.path() / "data";
  kestrin_app::HeadlessShell shell(shell_options);
  kestrin_shell::StateRegistry states;
  kestrin_common::ThreadPool pool(2);
  kestrin_shell::AppHandle app(shell, states, pool);
  auto state = std::make_shared<managed_pdf2zh::WorkerState>();
  (void)states.manage(state);

  kestrin_bench::install_built_layout_pack(*shell.app_local_data_dir(), KESTRIN_LAYOUT_PACK_ARCHIVE);
  if (auto warm = worker::prewarm_worker(app); !warm || !*warm) {
    fmt::print(stderr, "worker start failed\n");
    return 1;
  }

  const fs::path prose_file = source_dir / "bench" / "fixtures" / "zh-prose.txt";
  const kestrin_test::ProseTranslation prose(prose_file);
  kestrin_test::FakeModelServer server({"--prose", prose_file.string()});
  const fs::path jobs_root = *shell.app_data_dir() / "jobs";
  kestrin_common::CancelFlag never;
  std::vector<double> pipeline_ms, first_page_ms, worker_ms;
  int job_number = 0;
  for (int round = 0; round < rounds; ++round) {
    // The pipeline.
    {
      const fs::path job = fresh_job(jobs_root, pdf, ++job_number);
      const fs::path out = job / "out";
      std::size_t committed = 0;
      std::optional<double> first;
      const auto start = Clock::now();
      auto output = pipeline::invoke_pdf2zh(
          app, job / "source.pdf", out, never,
          [&](managed_pdf2zh::protocol::PdfPageResult page) {
            if (!first) first = ms_since(start);
            ++committed;
            if (keep && round + 1 == rounds && page.artifact_path) {
              fs::create_directories(*keep);
              fs::copy_file(*page.artifact_path, *keep / fs::path(*page.artifact_path).filename(),
                            fs::copy_options::overwrite_existing);
            }
          },
          {job.filename().string(), "en", "zh-CN", pages,
           pipeline::MobileBatchChatProvider{server.base_url(), 60000}},
          pipeline::PdfWindowProgress{0, 20, 20});
      const double total = ms_since(start);
      if (!output || committed != pages.size()) {
        fmt::print(stderr, "window failed: {}\n", output ? "pages missing" : output.error().user_message());
        return 1;
      }
      pipeline_ms.push_back(total);
      first_page_ms.push_back(*first);
    }
    // The worker alone, with the same prepare request and the fake's translations.
    {
      const fs::path job = fresh_job(jobs_root, pdf, ++job_number);
      const fs::path out = job / "out";
      fs::create_directories(out);
      auto scratch = pipeline::PdfEngineScratchDir::create(app);
      const auto start = Clock::now();
      auto request = pipeline::build_prepare_request(
          {job / "source.pdf", out, scratch->path(), job.filename().string(), pages, "en", "zh-CN"});
      auto window = worker::prepare_pdf_window(app, *request, nullptr, never);
      if (!window) {
        fmt::print(stderr, "prepare failed: {}\n", window.error().message);
        return 1;
      }
      for (auto page : window->prepared_run.pages) {
        Json translations = Json::object();
        for (const auto& u : window->units) {
          if (u.page_number != page) continue;
          translations[u.unit_id] =
              u.requires_translation ? prose.translate(u.source_text) : std::string();
        }
        auto rendered = worker::render_pdf_window(
            app,
            Json{{"preparedRunId", window->prepared_run.prepared_run_id},
                 {"outputDir", kestrin_common::text::to_utf8_lossy(out.string())},
                 {"translationsByUnitId", translations},
                 {"pages", {page}}},
            [](managed_pdf2zh::protocol::PdfPageResult) {}, nullptr, never);
        if (!rendered) {
          fmt::print(stderr, "render failed: {}\n", rendered.error().message);
          return 1;
        }
      }
      worker_ms.push_back(ms_since(start));
    }
  }
  managed_pdf2zh::shutdown_worker(app);

  const double pipeline_median = median(pipeline_ms);
  const double worker_median = median(worker_ms);
  fmt::print("window: {} pages of a real PDF into real Chinese prose, instant fake model server "
             "(batch chat), {} rounds\n",
             pages.size(), rounds);
  fmt::print("pipeline:     median {:.0f} ms, {:.2f} pages/s\n", pipeline_median,
             1000.0 * static_cast<double>(pages.size()) / pipeline_median);
  fmt::print("worker alone: median {:.0f} ms, {:.2f} pages/s\n", worker_median,
             1000.0 * static_cast<double>(pages.size()) / worker_median);
  fmt::print("overhead ratio (pipeline / worker alone): {:.3f}\n", pipeline_median / worker_median);
  fmt::print("time to first committed page: median {:.0f} ms\n", median(first_page_ms));
  ::close(null_fd);
  return 0;
}
