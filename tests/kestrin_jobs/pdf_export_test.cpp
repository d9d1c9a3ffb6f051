// The translated PDF export of a PDF job: a mixed document in the source's
// page order, read back by three independent readers; where it may be
// written; and the retired whole-document command.
#include "kestrin_jobs/pdf_export.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "kestrin_jobs/import.h"
#include "pdf/page_state.h"
#include "shell/paths.h"
#include "store/store.h"
#include "support/app_harness.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace page_state = kestrin_pdf::page_state;
namespace pdf_export = kestrin_jobs::pdf_export;
using kestrin_test::PdfSpec;
using kestrin_test::read_file;
using kestrin_test::TempDir;
using kestrin_test::write_file;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\f' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Each page's text as poppler reads it.
std::string poppler_page_text(const fs::path& pdf, int page) {
  const auto r = kestrin_test::run_tool("/usr/bin/pdftotext", {"-f", std::to_string(page), "-l",
                                                                std::to_string(page), pdf.string(),
                                                                "-"});
  EXPECT_EQ(r.exit_code, 0);
  return trimmed(r.out);
}

// Each page's text as MuPDF reads it.
std::string mupdf_page_text(const fs::path& pdf, int page) {
  const auto r = kestrin_test::run_tool(
      "/usr/bin/mutool", {"draw", "-q", "-F", "txt", "-o", "-", pdf.string(), std::to_string(page)});
  EXPECT_EQ(r.exit_code, 0);
  return trimmed(r.out);
}

class PdfExport : public ::testing::Test {
 protected:
  kestrin_test::ScopedEnv resources_{"KESTRIN_RESOURCE_DIR",
                                     std::string(KESTRIN_TEST_RESOURCE_DIR)};
  kestrin_test::AppHarness harness_;
  TempDir outside_;

  // A PDF job of `pages` source pages, "Source 1" … .
  std::string import_pdf(int pages) {
    fs::create_directories(harness_.jobs_root());
    std::vector<std::string> texts;
    for (int i = 1; i <= pages; ++i) texts.push_back("Source " + std::to_string(i));
    const auto pdf = kestrin_test::write_pdf(outside_ / "in" / "paper.pdf",
                                             PdfSpec{.page_texts = texts});
    const auto bundle =
        kestrin_jobs::import::import_kestrin_document_from_path(harness_.jobs_root(), pdf.string());
    EXPECT_TRUE(bundle.has_value()) << bundle.error();
    return bundle ? bundle->job.id : std::string();
  }

  // A PDF job of the file `bytes`.
  std::string import_pdf_file(const std::string& bytes) {
    fs::create_directories(harness_.jobs_root());
    write_file(outside_ / "in" / "paper.pdf", bytes);
    const auto bundle = kestrin_jobs::import::import_kestrin_document_from_path(
        harness_.jobs_root(), (outside_ / "in" / "paper.pdf").string());
    EXPECT_TRUE(bundle.has_value()) << bundle.error();
    return bundle ? bundle->job.id : std::string();
  }

  fs::path job_dir(const std::string& id) const { return harness_.jobs_root() / id; }

  // The page state of `lang` with these records, and their artifacts on disk.
  struct Page {
    std::uint32_t number;
    std::string status;
    std::optional<std::string> recorded;  // the translatedPdfPath
    std::optional<std::string> artifact;  // where the artifact lies, if anywhere
    std::string text = {};
  };
  void commit_pages(const std::string& id, std::uint32_t page_count, const std::string& lang,
                    const std::vector<Page>& pages) {
    page_state::PdfPageTranslationState state;
    state.source_page_count = page_count;
    state.target_lang = lang;
    for (const Page& p : pages) {
      page_state::upsert_pdf_page_with_run(state, p.number, p.status, p.recorded, std::nullopt,
                                           "run-1");
      if (p.artifact) {
        kestrin_test::write_pdf(job_dir(id) / *p.artifact, PdfSpec{.page_texts = {p.text}});
      }
    }
    ASSERT_TRUE(page_state::write_pdf_page_translation_state(job_dir(id), state));
  }

  std::expected<kestrin_jobs::export_::KestrinExportResult, std::string> export_to(
      const std::string& id, const fs::path& target,
      std::optional<std::string> lang = std::string("zh-CN")) {
    return pdf_export::export_kestrin_translated_pdf(harness_.app, id, lang, target.string());
  }
};

// Translated pages (current and legacy locations), a failed page, a pending
// page and a page whose artifact is gone, in one export: the file keeps the
// source's page count and order, and qpdf, MuPDF and poppler read every page.
TEST_F(PdfExport, MixesTranslatedFailedAndPendingPagesInSourceOrder) {
  const std::string id = import_pdf(6);
  commit_pages(id, 6, "zh-CN",
               {{1, "translated", "translated-pages/zh-CN/page-0001.pdf",
                 "translated-pages/zh-CN/page-0001.pdf", "Translated 1"},
                {2, "failed", std::nullopt, std::nullopt},
                {3, "translated", "translated-pages/zh-CN/page-0003.pdf",
                 "pdf-pages/zh-CN/page-0003.pdf", "Legacy 3"},
                // 4 has no record at all: pending.
                {5, "translated", "translated-pages/zh-CN/page-0005.pdf", std::nullopt},
                {6, "translated", "translated-pages/zh-CN/page-0006.pdf",
                 "translated-pages/zh-CN/page-0006.pdf", "Translated 6"}});
  // An artifact of another language never stands in for this one.
  kestrin_test::write_pdf(job_dir(id) / "translated-pages/en/page-0004.pdf",
                          PdfSpec{.page_texts = {"English 4"}});

  const fs::path target = outside_ / "exported" / "paper.zh.pdf";
  const auto result = export_to(id, target);
  ASSERT_TRUE(result.has_value()) << result.error();

  const auto check = kestrin_test::run_tool("/usr/bin/qpdf", {"--check", target.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_NE(check.out.find("No syntax or stream encoding errors found"), std::string::npos);
  const auto info = kestrin_test::run_tool("/usr/bin/mutool", {"info", target.string()});
  EXPECT_NE(info.out.find("Pages: 6"), std::string::npos) << info.out;
  const std::vector<std::string> expected = {"Translated 1", "Source 2", "Legacy 3",
                                             "Source 4",     "Source 5", "Translated 6"};
  for (int page = 1; page <= 6; ++page) {
    EXPECT_EQ(poppler_page_text(target, page), expected[page - 1]) << page;
    EXPECT_EQ(mupdf_page_text(target, page), expected[page - 1]) << page;
  }

  // The copy is the assembled file, byte for byte, and the answer says so.
  const fs::path assembled = job_dir(id) / "exports" / "translated.pdf";
  EXPECT_EQ(read_file(target), read_file(assembled));
  EXPECT_EQ(result->bytes_written, fs::file_size(target));
  EXPECT_EQ(result->files_written, 1u);
  EXPECT_EQ(result->message, "翻译后 PDF 已导出。");
  EXPECT_EQ(result->target_path, target.string());
  EXPECT_EQ(kestrin_jobs::export_::export_kind_name(result->kind), "translation");

  // The export is recorded in the index, and the answer carries that entry.
  ASSERT_TRUE(result->job.exported_at.has_value());
  EXPECT_EQ(result->job.updated_at, *result->job.exported_at);
  const auto index = kestrin_store::store::read_index(harness_.jobs_root());
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->jobs.size(), 1u);
  EXPECT_EQ(index->jobs[0].exported_at, result->job.exported_at);
}

// Nothing translated yet: the export is a copy of the source's pages. An
// omitted language falls back to the document's.
TEST_F(PdfExport, WithNothingTranslatedExportsTheSourcePages) {
  const std::string id = import_pdf(3);
  const fs::path target = outside_ / "copy.pdf";
  const auto result = export_to(id, target, std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error();
  for (int page = 1; page <= 3; ++page) {
    EXPECT_EQ(poppler_page_text(target, page), "Source " + std::to_string(page));
  }
}

// Targets: inside the store (directly or through a link) is refused before
// anything is written; a missing folder is created; an existing file is
// replaced, or kept whole when the copy fails.
TEST_F(PdfExport, TargetsInsideTheStoreAreRefusedAndOthersAreReplacedWhole) {
  const std::string id = import_pdf(2);
  commit_pages(id, 2, "zh-CN",
               {{1, "translated", "translated-pages/zh-CN/page-0001.pdf",
                 "translated-pages/zh-CN/page-0001.pdf", "Translated 1"}});
  const std::string source_bytes = read_file(job_dir(id) / "source.pdf");
  fs::create_directory_symlink(job_dir(id), outside_ / "linked-job");
  for (const fs::path& inside :
       {job_dir(id) / "source.pdf", job_dir(id) / "exports" / "mine.pdf",
        outside_ / "linked-job" / "source.pdf", harness_.jobs_root() / "index.json",
        harness_.jobs_root() / "other-job" / "x.pdf"}) {
    const auto refused = export_to(id, inside);
    ASSERT_FALSE(refused.has_value()) << inside;
    EXPECT_EQ(refused.error(), "不能导出到 Kestrin 的项目数据目录中，请选择其他位置。");
  }
  EXPECT_EQ(read_file(job_dir(id) / "source.pdf"), source_bytes);
  EXPECT_FALSE(fs::exists(job_dir(id) / "exports" / "translated.pdf"))
      << "a refused export assembles nothing";
  EXPECT_FALSE(fs::exists(job_dir(id) / "exports" / "mine.pdf"));
  EXPECT_FALSE(fs::exists(harness_.jobs_root() / "other-job"));

  // A failed copy over an existing file leaves it as it was, and nothing beside it.
  const fs::path target = outside_ / "out" / "paper.pdf";
  write_file(target, "the earlier export");
  namespace af = kestrin_common::atomic_file;
  for (const af::Step failing : {af::Step::WriteTemp, af::Step::Rename}) {
    af::set_fault_hook([&](af::Step step, const fs::path& path) {
      return step == failing && path == target ? ENOSPC : 0;
    });
    const auto failed = export_to(id, target);
    af::set_fault_hook({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "复制翻译后 PDF 失败: " +
                                  std::error_code(ENOSPC, std::generic_category()).message());
    EXPECT_EQ(read_file(target), "the earlier export");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}),
              1)
        << "no temporary file is left behind";
  }
  const auto index = kestrin_store::store::read_index(harness_.jobs_root());
  EXPECT_FALSE(index->jobs[0].exported_at.has_value()) << "a failed export is not recorded";

  ASSERT_TRUE(export_to(id, target).has_value());
  EXPECT_EQ(poppler_page_text(target, 1), "Translated 1");
  EXPECT_EQ(poppler_page_text(target, 2), "Source 2");

  const fs::path deep = outside_ / "not" / "there" / "yet.pdf";
  const auto created = export_to(id, deep);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(poppler_page_text(deep, 1), "Translated 1");
}

// The application's own folders besides the jobs (the layout pack's manifest,
// the log) and relative targets are refused before anything is written; an
// "exports" folder that is a link is never written through.
TEST_F(PdfExport, OwnFoldersRelativeTargetsAndLinksInTheJobAreRefused) {
  const std::string id = import_pdf(1);
  commit_pages(id, 1, "zh-CN",
               {{1, "translated", "translated-pages/zh-CN/page-0001.pdf",
                 "translated-pages/zh-CN/page-0001.pdf", "Translated 1"}});
  kestrin_test::ScopedEnv home("HOME", (outside_ / "home").string());
  const fs::path data = *harness_.app.app_data_dir();
  const fs::path manifest = data / "pdf2zh-sidecar" / "linux-x64" / "manifest.json";
  const fs::path log = *kestrin_shell::logs_dir() / "kestrin.log";
  write_file(manifest, "the pack's manifest");
  write_file(log, "the log");
  for (const fs::path& own : {manifest, log, data / "onboarding.json"}) {
    const auto refused = export_to(id, own);
    ASSERT_FALSE(refused.has_value()) << own;
    EXPECT_EQ(refused.error(), "不能导出到 Kestrin 的项目数据目录中，请选择其他位置。");
  }
  EXPECT_EQ(read_file(manifest), "the pack's manifest");
  EXPECT_EQ(read_file(log), "the log");
  EXPECT_FALSE(fs::exists(data / "onboarding.json"));

  for (const std::string relative : {"translated.pdf", "out/translated.pdf", ""}) {
    const auto refused = export_to(id, relative);
    ASSERT_FALSE(refused.has_value()) << relative;
    EXPECT_EQ(refused.error(), "导出路径必须是完整的绝对路径，请重新选择导出位置。");
  }
  EXPECT_FALSE(fs::exists("translated.pdf"));
  EXPECT_FALSE(fs::exists("out"));

  write_file(outside_ / "elsewhere" / "translated.pdf", "theirs");
  fs::remove_all(job_dir(id) / "exports");
  fs::create_directory_symlink(outside_ / "elsewhere", job_dir(id) / "exports");
  const auto linked = export_to(id, outside_ / "out" / "paper.pdf");
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().starts_with("项目路径包含符号链接，已拒绝写入: ")) << linked.error();
  EXPECT_EQ(read_file(outside_ / "elsewhere" / "translated.pdf"), "theirs");
  EXPECT_FALSE(fs::exists(outside_ / "out" / "paper.pdf"));
}

// The user's file is in place once the copy is done: when the job's record of
// the export cannot be written, the answer says the file was written and what
// failed.
TEST_F(PdfExport, AnExportThatCannotBeRecordedSaysTheFileWasWritten) {
  const std::string id = import_pdf(1);
  commit_pages(id, 1, "zh-CN",
               {{1, "translated", "translated-pages/zh-CN/page-0001.pdf",
                 "translated-pages/zh-CN/page-0001.pdf", "Translated 1"}});
  const fs::path target = outside_ / "out" / "paper.pdf";
  const fs::path index = harness_.jobs_root() / "index.json";
  namespace af = kestrin_common::atomic_file;
  af::set_fault_hook([&](af::Step step, const fs::path& path) {
    return step == af::Step::WriteTemp && path == index ? ENOSPC : 0;
  });
  const auto exported = export_to(id, target);
  af::set_fault_hook({});
  ASSERT_FALSE(exported.has_value());
  const std::string written = "导出文件已写入 " + target.string() + "，但无法记录导出状态: ";
  EXPECT_TRUE(exported.error().starts_with(written)) << exported.error();
  EXPECT_NE(exported.error().find(std::error_code(ENOSPC, std::generic_category()).message()),
            std::string::npos)
      << exported.error();
  EXPECT_EQ(poppler_page_text(target, 1), "Translated 1");
}

// The retired whole-document command only looks at the job.
// A source whose outline loops and whose link destinations name themselves:
// the export lives, keeps every page, and its answer says what it left out
// (what it kept is shown in the assembly's own tests). A sound source's answer says nothing more.
TEST_F(PdfExport, MalformedNavigationIsLeftOutAndTheAnswerSaysSo) {
  const std::string id = import_pdf_file(kestrin_test::make_navigation_pdf(
      "/Outlines 9 0 R /PageMode /UseOutlines",
      "<< /Type /Annot /Subtype /Link /Rect [0 0 50 50] /Dest [4 0 R /Fit] >> "
      "<< /Type /Annot /Subtype /Link /Rect [50 0 100 50] /Dest 8 0 R >> "
      "<< /Type /Annot /Subtype /Link /Rect [100 0 150 50] /A << /S /GoTo /D 8 0 R >> >>",
      {"<< /D 8 0 R >>", "<< /Type /Outlines /First 10 0 R /Last 11 0 R /Count 2 >>",
       "<< /Title (One) /Parent 9 0 R /Next 11 0 R /Dest [3 0 R /Fit] >>",
       "<< /Title (Two) /Parent 9 0 R /Prev 10 0 R /Next 10 0 R /Dest [4 0 R /Fit] >>"}));
  const fs::path target = outside_ / "navigation.pdf";
  const auto result = export_to(id, target);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->message,
            "翻译后 PDF 已导出。源 PDF 的书签、2 个链接结构异常（循环或层级过深），"
            "导出的文件已省略这部分导航。");
  const auto check = kestrin_test::run_tool("/usr/bin/qpdf", {"--check", target.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_EQ(poppler_page_text(target, 1), "Page one");
  EXPECT_EQ(mupdf_page_text(target, 2), "Page two");

  const std::string sound = import_pdf(2);
  const auto plain = export_to(sound, outside_ / "sound.pdf");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->message, "翻译后 PDF 已导出。");
}

TEST_F(PdfExport, TheRetiredWholeDocumentCommandAlwaysAnswersAnError) {
  const std::string pdf_job = import_pdf(1);
  write_file(outside_ / "note.txt", "Hello there.\n");
  const auto text_job = kestrin_jobs::import::import_kestrin_document_from_path(
      harness_.jobs_root(), (outside_ / "note.txt").string());
  ASSERT_TRUE(text_job.has_value());
  const std::string gone_source = import_pdf(1);
  fs::remove(job_dir(gone_source) / "source.pdf");

  const struct {
    std::string job;
    std::string message;
  } cases[] = {
      {pdf_job, "PDF v2 已移除整本 pdf2zh/shim 生成路径；请使用按页 PDF 翻译完成后导出。"},
      {text_job->job.id, "当前文档不是 PDF，无法生成翻译后 PDF。"},
      {gone_source, "项目缓存里找不到源 PDF，请重新导入。"},
      {"job-none", "项目不存在。"},
      {"../x", "项目 id 不安全。"},
  };
  for (const auto& c : cases) {
    kestrin_jobs::PdfTranslationCancelState runs;
    const auto answer = pdf_export::generate_kestrin_translated_pdf(
        harness_.app, c.job, {}, {}, {}, {}, {}, {}, {}, {}, {}, runs);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.message) << c.job;
  }
  EXPECT_FALSE(fs::exists(job_dir(pdf_job) / "exports" / "translated.pdf"));
}

TEST(PdfTargetLang, TheArgumentThenTheFirstFileThenTheDocument) {
  kestrin_store::model::KestrinJobBundle bundle;
  bundle.document.target_lang = "ja";
  EXPECT_EQ(pdf_export::resolve_pdf_target_lang(bundle, std::nullopt), "ja");
  bundle.document.files.emplace_back();
  EXPECT_EQ(pdf_export::resolve_pdf_target_lang(bundle, std::string("  ")), "ja");
  bundle.document.files.front().target_lang = "zh-CN";
  EXPECT_EQ(pdf_export::resolve_pdf_target_lang(bundle, std::string("")), "zh-CN");
  EXPECT_EQ(pdf_export::resolve_pdf_target_lang(bundle, std::string(" en ")), "en");
}

}  // namespace
