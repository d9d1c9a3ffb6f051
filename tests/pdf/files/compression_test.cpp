// Background compression of page artifacts with Debian's Python and PyMuPDF
// standing in for the layout pack's interpreter, and with fake compressors for
// the failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "pdf/page_artifact_compression.h"
#include "pdf/page_assemble.h"
#include "pdf/page_state.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_pdf;
using namespace kestrin_pdf::page_artifact_compression;
using page_state::PdfPageTranslationState;
using kestrin_test::PdfSpec;
using kestrin_test::TempDir;
using Json = nlohmann::json;

const fs::path kPython = "/usr/bin/python3";

// A job directory with translated artifacts for the given pages.
struct Job {
  TempDir dir;
  // The state as the constructor wrote it. A pass works on the saved file only, so this copy keeps
  // the versions from before it and a test can compare the two; a change made here counts only
  // once the file is written again.
  PdfPageTranslationState state;

  // Writes each page's PDF to its standard path and records it as translated by the given run,
  // then saves the state once, with all pages in it, because entry() and pass() both go by the
  // saved file.
  explicit Job(std::vector<std::pair<std::uint32_t, PdfSpec>> pages,
               std::optional<std::string> run = "run-pdf-1") {
    state.target_lang = "en";
    state.source_page_count = 10;
    for (auto& [number, spec] : pages) {
      const std::string rel = page_state::pdf_page_relative_path_for_lang("en", number);
      kestrin_test::write_pdf(dir / rel, spec);
      page_state::upsert_pdf_page_with_run(state, number, "translated", rel, std::nullopt, run);
    }
    EXPECT_TRUE(page_state::write_pdf_page_translation_state(dir.path(), state).has_value());
  }
  fs::path artifact(std::uint32_t page) const {
    return dir / page_state::pdf_page_relative_path_for_lang("en", page);
  }
  // Reads the file afresh, so the result shows what the last pass left on disk. A page that is not
  // listed fails the test and gives a default entry instead of ending it.
  page_state::PdfPageTranslation entry(std::uint32_t page) const {
    auto read = page_state::read_pdf_page_translation_state(dir.path(), 10, "en");
    EXPECT_TRUE(read.has_value());
    for (const auto& p : read->pages) {
      if (p.page_number == page) return p;
    }
    ADD_FAILURE() << "no page " << page;
    return {};
  }
  std::vector<Json> timeline() const {
    std::vector<Json> out;
    std::ifstream in(dir / "diagnostics" / "pdf-timeline.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  void pass(const fs::path& interpreter = kPython,
            std::optional<std::string> filter = std::nullopt,
            std::chrono::milliseconds limit = kCompressorTimeLimit) {
    compress_page_artifacts(dir.path(), interpreter, "job-1", "en", 10, filter, limit);
  }
  // Working files of a pass have names that start with a dot and sit beside the artifacts, so such
  // a name in page 1's folder means that something was left behind.
  bool leftovers() const {
    for (const auto& e : fs::directory_iterator(artifact(1).parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".")) return true;
    }
    return false;
  }
};

// Makes an executable shell script that can be passed as the interpreter. Its fourth argument, $4,
// is the path where the pass looks for the compressed page, so a body writes there to hand over a
// result.
fs::path fake_compressor(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path script = dir / name;
  kestrin_test::write_file(script, "#!/bin/sh\n" + body + "\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(PageCompression, BigArtifactsAreCompressedSmallOnesSkippedAndTextKept) {
  Job job({{1, PdfSpec{.page_texts = {"Big translated page"}, .content_padding = 300'000}},
           {2, PdfSpec{.page_texts = {"Small page"}}}});
  const auto big_before = fs::file_size(job.artifact(1));
  job.pass();

  const auto big = job.entry(1);
  EXPECT_EQ(big.artifact_compression, "compressed");
  EXPECT_FALSE(big.artifact_compression_error) << *big.artifact_compression_error;
  ASSERT_TRUE(big.artifact_bytes);
  EXPECT_EQ(*big.artifact_bytes, fs::file_size(job.artifact(1)));
  // The file must have lost more than 65,536 bytes: from 400,000 it would have to fall below
  // 334,464. The 300,000 bytes of padding leave room for that.
  EXPECT_LT(*big.artifact_bytes + 65'536, big_before);
  EXPECT_NE(big.artifact_version, job.state.pages[0].artifact_version);
  EXPECT_EQ(page_assemble::count_pdf_pages_by_tree(job.artifact(1)).value(), 1u);
  const auto text = kestrin_test::run_tool("/usr/bin/pdftotext", {job.artifact(1).string(), "-"});
  EXPECT_NE(text.out.find("Big translated page"), std::string::npos);

  const auto small = job.entry(2);
  EXPECT_EQ(small.artifact_compression, "skipped");
  EXPECT_EQ(small.artifact_bytes, fs::file_size(job.artifact(2)));
  EXPECT_FALSE(job.leftovers());

  const auto events = job.timeline();
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.front()["event"], "started");
  EXPECT_EQ(events.front()["details"]["candidateCount"], 2);
  EXPECT_EQ(events.back()["event"], "completed");
  EXPECT_EQ(events.back()["details"], Json({{"compressed", 1}, {"failed", 0}, {"skipped", 1}}));
  bool saw_skip = false;
  for (const auto& e : events) {
    if (e["event"] == "page.skipped") {
      saw_skip = true;
      EXPECT_EQ(e["details"]["reason"], "not-smaller-enough");
      EXPECT_EQ(e["pageNumber"], 2);
    }
  }
  EXPECT_TRUE(saw_skip);

  // Compressed and skipped pages are final: a second pass finds nothing.
  const auto lines = job.timeline().size();
  job.pass();
  // Equal counts mean that a pass without candidates writes no line at all, not even the started
  // event.
  EXPECT_EQ(job.timeline().size(), lines);
}

TEST(PageCompression, FailuresKeepTheArtifactAndAreTriedAgain) {
  TempDir tools;
  struct Case {
    std::string what;
    fs::path interpreter;
    std::string error_start;
    // Only the hanging compressor meets its time limit; it is short here.
    std::chrono::milliseconds limit = kCompressorTimeLimit;
  };
  // The cases fail at different stages. fail.sh ends with an error code and its stderr becomes the
  // message; junk.sh ends well but leaves an output that the single-page check rejects; hang.sh
  // has to be stopped. Its exec puts sleep in the shell's own process, so that stopping the
  // process leaves no child asleep. The last path does not exist.
  const Case cases[] = {
      {"script fails", fake_compressor(tools, "fail.sh", "echo 'boom on stderr' >&2; exit 3"),
       "PyMuPDF 压缩失败: boom on stderr"},
      {"output not a PDF", fake_compressor(tools, "junk.sh", "echo junk > \"$4\""),
       "压缩后的 PDF 页无法通过单页校验。"},
      {"hangs", fake_compressor(tools, "hang.sh", "exec sleep 600"),
       "PyMuPDF 压缩失败: compressor timed out", std::chrono::milliseconds(1000)},
      {"cannot start", tools / "missing-python", "无法启动 PyMuPDF 压缩器: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Job job({{1, PdfSpec{.page_texts = {"Keep me"}, .content_padding = 200'000}}});
    const std::string before = kestrin_test::read_file(job.artifact(1));
    job.pass(c.interpreter, std::nullopt, c.limit);
    const auto entry = job.entry(1);
    // A failed page stays "fast" with an error beside it. Unlike "compressed" and "skipped" this
    // is not final, which is why the next pass takes the page up again.
    EXPECT_EQ(entry.artifact_compression, "fast");
    ASSERT_TRUE(entry.artifact_compression_error);
    EXPECT_TRUE(entry.artifact_compression_error->starts_with(c.error_start))
        << *entry.artifact_compression_error;
    EXPECT_EQ(kestrin_test::read_file(job.artifact(1)), before);
    EXPECT_FALSE(job.leftovers());
    // The next pass tries the page again, and with a working compressor succeeds.
    job.pass();
    EXPECT_EQ(job.entry(1).artifact_compression, "compressed");
  }
}

TEST(PageCompression, TwoPageArtifactFailsInTheScriptAndStaysAsItIs) {
  Job job({{1, PdfSpec{.page_texts = {"one", "two"}, .content_padding = 100'000}}});
  job.pass();
  const auto entry = job.entry(1);
  EXPECT_EQ(entry.artifact_compression, "fast");
  ASSERT_TRUE(entry.artifact_compression_error);
  EXPECT_NE(entry.artifact_compression_error->find("expected one page, got 2"), std::string::npos)
      << *entry.artifact_compression_error;
}

TEST(PageCompression, APageRecommittedMeanwhileKeepsItsNewArtifact) {
  TempDir tools;
  Job job({{1, PdfSpec{.page_texts = {"Original"}, .content_padding = 200'000}}});
  const auto small = kestrin_test::write_pdf(tools / "small.pdf", PdfSpec{.page_texts = {"Small"}});
  // The sed command below edits this file in place. It matches a version made of digits after a
  // colon and one space; if the file were written otherwise nothing would be replaced, and the
  // check for 999 would show it.
  const fs::path state_file = job.dir / "pdf_pages.en.json";
  // Writes a valid smaller output, and meanwhile a translation re-commits the
  // page (a new artifact version).
  const auto racing = fake_compressor(
      tools, "race.sh",
      "cp '" + small.string() + "' \"$4\"\n"
      "sed -i 's/\"artifactVersion\": \"[0-9]*\"/\"artifactVersion\": \"999\"/' '" +
          state_file.string() + "'");
  const std::string before = kestrin_test::read_file(job.artifact(1));
  job.pass(racing);
  // The output was a valid and smaller page, so only the changed version can have kept it from
  // replacing the artifact.
  EXPECT_EQ(kestrin_test::read_file(job.artifact(1)), before);
  const auto entry = job.entry(1);
  EXPECT_EQ(entry.artifact_version, "999");
  EXPECT_EQ(entry.artifact_compression, "fast");
  // Losing the race is no failure: the new entry gets no error, and the timeline counts the page
  // as skipped.
  EXPECT_FALSE(entry.artifact_compression_error);
  EXPECT_FALSE(job.leftovers());
  EXPECT_EQ(job.timeline().back()["details"]["skipped"], 1);
}

TEST(PageCompression, CandidatesFollowTheRunFilterAndSafePaths) {
  Job job({{1, PdfSpec{.content_padding = 200'000}}, {2, PdfSpec{.content_padding = 200'000}}});
  // Page 2 belongs to another run; page 3 points outside the job, at a file
  // named after the job's own temporary folder so that runs side by side never
  // share it.
  const std::string outside_name = job.dir.path().filename().string() + "-outside.pdf";
  const fs::path outside = job.dir.path().parent_path() / outside_name;
  job.state.pages[1].last_run_id = "run-pdf-2";
  // Page 3 passes the run filter and points at a real PDF padded as heavily as page 1's, so
  // nothing but its path can keep it out.
  page_state::upsert_pdf_page_with_run(job.state, 3, "translated", "../" + outside_name,
                                       std::nullopt, "run-pdf-1");
  kestrin_test::write_pdf(outside, PdfSpec{.content_padding = 200'000});
  // The pass reads the state from disk, so both changes have to be saved before it runs.
  ASSERT_TRUE(page_state::write_pdf_page_translation_state(job.dir.path(), job.state));
  const auto outside_before = kestrin_test::read_file(outside);
  job.pass(kPython, std::string("run-pdf-1"));
  EXPECT_EQ(job.entry(1).artifact_compression, "compressed");
  EXPECT_EQ(job.entry(2).artifact_compression, "fast");
  EXPECT_EQ(job.entry(3).artifact_compression, "fast");
  EXPECT_EQ(kestrin_test::read_file(outside), outside_before);
  fs::remove(outside);
}

TEST(PageCompression, SwitchAndSchedulingGuards) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Unset means on, but set and blank means off. Spaces around a value and its case do not count:
  // " off " and "FAST" both switch compression off.
  for (const auto& c : {Case{std::nullopt, true}, Case{" off ", false}, Case{"FAST", false},
                        Case{"", false}, Case{"   ", false}, Case{"0", false}, Case{"1", true},
                        Case{"yes", true}}) {
    kestrin_test::ScopedEnv env("KESTRIN_PDF_PAGE_ARTIFACT_COMPRESSION", c.value);
    EXPECT_EQ(compression_enabled(), c.on) << (c.value ? *c.value : "unset");
  }
  EXPECT_EQ(compression_key("job-1", " zh-CN "), "job-1:zh-CN");
  ASSERT_TRUE(try_register_compression_task("job-x:en"));
  EXPECT_FALSE(try_register_compression_task("job-x:en"));
  unregister_compression_task("job-x:en");
  EXPECT_TRUE(try_register_compression_task("job-x:en"));
  unregister_compression_task("job-x:en");

}

TEST(PageCompression, CleanupRestoresMissingArtifactsAndRemovesLeftovers) {
  TempDir job;
  const fs::path dir = job / "translated-pages" / "en";
  // Page 3 has a backup and no artifact, as after a stop in the middle of a swap, so the backup
  // must come back under the artifact's name. Page 4 has both: its artifact wins and the backup
  // goes.
  kestrin_test::write_file(dir / ".page-0003.pdf.1700000000000.precompress.bak", "backup of 3");
  kestrin_test::write_file(dir / ".page-0004.pdf.1700000000000.precompress.bak", "backup of 4");
  kestrin_test::write_file(dir / "page-0004.pdf", "current 4");
  kestrin_test::write_file(dir / ".page-0004.pdf.1700000000001.compressing.tmp.pdf", "tmp");
  // The x is not a page number, so the name does not match and the file is left alone in spite of
  // its dot and suffix.
  kestrin_test::write_file(dir / ".page-x.pdf.1700000000000.precompress.bak", "not a backup");
  kestrin_test::write_file(dir / "notes.txt", "kept");
  auto changed = cleanup_stale_compression_files(job.path(), "en");
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(kestrin_test::read_file(dir / "page-0003.pdf"), "backup of 3");
  EXPECT_EQ(kestrin_test::read_file(dir / "page-0004.pdf"), "current 4");
  EXPECT_FALSE(fs::exists(dir / ".page-0004.pdf.1700000000000.precompress.bak"));
  EXPECT_FALSE(fs::exists(dir / ".page-0004.pdf.1700000000001.compressing.tmp.pdf"));
  EXPECT_TRUE(fs::exists(dir / ".page-x.pdf.1700000000000.precompress.bak"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  // Nothing is left to do the second time, so the result is false; a language without a folder
  // gives false too, not an error.
  EXPECT_FALSE(*cleanup_stale_compression_files(job.path(), "en"));
  EXPECT_FALSE(*cleanup_stale_compression_files(job.path(), "fr"));
}

}  // namespace
