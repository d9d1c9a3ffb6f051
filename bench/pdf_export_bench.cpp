// The translated PDF export and the translated page image commands on real
// PDF pages, beside the tools that do the bare work: `qpdf --empty --pages`
// joining the same single-page artifacts, and one `mutool draw -r 144` process
// drawing the same artifacts. Prints figures; not part of the tests.
//
// The source is 50 or 500 pages of the real PDFs Debian ships under
// /usr/share/doc, repeated; every page is translated, and its artifact is that
// page split out on its own (as an engine artifact, each carries its own fonts
// and images). The export runs in this process (the command function) and in
// a fresh `kestrin --headless` per round (the command as the interface sends
// it), the latter with the process's resident memory when idle and its peak
// by the end of the export.
// After the run, a summary prints the median export time of each kind beside
// qpdf's median from the same run, as a ratio, and the peak memory above idle.
// Set KESTRIN_BENCH_PNG=<path> to also write the page image of page 3.
// The fresh processes run KESTRIN_BENCH_PROGRAM when it is set.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/pdf_export.h"
#include "kestrin_jobs/pdf_files.h"
#include "pdf/page_state.h"
#include "pdf/png_cache.h"
#include "support/app_harness.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"
#include "timing_support.h"

namespace {

namespace fs = std::filesystem;
namespace page_state = kestrin_pdf::page_state;

// The page images run on the larger document.
constexpr std::uint32_t kPages = 500;
// 144 dpi of a US Letter page (8.5 in), the size of the pages used here.
constexpr std::uint32_t kWidth144Dpi = 1224;
const std::vector<fs::path> kRealPdfs = {
    "/usr/share/doc/libtasn1-doc/libtasn1.pdf",
    "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"};

void run_or_die(const std::vector<std::string>& args) {
  const auto r = kestrin_test::run_tool("/usr/bin/qpdf", args);
  // qpdf exits 3 for warnings it recovered from.
  if (r.exit_code != 0 && r.exit_code != 3) {
    std::fprintf(stderr, "qpdf failed (%d): %s\n", r.exit_code, r.out.c_str());
    std::exit(1);
  }
}

struct Fixture {
  std::uint32_t pages;
  kestrin_test::AppHarness harness;
  kestrin_test::TempDir work;
  std::string job_id;
  fs::path job_dir;
  std::vector<std::string> qpdf_args;
  std::vector<std::string> mutool_args;
  // The page images go on through the pages across runs and repetitions, so
  // no request is ever answered from the 64-image cache.
  std::uint32_t next_page = 1;

  explicit Fixture(std::uint32_t page_count) : pages(page_count) {
    ::setenv("KESTRIN_RESOURCE_DIR", fs::path(KESTRIN_BINARY).parent_path().c_str(), 0);
    for (const auto& pdf : kRealPdfs) {
      if (!fs::exists(pdf)) {
        std::fprintf(stderr, "missing %s (docs of libtasn1-doc and shared-mime-info)\n",
                     pdf.c_str());
        std::exit(1);
      }
    }
    // 500 source pages: the real documents over and over.
    std::vector<std::string> pages_args = {"--empty", "--pages"};
    std::uint32_t have = 0;
    while (have < pages) {
      for (const auto& pdf : kRealPdfs) {
        const auto count = kestrin_test::run_tool("/usr/bin/qpdf", {"--show-npages", pdf.string()});
        const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(count.out));
        const std::uint32_t take = std::min(n, pages - have);
        if (take == 0) break;
        pages_args.push_back(pdf.string());
        pages_args.push_back("1-" + std::to_string(take));
        have += take;
      }
    }
    const fs::path source = work / ("real-" + std::to_string(pages) + ".pdf");
    pages_args.push_back("--");
    pages_args.push_back(source.string());
    run_or_die(pages_args);

    fs::create_directories(harness.jobs_root());
    auto bundle = kestrin_jobs::import::import_kestrin_document_from_path(harness.jobs_root(),
                                                                          source.string());
    if (!bundle) {
      std::fprintf(stderr, "import failed: %s\n", bundle.error().message.c_str());
      std::exit(1);
    }
    job_id = bundle->job.id;
    job_dir = harness.jobs_root() / job_id;
    (void)harness.states.manage(std::make_shared<kestrin_pdf::PngCache>(64));

    // Every page split out as its artifact, where a run would commit it.
    const fs::path split = work / "split";
    fs::create_directories(split);
    run_or_die(
        {"--split-pages", (job_dir / "source.pdf").string(), (split / "page-%d.pdf").string()});
    page_state::PdfPageTranslationState state;
    state.source_page_count = pages;
    state.target_lang = "zh-CN";
    qpdf_args = {"--empty", "--pages"};
    mutool_args = {"draw", "-q", "-r", "144", "-o", (work / "mutool-%d.png").string()};
    std::vector<fs::path> split_files;
    for (const auto& entry : fs::directory_iterator(split)) split_files.push_back(entry.path());
    std::sort(split_files.begin(), split_files.end());
    if (split_files.size() != pages) {
      std::fprintf(stderr, "split gave %zu pages\n", split_files.size());
      std::exit(1);
    }
    for (std::uint32_t p = 1; p <= pages; ++p) {
      const std::string rel = page_state::pdf_page_relative_path_for_lang("zh-CN", p);
      fs::create_directories((job_dir / rel).parent_path());
      fs::rename(split_files[p - 1], job_dir / rel);
      page_state::upsert_pdf_page_with_run(state, p, "translated", rel, std::nullopt, "run-1");
      qpdf_args.push_back((job_dir / rel).string());
      mutool_args.push_back((job_dir / rel).string());
    }
    qpdf_args.push_back("--");
    qpdf_args.push_back((work / "qpdf-out.pdf").string());
    if (!page_state::write_pdf_page_translation_state(job_dir, state)) std::exit(1);
  }
};

// Wall times of every export round, by kind and page count, for the summary.
enum class ExportKind { InProcess, FreshProcess, Qpdf };
std::map<std::pair<ExportKind, std::uint32_t>, std::vector<double>> g_export_ms;
std::map<std::uint32_t, double> g_peak_above_idle_mb;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void print_export_summary() {
  for (const std::uint32_t pages : {50u, 500u}) {
    const auto& qpdf = g_export_ms[{ExportKind::Qpdf, pages}];
    if (qpdf.empty()) continue;
    const double yardstick = median(qpdf);
    std::printf("export of %u pages: qpdf --empty --pages %.0f ms (median of %zu)\n", pages,
                yardstick, qpdf.size());
    for (const auto& [kind, name] :
         {std::pair{ExportKind::InProcess, "in-process"},
          std::pair{ExportKind::FreshProcess, "fresh kestrin --headless"}}) {
      const auto& ours = g_export_ms[{kind, pages}];
      if (ours.empty()) continue;
      std::printf("  %-26s %6.0f ms (median of %zu) = %.2f x qpdf\n", name, median(ours),
                  ours.size(), median(ours) / yardstick);
    }
    if (g_peak_above_idle_mb.contains(pages)) {
      std::printf("  peak memory above idle     %6.1f MB\n", g_peak_above_idle_mb[pages]);
    }
  }
}

Fixture& fixture(std::uint32_t pages = kPages) {
  static std::map<std::uint32_t, std::unique_ptr<Fixture>> made;
  auto& f = made[pages];
  if (!f) f = std::make_unique<Fixture>(pages);
  return *f;
}

void BM_Export_Ours(benchmark::State& state) {
  auto& f = fixture(static_cast<std::uint32_t>(state.range(0)));
  const fs::path target = f.work / "exported" / "translated.pdf";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = kestrin_jobs::pdf_export::export_kestrin_translated_pdf(
        f.harness.app, f.job_id, std::string("zh-CN"), target.string());
    if (!result) state.SkipWithError(result.error().c_str());
    g_export_ms[{ExportKind::InProcess, f.pages}].push_back(ms_since(start));
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(target));
}
BENCHMARK(BM_Export_Ours)
    ->Arg(50)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// A fresh `kestrin --headless` on the same store per round: the time from
// sending the export to its answer, the idle resident set (after a first cheap
// answer) and the peak above it by the end of the export.
void BM_Export_FreshHeadlessProcess(benchmark::State& state) {
  auto& f = fixture(static_cast<std::uint32_t>(state.range(0)));
  const fs::path target = f.work / "exported-headless" / "translated.pdf";
  const fs::path home = f.work / "home";
  fs::create_directories(home);
  double idle_mb = 0;
  double above_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kestrin_common::ChildProcess::Options options;
    // KESTRIN_BENCH_PROGRAM=<kestrin> runs another build (an earlier one).
    const char* program = std::getenv("KESTRIN_BENCH_PROGRAM");
    options.program = program != nullptr ? program : KESTRIN_BINARY;
    options.args = {"--headless"};
    options.stdin_mode = kestrin_common::ChildProcess::Stdio::Pipe;
    options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
    options.stderr_mode = kestrin_common::ChildProcess::Stdio::Null;
    options.env_overrides["HOME"] = home.string();
    // The harness keeps its data under <dir>/<identifier>, as the process
    // does under $XDG_DATA_HOME.
    options.env_overrides["XDG_DATA_HOME"] = f.harness.dir.path().string();
    auto child = kestrin_common::ChildProcess::spawn(options);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    const auto send = [&](const std::string& line) {
      (void)::write(child->stdin_fd(), line.data(), line.size());
    };
    std::string out;
    send("{\"id\":1,\"cmd\":\"get_pdf2zh_worker_status\",\"args\":{}}\n");
    if (!kestrin_bench::await_answer(child->stdout_fd(), out, 1, 300000)) {
      state.SkipWithError("no first answer");
      break;
    }
    const double idle = kestrin_bench::status_mb(child->pid(), "VmRSS");
    out.clear();
    const std::string request =
        "{\"id\":2,\"cmd\":\"export_kestrin_translated_pdf\",\"args\":{\"jobId\":\"" + f.job_id +
        "\",\"targetLang\":\"zh-CN\",\"targetPath\":\"" + target.string() + "\"}}\n";
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    send(request);
    const bool answered = kestrin_bench::await_answer(child->stdout_fd(), out, 2, 300000);
    const double took = ms_since(start);
    state.PauseTiming();
    if (!answered || out.find("{\"id\":2,\"ok\"") == std::string::npos) {
      state.SkipWithError(("export failed: " + out.substr(0, 300)).c_str());
      break;
    }
    g_export_ms[{ExportKind::FreshProcess, f.pages}].push_back(took);
    idle_mb = idle;
    above_mb = std::max(above_mb, kestrin_bench::status_mb(child->pid(), "VmHWM") - idle);
    child->close_stdin();
    (void)child->wait_for(std::chrono::seconds(60));
    state.ResumeTiming();
  }
  state.counters["idle_MB"] = idle_mb;
  state.counters["peak_above_idle_MB"] = above_mb;
  g_peak_above_idle_mb[f.pages] = std::max(g_peak_above_idle_mb[f.pages], above_mb);
  if (fs::exists(target)) state.counters["bytes"] = static_cast<double>(fs::file_size(target));
}
BENCHMARK(BM_Export_FreshHeadlessProcess)
    ->Arg(50)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_Export_QpdfEmptyPages(benchmark::State& state) {
  auto& f = fixture(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run_or_die(f.qpdf_args);
    g_export_ms[{ExportKind::Qpdf, f.pages}].push_back(ms_since(start));
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(f.work / "qpdf-out.pdf"));
}
BENCHMARK(BM_Export_QpdfEmptyPages)
    ->Arg(50)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// The whole command per page, as the page pane calls it; the 500 pages in
// turn outrun the 64-image cache, so every call renders.
void BM_TranslatedPageImage144Dpi_Ours(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto png = kestrin_jobs::pdf_files::render_kestrin_pdf_translated_page_as_png(
        f.harness.app, f.job_id, f.next_page, std::string("zh-CN"), kWidth144Dpi);
    if (!png) state.SkipWithError(png.error().c_str());
    benchmark::DoNotOptimize(png);
    f.next_page = f.next_page % kPages + 1;
  }
  // Seconds per page ("46.6m" is 46.6 ms).
  state.counters["s_per_page"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (const char* out = std::getenv("KESTRIN_BENCH_PNG")) {
    auto png = kestrin_jobs::pdf_files::render_kestrin_pdf_translated_page_as_png(
        f.harness.app, f.job_id, 3, std::string("zh-CN"), 800);
    if (png) {
      std::ofstream(out, std::ios::binary)
          .write(reinterpret_cast<const char*>(png->bytes.data()),
                 static_cast<std::streamsize>(png->bytes.size()));
    }
  }
}
BENCHMARK(BM_TranslatedPageImage144Dpi_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// One mutool process drawing all 500 artifacts at 144 dpi; per page is the
// time divided by 500.
void BM_TranslatedPageImage144Dpi_MutoolDrawOneProcess(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto r = kestrin_test::run_tool("/usr/bin/mutool", f.mutool_args);
    if (r.exit_code != 0) state.SkipWithError("mutool draw failed");
  }
  state.counters["s_per_page"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPages,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TranslatedPageImage144Dpi_MutoolDrawOneProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_export_summary();
  benchmark::Shutdown();
  return 0;
}
