// What the run does with each page result the layout worker reports: the
// checks of the result and of where its file lies, the install of the page's
// PDF over its earlier one, and the refusal of results that are not the
// chunk's to give.
#include "kestrin_jobs/pdf_page_commit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "pdf/page_state.h"
#include "support/app_harness.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_jobs;
using kestrin_test::PdfSpec;
using kestrin_test::read_file;
using kestrin_test::write_file;
using kestrin_test::write_pdf;
namespace page_state = kestrin_pdf::page_state;

// Each test builds its own job folder on disk with the run's scratch folder inside it, next to an
// in-memory page state for a five-page document. The paths are initialised in declaration order
// and each is built from one above it, so dir must stay first and job_dir must come before the
// other two.
struct Job {
  kestrin_test::TempDir dir;
  fs::path job_dir = dir.path() / "job-1";
  fs::path chunk_dir = job_dir / ".tmp" / "pdf-runs" / "run-1" / "chunk-0000";
  fs::path pages_dir = job_dir / "translated-pages" / "zh-CN";
  PdfPageTranslationState state;

  Job() {
    // Only the chunk folder is made here. The folder of installed pages is left out, so a test
    // that does not create it also shows that a commit makes it when needed.
    fs::create_directories(chunk_dir);
    state.source_page_count = 5;
    state.target_lang = "zh-CN";
  }
  // Writes a PDF into the chunk folder, where the worker's output is expected, with the same text
  // on each page. A page count other than 1 gives a file that the commit must reject; a different
  // text gives different bytes, so a replaced file can be told from the earlier one.
  fs::path artifact(const std::string& name, int pages = 1, const std::string& text = "new") {
    PdfSpec spec;
    spec.page_texts.assign(static_cast<std::size_t>(pages), text);
    return write_pdf(chunk_dir / name, spec);
  }
  // Every name in the language's folder, hidden ones included.
  std::vector<std::string> page_files() const {
    std::vector<std::string> out;
    // Iterating a folder that does not exist would throw, so it counts as empty.
    if (!fs::exists(pages_dir)) return out;
    for (const auto& e : fs::directory_iterator(pages_dir)) out.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting makes the result comparable with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A result that passes the unit check as it stands: 4 source units = 4 translated + 0 left in the
// source. Cases start from it and spoil one thing at a time. With nullopt the artifact path stays
// unset.
PdfPageResult translated(std::uint32_t page, std::optional<fs::path> artifact) {
  PdfPageResult r;
  r.page_number = page;
  r.status = "translated";
  r.source_unit_count = 4;
  r.translated_unit_count = 4;
  r.source_chars = 40;
  r.translated_chars = 30;
  if (artifact) r.artifact_path = artifact->string();
  return r;
}

// Runs a table of worker results through commit_pdf_page_result, each against a fresh job that
// already holds a translation of page 1. A good result must replace that file and add a record; a
// rejected one must change neither the file nor the state.
TEST(PdfPageCommit, ResultsThatCommitAndResultsThatAreRejected) {
  struct Case {
    std::string name;
    // Takes the Job because most cases first have to put files into that job's own folders.
    std::function<PdfPageResult(Job&)> result;
    // It also picks the branch of checks below: "translated" and "partial" mean a commit, while
    // other text is matched as the beginning of the error.
    std::string outcome;  // the result kind, or the start of the rejection
  };
  const std::vector<Case> cases = {
      {"all units translated", [](Job& j) { return translated(1, j.artifact("a.pdf")); },
       "translated"},
      {"no unit counts at all",
       [](Job& j) {
         // 0 = 0 + 0 adds up, so missing counts do not block a page that has a file, and the kind
         // is still "translated" rather than "no_text".
         auto r = translated(1, j.artifact("a.pdf"));
         r.source_unit_count = 0;
         r.translated_unit_count = 0;
         return r;
       },
       "translated"},
      {"two units left in the source",
       [](Job& j) {
         // 8 translated + 2 left in the source = 10, and the 2 empty translations are covered by
         // the 2 fallbacks. The page is therefore accepted, but as "partial".
         auto r = translated(1, j.artifact("a.pdf"));
         r.source_unit_count = 10;
         r.translated_unit_count = 8;
         r.fallback_unit_count = 2;
         r.empty_translation_count = 2;
         return r;
       },
       "partial"},
      {"an invalid unit that was not put back",
       [](Job& j) {
         // The sum still holds, 8 + 2 = 10, so the unit total cannot be what rejects this page.
         // There are 2 empty translations and 1 placeholder mismatch, 3 invalid units against only
         // 2 fallbacks, so one invalid unit is still in the page.
         auto r = translated(1, j.artifact("a.pdf"));
         r.source_unit_count = 10;
         r.translated_unit_count = 8;
         r.fallback_unit_count = 2;
         r.empty_translation_count = 2;
         r.placeholder_mismatch_count = 1;
         return r;
       },
       "PDF 第 1 页报告了未回退的无效译文单元。"},
      {"units that do not add up",
       [](Job& j) {
         // 3 translated + 0 fallbacks is one short of the 4 source units; the message carries
         // these three numbers.
         auto r = translated(1, j.artifact("a.pdf"));
         r.translated_unit_count = 3;
         return r;
       },
       "PDF 第 1 页渲染单元数量不一致：期望 4，译文 3，原文回退 0。"},
      {"a blank artifact path", [](Job&) { return translated(1, fs::path("   ")); },
       "PDF 第 1 页已标记 translated，但缺少单页 artifact。"},
      {"a missing artifact", [](Job& j) { return translated(1, j.chunk_dir / "none.pdf"); },
       "PDF 第 1 页 artifact 不存在或不可读: "},
      {"an artifact that is a link",
       [](Job& j) {
         // The link and its target both lie in the chunk folder and the target is a good one-page
         // PDF, so the link itself is the only ground for rejection.
         const auto real = j.artifact("real.pdf");
         fs::create_symlink(real, j.chunk_dir / "link.pdf");
         return translated(1, j.chunk_dir / "link.pdf");
       },
       "PDF 第 1 页 artifact 不存在或不可读: "},
      {"an artifact outside the chunk folder",
       [](Job& j) {
         return translated(1, write_pdf(j.job_dir / "source-copy.pdf", PdfSpec{}));
       },
       "PDF 第 1 页 artifact 不在本批次输出目录内: "},
      {"an artifact reached through ..",
       [](Job& j) {
         // Four steps up from chunk-0000 pass run-1, pdf-runs and .tmp and end in the job folder.
         // The path still begins with the chunk folder's text, so comparing prefixes without
         // resolving the path would let it through.
         write_pdf(j.job_dir / "x.pdf", PdfSpec{});
         return translated(1, j.chunk_dir / ".." / ".." / ".." / ".." / "x.pdf");
       },
       "PDF 第 1 页 artifact 不在本批次输出目录内: "},
      {"an artifact in a linked folder inside the chunk",
       [](Job& j) {
         // Here the file is a regular one and the path has no "..": only resolving the linked
         // parent folder shows that it lies outside the chunk.
         fs::create_directories(j.dir.path() / "elsewhere");
         write_pdf(j.dir.path() / "elsewhere" / "p.pdf", PdfSpec{});
         fs::create_directory_symlink(j.dir.path() / "elsewhere", j.chunk_dir / "sub");
         return translated(1, j.chunk_dir / "sub" / "p.pdf");
       },
       "PDF 第 1 页 artifact 不在本批次输出目录内: "},
      {"two pages", [](Job& j) { return translated(1, j.artifact("two.pdf", 2)); },
       "译文页 PDF 页数异常: 期望 1 页，实际 2 页。"},
      {"not a PDF",
       [](Job& j) {
         // The file exists in the right folder, so it gets past the checks of place and fails only
         // when it is opened as a PDF.
         write_file(j.chunk_dir / "text.pdf", "not a pdf");
         return translated(1, j.chunk_dir / "text.pdf");
       },
       "译文页 PDF 无法打开: "},
      {"a failed page without a message",
       [](Job&) {
         PdfPageResult r;
         r.page_number = 1;
         r.status = "failed";
         return r;
       },
       "PDF 第 1 页 engine render failed。"},
      {"a failed page with the worker's message",
       [](Job&) {
         PdfPageResult r;
         r.page_number = 1;
         r.status = "failed";
         r.error = "font missing";
         return r;
       },
       "font missing"},
      {"an empty status",
       [](Job&) {
         // The status is left at its default, which is empty, hence the empty pair of backquotes
         // in the message.
         PdfPageResult r;
         r.page_number = 1;
         return r;
       },
       "PDF 第 1 页返回未知 PageResult 状态 ``。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    // An earlier translation of the page, which only a good new one replaces.
    fs::create_directories(job.pages_dir);
    write_pdf(job.pages_dir / "page-0001.pdf", PdfSpec{{"earlier"}});
    const std::string earlier = read_file(job.pages_dir / "page-0001.pdf");
    // A copy, since the commit is handed job.state itself and may change it.
    const auto before = job.state;

    const PdfPageResult result = c.result(job);
    auto committed = commit_pdf_page_result(job.job_dir, job.state, "zh-CN", "run-1", result,
                                            job.chunk_dir);
    if (c.outcome == "translated" || c.outcome == "partial") {
      ASSERT_TRUE(committed.has_value()) << committed.error();
      EXPECT_EQ(committed->result_kind, c.outcome);
      // The recorded path is relative to the job folder, with the page number padded to four
      // digits.
      EXPECT_EQ(committed->translated_pdf_path, "translated-pages/zh-CN/page-0001.pdf");
      const auto file = job.pages_dir / "page-0001.pdf";
      EXPECT_EQ(read_file(file), read_file(*result.artifact_path));
      EXPECT_EQ(committed->output_bytes, fs::file_size(file));
      ASSERT_EQ(job.state.pages.size(), 1u);
      const auto& page = job.state.pages[0];
      // A partial page has the status "translated" too; only result_kind tells the two apart.
      EXPECT_EQ(page.status, "translated");
      EXPECT_EQ(page.result_kind, c.outcome);
      EXPECT_EQ(page.artifact_compression, "fast");
      EXPECT_EQ(page.artifact_bytes, fs::file_size(file));
      EXPECT_EQ(page.last_run_id, "run-1");
      EXPECT_TRUE(page.artifact_version.has_value());
      // The worker's own file stays where it was.
      EXPECT_TRUE(fs::exists(*result.artifact_path));
    } else {
      ASSERT_FALSE(committed.has_value());
      // Only the beginning is compared, because some messages go on with a path or a reason that
      // varies.
      EXPECT_TRUE(committed.error().starts_with(c.outcome)) << committed.error();
      // The commit function does not record the failure in the state. Marking the page as failed
      // is left to PdfPageCommitter, as the test of refused results below shows for page 2.
      EXPECT_EQ(job.state, before);
      EXPECT_EQ(read_file(job.pages_dir / "page-0001.pdf"), earlier);
    }
    // Never a temporary copy left behind.
    EXPECT_EQ(job.page_files(), std::vector<std::string>{"page-0001.pdf"});
  }
}

TEST(PdfPageCommit, APageWithoutTextIsDoneWithoutAFile) {
  Job job;
  PdfPageResult r;
  r.page_number = 3;
  r.status = "no_text";
  auto committed = commit_pdf_page_result(job.job_dir, job.state, "zh-CN", "run-1", r,
                                          job.chunk_dir);
  ASSERT_TRUE(committed.has_value()) << committed.error();
  EXPECT_EQ(committed->result_kind, "no_text");
  EXPECT_FALSE(committed->translated_pdf_path.has_value());
  ASSERT_EQ(job.state.pages.size(), 1u);
  // Status alone does not promise a file: a page without text is "translated" with no path, so
  // code that opens the page must look at the path or the kind.
  EXPECT_EQ(job.state.pages[0].status, "translated");
  EXPECT_EQ(job.state.pages[0].result_kind, "no_text");
  EXPECT_FALSE(job.state.pages[0].translated_pdf_path.has_value());
}

// The install renames the new file over the old one: a reader that opened the
// earlier page keeps reading it whole, and the path never lacks a file.
TEST(PdfPageCommit, ASecondCommitReplacesTheFileByRename) {
  Job job;
  ASSERT_TRUE(commit_pdf_page_result(job.job_dir, job.state, "zh-CN", "run-1",
                                     translated(2, job.artifact("a.pdf", 1, "first")),
                                     job.chunk_dir));
  const fs::path file = job.pages_dir / "page-0002.pdf";
  const std::string first = read_file(file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(commit_pdf_page_result(job.job_dir, job.state, "zh-CN", "run-2",
                                     translated(2, job.artifact("b.pdf", 1, "second one")),
                                     job.chunk_dir));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // Writing into the existing file would keep its inode. A rename brings in the inode of the
  // temporary copy, which existed alongside the old file, so the two numbers must differ.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_NE(read_file(file), first);
  // The second commit updates the page's record in place instead of adding another one.
  EXPECT_EQ(job.state.pages.size(), 1u);
  EXPECT_EQ(job.state.pages[0].last_run_id, "run-2");
}

// A failed write of the copy or of its rename leaves the earlier page as it
// was and no temporary file.
TEST(PdfPageCommit, AFailedCopyOrRenameKeepsTheEarlierPage) {
  using kestrin_common::atomic_file::Step;
  for (const Step step : {Step::WriteTemp, Step::Rename}) {
    Job job;
    fs::create_directories(job.pages_dir);
    write_pdf(job.pages_dir / "page-0001.pdf", PdfSpec{{"earlier"}});
    const std::string earlier = read_file(job.pages_dir / "page-0001.pdf");
    // The hook is called before a step of the atomic write; a non-zero return makes that step fail
    // with this errno, and 0 lets it go on. Here just the chosen step reports a full disk.
    kestrin_common::atomic_file::set_fault_hook(
        [step](Step at, const fs::path&) { return at == step ? ENOSPC : 0; });
    auto committed = commit_pdf_page_result(job.job_dir, job.state, "zh-CN", "run-1",
                                            translated(1, job.artifact("a.pdf")), job.chunk_dir);
    // The hook stays set until it is replaced, so it is cleared before the assertions: a failing
    // ASSERT returns from the test and would leave it in force for later ones.
    kestrin_common::atomic_file::set_fault_hook({});
    ASSERT_FALSE(committed.has_value());
    // The errno becomes the system's own text, after a prefix that names the step that failed.
    EXPECT_EQ(committed.error(), step == Step::WriteTemp
                                     ? "无法保存译文页临时文件: No space left on device"
                                     : "无法提交译文页: No space left on device");
    EXPECT_EQ(read_file(job.pages_dir / "page-0001.pdf"), earlier);
    EXPECT_EQ(job.page_files(), std::vector<std::string>{"page-0001.pdf"});
  }
}

// The committer of a chunk: results for other pages, or a second result for a
// page, are refused without touching those pages' records; rejected pages
// fail; the chunk remembers its first rejection.
TEST(PdfPageCommitter, RefusesResultsThatAreNotTheChunksToGive) {
  kestrin_test::AppHarness harness;
  Job job;
  // Page 5 is translated from an earlier run, and outside this chunk.
  page_state::upsert_pdf_page_with_run(job.state, 5, "translated",
                                       "translated-pages/zh-CN/page-0005.pdf", std::nullopt,
                                       "run-0");
  // A copy rather than a reference: the commits below insert records before this one, which moves
  // it from index 0 to index 2.
  const auto page5 = job.state.pages[0];
  PdfRunCommitTotals totals;
  // The committer works on job.state and totals directly, so the checks below read its effects
  // from them.
  PdfPageCommitter committer({&harness.app, job.job_dir, "job-1", "zh-CN", "run-1", 3}, job.state,
                             totals, {1, 2, 3}, job.chunk_dir);

  committer.commit(translated(1, job.artifact("p1.pdf")));
  committer.commit(translated(5, job.artifact("p5.pdf")));   // not of the chunk
  // This file has two pages and would fail validation as well. Page 1 staying "translated" below
  // shows that a repeated page is turned away before its result can mark the page as failed.
  committer.commit(translated(1, job.artifact("p1b.pdf", 2)));  // a second result
  committer.commit(translated(2, job.artifact("p2.pdf", 2)));  // rejected: two pages
  committer.commit(translated(9, job.artifact("p9.pdf")));   // past the document

  // Page 5 was the first refusal in call order; those of pages 1, 2 and 9 after it do not
  // overwrite the message.
  EXPECT_EQ(committer.first_error(), "PDF 第 5 页不属于当前批次，已拒绝该页结果。");
  EXPECT_EQ(totals.committed_pages.load(), 1u);
  // Only page 1 was committed, so only its 30 characters count.
  EXPECT_EQ(totals.translated_chars.load(), 30u);
  // 4 units from page 1 and 4 from page 2, which counts although it was rejected. The refused
  // results for page 5, page 9 and the repeated page 1 add nothing.
  EXPECT_EQ(committer.source_units(), 8u);  // pages 1 and 2 of the chunk
  // Pages 1, 2 and 5, in page order. Page 3 belongs to the chunk but no result came for it, so it
  // has no record, and the refused page 9 gets none either.
  ASSERT_EQ(job.state.pages.size(), 3u);
  EXPECT_EQ(job.state.pages[0].page_number, 1u);
  EXPECT_EQ(job.state.pages[0].status, "translated");
  EXPECT_EQ(job.state.pages[1].page_number, 2u);
  EXPECT_EQ(job.state.pages[1].status, "failed");
  EXPECT_EQ(job.state.pages[1].error, "译文页 PDF 页数异常: 期望 1 页，实际 2 页。");
  EXPECT_EQ(job.state.pages[2], page5);
  // The first commit stays: the second result did not replace page 1's file.
  EXPECT_EQ(read_file(job.pages_dir / "page-0001.pdf"), read_file(job.chunk_dir / "p1.pdf"));
  // Each page's outcome was written at once.
  const auto stored =
      page_state::read_pdf_page_translation_state(job.job_dir, 5, "zh-CN");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->pages.size(), 3u);
}

// Telling the interface about a page comes after the page is installed: a
// listener that throws there leaves the page committed, not failed.
TEST(PdfPageCommitter, APageStaysCommittedWhenTellingOfItFails) {
  // The application is put together by hand because the test needs its own event listener.
  // AppHandle is given the shell, states and pool, so they are declared before it.
  kestrin_test::TempDir dir;
  std::vector<std::string> told;
  kestrin_app::HeadlessShell::Options options;
  options.data_dir_override = dir.path();
  options.output_fd = -1;
  // The name is noted before the throw, so the list shows each event that was attempted even
  // though the listener failed every time.
  options.on_event = [&](const std::string& event, const nlohmann::json&) {
    told.push_back(event);
    throw std::runtime_error("the listener went away");
  };
  kestrin_app::HeadlessShell shell(options);
  kestrin_shell::StateRegistry states;
  kestrin_common::ThreadPool pool(1);
  kestrin_shell::AppHandle app(shell, states, pool);
  Job job;
  PdfRunCommitTotals totals;
  PdfPageCommitter committer({&app, job.job_dir, "job-1", "zh-CN", "run-1", 2}, job.state, totals,
                             {1, 2}, job.chunk_dir);

  EXPECT_NO_THROW(committer.commit(translated(1, job.artifact("p1.pdf"))));
  // A rejected page is told of the same way and stays failed for its own reason.
  EXPECT_NO_THROW(committer.commit(translated(2, job.chunk_dir / "none.pdf")));

  // Three entries mean that a throw from one event did not keep the later ones from being sent.
  EXPECT_EQ(told, (std::vector<std::string>{"kestrin-pdf2zh-progress", "kestrin-pdf-page-progress",
                                            "kestrin-pdf-page-progress"}));
  ASSERT_TRUE(committer.first_error().has_value());
  // The error is page 2's own. Had the listener's exception on page 1 been taken for a rejection,
  // it would have come first and be stored here instead.
  EXPECT_TRUE(committer.first_error()->starts_with("PDF 第 2 页 artifact 不存在或不可读: "))
      << *committer.first_error();
  EXPECT_EQ(totals.committed_pages.load(), 1u);
  const auto stored = page_state::read_pdf_page_translation_state(job.job_dir, 5, "zh-CN");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->pages.size(), 2u);
  EXPECT_EQ(stored->pages[0].status, "translated");
  EXPECT_EQ(stored->pages[0].translated_pdf_path, "translated-pages/zh-CN/page-0001.pdf");
  EXPECT_EQ(stored->pages[0].error, std::nullopt);
  EXPECT_EQ(stored->pages[1].status, "failed");
  EXPECT_EQ(read_file(job.pages_dir / "page-0001.pdf"), read_file(job.chunk_dir / "p1.pdf"));
  // The timeline entry of the commit is written too, despite the listener's exceptions.
  const std::string timeline = read_file(job.job_dir / "diagnostics" / "pdf-timeline.jsonl");
  EXPECT_NE(timeline.find("\"page.committed\""), std::string::npos) << timeline;
}

}  // namespace
