// The layout worker end to end, against the same engine work done by a plain
// PyMuPDF script.
//
// Installs the built layout pack into a temporary data directory and measures:
// - worker start to ready (median of several starts);
// - prepare of a 50-page real PDF (the GNU Libtasn1 manual and the Shared
//   MIME-info database document from the test fixtures, joined with qpdf), in
//   milliseconds per page;
// - render of those pages, one request per page as the page window run asks,
//   with a translation for every unit (real Chinese prose from
//   bench/fixtures/zh-prose.txt, half as many characters as the unit's
//   source, taken in order, so a document shows thousands of distinct
//   characters), in milliseconds per page;
// and the same prepare and render done by bench/pdf_engine_baseline.py, which
// calls the engine module in-process. The ratio is the cost of the worker
// process, its JSON-lines protocol and the application side.
//
// Run: pdf_worker_bench [starts]   (default 5)

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/headless_shell.h"
#include "layout_pack_bench_support.h"
#include "prose_support.h"
#include "common/child_process.h"
#include "common/thread_pool.h"
#include "managed_pdf2zh/install.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/profile.h"
#include "managed_pdf2zh/worker.h"
#include "shell/app_handle.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path source_dir = KESTRIN_SOURCE_DIR;
  const fs::path fixtures = source_dir / "tests" / "managed_pdf2zh" / "fixtures";
  kestrin_test::TempDir dir;

  // Fifty real pages.
  const fs::path pdf = dir.path() / "fifty.pdf";
  kestrin_bench::run("/usr/bin/qpdf", {"--empty", "--pages", (fixtures / "libtasn1.pdf").string(), "1-36",
                        (fixtures / "shared-mime-info.pdf").string(), "1-14", "--",
                        pdf.string()});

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

  // The built pack, installed as the installer would.
  const auto layout = kestrin_bench::install_built_layout_pack(*shell.app_local_data_dir(), KESTRIN_LAYOUT_PACK_ARCHIVE);

  std::vector<double> start_ms;
  for (int i = 0; i < starts; ++i) {
    managed_pdf2zh::worker::stop_worker_for_install(app);
    const auto t = Clock::now();
    auto ready = managed_pdf2zh::worker::prewarm_worker(app);
    if (!ready || !*ready) {
      fmt::print(stderr, "worker start failed: {}\n", ready ? "exiting" : ready.error());
      return 1;
    }
    start_ms.push_back(ms_since(t));
  }
  std::sort(start_ms.begin(), start_ms.end());

  kestrin_common::CancelFlag never;
  const fs::path out_dir = dir.path() / "window";
  auto t = Clock::now();
  auto window = managed_pdf2zh::worker::prepare_pdf_window(
      app,
      Json{{"file", pdf.string()}, {"pages", nullptr}, {"outputDir", out_dir.string()},
           {"langIn", "en"}, {"langOut", "zh"}, {"thread", 1}, {"cacheKey", ""},
           {"cacheOwnerKey", ""}, {"options", Json::object()}},
      nullptr, never);
  const double prepare_ms = ms_since(t);
  if (!window) {
    fmt::print(stderr, "prepare failed: {}\n", window.error().message);
    return 1;
  }
  const auto pages = window->prepared_run.pages;
  Json translations = Json::object();
  std::size_t units = 0;
  kestrin_bench::ChineseProse prose(source_dir / "bench" / "fixtures" / "zh-prose.txt");
  for (const auto& u : window->units) {
    if (!u.requires_translation) continue;
    translations[u.unit_id] = prose.next(std::max<std::size_t>(1, u.source_chars / 2));
    ++units;
  }
  std::size_t failed = 0;
  t = Clock::now();
  for (auto page : pages) {
    Json page_translations = Json::object();
    for (const auto& u : window->units) {
      if (u.page_number == page && translations.contains(u.unit_id)) {
        page_translations[u.unit_id] = translations[u.unit_id];
      }
    }
    auto rendered = managed_pdf2zh::worker::render_pdf_window(
        app,
        Json{{"preparedRunId", window->prepared_run.prepared_run_id},
             {"outputDir", out_dir.string()},
             {"translationsByUnitId", page_translations},
             {"pages", {page}}},
        [&](managed_pdf2zh::protocol::PdfPageResult r) { failed += r.status == "failed"; },
        nullptr, never);
    if (!rendered) {
      fmt::print(stderr, "render failed: {}\n", rendered.error().message);
      return 1;
    }
  }
  const double render_ms = ms_since(t);

  const auto baseline_out = dir.path() / "baseline";
  const Json baseline = Json::parse(kestrin_bench::run("/usr/bin/python3",
                                        {(source_dir / "bench" / "pdf_engine_baseline.py").string(),
                                         layout.pack_dir.string(), pdf.string(),
                                         baseline_out.string()}));
  managed_pdf2zh::shutdown_worker(app);

  const double n = static_cast<double>(pages.size());
  const double worker_prepare = prepare_ms / n;
  const double worker_render = render_ms / n;
  const double base_prepare = baseline["prepareMsPerPage"].get<double>();
  const double base_render = baseline["renderMsPerPage"].get<double>();
  fmt::print("pages: {} ({} units to translate, {} failed pages)\n", pages.size(), units, failed);
  fmt::print("worker start to ready: median {:.0f} ms, min {:.0f} ms, max {:.0f} ms over {} starts\n",
             start_ms[start_ms.size() / 2], start_ms.front(), start_ms.back(), start_ms.size());
  fmt::print("prepare: worker {:.2f} ms/page, plain script {:.2f} ms/page, ratio {:.2f}\n",
             worker_prepare, base_prepare, worker_prepare / base_prepare);
  fmt::print("render:  worker {:.2f} ms/page, plain script {:.2f} ms/page, ratio {:.2f}\n",
             worker_render, base_render, worker_render / base_render);
  ::close(null_fd);
  return 0;
}
