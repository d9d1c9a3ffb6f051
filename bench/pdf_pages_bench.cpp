// Page images, page counts and translated PDF assembly, side by side with
// mutool and qpdf on the same files. Prints figures; not part of the tests.
//
// Set KESTRIN_BENCH_PNG=<path> to also write one of the rendered page images.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/resources.h"
#include "pdf/page_assemble.h"
#include "pdf/page_state.h"
#include "pdf/rasterize.h"
#include "pdf/runtime.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_pdf;

// Sets the fixture's size, the wrap-around of the page index and the count both counting
// benchmarks expect. The 500 in the benchmark names is plain text and does not follow it.
constexpr std::uint32_t kPages = 500;
// 144 dpi of a US Letter page (8.5 in).
constexpr std::uint32_t kWidth144Dpi = 1224;

struct Fixture {
  kestrin_test::TempDir dir;
  fs::path source;
  // Lists the artifacts by paths relative to dir, so assembly has to be given dir.path() as the
  // job directory.
  page_state::PdfPageTranslationState state;
  std::vector<std::string> qpdf_args;

  Fixture() {
    std::vector<std::string> texts;
    for (std::uint32_t p = 1; p <= kPages; ++p) {
      texts.push_back("Source page " + std::to_string(p) + " with a line of text");
    }
    source = kestrin_test::write_pdf(dir / "source.pdf", kestrin_test::PdfSpec{.page_texts = texts});
    state.target_lang = "en";
    qpdf_args = {"--empty", "--pages"};
    // Page numbers start at 1 here. Each artifact is recorded twice, relative in the state and
    // absolute for qpdf, so both assemblies join the same 500 files in the same order.
    for (std::uint32_t p = 1; p <= kPages; ++p) {
      const std::string rel = page_state::pdf_page_relative_path_for_lang("en", p);
      kestrin_test::write_pdf(dir / rel, kestrin_test::PdfSpec{
                                             .page_texts = {"Translated page " + std::to_string(p)}});
      page_state::upsert_pdf_page_with_run(state, p, "translated", rel, std::nullopt, std::nullopt);
      qpdf_args.push_back((dir / rel).string());
    }
    // The "--" closes qpdf's page list; without it the output path would be read as one more
    // input.
    qpdf_args.push_back("--");
    qpdf_args.push_back((dir / "qpdf-out.pdf").string());
  }
};

// Built on the first call and shared from then on. Every benchmark calls it before its timed loop,
// so writing the 501 PDFs is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

std::optional<fs::path> resources() {
  // A resource directory counts only if the PDFium library is found in it; otherwise the fallback
  // below is returned without that check.
  if (auto dir = kestrin_common::resource_dir(); dir && runtime::locate_pdfium_lib_in(*dir)) {
    return dir;
  }
  // The benchmark runs from bench/; the renderer is laid out beside kestrin.
  return fs::path(KESTRIN_BINARY).parent_path();
}

void BM_PageImage144Dpi_Ours(benchmark::State& state) {
  auto& f = fixture();
  runtime::PdfiumLibrary& library = runtime::shared_pdfium();
  const auto dir = resources();
  std::uint32_t page = 0;
  for (auto _ : state) {
    auto png = rasterize::render_page_as_png_with(library, dir, nullptr, f.source, page, kWidth144Dpi);
    if (!png) state.SkipWithError(png.error().user_message().c_str());
    benchmark::DoNotOptimize(png);
    // The renderer's page index starts at 0, so page 499 is followed by 0 and successive rounds
    // draw different pages.
    page = (page + 1) % kPages;
  }
  // Runs after the timed loop, so the extra render of the first page and the file write do not
  // count.
  if (const char* out = std::getenv("KESTRIN_BENCH_PNG")) {
    auto png = rasterize::render_page_as_png_with(library, dir, nullptr, f.source, 0, kWidth144Dpi);
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                               static_cast<std::streamsize>(png->size()));
  }
}
BENCHMARK(BM_PageImage144Dpi_Ours)->Unit(benchmark::kMillisecond);

void BM_PageImage144Dpi_MutoolDraw(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.dir / "mutool.png";
  std::uint32_t page = 0;
  for (auto _ : state) {
    // mutool numbers pages from 1, so index 0 asks for "1" and 499 for "500". Each round starts a
    // process that opens the whole source again, and that is part of the time.
    const auto r = kestrin_test::run_tool("/usr/bin/mutool",
                                          {"draw", "-q", "-r", "144", "-o", out.string(),
                                           f.source.string(), std::to_string(page + 1)});
    if (r.exit_code != 0) state.SkipWithError("mutool draw failed");
    page = (page + 1) % kPages;
  }
}
BENCHMARK(BM_PageImage144Dpi_MutoolDraw)->Unit(benchmark::kMillisecond);

void BM_Assemble500Pages_Ours(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.dir / "ours-out.pdf";
  for (auto _ : state) {
    // The output lies beside the inputs and is written again each round.
    auto done = page_assemble::assemble_pdf_with_page_translations(f.source, f.dir.path(), f.state, out);
    if (!done) state.SkipWithError(done.error().c_str());
  }
}
BENCHMARK(BM_Assemble500Pages_Ours)->Unit(benchmark::kMillisecond);

void BM_Assemble500Pages_QpdfEmptyPages(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto r = kestrin_test::run_tool("/usr/bin/qpdf", f.qpdf_args);
    // Only exit code 0 passes, so a run that qpdf ends with warnings (code 3) is also reported as
    // failed.
    if (r.exit_code != 0) state.SkipWithError("qpdf failed");
  }
}
BENCHMARK(BM_Assemble500Pages_QpdfEmptyPages)->Unit(benchmark::kMillisecond);

void BM_CountPages500_Renderer(benchmark::State& state) {
  auto& f = fixture();
  const auto dir = resources();
  for (auto _ : state) {
    auto count = rasterize::count_pages_with(runtime::shared_pdfium(), dir, f.source);
    // A failed count and a wrong one are treated alike, so a fast but incorrect answer gives no
    // figure.
    if (!count || *count != kPages) state.SkipWithError("wrong page count");
  }
  // kIsRate divides the rounds by the measured time: 200 rounds in 0.5 s show as 400.
  state.counters["counts_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CountPages500_Renderer)->Unit(benchmark::kMillisecond);

void BM_CountPages500_PageTree(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Counts the same source as the renderer benchmark, but needs neither the PDFium library nor a
    // resource directory.
    auto count = page_assemble::count_pdf_pages_by_tree(f.source);
    if (!count || *count != kPages) state.SkipWithError("wrong page count");
  }
  state.counters["counts_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CountPages500_PageTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
