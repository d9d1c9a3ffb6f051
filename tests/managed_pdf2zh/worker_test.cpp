/*
 * Takes the PDF worker process through its life: start, prepare, render, dispose, cancel, loss,
 * limits and shutdown. Tests on a built pack run documents through the real engine and read the
 * pages with outside tools. Tests on a fake pack replace the interpreter with a few shell lines,
 * so that silence, a crash or a bad greeting comes on demand. Outcomes are read from the returned
 * values, from the events the app records and from live_pid, which tells one process from its
 * successor. Where an event or a restart may lag behind a call, the test waits for it before
 * comparing.
 */
#include <signal.h>

#include <gtest/gtest.h>
#include <fstream>

#include <atomic>
#include <future>
#include <regex>

#include "managed_pdf2zh/worker.h"
#include "managed_pdf2zh/worker_script.h"
#include "pdf2zh_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace kestrin_test;
namespace worker = managed_pdf2zh::worker;
using Outcome = worker::WorkerTranslateOutcome;

// Reports contract version 2, the one a start accepts; a test below shows 3 being refused. The
// text holds no single quote, so the shell scripts can put it between single quotes unchanged.
constexpr const char* kReadyLine =
    R"({"event":"ready","importMs":5,"capabilities":{"contractVersion":2,"engineRevision":1,"capabilities":["authoritative-render-slots","durable-layout-cache","partial-page-accounting","reusable-prepared-run"]}})";

// A fake interpreter that reports ready and then never answers a request.
// A worker that says it is ready and then never answers. With `received`, it
// creates that file once a request line has arrived.
std::string ready_then_silent(const fs::path& received = {}) {
  // The touch comes before the sleep, so once the file exists the request line has been read and
  // its answer is still outstanding. With an empty path the loop only sleeps.
  const std::string mark = received.empty() ? "" : "touch '" + received.string() + "'; ";
  return std::string("echo '") + kReadyLine + "'\nwhile read line; do " + mark +
         "sleep 1000; done\n";
}

// Signal 0 delivers nothing and just asks whether the process exists. Only ESRCH counts as gone,
// since a refusal for lack of permission still means it exists. A zombie still exists for kill, so
// true also means the process was reaped. The pid <= 0 test comes first because kill would read
// such a value as a process group.
bool process_gone(int pid) { return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH); }

// Keeps the order in which the events were recorded and leaves repeated states in, so tests can
// check transitions as well as the last state.
std::vector<std::string> states_of(RecordedApp& app) {
  std::vector<std::string> out;
  for (const auto& s : app.events("kestrin-pdf2zh-worker-status")) out.push_back(s["state"]);
  return out;
}

// Both cache keys come from the last part of the cache directory: ".../v1/entry-a" gives
// "key-entry-a". Requests with the same directory therefore share their keys. Without pages the
// field is null.
Json prepare_request(const fs::path& pdf, const fs::path& out_dir, const std::string& owner,
                     const fs::path& cache_dir, std::optional<std::vector<int>> pages = {}) {
  return {{"file", pdf.string()},
          {"pages", pages ? Json(*pages) : Json(nullptr)},
          {"outputDir", out_dir.string()},
          {"tmpDir", (out_dir / "tmp").string()},
          {"langIn", "en"},
          {"langOut", "zh"},
          {"thread", 1},
          {"cacheKey", "key-" + cache_dir.filename().string()},
          {"cacheOwnerKey", owner},
          {"options",
           {{"cleanupScratchDir", true},
            {"persistentLayoutCacheDir", cache_dir.string()},
            {"persistentLayoutCacheKey", "key-" + cache_dir.filename().string()},
            {"persistentSourceFingerprint", "sha256:fixture"}}}};
}

// A job directory with its source and the metadata the worker's cache scan reads.
fs::path make_job(RecordedApp& app, const std::string& job_id, const std::string& kind, int pages) {
  // The directory name is the id later expected in readyJobIds. The fingerprint written below
  // equals the one in prepare_request; if the two differed, the disk cache test could not expect a
  // hit.
  const auto dir = app.jobs_root() / job_id;
  make_pdf(dir / "source.pdf", kind, pages);
  write_file(dir / "pdf_source.json",
             R"({"schemaVersion":1,"pageCount":)" + std::to_string(pages) +
                 R"(,"sourceFingerprint":"sha256:fixture","filename":"source.pdf","originalPath":null,"importedAt":"1","updatedAt":"1"})");
  return dir;
}

TEST(Worker, PrewarmWarmsUpAndReportsReady) {
  RecordedApp app;
  install_built_pack(app.local_data_dir());
  auto warmed = worker::prewarm_pdf2zh_worker(*app.app);
  ASSERT_TRUE(warmed.has_value()) << warmed.error();
  EXPECT_TRUE(*warmed);
  // The prepare-cache event is the last one of a start, so once it is in, the four status events
  // can be counted and indexed.
  ASSERT_TRUE(app.wait_until([&] { return app.events("kestrin-pdf2zh-prepare-cache-status").size() == 1; }));
  const auto statuses = app.events("kestrin-pdf2zh-worker-status");
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0]["state"], "starting");
  EXPECT_TRUE(statuses[0]["warmupStep"].is_null());
  EXPECT_EQ(statuses[1]["warmupStep"], 1);
  EXPECT_EQ(statuses[1]["warmupLabel"], "加载 PDF engine");
  EXPECT_EQ(statuses[2]["warmupStep"], 2);
  EXPECT_EQ(statuses[2]["warmupTotalSteps"], 2);
  EXPECT_EQ(statuses[2]["warmupLabel"], "预热版面模型");
  EXPECT_EQ(statuses[3]["state"], "ready");
  EXPECT_TRUE(statuses[3]["importMs"].is_number_unsigned());
  EXPECT_TRUE(statuses[3]["warmupStep"].is_null());
  EXPECT_EQ(Json::parse(kestrin_common::strict_json::compact_text(*worker::get_pdf2zh_prepare_cache_status(*app.app))),
            Json::parse(R"({"readyJobIds":[]})"));

  // A second prewarm finds the worker and answers at once, without an import time.
  const int pid = app.state->live_pid.load();
  // An unchanged pid shows that no second process was started.
  EXPECT_TRUE(*worker::prewarm_pdf2zh_worker(*app.app));
  EXPECT_EQ(app.state->live_pid.load(), pid);
  EXPECT_EQ(
      kestrin_common::strict_json::compact_text(*worker::get_pdf2zh_worker_status(*app.app)),
      R"({"state":"ready","message":null,"code":null,"importMs":null,"warmupStep":null,"warmupTotalSteps":null,"warmupLabel":null})");

  // A stopped worker would answer nothing: a prewarm replaces it.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The stop may take effect after kill returns, so the state is polled. A stat line looks like
  // "1234 (python3) T ...", and the name may itself hold a parenthesis, hence the search from the
  // right. The state letter follows the last one by two places, and T means stopped.
  ASSERT_TRUE(app.wait_until([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'T';
  }));
  auto replaced = worker::prewarm_pdf2zh_worker(*app.app);
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_TRUE(*replaced);
  EXPECT_NE(app.state->live_pid.load(), pid);
  EXPECT_NE(app.state->live_pid.load(), 0);
  // The prewarm may return before the old process has been reaped, so this one is waited for.
  EXPECT_TRUE(app.wait_until([&] { return ::kill(pid, 0) != 0; })) << "the stopped worker is gone";
}

TEST(Worker, PreparesRendersAndDisposesARealWindow) {
  RecordedApp app;
  install_built_pack(app.local_data_dir());
  const auto job = make_job(app, "job-1", "mixed", 2);
  const auto out_dir = app.dir.path() / "window";
  const auto cache_dir = job / "pdf-prepare-cache" / "v1" / "entry-a";
  std::vector<std::string> lines;
  kestrin_common::CancelFlag never;
  // The result holds the units to translate and the id of a run that the worker keeps. The renders
  // below name that id and don't send the source file again.
  auto window = worker::prepare_pdf_window(
      *app.app, prepare_request(job / "source.pdf", out_dir, "job-1", cache_dir, std::vector{1, 2}),
      [&](const std::string& line) { lines.push_back(line); }, never);
  ASSERT_TRUE(window.has_value()) << window.error().message;
  EXPECT_EQ(window->prepared_run.pages, (std::vector<std::uint32_t>{1, 2}));
  // The cache directory is new, so this prepare must do the layout work itself and leave the two
  // files checked below.
  EXPECT_EQ(window->cache_tier, "miss");
  EXPECT_FALSE(window->cache_hit);
  EXPECT_EQ(window->owner_keys, std::vector<std::string>{"job-1"});
  EXPECT_GE(window->timings_ms.total, window->timings_ms.layout);
  EXPECT_TRUE(fs::is_regular_file(cache_dir / "manifest.json"));
  EXPECT_TRUE(fs::is_regular_file(cache_dir / "layout.npz"));
  // Compares just the last two states, because the states of the start come before them in the
  // same list.
  ASSERT_TRUE(app.wait_until([&] {
    const auto s = states_of(app);
    return s.size() >= 2 && s[s.size() - 2] == "translating" && s.back() == "ready";
  }));

  // Units per text block; what must stay is marked so.
  std::map<std::string, std::string> kind_of_text;
  // Both maps are keyed by source text, so equal texts on the page share one entry. Looking up a
  // text that no unit has gives an empty kind, and the comparison then fails as it should.
  std::map<std::string, bool> translate;
  for (const auto& u : window->units) {
    if (u.page_number != 1) continue;
    kind_of_text[u.source_text] = u.kind;
    translate[u.source_text] = u.requires_translation;
  }
  EXPECT_EQ(kind_of_text["Chapter 1: Layout Engines"], "title");
  EXPECT_EQ(kind_of_text["Second paragraph with more words that should be translated here."],
            "paragraph");
  for (const auto& [text, kind] : kind_of_text) {
    if (text.find("Figure label") != std::string::npos || text.find("Axis") != std::string::npos) {
      EXPECT_EQ(kind, "figure_text") << text;
      EXPECT_FALSE(translate[text]);
    }
  }
  EXPECT_EQ(kind_of_text["1"], "page_number");
  EXPECT_FALSE(translate["1"]);
  bool formula = false;
  // The formula's text is not spelled out; one unit of that kind on page 1 is enough.
  for (const auto& [text, kind] : kind_of_text) formula = formula || kind == "formula";
  EXPECT_TRUE(formula);

  // Translations for page 1; the second paragraph gets an empty one and must
  // fall back to its source text.
  Json translations = Json::object();
  std::string fallback_text;
  for (const auto& u : window->units) {
    // Units that need no translation get no entry, and page 2 is left out because this request
    // renders page 1 alone.
    if (u.page_number != 1 || !u.requires_translation) continue;
    if (u.source_text.starts_with("Second paragraph")) {
      translations[u.unit_id] = "";
    } else if (u.kind == "title") {
      translations[u.unit_id] = "第一章：版面引擎";
    } else {
      translations[u.unit_id] = "敏捷的棕色狐狸跳过了懒狗。这一段译文应当放进原来的方框里。";
    }
  }
  std::vector<managed_pdf2zh::protocol::PdfPageResult> pages;
  auto rendered = worker::render_pdf_window(
      *app.app,
      {{"preparedRunId", window->prepared_run.prepared_run_id},
       {"outputDir", out_dir.string()},
       {"translationsByUnitId", translations},
       {"pages", {1}}},
      [&](auto page) { pages.push_back(std::move(page)); }, nullptr, never);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message;
  ASSERT_EQ(pages.size(), 1u);
  const auto& page = pages[0];
  EXPECT_EQ(page.status, "translated");
  // The title and one paragraph are translated and the second paragraph falls back, so 3 = 2 + 1.
  // The figure text, formula and page number units don't enter the count, since they never asked
  // for a translation.
  EXPECT_EQ(page.source_unit_count, 3u);
  EXPECT_EQ(page.translated_unit_count, 2u);
  EXPECT_EQ(page.fallback_unit_count, 1u);
  EXPECT_EQ(page.empty_translation_count, 1u);
  ASSERT_TRUE(page.artifact_path.has_value());
  // The size reported by the worker must be that of the finished file, so it can't have been taken
  // before the last write.
  EXPECT_EQ(*page.artifact_bytes, fs::file_size(*page.artifact_path));

  // Another reader sees the translation, not the translated source text, and
  // everything left alone is still there.
  const std::string text = pdf_text(*page.artifact_path);
  EXPECT_NE(text.find("第一章：版面引擎"), std::string::npos) << text;
  EXPECT_NE(text.find("敏捷的棕色狐狸"), std::string::npos) << text;
  EXPECT_EQ(text.find("quick brown fox"), std::string::npos) << text;
  EXPECT_EQ(text.find("Chapter 1"), std::string::npos) << text;
  EXPECT_NE(text.find("Second paragraph with more words"), std::string::npos) << text;
  EXPECT_NE(text.find("Figure label"), std::string::npos) << text;
  EXPECT_NE(text.find("Axis"), std::string::npos) << text;
  const std::string images = run_tool("/usr/bin/pdfimages", {"-list", *page.artifact_path});
  EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 3) << images;  // header + rule + 1 image
  const std::string fonts = run_tool("/usr/bin/pdffonts", {*page.artifact_path});
  // Looks for a subset tag of six letters and a plus sign, as in "ABCDEF+NotoSansCJKsc-Regular",
  // then for three times yes in a row: embedded, subset and with a Unicode map. Without that map
  // other readers could not get the text back out.
  EXPECT_TRUE(std::regex_search(fonts, std::regex(R"([A-Z]{6}\+NotoSansCJKsc\S*\s.*\byes\s+yes\s+yes)", std::regex::icase)))
      << fonts;
  EXPECT_LT(fs::file_size(*page.artifact_path), 200u * 1024) << "the CJK font must be a subset";
  // MuPDF reads it too.
  const std::string mutool = run_tool("/usr/bin/mutool", {"draw", "-F", "txt", "-o", "-", *page.artifact_path});
  EXPECT_NE(mutool.find("第一章"), std::string::npos) << mutool;

  // The run is reusable: page 2 renders from the same prepared run.
  pages.clear();
  // No translations are sent at all, so each unit of page 2 that wanted one must fall back, and
  // the two counts agree.
  ASSERT_TRUE(worker::render_pdf_window(*app.app,
                                        {{"preparedRunId", window->prepared_run.prepared_run_id},
                                         {"outputDir", out_dir.string()},
                                         {"translationsByUnitId", Json::object()},
                                         {"pages", {2}}},
                                        [&](auto p) { pages.push_back(std::move(p)); }, nullptr,
                                        never)
                  .has_value());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].fallback_unit_count, pages[0].source_unit_count);

  // Dispose releases the run: a render of it now fails, and the worker stays.
  ASSERT_TRUE(app.wait_until(
      [&] { return app.events("kestrin-pdf2zh-prepare-cache-status").size() == 2; }));
  worker::dispose_pdf_window(*app.app, window->prepared_run.prepared_run_id);
  EXPECT_TRUE(app.wait_until(
      [&] { return app.events("kestrin-pdf2zh-prepare-cache-status").size() == 3; }));
  // The worker itself answers this request with an error, so the outcome is Failed and not
  // WorkerLost, and the process stays in use.
  auto gone = worker::render_pdf_window(*app.app,
                                        {{"preparedRunId", window->prepared_run.prepared_run_id},
                                         {"outputDir", out_dir.string()},
                                         {"pages", {1}}},
                                        nullptr, nullptr, never);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, Outcome::Kind::Failed);
  EXPECT_NE(gone.error().message.find("unknown prepared run"), std::string::npos);
  EXPECT_EQ(app.worker_state_name(), "ready");
}

TEST(Worker, PrepareCacheIsReusedInMemoryAndOnDisk) {
  RecordedApp app;
  install_built_pack(app.local_data_dir());
  const auto job = make_job(app, "job-7", "mixed", 3);
  const auto cache_dir = job / "pdf-prepare-cache" / "v1" / "entry-b";
  // The same request object serves the first three prepares, so the tier can change only through
  // where the prepared data is still held: nowhere, in the process, or on disk.
  const auto request = prepare_request(job / "source.pdf", app.dir.path() / "w", "job-7", cache_dir);
  kestrin_common::CancelFlag never;
  auto first = worker::prepare_pdf_window(*app.app, request, nullptr, never);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->cache_tier, "miss");

  auto again = worker::prepare_pdf_window(*app.app, request, nullptr, never);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->cache_tier, "memory");
  EXPECT_TRUE(again->cache_hit);
  // A hit in memory spends time on nothing but the cache reset, so the two timings are equal.
  EXPECT_EQ(again->timings_ms.total, again->timings_ms.cache_reset);
  // The same run id comes back, so a hit in memory hands out the existing run and does not build a
  // second one.
  EXPECT_EQ(again->prepared_run.prepared_run_id, first->prepared_run.prepared_run_id);

  // A new worker knows the job from its disk cache and prepares from it.
  ASSERT_TRUE(worker::stop_worker_for_install(*app.app));
  EXPECT_EQ(app.worker_state_name(), "idle");
  EXPECT_EQ(kestrin_common::strict_json::compact_text(*worker::get_pdf2zh_prepare_cache_status(*app.app)), R"({"readyJobIds":[]})");
  ASSERT_TRUE(*worker::prewarm_worker(*app.app));
  EXPECT_EQ(kestrin_common::strict_json::compact_text(*worker::get_pdf2zh_prepare_cache_status(*app.app)), R"({"readyJobIds":["job-7"]})");
  auto from_disk = worker::prepare_pdf_window(*app.app, request, nullptr, never);
  ASSERT_TRUE(from_disk.has_value());
  EXPECT_EQ(from_disk->cache_tier, "disk");
  EXPECT_TRUE(from_disk->cache_hit);
  // A layout time of zero shows that the layout was loaded and not computed again.
  EXPECT_EQ(from_disk->timings_ms.layout, 0u);
  // Stops the test on a different count, because the loop below indexes both lists with the same
  // i.
  ASSERT_EQ(from_disk->units.size(), first->units.size());
  for (std::size_t i = 0; i < first->units.size(); ++i) {
    EXPECT_EQ(from_disk->units[i].kind, first->units[i].kind);
    EXPECT_EQ(from_disk->units[i].source_text, first->units[i].source_text);
  }

  // A cache made for other bytes is not used.
  auto other = request;
  other["options"]["persistentSourceFingerprint"] = "sha256:other";
  other["cacheKey"] = "other-key";
  auto stale = worker::prepare_pdf_window(*app.app, other, nullptr, never);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->cache_tier, "miss");
}

// Two real documents: every translatable unit of the chosen pages gets a
// Chinese translation, and another reader checks the pages that come back.
TEST(Worker, RendersPagesOfRealDocuments) {
  RecordedApp app;
  install_built_pack(app.local_data_dir());
  kestrin_common::CancelFlag never;
  struct Doc {
    const char* file;
    std::vector<int> pages;
  };
  // libtasn1 page 35 is an index: one-letter headings in tiny boxes and dot
  // leaders between words.
  for (const Doc& doc : {Doc{"libtasn1.pdf", {1, 12, 35}}, Doc{"shared-mime-info.pdf", {1, 5}}}) {
    SCOPED_TRACE(doc.file);
    const auto out_dir = app.dir.path() / doc.file;
    auto window = worker::prepare_pdf_window(
        *app.app,
        prepare_request(kFixtures / doc.file, out_dir, "job-r", out_dir / (std::string("cache-") + doc.file), doc.pages),
        nullptr, never);
    ASSERT_TRUE(window.has_value()) << window.error().message;
    Json translations = Json::object();
    std::map<std::uint32_t, std::vector<std::string>> sources;
    for (const auto& u : window->units) {
      if (!u.requires_translation) continue;
      // The third unit of a page becomes "第3段译文", with a longer tail when the source has more than
      // 40 bytes. The part "段译文" is common to these translations, and the check on the rendered
      // text looks for it.
      translations[u.unit_id] = "第" + std::to_string(u.order_on_page) + "段译文" +
                                std::string(u.source_text.size() > 40 ? "，内容较长的一段中文译文" : "");
      // Keep the placeholders the unit carries, as a translator must.
      for (std::size_t pos = u.source_text.find("{v"); pos != std::string::npos;
           pos = u.source_text.find("{v", pos + 1)) {
        translations[u.unit_id] = translations[u.unit_id].get<std::string>() +
                                  u.source_text.substr(pos, u.source_text.find('}', pos) - pos + 1);
      }
      // Keeps the first 24 bytes as a probe for leftover source text. Short units are left out
      // because their words could occur elsewhere on the page, and units with placeholders because
      // part of their source is meant to stay. The minimum of 31 bytes keeps the cut within the
      // string.
      if (u.source_text.size() > 30 && u.source_text.find("{v") == std::string::npos) {
        sources[u.page_number].push_back(u.source_text.substr(0, 24));
      }
    }
    std::vector<managed_pdf2zh::protocol::PdfPageResult> results;
    for (int page : doc.pages) {
      ASSERT_TRUE(worker::render_pdf_window(
                      *app.app,
                      {{"preparedRunId", window->prepared_run.prepared_run_id},
                       {"outputDir", out_dir.string()},
                       {"translationsByUnitId", translations},
                       {"pages", {page}}},
                      [&](auto r) { results.push_back(std::move(r)); }, nullptr, never)
                      .has_value());
    }
    // One result per requested page, so a page that reported nothing can't pass unnoticed in the
    // loop below.
    ASSERT_EQ(results.size(), doc.pages.size());
    for (const auto& r : results) {
      SCOPED_TRACE(r.page_number);
      ASSERT_EQ(r.status, "translated") << r.error.value_or("");
      // A unit is either translated or falls back, so the two add up to the source count.
      EXPECT_EQ(r.source_unit_count, r.translated_unit_count + r.fallback_unit_count);
      // An empty translation and a wrong placeholder are both reasons to fall back, and a unit
      // counts for at most one of them. With two fallbacks, one of each is the most; the sum may
      // be lower, as there can be other reasons.
      EXPECT_LE(r.empty_translation_count + r.placeholder_mismatch_count, r.fallback_unit_count);
      EXPECT_GT(r.translated_unit_count, 0u);
      const std::string text = pdf_text(*r.artifact_path);
      EXPECT_NE(text.find("段译文"), std::string::npos) << text;
      // Source sentences of translated units are gone (unless the unit fell back).
      if (r.fallback_unit_count == 0) {
        for (const auto& source : sources[r.page_number]) {
          EXPECT_EQ(text.find(source), std::string::npos) << source;
        }
      }
    }
  }
}

// The text layer gives page 5 of the libtasn1 manual as one block holding a
// paragraph, code lines and a bullet list. The code lines and list items must
// come out as units of their own that stay untranslated, and the prose around
// them as units that are translated.
TEST(Worker, CodeLinesAndListItemsInsideAParagraphBlockStayAsTheyAre) {
  RecordedApp app;
  install_built_pack(app.local_data_dir());
  kestrin_common::CancelFlag never;
  const auto out_dir = app.dir.path() / "mixed";
  auto window = worker::prepare_pdf_window(
      *app.app, prepare_request(kFixtures / "libtasn1.pdf", out_dir, "job-m", out_dir / "cache", std::vector<int>{5}),
      nullptr, never);
  ASSERT_TRUE(window.has_value()) << window.error().message;
  Json translations = Json::object();
  bool lead_in_alone = false;
  for (const auto& u : window->units) {
    // These fragments occur in the code lines of page 5. A unit that holds one and still wants a
    // translation has code mixed into its prose.
    const bool code = u.source_text.find("INTEGER") != std::string::npos ||
                      u.source_text.find("BOOLEAN;") != std::string::npos ||
                      u.source_text.find("TAGS ::=") != std::string::npos;
    EXPECT_FALSE(code && u.requires_translation) << u.source_text;
    // The match is on the whole text, so it succeeds only if the sentence was split from the list
    // that follows. If no unit matches, the flag stays false and the test fails after the loop.
    if (u.source_text == "Here is the list of types that the parser can manage:") {
      lead_in_alone = u.requires_translation;
    }
    if (u.requires_translation) translations[u.unit_id] = "译文";
  }
  EXPECT_TRUE(lead_in_alone);
  std::vector<managed_pdf2zh::protocol::PdfPageResult> results;
  ASSERT_TRUE(worker::render_pdf_window(*app.app,
                                        {{"preparedRunId", window->prepared_run.prepared_run_id},
                                         {"outputDir", out_dir.string()},
                                         {"translationsByUnitId", translations},
                                         {"pages", {5}}},
                                        [&](auto r) { results.push_back(std::move(r)); }, nullptr,
                                        never)
                  .has_value());
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].artifact_path);
  const std::string text = pdf_text(*results[0].artifact_path);
  // Three of these come from code lines and "BMPString;" from the list. They must be found in the
  // finished page, which shows that rendering kept them and not just that the units were marked.
  for (const char* kept : {"BOOLEAN;", "Version ::= INTEGER", "TAGS ::=", "BMPString;"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  }
  EXPECT_NE(text.find("译文"), std::string::npos) << text;
  EXPECT_EQ(text.find("Here is the list"), std::string::npos) << text;
}

// Every start writes the worker's script, while the workers of other lanes
// may still be reading theirs: the file a starting worker opened keeps what
// it held, and the next start finds the whole script.
TEST(Worker, AStartNeverChangesTheScriptAnotherWorkerIsReading) {
  RecordedApp app;
  // Without a second worker allowed, the lease below could not hand out a second lane.
  app.state->max_workers = 2;
  const auto layout = install_fake_pack(app.local_data_dir(), ready_then_silent());
  ASSERT_TRUE(*worker::prewarm_pdf2zh_worker(*app.app));
  const fs::path script = layout.worker_dir() / "kestrin_pdf2zh_worker.py";
  ASSERT_EQ(read_file(script), worker::worker_script_text());

  // What a worker still starting has open: a script of its own time.
  const std::string earlier = "# the script of an earlier start\n";
  // The old file is removed first, so the earlier text gets a file of its own and does not go into
  // the one the first start wrote.
  fs::remove(script);
  write_file(script, earlier);
  // An open stream stays bound to the file it opened, not to the name. A start that wrote over the
  // script in place would change what this stream gives; one that puts a new file under the name
  // would not.
  std::ifstream reading(script, std::ios::binary);
  ASSERT_TRUE(reading.is_open());

  worker::WorkerLaneLease lease(*app.app, 2);
  ASSERT_EQ(lease.lanes().size(), 2u);
  // Warming the second lane brings about another start, and so another write of the script, while
  // the stream is open.
  ASSERT_TRUE(worker::warm_lane(*app.app, lease.lanes()[1]));

  // Nothing is read from the stream before this point, so the text is what the opened file holds
  // after the second start.
  const std::string seen((std::istreambuf_iterator<char>(reading)),
                         std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE so that a failure prints a byte count and not two whole scripts.
  EXPECT_TRUE(seen == earlier) << "the open script now holds " << seen.size() << " bytes";
  EXPECT_TRUE(read_file(script) == worker::worker_script_text());
  // No temporary copy is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(layout.worker_dir())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"kestrin_pdf2zh_worker.py"});
}

TEST(Worker, FailedPrepareKeepsTheWorkerReady) {
  RecordedApp app;
  install_built_pack(app.local_data_dir());
  kestrin_common::CancelFlag never;
  // The source does not exist, so the worker has to answer with an error. Its process has done
  // nothing wrong and must still be there afterwards, with its pid above zero.
  auto failed = worker::prepare_pdf_window(
      *app.app,
      prepare_request(app.dir.path() / "missing.pdf", app.dir.path() / "w", "job-2",
                      app.dir.path() / "c"),
      nullptr, never);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Outcome::Kind::Failed);
  EXPECT_NE(failed.error().message.find("missing.pdf"), std::string::npos) << failed.error().message;
  EXPECT_EQ(app.worker_state_name(), "ready");
  EXPECT_GT(app.state->live_pid.load(), 0);
}

TEST(Worker, LostWorkerGoesIdleAndIsWarmedAgain) {
  RecordedApp app;
  const fs::path received = app.dir.path() / "request-received";
  install_fake_pack(app.local_data_dir(), ready_then_silent(received));
  kestrin_common::CancelFlag never;
  // The prepare blocks until an answer or a loss, so it runs on its own thread while the test acts
  // on the process. The fake reads the line without looking into it, which is why a file name is
  // enough.
  auto pending = std::async(std::launch::async, [&] {
    return worker::prepare_pdf_window(*app.app, Json{{"file", "x.pdf"}}, nullptr, never);
  });
  // Killed only once the request is in: a kill before the write is the
  // broken-pipe case tested below.
  ASSERT_TRUE(app.wait_until([&] { return fs::exists(received); }));
  ASSERT_EQ(app.worker_state_name(), "translating");
  // Noted before the kill, because live_pid will later hold the number of the replacement.
  const int pid = app.state->live_pid.load();
  ASSERT_GT(pid, 0);
  ::kill(-pid, SIGKILL);  // the whole group, as a crash would take it
  auto outcome = pending.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, Outcome::Kind::WorkerLost);
  EXPECT_EQ(outcome.error().message, "worker 进程意外退出。");
  // Idle and an empty cache list first, then a background start of a new worker.
  ASSERT_TRUE(app.wait_until([&] {
    const auto s = states_of(app);
    return s.size() >= 2 && s.back() == "ready" && app.state->live_pid.load() != pid &&
           app.state->live_pid.load() > 0;
  }));
  const auto states = states_of(app);
  // Finds the first "idle" after the loss. Reading the next state is in range, because the wait
  // above saw a later "ready".
  const auto lost = std::find(states.begin(), states.end(), "idle");
  ASSERT_NE(lost, states.end());
  EXPECT_EQ(*(lost + 1), "starting");
  EXPECT_TRUE(app.events("kestrin-pdf2zh-prepare-cache-status").back()["readyJobIds"].empty());
  EXPECT_TRUE(process_gone(pid));
}

TEST(Worker, RequestToAWorkerThatClosedItsInputIsLost) {
  RecordedApp app;
  // The input is closed before the worker says it is ready, so the request
  // can never slip into the pipe while it is still open.
  install_fake_pack(app.local_data_dir(),
                    std::string("exec 0<&-\necho '") + kReadyLine + "'\nexec sleep 1000\n");
  // The shell has closed its input and turned into a sleep, so the process lives on with nobody
  // reading the pipe. The start succeeds, since it needs only the ready line, and the trouble
  // shows at the first write.
  ASSERT_TRUE(*worker::prewarm_pdf2zh_worker(*app.app));
  const int pid = app.state->live_pid.load();
  kestrin_common::CancelFlag never;
  auto outcome = worker::prepare_pdf_window(*app.app, Json{{"file", "x.pdf"}}, nullptr, never);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, Outcome::Kind::WorkerLost);
  // Error 32 is EPIPE on Linux, what a write to a pipe without a reader gives. The failure comes
  // from the write itself, so the message differs from that of a worker which exits during a
  // request.
  EXPECT_EQ(outcome.error().message, "写入 worker 任务失败: Broken pipe (os error 32)");
  EXPECT_TRUE(process_gone(pid));
  // The process survived the broken pipe, and a new worker is on its way.
  ASSERT_TRUE(app.wait_until([&] {
    // Read once into a local, so that both comparisons look at the same value while another thread
    // may be changing it.
    const int now = app.state->live_pid.load();
    return now > 0 && now != pid && app.worker_state_name() == "ready";
  }));
}

TEST(Worker, CancelKillsTheWorkerMidRequest) {
  RecordedApp app;
  install_fake_pack(app.local_data_dir(), ready_then_silent());
  kestrin_common::CancelFlag cancel;
  auto pending = std::async(std::launch::async, [&] {
    return worker::prepare_pdf_window(*app.app, Json{{"file", "x.pdf"}}, nullptr, cancel);
  });
  // Cancelling before this state could catch the request while it still waits for the worker, and
  // that case leaves the worker running.
  ASSERT_TRUE(app.wait_until([&] { return app.worker_state_name() == "translating"; }));
  const int pid = app.state->live_pid.load();
  cancel.cancel();
  auto outcome = pending.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, Outcome::Kind::Cancelled);
  // There is no wait here: a cancelled request returns only once the process has been killed and
  // reaped.
  EXPECT_TRUE(process_gone(pid));
}

TEST(Worker, ExitDoesNotWaitForAHungRequest) {
  RecordedApp app;
  install_fake_pack(app.local_data_dir(), ready_then_silent());
  kestrin_common::CancelFlag never;
  auto pending = std::async(std::launch::async, [&] {
    return worker::prepare_pdf_window(*app.app, Json{{"file", "x.pdf"}}, nullptr, never);
  });
  ASSERT_TRUE(app.wait_until([&] { return app.worker_state_name() == "translating"; }));
  const int pid = app.state->live_pid.load();
  // Called while the request is still waiting for its answer. It must end the process without that
  // answer, and the next check finds the process already gone.
  EXPECT_TRUE(managed_pdf2zh::shutdown_worker(*app.app));
  EXPECT_TRUE(process_gone(pid));
  auto outcome = pending.get();
  ASSERT_FALSE(outcome.has_value());
  // The caller did not cancel, so an exit during the request is reported to it as a lost worker.
  EXPECT_EQ(outcome.error().kind, Outcome::Kind::WorkerLost);
  // Exiting: no new worker is warmed, and prewarm refuses.
  EXPECT_EQ(app.worker_state_name(), "idle");
  // The prewarm still returns a value, and that value is false: refusing during exit is not
  // reported as an error.
  EXPECT_FALSE(*worker::prewarm_pdf2zh_worker(*app.app));
  EXPECT_EQ(app.state->live_pid.load(), 0);
}

// A window that runs past its time budget (the per-page budget for each of its
// pages) fails as over the limit, naming its pages, and the stuck worker is
// replaced; the render request keeps the same budget.
TEST(Worker, AWindowPastItsTimeBudgetFailsAndTheWorkerIsReplaced) {
  RecordedApp app;
  install_fake_pack(app.local_data_dir(), ready_then_silent());
  // One second per page and two pages give a budget of 2 seconds, the lower bound checked for the
  // elapsed time. The message names the budget of a single page.
  app.state->page_time_budget = std::chrono::seconds(1);
  kestrin_common::CancelFlag never;
  // Both commands run in the same app, so the second turn begins with the worker that replaced the
  // stuck one.
  for (const char* cmd : {"prepare", "render"}) {
    ASSERT_TRUE(*worker::prewarm_pdf2zh_worker(*app.app));
    const int pid = app.state->live_pid.load();
    const auto started = std::chrono::steady_clock::now();
    // One request serves both calls, since the fake looks at none of its fields. Pages 3 and 4 are
    // what the error must name.
    const Json request{{"file", "x.pdf"}, {"preparedRunId", "run-1"}, {"pages", {3, 4}}};
    // The two calls return different types but share the error type, so just the error is kept. It
    // stays empty when a call succeeds, and the assertion below catches that.
    std::optional<Outcome> failed;
    if (std::string(cmd) == "prepare") {
      auto prepared = worker::prepare_pdf_window(*app.app, request, nullptr, never);
      if (!prepared) failed = prepared.error();
    } else {
      auto rendered = worker::render_pdf_window(*app.app, request, nullptr, nullptr, never);
      if (!rendered) failed = rendered.error();
    }
    ASSERT_TRUE(failed.has_value()) << cmd;
    EXPECT_EQ(failed->kind, Outcome::Kind::OverBudget) << cmd;
    EXPECT_EQ(failed->pages, (std::vector<std::uint32_t>{3, 4})) << cmd;
    EXPECT_EQ(failed->message,
              "第 3, 4 页的处理超过了时间上限（每页 1 秒），已停止并重启 PDF 组件。")
        << cmd;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << cmd;
    EXPECT_TRUE(process_gone(pid)) << cmd;
    // The next turn needs a replacement that is ready, so the restart is waited for here.
    ASSERT_TRUE(app.wait_until([&] {
      const int now = app.state->live_pid.load();
      return now > 0 && now != pid && app.worker_state_name() == "ready";
    })) << cmd;
  }
}

// The worker's data memory is capped: a request that grows past the cap fails
// as over the limit, naming its pages and the cap, and a fresh worker takes
// the place of the one that reached it.
TEST(Worker, AWorkerReachingItsMemoryLimitFailsThePageAndIsReplaced) {
  // Set before the prewarm, because a process that is already running would not get it in its
  // environment.
  ScopedEnv hook{"KESTRIN_PDF_WORKER_TEST_HOOK", "grow:prepare"};
  RecordedApp app;
  install_built_pack(app.local_data_dir());
  // 640 shifted left by 20 is 640 × 1,048,576 = 671,088,640 bytes, the number looked for in the
  // limits of the process. The error message gives it as 640 MiB.
  app.state->memory_limit_bytes = std::uint64_t{640} << 20;
  ASSERT_TRUE(*worker::prewarm_pdf2zh_worker(*app.app));
  const int pid = app.state->live_pid.load();
  {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    const std::string text((std::istreambuf_iterator<char>(limits)),
                           std::istreambuf_iterator<char>());
    // The two numbers are the soft and the hard limit. With both set, the process can't raise its
    // own soft limit again.
    EXPECT_TRUE(std::regex_search(text, std::regex("Max data size +671088640 +671088640"))) << text;
  }
  // Page 2 alone is requested of the two, so the message shows that the page number comes from the
  // request and not from a count.
  const auto job = make_job(app, "job-1", "mixed", 2);
  kestrin_common::CancelFlag never;
  auto outcome = worker::prepare_pdf_window(
      *app.app,
      prepare_request(job / "source.pdf", app.dir.path() / "w", "job-1",
                      job / "pdf-prepare-cache" / "v1" / "a", std::vector{2}),
      nullptr, never);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, Outcome::Kind::OverBudget);
  EXPECT_EQ(outcome.error().message,
            "第 2 页的处理所需内存超过了 PDF 组件的上限（640 MiB），已停止并重启 PDF 组件。");
  EXPECT_TRUE(process_gone(pid));
  ASSERT_TRUE(app.wait_until([&] {
    const int now = app.state->live_pid.load();
    return now > 0 && now != pid && app.worker_state_name() == "ready";
  }));
}

// A request whose cancel came while it waited for the worker never reaches
// it: the worker stays, and so does what it has prepared.
TEST(Worker, ARequestCancelledBeforeItGetsTheWorkerLeavesTheWorkerAlone) {
  RecordedApp app;
  install_fake_pack(app.local_data_dir(), ready_then_silent());
  ASSERT_TRUE(*worker::prewarm_pdf2zh_worker(*app.app));
  const int pid = app.state->live_pid.load();
  kestrin_common::CancelFlag cancelled;
  // Set before the call, so the request is already cancelled when its turn comes. The outcome is
  // the same as for a cancel during a request; what differs is that the pid stays.
  cancelled.cancel();
  auto outcome = worker::prepare_pdf_window(*app.app, Json{{"file", "x.pdf"}}, nullptr, cancelled);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, Outcome::Kind::Cancelled);
  EXPECT_EQ(app.state->live_pid.load(), pid);
  EXPECT_EQ(app.worker_state_name(), "ready");
}

TEST(Worker, DisposeThatIsNeverAnsweredGivesUp) {
  RecordedApp app;
  install_fake_pack(app.local_data_dir(), ready_then_silent());
  app.state->dispose_timeout = std::chrono::seconds(1);
  ASSERT_TRUE(*worker::prewarm_pdf2zh_worker(*app.app));
  const int pid = app.state->live_pid.load();
  // Gives no result, so its effect is read from the state and the pid. Both are checked without a
  // wait, since the call returns only after the second has passed and the process has been ended.
  worker::dispose_pdf_window(*app.app, "run-1");
  EXPECT_EQ(app.worker_state_name(), "idle");
  EXPECT_TRUE(process_gone(pid));
  // No re-warm after a dispose; nothing is started for a dispose either.
  worker::dispose_pdf_window(*app.app, "run-1");
  EXPECT_EQ(app.state->live_pid.load(), 0);
}

TEST(Worker, FailedStartsSayWhyAndLeaveFailed) {
  // The fatal row writes "a\r\nb\n\nc" to stderr and this is what must be shown of it: the
  // carriage return and the empty line are dropped, and the last line counts although no newline
  // ends it.
  const std::string tail_abc = "\n--- stderr ---\na\nb\nc";
  struct Row {
    const char* name;
    std::string interpreter;
    std::string message;
  };
  // The first two rows end by themselves, and the fatal event's message takes precedence over exit
  // status 3. The next three say ready and then sleep, so their failure comes from the
  // capabilities alone. The last writes to stderr and stays silent on stdout until the timeout.
  const std::vector<Row> rows = {
      {"exits without a word", "exit 1\n",
       "pdf2zh worker 启动失败: worker 在就绪前退出。 exit status: exit status: 1."},
      {"fatal with last words",
       "printf 'a\\r\\nb\\n\\nc' >&2\necho '{\"event\":\"fatal\",\"message\":\"Traceback: boom\"}'\nexit 3\n",
       "pdf2zh worker 启动失败: Traceback: boom" + tail_abc},
      {"ready without capabilities", "echo '{\"event\":\"ready\",\"importMs\":1}'\nsleep 1000\n",
       "pdf2zh worker 启动失败: PDF 组件未报告 engine 能力，请更新 PDF 组件。"},
      {"ready with null capabilities",
       "echo '{\"event\":\"ready\",\"capabilities\":null}'\nsleep 1000\n",
       "pdf2zh worker 启动失败: PDF 组件未报告 engine 能力，请更新 PDF 组件。"},
      {"ready with contract 3",
       "echo '{\"event\":\"ready\",\"capabilities\":{\"contractVersion\":3,\"engineRevision\":1}}'\nsleep 1000\n",
       "pdf2zh worker 启动失败: PDF 组件需要更新：PDF engine contract 不兼容（需要 2，当前为 "
       "3）。请重新安装 PDF 组件。"},
      {"silent", "echo quiet >&2\nexec sleep 1000\n",
       "pdf2zh worker 启动超时 (2 秒)。\n--- stderr ---\nquiet"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new app per row, so that the "failed" state of one start can't stand in for that of the
    // next.
    RecordedApp app;
    // The text expected for the silent row names these 2 seconds, so the two must be changed
    // together.
    app.state->ready_timeout = std::chrono::seconds(2);
    install_fake_pack(app.local_data_dir(), row.interpreter);
    auto started = worker::prewarm_pdf2zh_worker(*app.app);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), row.message);
    // The status must carry the same text as the returned error, so whoever looks at the status
    // later reads the same reason as the caller.
    const auto status = app.state->status_snapshot();
    EXPECT_EQ(status.state, "failed");
    EXPECT_EQ(status.message, row.message);
    // Holds also for the rows whose process was still sleeping: a failed start leaves no live pid
    // behind.
    EXPECT_EQ(app.state->live_pid.load(), 0);
  }
}

// The worker prints a line that is not JSON and an event with missing fields before its ready
// line. Neither may end the start or count as being ready.
TEST(Worker, StartIgnoresNoiseBeforeReady) {
  RecordedApp app;
  install_fake_pack(app.local_data_dir(),
                    std::string("echo 'not json'\necho '{\"event\":\"warming\",\"step\":1}'\necho '") +
                        kReadyLine + "'\nsleep 1000\n");
  ASSERT_TRUE(*worker::prewarm_pdf2zh_worker(*app.app));
  EXPECT_EQ(app.worker_state_name(), "ready");
  // The incomplete warming event announced nothing; the prepare-cache status
  // is the last announcement of a start.
  ASSERT_TRUE(app.wait_until(
      [&] { return !app.events("kestrin-pdf2zh-prepare-cache-status").empty(); }));
  EXPECT_EQ(states_of(app), (std::vector<std::string>{"starting", "ready"}));
}

TEST(Worker, StartRefusedWithoutAReadyPack) {
  RecordedApp app;
  // No pack is installed at all, which is a state of its own and not a failed start. The status
  // repeats the returned error.
  auto refused = worker::prewarm_pdf2zh_worker(*app.app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(app.state->status_snapshot().state, "not-installed");
  EXPECT_EQ(app.state->status_snapshot().message, refused.error());
  EXPECT_NE(refused.error().find("尚未安装"), std::string::npos);

  const auto layout = install_fake_pack(app.local_data_dir(), "exit 0\n");
  // Takes away the interpreter alone and leaves the rest of the pack. This gives "failed" with the
  // missing path in the message, where the empty directory gave "not-installed".
  fs::remove(layout.python_path(managed_pdf2zh::profile::current_profile()));
  refused = worker::prewarm_pdf2zh_worker(*app.app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "pdf2zh pack 中找不到 Python 解释器: " +
                                 layout.python_path(managed_pdf2zh::profile::current_profile()).string());
  EXPECT_EQ(app.state->status_snapshot().state, "failed");
}

// The value is trimmed and compared without regard to case, so " TRUE " counts as on. The rows
// accept true, on, yes and 1. A different word or number, an empty value and an unset variable
// leave it off.
TEST(Worker, DiagnosticsSwitch) {
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {" TRUE ", true}, {"on", true}, {"Yes", true}, {"1", true}, {"2", false},
           {"enabled", false}, {"", false}, {std::nullopt, false}}) {
    // Built anew in each turn, so every row is judged by its own value; the row without one stands
    // for the unset variable.
    ScopedEnv env("KESTRIN_PDF_DIAGNOSTICS", value);
    EXPECT_EQ(worker::pdf_diagnostics_enabled(), on) << value.value_or("<unset>");
  }
}

}  // namespace
