// The PDF file and page image commands of a PDF job: paths, bytes, page
// counts and page images of the source, the assembled translation and single
// translated pages, as the page pane asks for them.
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrin_jobs/import.h"
#include "kestrin_jobs/pdf_export.h"
#include "kestrin_jobs/pdf_files.h"
#include "pdf/page_state.h"
#include "pdf/png_cache.h"
#include "pdf/rasterize.h"
#include "pdf/runtime.h"
#include "support/app_harness.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pdf = kestrin_pdf;
namespace pdf_files = kestrin_jobs::pdf_files;
using kestrin_test::PdfSpec;
using kestrin_test::read_file;
using kestrin_test::TempDir;

// Exercises the PDF file and page image commands in process, against one imported three-page
// document. Each test gets a fresh fixture that registers a page image cache with the app and
// imports the source into a job folder. The tests then put page states and artifact files into
// that folder by hand, call the commands, and compare the answers with paths, file bytes or a
// direct render that bypasses the cache. Image checks compare whole PNG files, so they rely on the
// same file, page and width rendering to the same bytes.
struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads just the PNG header. A failed read gives 0 x 0, which matches no expected size. The free
// is needed because the read is begun but never finished, and finishing is what would otherwise
// release libpng's state.
PngSize png_size(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  PngSize size{image.width, image.height};
  png_image_free(&image);
  return size;
}

class PdfFiles : public ::testing::Test {
 protected:
  // Declared before the harness, so the variable is set while the app is built and outlives it on
  // teardown.
  kestrin_test::ScopedEnv resources_{"KESTRIN_RESOURCE_DIR",
                                     std::string(KESTRIN_TEST_RESOURCE_DIR)};
  kestrin_test::AppHarness harness_;
  TempDir outside_;
  // Shared with the app, so a test can count the entries the commands leave behind.
  std::shared_ptr<pdf::PngCache> cache_ = std::make_shared<pdf::PngCache>(64);
  std::string id_;

  // A fatal failure here makes gtest skip the test body, so the tests may take id_ as the id of an
  // imported job.
  void SetUp() override {
    ASSERT_TRUE(harness_.states.manage(cache_));
    fs::create_directories(harness_.jobs_root());
    const auto source = kestrin_test::write_pdf(
        outside_ / "paper.pdf", PdfSpec{.page_texts = {"Source 1", "Source 2", "Source 3"}});
    const auto bundle =
        kestrin_jobs::import::import_kestrin_document_from_path(harness_.jobs_root(), source.string());
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    id_ = bundle->job.id;
  }

  fs::path job_dir() const { return harness_.jobs_root() / id_; }

  // Builds a new state holding just the given pages. The recorded path is stored as passed,
  // whether or not a file exists there, and nullopt records a page without an artifact. The files
  // themselves have to be written separately.
  void write_state(const std::string& lang,
                   const std::vector<std::pair<std::uint32_t, std::optional<std::string>>>& pages,
                   const std::string& status = "translated") {
    pdf::page_state::PdfPageTranslationState state;
    state.source_page_count = 3;
    state.target_lang = lang;
    for (const auto& [number, recorded] : pages) {
      pdf::page_state::upsert_pdf_page_with_run(state, number, status, recorded, std::nullopt,
                                                "run-1");
    }
    ASSERT_TRUE(pdf::page_state::write_pdf_page_translation_state(job_dir(), state));
  }

  // The page image of a file as the renderer makes it, without any cache.
  std::vector<std::uint8_t> rendered(const fs::path& file, std::uint32_t width = 400) {
    // The null argument stands where a cache would go, and index 0 means the expected image is the
    // file's first page. A failed render is recorded and yields an empty vector, because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    auto png = pdf::rasterize::render_page_as_png_with(pdf::runtime::shared_pdfium(),
                                                       fs::path(KESTRIN_TEST_RESOURCE_DIR), nullptr,
                                                       file, 0, width);
    EXPECT_TRUE(png.has_value());
    return png ? *png : std::vector<std::uint8_t>{};
  }

  // Page numbers count from 1 here, unlike the zero-based index of the other render command. The
  // default width equals that of rendered(), so both images can be compared byte for byte.
  std::expected<std::vector<std::uint8_t>, std::string> translated_image(
      std::uint32_t page, std::optional<std::string> lang, std::uint32_t width = 400) {
    auto png = pdf_files::render_kestrin_pdf_translated_page_as_png(harness_.app, id_, page, lang,
                                                                    width);
    if (!png) return std::unexpected(png.error());
    return std::move(png->bytes);
  }
};

// Follows one job through three stages: source alone, after an export, and after the source is
// removed. The order matters, since each stage changes the job folder for the next.
TEST_F(PdfFiles, AssetsBytesAndCountsOfBothKinds) {
  const fs::path source = job_dir() / "source.pdf";
  const fs::path translated = job_dir() / "exports" / "translated.pdf";

  auto assets = pdf_files::get_kestrin_pdf_assets(harness_.app, id_);
  ASSERT_TRUE(assets.has_value()) << assets.error();
  // A translation that does not exist yet is reported as null here, while counting or reading it
  // is an error that names the expected path.
  EXPECT_EQ(kestrin_common::strict_json::compact_text(*assets),
            R"({"sourcePdf":")" + source.string() + R"(","translatedPdf":null})");
  EXPECT_EQ(pdf_files::count_kestrin_pdf_pages(harness_.app, id_, "translated").error().message,
            "文件不存在: " + translated.string());
  EXPECT_EQ(pdf_files::read_kestrin_pdf_bytes(harness_.app, id_, "translated").error(),
            "文件不存在: " + translated.string());
  // Kinds are matched exactly: a capital letter, a file name and an empty string are all refused
  // as unknown.
  for (const std::string kind : {"Source", "translated.pdf", ""}) {
    EXPECT_EQ(pdf_files::count_kestrin_pdf_pages(harness_.app, id_, kind).error().message,
              "未知的 PDF 类型: " + kind);
  }
  EXPECT_EQ(pdf_files::count_kestrin_pdf_pages(harness_.app, id_, "source").value(), 3u);
  const auto bytes = pdf_files::read_kestrin_pdf_bytes(harness_.app, id_, "source");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->bytes.begin(), bytes->bytes.end()), read_file(source));

  // Page 2 alone gets a translation. The assembled file must still count three pages, so the
  // export has to fill in pages 1 and 3.
  write_state("zh-CN", {{2, "translated-pages/zh-CN/page-0002.pdf"}});
  kestrin_test::write_pdf(job_dir() / "translated-pages/zh-CN/page-0002.pdf",
                          PdfSpec{.page_texts = {"Translated 2"}});
  // The chosen target lies outside the job, yet the checks below find the job's own
  // exports/translated.pdf as well.
  ASSERT_TRUE(kestrin_jobs::pdf_export::export_kestrin_translated_pdf(
      harness_.app, id_, "zh-CN", (outside_ / "out.pdf").string()));
  assets = pdf_files::get_kestrin_pdf_assets(harness_.app, id_);
  EXPECT_EQ(assets->translated_pdf, translated.string());
  EXPECT_EQ(pdf_files::count_kestrin_pdf_pages(harness_.app, id_, "translated").value(), 3u);
  // Index 1 is the second page, so it must look the same as the single-page artifact of page 2.
  const auto page2 =
      pdf_files::render_kestrin_pdf_page_as_png(harness_.app, id_, "translated", 1, 400);
  ASSERT_TRUE(page2.has_value());
  EXPECT_EQ(page2->bytes, rendered(job_dir() / "translated-pages/zh-CN/page-0002.pdf"));

  // Index 3 is the first one past the end of three pages. The message counts from 1 and therefore
  // speaks of page 4.
  EXPECT_EQ(pdf_files::render_kestrin_pdf_page_as_png(harness_.app, id_, "source", 3, 400).error(),
            pdf::PdfError::read("页码越界：请求第 4 页，共 3 页").error());

  // Done last because the source is gone afterwards. The exported translation is still there, but
  // the assets are refused without a source.
  fs::remove(source);
  EXPECT_EQ(pdf_files::get_kestrin_pdf_assets(harness_.app, id_).error(), "项目缓存里找不到源 PDF。");
  // This id would lead out of the jobs folder, and it is refused as an id rather than reported as
  // a missing source.
  EXPECT_EQ(pdf_files::get_kestrin_pdf_assets(harness_.app, "../x").error(), "项目 id 不安全。");
}

// The width is clamped to 200..1800 pixels, and a clamped width is one cache
// entry whatever width was asked.
TEST_F(PdfFiles, PageImageWidthsAreClampedAndCachedUnderTheClampedWidth) {
  // Covers values below, at, between and above the limits, including zero.
  const struct {
    std::uint32_t asked;
    std::uint32_t width;
  } cases[] = {{50, 200}, {0, 200}, {200, 200}, {640, 640}, {1800, 1800}, {5000, 1800}};
  for (const auto& c : cases) {
    const auto png = pdf_files::render_kestrin_pdf_page_as_png(harness_.app, id_, "source", 0,
                                                               c.asked);
    ASSERT_TRUE(png.has_value()) << png.error();
    EXPECT_EQ(png_size(png->bytes).width, c.width) << c.asked;
    // The fixture's pages are 612 x 792 points, so the height follows the clamped width: 200 gives
    // 258.8, rounded to 259, and 1800 gives 2329.4, rounded to 2329.
    EXPECT_EQ(png_size(png->bytes).height, std::lround(c.width * 792.0 / 612.0)) << c.asked;
  }
  // Six requests leave three entries: 50, 0 and 200 share one, 1800 and 5000 share another, and
  // 640 has its own.
  EXPECT_EQ(cache_->size(), 3u) << "200, 640 and 1800";
}

// A page committed again (a new file renamed over the old one) is shown as
// it is now, even when the new file has the old one's size and modification
// time.
TEST_F(PdfFiles, APageCommittedAgainIsRenderedAnew) {
  const std::string artifact = "translated-pages/zh-CN/page-0001.pdf";
  write_state("zh-CN", {{1, artifact}});
  const fs::path file = job_dir() / artifact;
  kestrin_test::write_pdf(file, PdfSpec{.page_texts = {"First take"}});
  // Asked through the command, so that an image of the old file has the chance to be cached.
  const auto first = translated_image(1, "zh-CN");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, rendered(file));

  // The old file's times must be read before the rename replaces it.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Staged in the same folder, so the rename stays within one filesystem and swaps the file in a
  // single step. Both texts are ten characters long, which keeps the file sizes equal.
  const fs::path staged = job_dir() / "translated-pages/zh-CN/.page-0001.new";
  kestrin_test::write_pdf(staged, PdfSpec{.page_texts = {"Later take"}});
  // With different sizes, the test could pass on the size alone and would prove nothing about the
  // harder case.
  ASSERT_EQ(fs::file_size(staged), fs::file_size(file)) << "the fixture keeps the size";
  // utimensat takes the access time first, then the modification time. A rename keeps the
  // modification time, so path, size and that time all match the old file afterwards.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
  fs::rename(staged, file);

  const auto again = translated_image(1, "zh-CN");
  ASSERT_TRUE(again.has_value()) << again.error();
  // A stale cached image fails here; the next check makes sure the new image is also the right
  // one.
  EXPECT_NE(*again, *first);
  EXPECT_EQ(*again, rendered(file));

  // The source pane of the same page index is the source's page, not the artifact.
  const auto source = pdf_files::render_kestrin_pdf_page_as_png(harness_.app, id_, "source", 0, 400);
  ASSERT_TRUE(source.has_value());
  // Index and width equal those of the translated request, so a cache that mixed up the two files
  // would show the translation here.
  EXPECT_EQ(source->bytes, rendered(job_dir() / "source.pdf"));
}

// Which file a translated page image shows: the one shared lookup of the
// page's known locations for its own language, never a recorded path, and
// nothing for pages without an artifact.
TEST_F(PdfFiles, TranslatedPageImagesComeFromTheLanguagesOwnArtifact) {
  // Every file carries its own text, so comparing images tells which one the lookup picked.
  kestrin_test::write_pdf(job_dir() / "translated-pages/en/page-0001.pdf",
                          PdfSpec{.page_texts = {"English 1 current"}});
  kestrin_test::write_pdf(job_dir() / "pdf-pages/en/page-0002.pdf",
                          PdfSpec{.page_texts = {"English 2 legacy"}});
  kestrin_test::write_pdf(job_dir() / "pdf-pages/page-0003.pdf",
                          PdfSpec{.page_texts = {"Chinese 3 oldest"}});
  kestrin_test::write_pdf(job_dir() / "translated-pages/page-0001.pdf",
                          PdfSpec{.page_texts = {"Chinese 1 language-less"}});
  kestrin_test::write_pdf(outside_ / "elsewhere.pdf", PdfSpec{.page_texts = {"Elsewhere"}});
  // The records disagree with the files on purpose: page 1 points outside the job, page 2 at a
  // file that is never written, and page 3 at an existing file that English may not use.
  write_state("en", {{1, (outside_ / "elsewhere.pdf").string()},
                     {2, "translated-pages/en/page-0002.pdf"},
                     {3, "pdf-pages/page-0003.pdf"}});
  write_state("zh-CN", {{2, "pdf-pages/en/page-0002.pdf"}, {3, "pdf-pages/page-0003.pdf"}});
  // Both languages record the same existing file, so the different results below come from the
  // language alone.
  write_state("zh-TW", {{1, "translated-pages/page-0001.pdf"}});
  write_state("fr", {{1, "translated-pages/page-0001.pdf"}});

  // Page 1 in zh-CN is refused although the language-less file shown for zh-TW exists, because the
  // zh-CN state lists just pages 2 and 3.
  const struct {
    std::uint32_t page;
    std::string lang;
    std::optional<std::string> file;  // none: "第 {} 页还没有译文 PDF。"
  } cases[] = {
      {1, "en", "translated-pages/en/page-0001.pdf"},  // never the recorded outside path
      {2, "en", "pdf-pages/en/page-0002.pdf"},         // legacy location of its own language
      {3, "en", std::nullopt},                         // the language-less layout is Chinese only
      {2, "zh-CN", std::nullopt},                      // another language's legacy file
      {3, "zh-CN", "pdf-pages/page-0003.pdf"},
      {1, "zh-TW", "translated-pages/page-0001.pdf"},  // language-less, current folder
      {1, "fr", std::nullopt},                         // ... Chinese only as well
      {1, "zh-CN", std::nullopt},  // no record in this language's state
  };
  for (const auto& c : cases) {
    const auto png = translated_image(c.page, c.lang);
    if (c.file) {
      ASSERT_TRUE(png.has_value()) << c.page << " " << c.lang << ": " << png.error();
      EXPECT_EQ(*png, rendered(job_dir() / *c.file)) << c.page << " " << c.lang;
    } else {
      ASSERT_FALSE(png.has_value()) << c.page << " " << c.lang;
      EXPECT_EQ(png.error(), "第 " + std::to_string(c.page) + " 页还没有译文 PDF。");
    }
  }

  // A page translated without text has no artifact; a failed page neither.
  write_state("ja", {{1, std::nullopt}});
  EXPECT_EQ(translated_image(1, "ja").error(), "第 1 页还没有译文 PDF。");
  // The file exists and is recorded at its proper place, so the failed status alone is what hides
  // it.
  kestrin_test::write_pdf(job_dir() / "translated-pages/ko/page-0001.pdf",
                          PdfSpec{.page_texts = {"stale"}});
  write_state("ko", {{1, "translated-pages/ko/page-0001.pdf"}}, "failed");
  EXPECT_EQ(translated_image(1, "ko").error(), "第 1 页还没有译文 PDF。");

  EXPECT_EQ(translated_image(0, "en").error(), "页码必须从 1 开始。");
  // The document's language ("zh-CN" for an import) when none is given.
  const auto fallback = translated_image(3, std::nullopt);
  // Page 3 has an image in zh-CN but none in English, so getting one shows which language was
  // filled in.
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_EQ(*fallback, rendered(job_dir() / "pdf-pages/page-0003.pdf"));
  // Page 1 has an image in both en and zh-TW, so a blank language taken for either would not give
  // this refusal.
  EXPECT_EQ(translated_image(1, std::string(" ")).error(), "第 1 页还没有译文 PDF。");
}

}  // namespace
