// Assembly of the whole translated PDF from artifacts and source pages,
// checked with qpdf and read back with pdftotext.
#include <gtest/gtest.h>

#include <filesystem>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "pdf/page_assemble.h"
#include "pdf/page_state.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_pdf;
using page_state::PdfPageTranslationState;
using kestrin_test::PdfSpec;
using kestrin_test::TempDir;

// `page` counts from 1, as pdftotext does. The final "-" sends the text to standard output, where
// `run_tool` picks it up.
std::string page_text(const fs::path& pdf, int page) {
  const auto r = kestrin_test::run_tool("/usr/bin/pdftotext",
                                        {"-f", std::to_string(page), "-l", std::to_string(page),
                                         pdf.string(), "-"});
  EXPECT_EQ(r.exit_code, 0);
  std::string text = r.out;
  // pdftotext closes a page with a form feed, and line ends may precede it. Trimming them lets the
  // tests compare with the bare fixture text.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\f' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Wants the closing message as well as the exit code, so a run that ended early without reporting
// a fault does not pass.
void expect_qpdf_check_passes(const fs::path& pdf) {
  const auto r = kestrin_test::run_tool("/usr/bin/qpdf", {"--check", pdf.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("No syntax or stream encoding errors found"), std::string::npos) << r.out;
}

// Keeps the tests to page, status and path. A page without an artifact passes nullopt as its path,
// and the upsert's last two optional arguments stay empty throughout.
void record(PdfPageTranslationState& state, std::uint32_t page, const std::string& status,
            std::optional<std::string> path) {
  page_state::upsert_pdf_page_with_run(state, page, status, std::move(path), std::nullopt,
                                       std::nullopt);
}

// Each of the six pages takes a different route, and each text names its origin, so one wrong
// choice shows up as one wrong string. Pages 1, 4 and 5 must fall back to the source; 2, 3 and 6
// must come from artifacts.
TEST(PdfAssembly, MixesArtifactsLegacyPathsAndSourcePagesInSourceOrder) {
  TempDir job;
  const auto source = kestrin_test::write_pdf(
      job / "source.pdf",
      PdfSpec{.page_texts = {"Source one", "Source two", "Source three", "Source four",
                             "Source five", "Source six"},
              .outlines = true});
  kestrin_test::write_pdf(job / "translated-pages/en/page-0002.pdf",
                          PdfSpec{.page_texts = {"Translated two"}});
  // The state below records this page under translated-pages/en, where no file is written. It can
  // only be found by looking for the same file name in the older directory.
  kestrin_test::write_pdf(job / "pdf-pages/en/page-0003.pdf",
                          PdfSpec{.page_texts = {"Legacy three"}});
  kestrin_test::write_pdf(job / "pdf-pages/page-0004.pdf", PdfSpec{.page_texts = {"Oldest four"}});
  // An artifact with two pages gives only its first.
  kestrin_test::write_pdf(job / "translated-pages/en/page-0006.pdf",
                          PdfSpec{.page_texts = {"Translated six", "Extra page"}});
  PdfPageTranslationState state;
  state.target_lang = "en";
  record(state, 1, "translated", "translated-pages/en/page-0001.pdf");  // missing on disk
  record(state, 2, "translated", "translated-pages/en/page-0002.pdf");
  record(state, 3, "translated", "translated-pages/en/page-0003.pdf");  // found under pdf-pages/en
  // The language-less oldest layout held Chinese pages only: not an English page.
  record(state, 4, "translated", "translated-pages/en/page-0004.pdf");
  // A failed page does not fail the export: the reader gets the source page in its place.
  record(state, 5, "failed", std::nullopt);
  record(state, 6, "translated", "translated-pages/en/page-0006.pdf");

  const fs::path out = job / "exports" / "translated.pdf";
  const auto done = page_assemble::assemble_pdf_with_page_translations(source, job.path(), state, out);
  ASSERT_TRUE(done.has_value()) << done.error();
  expect_qpdf_check_passes(out);
  // Would be 7 if the second page of the artifact for page 6 came along.
  EXPECT_EQ(page_assemble::count_pdf_pages_by_tree(out).value(), 6u);
  const char* expected[] = {"Source one",  "Translated two", "Legacy three",
                            "Source four", "Source five",    "Translated six"};
  for (int page = 1; page <= 6; ++page) EXPECT_EQ(page_text(out, page), expected[page - 1]) << page;

  QPDF pdf;
  pdf.processFile(out.c_str());
  EXPECT_EQ(pdf.getPDFVersion(), "1.5");
  QPDFObjectHandle root = pdf.getRoot();
  // The source fixture was built with `outlines` set, but for this mix the output catalog must
  // carry neither key.
  EXPECT_FALSE(root.hasKey("/Outlines"));
  EXPECT_FALSE(root.hasKey("/PageMode"));
  QPDFObjectHandle tree = root.getKey("/Pages");
  EXPECT_EQ(tree.getKey("/Count").getIntValue(), 6);
  // Flat means that the root's kids are pages themselves, with no /Pages nodes between, and that
  // each page's /Parent leads back to that same root.
  for (auto& kid : tree.getKey("/Kids").aitems()) {
    EXPECT_TRUE(kid.getKey("/Type").isNameAndEquals("/Page"));
    EXPECT_TRUE(kid.getKey("/Parent").isSameObjectAs(tree)) << "a flat page tree";
  }
}

// In PDF, a page may take its box, rotation and resources from a parent node. Moved under a new
// page tree it loses that parent, so the values have to be written into the page itself.
TEST(PdfAssembly, PagesThatInheritedTheirAttributesKeepThem) {
  TempDir job;
  const auto source = kestrin_test::write_pdf(
      job / "source.pdf", PdfSpec{.page_texts = {"Wide one", "Wide two"}, .width = 800,
                                  .height = 400, .rotate = 90, .inherit_attributes = true});
  kestrin_test::write_pdf(job / "translated-pages/en/page-0002.pdf",
                          PdfSpec{.page_texts = {"Wide translated"}, .width = 800, .height = 400,
                                  .rotate = 90, .inherit_attributes = true});
  PdfPageTranslationState state;
  state.target_lang = "en";
  // Only page 2 has an artifact. Page 1 comes from the source, so the inherited values are checked
  // for both origins.
  record(state, 2, "translated", "translated-pages/en/page-0002.pdf");
  const fs::path out = job / "translated.pdf";
  ASSERT_TRUE(page_assemble::assemble_pdf_with_page_translations(source, job.path(), state, out));
  expect_qpdf_check_passes(out);

  QPDF pdf;
  pdf.processFile(out.c_str());
  const auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
  ASSERT_EQ(pages.size(), 2u);
  for (const auto& page : pages) {
    QPDFObjectHandle dict = page.getObjectHandle();
    // `hasKey` sees only the page's own dictionary, so a value that is still merely inherited does
    // not satisfy these checks.
    ASSERT_TRUE(dict.hasKey("/MediaBox"));
    // A box is [left bottom right top], so item 2 is the right edge, which equals the width of 800
    // when the left edge is 0.
    EXPECT_EQ(dict.getKey("/MediaBox").getArrayItem(2).getNumericValue(), 800);
    ASSERT_TRUE(dict.hasKey("/CropBox"));
    ASSERT_TRUE(dict.hasKey("/Rotate"));
    EXPECT_EQ(dict.getKey("/Rotate").getIntValue(), 90);
    ASSERT_TRUE(dict.hasKey("/Resources"));
    // A /Resources entry without its font would not be enough for the page's text to be drawn.
    EXPECT_TRUE(dict.getKey("/Resources").getKey("/Font").hasKey("/F1"));
  }
  EXPECT_EQ(page_text(out, 1), "Wide one");
  EXPECT_EQ(page_text(out, 2), "Wide translated");
  // Another reader sees the page turned: 400 x 800 once rotated.
  const auto info = kestrin_test::run_tool("/usr/bin/pdfinfo", {"-f", "2", "-l", "2", out.string()});
  // Takes what follows the label up to the line end, then drops the padding. In "rot:   90" plus
  // newline, with the label at 0, the newline is at 9, so 9 - 0 - 4 = 5 characters, "   90", are
  // cut out and trimmed to "90".
  const auto rot = info.out.find("rot:");
  ASSERT_NE(rot, std::string::npos) << info.out;
  const std::string rotation = info.out.substr(rot + 4, info.out.find('\n', rot) - rot - 4);
  EXPECT_EQ(rotation.substr(rotation.find_first_not_of(' ')), "90") << info.out;
}

// Runs through the failures in turn: an empty source, a missing one, an unreadable artifact, an
// artifact without pages and an output that cannot be written. The first four aim at the same
// `out`, whose content is checked at the end.
TEST(PdfAssembly, FailuresLeaveTheEarlierOutputUntouched) {
  TempDir job;
  const fs::path out = job / "exports" / "translated.pdf";
  // Any text will do, since the file is never parsed. It only has to be recognisable afterwards.
  kestrin_test::write_file(out, "earlier export");
  PdfPageTranslationState state;
  state.target_lang = "en";

  kestrin_test::write_file(job / "empty.pdf", kestrin_test::make_empty_page_tree_pdf());
  // The message says that the source PDF has no pages and cannot be exported. It is fixed text, so
  // it is compared whole.
  EXPECT_EQ(page_assemble::assemble_pdf_with_page_translations(job / "empty.pdf", job.path(), state, out)
                .error(),
            "源 PDF 没有页面，无法导出。");
  const auto missing = page_assemble::assemble_pdf_with_page_translations(job / "none.pdf", job.path(),
                                                                          state, out);
  // Says that the source PDF could not be read for export. The detail after the colon comes from
  // the failure itself, so only the prefix is pinned.
  EXPECT_TRUE(missing.error().starts_with("无法读取源 PDF 用于导出: ")) << missing.error();

  // From here on the source is valid, so the next two failures can only come from the artifact.
  const auto source = kestrin_test::write_pdf(job / "source.pdf", PdfSpec{.page_texts = {"a", "b"}});
  // Whole to look at (a cut-short file is not taken for the page at all), but
  // not a PDF inside.
  kestrin_test::write_file(job / "translated-pages/en/page-0002.pdf", "%PDF-1.7\nnot a pdf\n%%EOF\n");
  // The record stays in `state` for the next case too, which merely overwrites the file at this
  // path.
  record(state, 2, "translated", "translated-pages/en/page-0002.pdf");
  // Unlike a missing artifact, one that is found but cannot be parsed stops the export instead of
  // falling back to the source page. The message names the file so that it can be found.
  const auto broken = page_assemble::assemble_pdf_with_page_translations(source, job.path(), state, out);
  EXPECT_TRUE(broken.error().starts_with("无法读取 PDF 页面 " +
                                         (job / "translated-pages/en/page-0002.pdf").string() + ": "))
      << broken.error();

  // An empty artifact page tree: the planned page does not exist.
  kestrin_test::write_file(job / "translated-pages/en/page-0002.pdf",
                           kestrin_test::make_empty_page_tree_pdf());
  // The message says that page 1 does not exist in the PDF. The number is the page wanted from the
  // artifact, its first, not source page 2, which it stands for.
  EXPECT_EQ(page_assemble::assemble_pdf_with_page_translations(source, job.path(), state, out).error(),
            "PDF 中不存在第 1 页。");

  // An output that cannot be written: a directory stands where the file goes.
  fs::create_directories(job / "blocked" / "translated.pdf");
  // An empty state keeps the broken artifact out of play, so the failure has to come from writing
  // the output.
  const auto blocked = page_assemble::assemble_pdf_with_page_translations(
      source, job.path(), PdfPageTranslationState{}, job / "blocked" / "translated.pdf");
  EXPECT_TRUE(blocked.error().starts_with("无法写入完整译文 PDF: ")) << blocked.error();

  EXPECT_EQ(kestrin_test::read_file(out), "earlier export");
  for (const auto& entry : fs::directory_iterator(job / "exports")) {
    EXPECT_EQ(entry.path().filename(), "translated.pdf") << "no temporary file is left";
  }
}

TEST(PdfAssembly, ArtifactPathsThatLeaveTheJobAreNotFollowed) {
  TempDir outside;
  TempDir job;
  // A real, readable PDF, so a refusal can only be due to where it lies. If it were followed, the
  // page would read "Outside".
  kestrin_test::write_pdf(outside / "evil.pdf", PdfSpec{.page_texts = {"Outside"}});
  const auto source = kestrin_test::write_pdf(job / "source.pdf", PdfSpec{.page_texts = {"Inside"}});
  PdfPageTranslationState state;
  state.target_lang = "en";
  record(state, 1, "translated", (outside / "evil.pdf").string());
  // Climbs out of the job directory with ".." parts, so simply joining it to the job path would
  // reach the outside file.
  const auto rel = fs::relative(outside / "evil.pdf", job.path()).string();
  record(state, 1, "translated", rel);
  const fs::path out = job / "t.pdf";
  // The export still succeeds: a path that leads outside counts as no artifact, and the source
  // page is used.
  ASSERT_TRUE(page_assemble::assemble_pdf_with_page_translations(source, job.path(), state, out));
  EXPECT_EQ(page_text(out, 1), "Inside");
}

TEST(PdfAssembly, PageCounterReadsThePageTree) {
  TempDir dir;
  const auto three = kestrin_test::write_pdf(dir / "three.pdf", PdfSpec{.page_texts = {"1", "2", "3"}});
  EXPECT_EQ(page_assemble::count_pdf_pages_by_tree(three).value(), 3u);
  // Here the pages take their attributes from the parent node, which must not change the count.
  const auto inherit = kestrin_test::write_pdf(
      dir / "inherit.pdf", PdfSpec{.page_texts = {"1", "2"}, .inherit_attributes = true});
  EXPECT_EQ(page_assemble::count_pdf_pages_by_tree(inherit).value(), 2u);
  // A missing file gives an error that names the path, not a count of 0.
  const auto missing = page_assemble::count_pdf_pages_by_tree(dir / "gone.pdf");
  EXPECT_TRUE(missing.error().starts_with("无法读取 PDF " + (dir / "gone.pdf").string() + ": "))
      << missing.error();
}

}  // namespace
