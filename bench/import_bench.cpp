// Import throughput: a 5 MiB Markdown file and a folder of 200 files through
// the command functions, and the Markdown parser with the segmenter alone.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <filesystem>
#include <string>

#include "kestrin_jobs/formats/markdown.h"
#include "kestrin_jobs/import.h"
#include "support/app_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace imp = kestrin_jobs::import;

// A Markdown manual of exactly `bytes` bytes: headings, paragraphs with long
// sentences, nested lists, tables, links and fenced code, repeated.
std::string manual(std::size_t bytes) {
  // Ends in a blank line, so each repeat's heading starts a new block and the fenced code and
  // table stay closed off from the next copy. The Chinese paragraph makes the text multi-byte
  // UTF-8, so a copy may not be cut at an arbitrary byte.
  const std::string unit =
      "## Installing the package\n\n"
      "Run the installer and follow the prompts. The installer checks the system first; it "
      "stops when a requirement is missing. See https://example.org/docs for details!\n\n"
      "- First step with *emphasis*\n"
      "  - A nested step that explains a detail at some length.\n"
      "1. Numbered step.\n"
      "2. Another numbered step, with a [link](https://example.org).\n\n"
      "| Option | Meaning |\n|---|---|\n| -v | verbose |\n\n"
      "```bash\n./configure --prefix=/usr\nmake -j8\n```\n\n"
      "> A quoted remark about the previous section.\n"
      "https://example.org/reference\n\n"
      "这是一个中文段落。它包含几个句子！还有问题吗？没有。\n\n";
  std::string out;
  out.reserve(bytes);
  while (out.size() + unit.size() <= bytes) out += unit;
  // Only whole units are appended above, so this filler makes up the exact size without splitting
  // a character. The loop keeps out.size() at or below bytes, so the subtraction cannot wrap; a
  // size smaller than one unit gives nothing but 'x'.
  out.append(bytes - out.size(), 'x');
  return out;
}

// Works on text in memory, built once before the loop, so neither generating it nor disk access is
// timed. Each pass parses the same text, so the count left by the last pass stands for the run.
void BM_ParseAndSegmentMarkdown(benchmark::State& state) {
  const std::string text = manual(imp::kMaxTextBytes);
  std::size_t segments = 0;
  for (auto _ : state) {
    auto result = kestrin_jobs::formats::markdown::parse_markdown("document-job-1", text);
    segments = result.segments.size();
    // Keeps the optimizer from dropping work whose result is otherwise barely used.
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_ParseAndSegmentMarkdown)->Unit(benchmark::kMillisecond);

void BM_ImportMarkdownFile5MiB(benchmark::State& state) {
  kestrin_test::TempDir tmp;
  const fs::path file = tmp / "manual.md";
  kestrin_test::write_file(file, manual(imp::kMaxTextBytes));
  const kestrin_test::AppHarness app(1);
  const fs::path root = app.jobs_root();
  for (auto _ : state) {
    auto bundle = imp::import_kestrin_document_from_path(
        kestrin_store::path::JobsRoot::from_app(app.app), file.string());
    if (!bundle) state.SkipWithError(bundle.error().message.c_str());
    state.PauseTiming();
    // Clears what the import left, with the clock stopped, so that each pass starts without
    // earlier jobs and the store does not grow with the iteration count.
    fs::remove_all(root);
    state.ResumeTiming();
  }
  // The constant can stand for the file's size because manual() returns exactly that many bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * imp::kMaxTextBytes));
}
BENCHMARK(BM_ImportMarkdownFile5MiB)->Unit(benchmark::kMillisecond);

void BM_ImportFolder200Files(benchmark::State& state) {
  kestrin_test::TempDir tmp;
  const fs::path folder = tmp / "project";
  std::size_t total = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string body = manual(8 * 1024);
    total += body.size();
    // Spreads the files over part0 to part9, 20 in each: i = 13 becomes part3/013.md.
    kestrin_test::write_file(folder / fmt::format("part{}", i % 10) / fmt::format("{:03}.md", i),
                             body);
  }
  const kestrin_test::AppHarness app(1);
  const fs::path root = app.jobs_root();
  for (auto _ : state) {
    auto bundle = imp::import_kestrin_project_from_directory(
        kestrin_store::path::JobsRoot::from_app(app.app), folder.string());
    if (!bundle) state.SkipWithError(bundle.error().c_str());
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  // total is 200 x 8,192 = 1,638,400 bytes, the source text read per pass.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ImportFolder200Files)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
