// PDF job snapshot and repair figures.
//
//   1. The snapshot of a 500-page job whose every page is translated (the
//      repair that runs first included) against reading its page-state file
//      with a plain JSON parser (nlohmann::json::parse), and the parts of the
//      snapshot on their own: the repair, one page count, the bundle load.
//   2. Listing 200 PDF jobs of 20 pages, 10 translated each, with the repair
//      of every job, against the same listing without the repair.
//   3. A damaged page state: a 20-page job whose state holds 200,000 records
//      of pages past its end. The first snapshot (whose repair writes the
//      state back without them), the ones after it, and one of a state past
//      the size bound, which is refused.
//
// Prints its figures; it asserts nothing.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrin_jobs/import.h"
#include "kestrin_jobs/jobs.h"
#include "kestrin_jobs/pdf_artifact_repair.h"
#include "kestrin_jobs/pdf_repair.h"
#include "kestrin_jobs/pdf_snapshot.h"
#include "pdf/page_state.h"
#include "pdf/rasterize.h"
#include "store/store.h"
#include "support/app_harness.h"
#include "support/pdf_fixtures.h"
#include "timing_support.h"

namespace {

namespace fs = std::filesystem;
namespace page_state = kestrin_pdf::page_state;

// Samples behind each printed median. An odd count has one middle sample (the eighth of 15), so a
// single slow run cannot pull the figure.
constexpr int kRuns = 15;

using kestrin_bench::median;
using kestrin_bench::Sample;
using kestrin_bench::time_ms;
using kestrin_bench::read_file;

// Wall and CPU medians are taken separately, so the two numbers of a row may come from different
// runs. The name is padded to 52 characters but not cut, so a longer one shifts its columns.
void row(const char* what, const std::vector<Sample>& samples) {
  std::printf("%-52s %9.2f %9.2f\n", what, median(samples, &Sample::wall),
              median(samples, &Sample::cpu));
}

// A PDF job of `pages` pages with its first `translated` pages translated,
// each with its own single-page file at the current location.
std::string make_job(const kestrin_test::AppHarness& h, const fs::path& inputs, int index,
                     std::uint32_t pages, std::uint32_t translated, const std::string& page_pdf) {
  // The page state is built in memory and written once after the loop, so no translation run or
  // model is involved. `index` keeps the input files apart in the folder the sections share: they
  // use 0, 1 to 200, and 1000. With `translated` 0 the loop is skipped and a state without page
  // records is written.
  std::vector<std::string> texts;
  for (std::uint32_t p = 1; p <= pages; ++p) texts.push_back("Source page " + std::to_string(p));
  const auto pdf = kestrin_test::write_pdf(inputs / ("doc-" + std::to_string(index) + ".pdf"),
                                           kestrin_test::PdfSpec{.page_texts = texts});
  auto bundle =
      kestrin_jobs::import::import_kestrin_document_from_path(h.jobs_root(), pdf.string());
  if (!bundle) {
    std::fprintf(stderr, "import: %s\n", bundle.error().message.c_str());
    std::exit(1);
  }
  const fs::path dir = h.jobs_root() / bundle->job.id;
  page_state::PdfPageTranslationState state;
  // This is the length of the document, not the number of translated pages: a job made with 20 and
  // 10 says 20 here and gets 10 records.
  state.source_page_count = pages;
  state.target_lang = "zh-CN";
  for (std::uint32_t p = 1; p <= translated; ++p) {
    // The same relative path names the file on disk and goes into the record. If the two differed,
    // the artifact repair would have something to change and the timings would no longer be of a
    // settled job.
    const std::string rel = page_state::pdf_page_relative_path_for_lang("zh-CN", p);
    kestrin_test::write_file(dir / rel, page_pdf);
    page_state::upsert_pdf_page_with_run(state, p, "translated", rel, std::nullopt,
                                         "run-pdf-1700000000000");
    // Both setters address the page by its number, so they follow the upsert that enters its
    // record. The artifact size is that of the bytes just written to the page's file.
    page_state::set_pdf_page_result_metadata(state, p, "translated", 12, 12, 0, 1800, 900);
    page_state::set_pdf_page_artifact_metadata(state, p, "compressed", page_pdf.size(),
                                               std::nullopt);
  }
  if (auto w = page_state::write_pdf_page_translation_state(dir, state); !w) {
    std::fprintf(stderr, "state: %s\n", w.error().c_str());
    std::exit(1);
  }
  return bundle->job.id;
}

}  // namespace

// Each section has a block and an AppHarness of its own, so the 200 jobs listed in the second do
// not include the 500-page job of the first. Of the two variables set first, the resource
// directory keeps a value the caller already gave (overwrite flag 0), while compression is forced
// off (flag 1).
int main() {
  // The page renderer is laid out beside kestrin.
  ::setenv("KESTRIN_RESOURCE_DIR", fs::path(KESTRIN_BINARY).parent_path().c_str(), 0);
  ::setenv("KESTRIN_PDF_PAGE_ARTIFACT_COMPRESSION", "off", 1);
  // Takes a number from the results of the timed calls, which keeps that work from being optimized
  // away. It also decides the exit code: a sum of 0 ends the program with 1.
  std::size_t sink = 0;

  kestrin_test::TempDir inputs;
  // Built once, outside the timings, and written unchanged as the file of every translated page in
  // the first two sections.
  const std::string page_pdf =
      kestrin_test::make_pdf(kestrin_test::PdfSpec{.page_texts = {"译文页面"}, .content_padding = 20000});

  // ---- 1. The snapshot of a 500-page job --------------------------------------------
  {
    kestrin_test::AppHarness h;
    auto runs = std::make_shared<kestrin_jobs::PdfTranslationCancelState>();
    (void)h.states.manage(runs);
    fs::create_directories(h.jobs_root());
    const std::string job = make_job(h, inputs.path(), 0, 500, 500, page_pdf);
    const fs::path dir = h.jobs_root() / job;
    // The first repair settles the job; every later one finds nothing to do.
    (void)kestrin_jobs::repair_pdf_job_inner(h.app, *runs, job);
    const fs::path state_file = dir / "pdf_pages.zh-CN.json";

    std::vector<Sample> snapshot, parse, repair, count, load, read_state, write_text, artifacts;
    // Each round takes one sample of every figure instead of finishing one series before the next,
    // so a slow change in the machine's load falls on all of them and the ratio stays fair.
    for (int run = 0; run < kRuns; ++run) {
      snapshot.push_back(time_ms([&] {
        auto s = kestrin_jobs::get_kestrin_pdf_snapshot(h.app, job, "zh-CN", *runs);
        if (!s) std::fprintf(stderr, "snapshot: %s\n", s.error().c_str());
        sink += s ? s->pages.pages.size() : 0;
      }));
      // The file is read inside the timed call, so the baseline covers disk read and parse, as the
      // snapshot has to do both too.
      parse.push_back(time_ms([&] { sink += nlohmann::json::parse(read_file(state_file)).size(); }));
      // Adds to the sink only when the repair succeeds and reports nothing repaired, the settled
      // case this figure is meant for.
      repair.push_back(time_ms([&] {
        auto r = kestrin_jobs::repair_pdf_job_inner(h.app, *runs, job);
        sink += r && !r->repaired ? 1 : 0;
      }));
      count.push_back(time_ms([&] {
        auto n = kestrin_pdf::rasterize::count_pages(h.app, dir / "source.pdf");
        sink += n ? *n : 0;
      }));
      load.push_back(time_ms([&] {
        auto b = kestrin_store::store::load_job_bundle(h.jobs_root(), job);
        sink += b ? 1 : 0;
      }));
      // Read outside the timers, so the text and artifact figures below contain no reading or
      // parsing.
      auto state = page_state::read_pdf_page_translation_state(dir, 500, "zh-CN");
      read_state.push_back(time_ms([&] {
        auto again = page_state::read_pdf_page_translation_state(dir, 500, "zh-CN");
        sink += again ? again->pages.size() : 0;
      }));
      // Only builds the text in memory. The state file is left alone, so the next round's snapshot
      // and parse see the same bytes.
      write_text.push_back(time_ms([&] {
        sink += kestrin_common::strict_json::write_text(*state,
                                                       kestrin_common::strict_json::Form::Pretty)
                    .size();
      }));
      artifacts.push_back(time_ms([&] {
        auto changed = kestrin_jobs::repair_pdf_page_artifacts(dir, *state, "zh-CN");
        sink += changed && !*changed ? 1 : 0;
      }));
    }
    std::printf("500-page PDF job, every page translated; page state %.0f KiB, source %.0f KiB\n",
                static_cast<double>(fs::file_size(state_file)) / 1024,
                static_cast<double>(fs::file_size(dir / "source.pdf")) / 1024);
    std::printf("medians of %d runs                                        wall ms    cpu ms\n",
                kRuns);
    row("get_kestrin_pdf_snapshot (repair included)", snapshot);
    row("nlohmann::json::parse of the page-state file", parse);
    // A ratio of medians, not a median of per-round ratios: medians of 30 ms and 20 ms print 1.50.
    // The goal is only printed, and missing it does not change the exit code.
    std::printf("ratio snapshot / plain parse: wall %.2f, cpu %.2f (goal <= 2)\n",
                median(snapshot, &Sample::wall) / median(parse, &Sample::wall),
                median(snapshot, &Sample::cpu) / median(parse, &Sample::cpu));
    // The parts are timed in calls of their own, so they need not add up to the snapshot's figure.
    row("  of which: repair_pdf_job_inner", repair);
    row("  of which: page count of source.pdf", count);
    row("  of which: load_job_bundle", load);
    row("  of which: reading the page state (strict reader)", read_state);
    row("  of which: the page state's text, to compare", write_text);
    row("  of which: the artifact repair (500 lookups)", artifacts);
  }

  // ---- 2. Listing 200 PDF jobs with their repair ---------------------------------------
  {
    kestrin_test::AppHarness h;
    auto runs = std::make_shared<kestrin_jobs::PdfTranslationCancelState>();
    (void)h.states.manage(runs);
    fs::create_directories(h.jobs_root());
    constexpr int kJobs = 200;
    for (int i = 1; i <= kJobs; ++i) make_job(h, inputs.path(), i, 20, 10, page_pdf);
    const auto hook = kestrin_jobs::PdfRepairHook::from_app(h.app);
    // The first listing settles every job.
    (void)kestrin_jobs::jobs::list_kestrin_jobs(h.jobs_root(), hook);

    std::vector<Sample> with_repair, without;
    for (int run = 0; run < kRuns; ++run) {
      with_repair.push_back(time_ms([&] {
        auto listed = kestrin_jobs::jobs::list_kestrin_jobs(h.jobs_root(), hook);
        if (!listed) std::fprintf(stderr, "list: %s\n", listed.error().c_str());
        sink += listed ? listed->size() : 0;
      }));
      // The same listing without the hook argument, taken right after its counterpart so that both
      // meet similar conditions.
      without.push_back(time_ms([&] {
        auto listed = kestrin_jobs::jobs::list_kestrin_jobs(h.jobs_root());
        sink += listed ? listed->size() : 0;
      }));
    }
    std::printf("\n%d PDF jobs of 20 pages, 10 translated each\n", kJobs);
    std::printf("medians of %d runs                                        wall ms    cpu ms\n",
                kRuns);
    row("list_kestrin_jobs with the repair of every job", with_repair);
    row("list_kestrin_jobs without the repair", without);
    // The difference of the two medians spread over the jobs: 250 ms against 50 ms gives 200 / 200
    // = 1.00 ms each. Noise can make it negative when the repair costs next to nothing.
    std::printf("repair per job: wall %.2f ms, cpu %.2f ms\n",
                (median(with_repair, &Sample::wall) - median(without, &Sample::wall)) / kJobs,
                (median(with_repair, &Sample::cpu) - median(without, &Sample::cpu)) / kJobs);
  }

  // ---- 3. A damaged page state ------------------------------------------------------------
  {
    kestrin_test::AppHarness h;
    auto runs = std::make_shared<kestrin_jobs::PdfTranslationCancelState>();
    (void)h.states.manage(runs);
    fs::create_directories(h.jobs_root());
    // No page is translated, so the only records in the state are those written below.
    const std::string job = make_job(h, inputs.path(), 1000, 20, 0, page_pdf);
    const fs::path state_file = h.jobs_root() / job / "pdf_pages.zh-CN.json";
    std::string records;
    // Pages 21 to 200,020, all beyond the 20 of the source. The comma goes before each record but
    // the first, which keeps the array valid JSON.
    for (std::uint32_t p = 21; p < 21 + 200'000; ++p) {
      records += (records.empty() ? "" : ",") + std::string(R"({"pageNumber":)") +
                 std::to_string(p) + R"(,"status":"failed","error":"boom","updatedAt":"1"})";
    }
    kestrin_test::write_file(
        state_file, R"({"schemaVersion":2,"sourcePageCount":20,"targetLang":"zh-CN","pages":[)" +
                        records + "]}");
    // Taken before the first snapshot, because its repair rewrites the file and the original size
    // would be lost.
    const auto damaged_bytes = fs::file_size(state_file);
    // Adds at least 1 even when the snapshot is refused, and prints no error, since the last
    // series expects a refusal.
    auto snapshot = [&] {
      auto s = kestrin_jobs::get_kestrin_pdf_snapshot(h.app, job, "zh-CN", *runs);
      sink += s ? s->pages.pages.size() + 1 : 1;
      return s.has_value();
    };
    bool answered = false;
    // A single sample: the repair in this call removes the damage, so repeating it would measure
    // the later case.
    const Sample first = time_ms([&] { answered = snapshot(); });
    std::vector<Sample> later;
    for (int run = 0; run < kRuns; ++run) later.push_back(time_ms([&] { snapshot(); }));
    std::printf(
        "\n20-page PDF job whose page state holds 200,000 records past its end (%.1f MiB)\n",
        static_cast<double>(damaged_bytes) / (1 << 20));
    std::printf("first snapshot: wall %.2f ms, cpu %.2f ms (%s); state afterwards %ju bytes\n",
                first.wall, first.cpu, answered ? "answered" : "failed",
                static_cast<std::uintmax_t>(fs::file_size(state_file)));
    row("later snapshots", later);
    // Growing the file fills the new part with zero bytes. This destroys the state, so it has to
    // stay the last measurement. The 128 MiB in the label below is fixed text and holds only while
    // the bound is 32 MiB (4 x 32).
    fs::resize_file(state_file, page_state::kMaxPageStateBytes * 4);
    std::vector<Sample> refused;
    for (int run = 0; run < kRuns; ++run) refused.push_back(time_ms([&] { snapshot(); }));
    row("snapshot of a 128 MiB page state (refused)", refused);
  }
  return sink == 0 ? 1 : 0;
}
