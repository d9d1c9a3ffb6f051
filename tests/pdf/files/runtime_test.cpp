// Binding the page renderer, page counts, page images and the import check,
// against the real renderer library and PDFs made by the tests.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "pdf/extract.h"
#include "pdf/rasterize.h"
#include "pdf/runtime.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "pdf_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_pdf;
using kestrin_test::PdfSpec;
using kestrin_test::TempDir;

const std::string kNotFound =
    "找不到 pdfium 库文件。期望位置：resources/pdf-sidecar/pdfium/linux-x64/libpdfium.so";

std::optional<fs::path> real_dir() { return kestrin_test::pdfium_resource_dir(); }

// qpdf takes the user password, the owner password and the key length, with -- ending the
// encryption options. The user password must not be empty: a file with an empty one opens without
// a password and would not count as locked.
fs::path encrypted_copy(const fs::path& plain, const fs::path& out) {
  const auto r = kestrin_test::run_tool(
      "/usr/bin/qpdf", {"--encrypt", "user-secret", "owner-secret", "256", "--", plain.string(),
                        out.string()});
  EXPECT_EQ(r.exit_code, 0);
  return out;
}

TEST(PdfiumBinding, MissingLibraryIsReportedAndPickedUpOnceInPlace) {
  TempDir resources;
  TempDir docs;
  const auto pdf = kestrin_test::write_pdf(docs / "a.pdf", PdfSpec{.page_texts = {"a", "b"}});
  runtime::PdfiumLibrary library;

  // The first look fails on an empty directory. The same library object is used to the end, so the
  // test also shows that a failed try is not remembered.
  const auto status = runtime::probe_status_with(library, resources.path());
  EXPECT_FALSE(status.pdfium_lib_path);
  EXPECT_FALSE(status.pdfium_lib_loaded);
  EXPECT_FALSE(status.pdfium_version_tag);
  EXPECT_EQ(status.error, kNotFound);
  EXPECT_EQ(kestrin_common::strict_json::compact_text(status),
            R"({"pdfium_lib_path":null,"pdfium_lib_loaded":false,"pdfium_version_tag":null,"error":")" +
                kNotFound + "\"}");

  const auto count = rasterize::count_pages_with(library, resources.path(), pdf);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error(), PdfError::runtime_not_ready(kNotFound));

  // Put in place later, the library is bound by the next use.
  kestrin_test::lay_out_library(
      kestrin_test::pdfium_dir_below(kestrin_test::pdfium_resource_dir()) / "libpdfium.so",
      resources.path());
  // A version file of nothing but white space gives an empty tag, which differs from the null
  // reported before the files were there.
  kestrin_test::write_file(kestrin_test::pdfium_dir_below(resources.path()) / "VERSION", " \n\t ");
  const auto again = rasterize::count_pages_with(library, resources.path(), pdf);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 2u);
  const auto bound = runtime::probe_status_with(library, resources.path());
  EXPECT_TRUE(bound.pdfium_lib_loaded);
  EXPECT_FALSE(bound.error);
  EXPECT_EQ(bound.pdfium_version_tag, "");
  EXPECT_EQ(bound.pdfium_lib_path,
            (kestrin_test::pdfium_dir_below(resources.path()) / "libpdfium.so").string());
}

TEST(PdfiumBinding, LibraryThatCannotBeBoundNamesItsPathAndTheLoaderError) {
  TempDir docs;
  const auto pdf = kestrin_test::write_pdf(docs / "a.pdf", PdfSpec{});
  struct Case {
    const char* what;
    fs::path library;  // empty: a file of garbage
    std::string expected_in_message;
  };
  // The first library lacks a function the binding needs, the second is refused by the loader.
  // Both must end in the same kind of error, told apart by the text after the prefix.
  const Case cases[] = {
      {"missing symbol", KESTRIN_PDFIUM_MISSING_SYMBOL, "FPDF_FFLDraw"},
      {"not a library", {}, "libpdfium.so"},
  };
  for (const auto& c : cases) {
    TempDir resources;
    if (c.library.empty()) {
      kestrin_test::write_file(kestrin_test::pdfium_dir_below(resources.path()) / "libpdfium.so",
                               "this is not an ELF file");
    } else {
      kestrin_test::lay_out_library(c.library, resources.path());
    }
    runtime::PdfiumLibrary library;
    const auto count = rasterize::count_pages_with(library, resources.path(), pdf);
    ASSERT_FALSE(count.has_value()) << c.what;
    EXPECT_EQ(count.error().kind(), PdfError::Kind::RuntimeNotReady) << c.what;
    const std::string prefix = "加载 pdfium 失败 (" +
                               (kestrin_test::pdfium_dir_below(resources.path()) / "libpdfium.so")
                                   .string() +
                               "): ";
    EXPECT_TRUE(count.error().detail().starts_with(prefix)) << count.error().detail();
    EXPECT_NE(count.error().detail().find(c.expected_in_message), std::string::npos)
        << count.error().detail();
    // A binding that stops halfway, as at the missing function, must not count as bound.
    EXPECT_FALSE(library.bound());
    const auto status = runtime::probe_status_with(library, resources.path());
    EXPECT_FALSE(status.pdfium_lib_loaded);
    // The path is given although loading failed, which sets this apart from a missing file, where
    // it is null.
    EXPECT_TRUE(status.pdfium_lib_path.has_value());
    EXPECT_TRUE(status.error.has_value() && status.error->starts_with("加载 pdfium 失败 ("));
  }
}

TEST(PdfiumBinding, ProbeCommandOfTheShippedLibrary) {
  runtime::PdfiumLibrary library;
  const auto status = runtime::probe_status_with(library, real_dir());
  EXPECT_TRUE(status.pdfium_lib_loaded);
  EXPECT_FALSE(status.error);
  ASSERT_TRUE(status.pdfium_version_tag);
  EXPECT_TRUE(status.pdfium_version_tag->starts_with("kestrin-pdfium-"));
}

TEST(PdfPageCount, CountsAndFailures) {
  TempDir docs;
  runtime::PdfiumLibrary library;
  const auto three = kestrin_test::write_pdf(docs / "three.pdf", PdfSpec{.page_texts = {"1", "2", "3"}});
  EXPECT_EQ(rasterize::count_pages_with(library, real_dir(), three).value(), 3u);
  const auto inherited = kestrin_test::write_pdf(
      docs / "inherit.pdf", PdfSpec{.page_texts = {"1", "2"}, .inherit_attributes = true});
  EXPECT_EQ(rasterize::count_pages_with(library, real_dir(), inherited).value(), 2u);

  const auto locked = encrypted_copy(three, docs / "locked.pdf");
  EXPECT_EQ(rasterize::count_pages_with(library, real_dir(), locked).error(), PdfError::encrypted());

  kestrin_test::write_file(docs / "junk.pdf", "this is not a PDF at all");
  const auto junk = rasterize::count_pages_with(library, real_dir(), docs / "junk.pdf");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind(), PdfError::Kind::Parse);
  EXPECT_TRUE(junk.error().detail().starts_with("打开 PDF 失败: ")) << junk.error().detail();

  const auto missing = rasterize::count_pages_with(library, real_dir(), docs / "nope.pdf");
  // A file that does not exist also comes back as a parse error here; pre_flight_with looks at the
  // file first and reports it as unreadable.
  EXPECT_EQ(missing.error().kind(), PdfError::Kind::Parse);

  // The byte 0xff cannot occur in UTF-8. No file of this name is made, so the error must come from
  // the path itself; a missing file with a valid name gives a parse error instead, as above.
  const fs::path not_utf8 = docs.path() / std::string("bad\xff.pdf");
  EXPECT_EQ(rasterize::count_pages_with(library, real_dir(), not_utf8).error(),
            PdfError::read("PDF 路径包含无效字符。"));
}

// The page image against mutool's rendering of the same page at the same width.
TEST(PdfPageImage, MatchesAnIndependentRendererAndShowsThePage) {
  TempDir docs;
  runtime::PdfiumLibrary library;
  const auto pdf = kestrin_test::write_pdf(
      docs / "doc.pdf", PdfSpec{.page_texts = {"First page", "Second page"}});
  PngCache cache(64);
  // Pages count from 0 here and from 1 in mutool, so the 1 here and the "2" below are the same
  // page.
  const auto png = rasterize::render_page_as_png_with(library, real_dir(), &cache, pdf, 1, 600);
  ASSERT_TRUE(png.has_value()) << png.error().user_message();
  const auto ours = kestrin_test::decode_png(*png);
  ASSERT_EQ(ours.width, 600u);
  EXPECT_EQ(ours.height, 776u);  // 792 * 600 / 612, rounded

  const fs::path reference = docs / "ref.png";
  const auto drawn = kestrin_test::run_tool(
      "/usr/bin/mutool", {"draw", "-q", "-F", "png", "-w", "600", "-c", "rgba", "-o",
                          reference.string(), pdf.string(), "2"});
  ASSERT_EQ(drawn.exit_code, 0);
  const auto theirs = kestrin_test::decode_png(kestrin_test::read_file(reference));
  ASSERT_EQ(theirs.width, 600u);
  // One row of difference is allowed, since the two programs may round 776.47 differently; only
  // the rows both images have are compared below.
  ASSERT_NEAR(static_cast<double>(theirs.height), static_cast<double>(ours.height), 1.0);

  // Compare the opaque composite of both images pixel by pixel.
  double total = 0;
  std::size_t compared = 0;
  const std::uint32_t rows = std::min(ours.height, theirs.height);
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < ours.width; ++x) {
      const auto* a = ours.at(x, y);
      const auto* b = theirs.at(x, y);
      EXPECT_EQ(a[3], 255) << "our pages are opaque";
      for (int ch = 0; ch < 3; ++ch) {
        // mutool leaves the background transparent; composite it over white.
        const double bv = (b[ch] * b[3] + 255.0 * (255 - b[3])) / 255.0;
        total += std::abs(a[ch] - bv);
        ++compared;
      }
      // Leaves at the first failure. Without this a wrong alpha could be reported for each of the
      // 465,600 pixels.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The mean difference per channel, out of 255. Edges smoothed differently stay below 2, but a
  // lost box would not: it covers 200 x 100 of 612 x 792 points, about 4.1 percent, and white in
  // place of pure blue is off by 170 on average, which makes about 7.
  EXPECT_LT(total / static_cast<double>(compared), 2.0);

  // The page shows its blue box (50..250 x 50..150 pt from the bottom) and
  // white paper elsewhere.
  const double s = 600.0 / 612.0;
  // PDF measures from the bottom and the image from the top, so the box's centre at (150, 100)
  // points is taken at 792 - 100 = 692 from the top. Scaled by 0.98 this gives pixel (147, 678).
  const auto* box = ours.at(static_cast<std::uint32_t>(150 * s),
                            static_cast<std::uint32_t>((792 - 100) * s));
  EXPECT_LT(box[0], 40);
  EXPECT_LT(box[1], 40);
  EXPECT_GT(box[2], 200);
  const auto* paper = ours.at(500, 400);
  EXPECT_EQ(paper[0], 255);
  EXPECT_EQ(paper[1], 255);
  EXPECT_EQ(paper[2], 255);
}

// The colour type byte of a PNG's header.
int png_colour_type(const std::vector<std::uint8_t>& png) {
  // The start of a PNG is fixed: 8 bytes of signature, 4 of length, 4 of type, 4 of width, 4 of
  // height and 1 of bit depth put the colour type at offset 25. Shorter data gives -1, which is no
  // colour type.
  return png.size() > 25 ? png[25] : -1;
}

// Every pixel comes back as given, whatever colour type the image is stored in,
// and rows are read at their stride, never past their width.
constexpr std::uint32_t kWidth = 33;
// 33 x 11 gives 363 pixels, more than the 256 entries a palette can hold, which the third case
// below needs.
constexpr std::uint32_t kHeight = 11;

TEST(PdfPageImage, EncodedImagesDecodeToTheGivenPixelsInTheNarrowestColourType) {
  struct Case {
    const char* name;
    // As PNG numbers them: 0 is grey, 2 is RGB, 3 is a palette and 6 is RGB with alpha.
    int colour_type;
    std::array<std::uint8_t, 4> (*pixel)(std::uint32_t x, std::uint32_t y);
  };
  // Several cases turn on a single pixel. One at (20, 9) with green 200 makes white paper a
  // palette image; one at (0, 10), in the last row, with alpha 254 makes the result 6 although all
  // pixels are grey. An encoder that stopped looking early would miss such a pixel and pick a type
  // that cannot hold it.
  const Case cases[] = {
      {"grey text on paper", 0,
       [](std::uint32_t x, std::uint32_t y) {
         const auto v = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
         return std::array<std::uint8_t, 4>{v, v, v, 255};
       }},
      {"a few colours", 3,
       [](std::uint32_t x, std::uint32_t y) {
         const std::uint8_t v = x == 20 && y == 9 ? 200 : 255;
         return std::array<std::uint8_t, 4>{255, v, 255, 255};
       }},
      {"257 colours", 2,
       [](std::uint32_t x, std::uint32_t y) {
         const auto i = y * kWidth + x;  // 363 pixels, all different
         return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(i % 256),
                                            static_cast<std::uint8_t>(i / 256), 7, 255};
       }},
      {"transparent black first", 6,
       [](std::uint32_t x, std::uint32_t y) {
         const std::uint8_t v = x == 0 && y == 0 ? 0 : 255;
         return std::array<std::uint8_t, 4>{v, v, v, v};
       }},
      {"one grey translucent pixel", 6,
       [](std::uint32_t x, std::uint32_t y) {
         const std::uint8_t a = x == 0 && y == 10 ? 254 : 255;
         return std::array<std::uint8_t, 4>{90, 90, 90, a};
       }},
  };
  // Each row takes 33 * 4 = 132 bytes of pixels and 12 of padding, 144 in all. The last pixel,
  // (32, 10), thus starts at byte 10 * 144 + 32 * 4 = 1568 of 1584.
  constexpr std::size_t kStride = kWidth * 4 + 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Row padding that would count as colour and transparency if it were read.
    std::vector<std::uint8_t> pixels(kStride * kHeight, 0x40);
    std::vector<std::uint8_t> expected;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const auto px = c.pixel(x, y);
        std::copy(px.begin(), px.end(), pixels.begin() + y * kStride + x * 4);
        expected.insert(expected.end(), px.begin(), px.end());
      }
    }
    const auto png = rasterize::encode_rgba_png(pixels.data(), kWidth, kHeight, kStride);
    ASSERT_TRUE(png.has_value()) << png.error();
    EXPECT_EQ(png_colour_type(*png), c.colour_type);
    const auto decoded = kestrin_test::decode_png(*png);
    EXPECT_EQ(decoded.width, kWidth);
    EXPECT_EQ(decoded.height, kHeight);
    EXPECT_EQ(decoded.pixels, expected);
  }
}

// A rendered page keeps its pixels through a second encoding and is no larger
// than mutool's image of the same page at the same width.
TEST(PdfPageImage, RenderedPageKeepsItsPixelsAndIsNoLargerThanMutools) {
  TempDir docs;
  runtime::PdfiumLibrary library;
  const auto pdf = kestrin_test::write_pdf(
      docs / "doc.pdf", PdfSpec{.page_texts = {"A page of text with a blue box"}});
  // Twice the page's 612 points, so one point is two pixels. No cache is passed, so the page is
  // really drawn.
  const auto png = rasterize::render_page_as_png_with(library, real_dir(), nullptr, pdf, 0, 1224);
  ASSERT_TRUE(png.has_value()) << png.error().user_message();
  EXPECT_EQ(png_colour_type(*png), 3) << "text and a blue box on paper need a palette only";
  const auto ours = kestrin_test::decode_png(*png);
  ASSERT_EQ(ours.width, 1224u);
  const auto again = rasterize::encode_rgba_png(ours.pixels.data(), ours.width, ours.height,
                                                std::size_t{ours.width} * 4);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(kestrin_test::decode_png(*again).pixels, ours.pixels);

  const fs::path reference = docs / "ref.png";
  const auto drawn = kestrin_test::run_tool(
      "/usr/bin/mutool", {"draw", "-q", "-w", "1224", "-o", reference.string(), pdf.string(), "1"});
  ASSERT_EQ(drawn.exit_code, 0);
  EXPECT_LE(png->size(), fs::file_size(reference));
}

TEST(PdfPageImage, WidthIsClampedAndTheCacheKeyHoldsTheClampedWidth) {
  EXPECT_EQ(rasterize::clamp_png_width(0), 200u);
  EXPECT_EQ(rasterize::clamp_png_width(150), 200u);
  EXPECT_EQ(rasterize::clamp_png_width(200), 200u);
  EXPECT_EQ(rasterize::clamp_png_width(1800), 1800u);
  EXPECT_EQ(rasterize::clamp_png_width(5000), 1800u);

  TempDir docs;
  runtime::PdfiumLibrary library;
  const auto pdf = kestrin_test::write_pdf(docs / "doc.pdf", PdfSpec{});
  PngCache cache(64);
  // 150 is raised to 200 before the cache is asked, so the next call, for 200, finds this entry.
  // Were the requested width in the key, that call would add another entry for the same image.
  const auto small = rasterize::render_page_as_png_with(library, real_dir(), &cache, pdf, 0, 150);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(kestrin_test::decode_png(*small).width, 200u);
  EXPECT_EQ(cache.size(), 1u);
  const auto same = rasterize::render_page_as_png_with(library, real_dir(), &cache, pdf, 0, 200);
  EXPECT_EQ(*same, *small);
  EXPECT_EQ(cache.size(), 1u);
  const auto big = rasterize::render_page_as_png_with(library, real_dir(), &cache, pdf, 0, 5000);
  EXPECT_EQ(kestrin_test::decode_png(*big).width, 1800u);

  // A landscape page keeps its proportions.
  const auto wide = kestrin_test::write_pdf(docs / "wide.pdf", PdfSpec{.width = 800, .height = 400});
  // The height follows from the width: 400 * 1000 / 800 = 500.
  const auto landscape =
      kestrin_test::decode_png(*rasterize::render_page_as_png_with(library, real_dir(), nullptr, wide, 0, 1000));
  EXPECT_EQ(landscape.width, 1000u);
  EXPECT_EQ(landscape.height, 500u);
  // A page turned by its /Rotate entry is drawn turned.
  const auto turned = kestrin_test::write_pdf(docs / "turned.pdf", PdfSpec{.rotate = 90});
  // Turned by 90 degrees, the page of 612 x 792 points is 792 wide and 612 high, so at a width of
  // 792 one point is one pixel.
  const auto rotated =
      kestrin_test::decode_png(*rasterize::render_page_as_png_with(library, real_dir(), nullptr, turned, 0, 792));
  EXPECT_EQ(rotated.width, 792u);
  EXPECT_EQ(rotated.height, 612u);
}

TEST(PdfPageImage, RewrittenFileIsRenderedAgain) {
  TempDir docs;
  runtime::PdfiumLibrary library;
  PngCache cache(64);
  const auto pdf = kestrin_test::write_pdf(docs / "doc.pdf", PdfSpec{.width = 612, .height = 792});
  const auto first = rasterize::render_page_as_png_with(library, real_dir(), &cache, pdf, 0, 300);
  // Same path, page and width as before, so the cache must also notice that the file changed. A
  // stale hit would give the old height, 792 * 300 / 612 = 388, and not the 300 of the square
  // page.
  kestrin_test::write_pdf(pdf, PdfSpec{.width = 300, .height = 300});
  const auto second = rasterize::render_page_as_png_with(library, real_dir(), &cache, pdf, 0, 300);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(kestrin_test::decode_png(*first).height, 388u);
  EXPECT_EQ(kestrin_test::decode_png(*second).height, 300u);
}

TEST(PdfPageImage, Failures) {
  TempDir docs;
  runtime::PdfiumLibrary library;
  const auto pdf = kestrin_test::write_pdf(docs / "doc.pdf", PdfSpec{.page_texts = {"a", "b"}});
  // Index 2 would be the third page of two; the message counts from 1 for the reader.
  const auto past = rasterize::render_page_as_png_with(library, real_dir(), nullptr, pdf, 2, 400);
  EXPECT_EQ(past.error(), PdfError::read("页码越界：请求第 3 页，共 2 页"));
  const auto locked = encrypted_copy(pdf, docs / "locked.pdf");
  EXPECT_EQ(rasterize::render_page_as_png_with(library, real_dir(), nullptr, locked, 0, 400).error(),
            PdfError::encrypted());
  TempDir empty;
  runtime::PdfiumLibrary unbound;
  EXPECT_EQ(rasterize::render_page_as_png_with(unbound, empty.path(), nullptr, pdf, 0, 400).error(),
            PdfError::runtime_not_ready(kNotFound));
}

TEST(PdfPreFlight, AcceptsWhatItCanHandleAndRefusesTheRest) {
  TempDir docs;
  runtime::PdfiumLibrary library;
  const auto base = kestrin_test::make_pdf(PdfSpec{});
  // Files of exactly the limit and one byte over it, padded with a comment.
  const auto sized = [&](const std::string& name, std::size_t size) {
    // The padding moves the cross-reference table, whose offset may take more
    // digits: settle the padding in a few rounds.
    std::size_t padding = size - base.size() - 2;
    for (int round = 0; round < 4; ++round) {
      const std::size_t got = kestrin_test::make_pdf(PdfSpec{.padding_bytes = padding}).size();
      // Corrects by what the last try was off: a file 3 bytes too long takes 3 off the padding,
      // one too short adds to it. Once the size fits, further rounds change nothing.
      padding = padding + size - got;
    }
    return kestrin_test::write_pdf(docs / name, PdfSpec{.padding_bytes = padding});
  };
  std::vector<std::string> many(501, "page");
  const auto pages_501 = kestrin_test::write_pdf(docs / "501.pdf", PdfSpec{.page_texts = many});
  // Dropping one page from the list gives the 500 that must still pass, right beside the 501 that
  // must not.
  many.pop_back();
  const auto pages_500 = kestrin_test::write_pdf(docs / "500.pdf", PdfSpec{.page_texts = many});
  kestrin_test::write_file(docs / "empty-tree.pdf", kestrin_test::make_empty_page_tree_pdf());
  kestrin_test::write_file(docs / "broken.pdf", "%PDF-1.4\nthis is no PDF at all\n");
  kestrin_test::write_file(docs / "miscounted.pdf", kestrin_test::make_miscounted_page_tree_pdf(600, 1));
  kestrin_test::write_file(docs / "no-catalog.pdf", kestrin_test::make_unreadable_catalog_pdf());
  const auto plain = kestrin_test::write_pdf(docs / "plain.pdf", PdfSpec{});
  const auto locked = encrypted_copy(plain, docs / "locked.pdf");
  fs::create_directories(docs / "folder.pdf");

  struct Case {
    fs::path path;
    std::optional<std::string> message;  // none: accepted
  };
  const std::string exact = sized("exact.pdf", 104'857'600).string();
  // This is 100 * 1048576. If the padding had not settled on exactly this size, the case at the
  // limit would prove nothing, so the test stops here.
  ASSERT_EQ(fs::file_size(exact), 104'857'600u);
  const Case cases[] = {
      {plain, std::nullopt},
      {exact, std::nullopt},
      {pages_500, std::nullopt},
      // One byte over the limit must not read as the limit itself.
      {sized("over.pdf", 104'857'601), "PDF 超过当前版本的处理上限：文件大小 100.000001 MB，当前上限是 100 MB。"},
      {pages_501, "PDF 超过当前版本的处理上限：页数 501，当前上限是 500 页。"},
      // No page is not a scan without text.
      {docs / "empty-tree.pdf", "PDF 文件解析失败：文档里没有任何页面。"},
      // The pages the tree holds count, not the number its root claims.
      {docs / "miscounted.pdf", "PDF 超过当前版本的处理上限：页数 600，当前上限是 500 页。"},
      {docs / "no-catalog.pdf",
       "PDF 文件解析失败：打开 PDF 失败: file not in PDF format or corrupted"},
      {locked, PdfError::encrypted().user_message()},
      {docs / "folder.pdf", "无法读取 PDF 文件：路径不是文件。"},
      {docs / "missing.pdf", "无法读取 PDF 文件：无法读取文件信息: No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto got = extract::pre_flight_with(library, real_dir(), c.path);
    if (!c.message) {
      EXPECT_TRUE(got.has_value()) << c.path << ": " << got.error().user_message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().user_message(), *c.message) << c.path;
    }
  }
  const auto broken = extract::pre_flight_with(library, real_dir(), docs / "broken.pdf");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), PdfError::Kind::Parse) << broken.error().user_message();

  // The size is checked before the renderer is needed at all.
  TempDir no_library;
  // Grows the file with zeros, which does not matter because only its size is looked at. 150 *
  // 1048576 bytes show as 150.0 MB, while one byte over the limit needed six decimals, as 100.0
  // would look like the limit itself.
  fs::resize_file(docs / "over.pdf", 150ull * 1048576);
  runtime::PdfiumLibrary unbound;
  EXPECT_EQ(extract::pre_flight_with(unbound, no_library.path(), docs / "over.pdf").error().user_message(),
            "PDF 超过当前版本的处理上限：文件大小 150.0 MB，当前上限是 100 MB。");
  // The empty directory would have given the missing-library error had the renderer been asked
  // first.
  EXPECT_FALSE(unbound.bound());
}

// A few kilobytes of nested Flate inflate to far more than any page needs;
// the renderer stops reading once its budget for the document is spent,
// instead of holding the process-wide lock for minutes.
TEST(PdfRendererBudget, ADecompressionBombIsRefusedOnceItsBudgetIsSpent) {
  TempDir docs;
  runtime::PdfiumLibrary library;
  const std::string bomb = kestrin_test::make_decompression_bomb_pdf(96ull << 20);
  // Less than 64 KB on disk for 96 MB unpacked, so the file size limit cannot be what refuses it.
  ASSERT_LT(bomb.size(), 64u * 1024);
  kestrin_test::write_file(docs / "bomb.pdf", bomb);
  {
    // Within the budget the construction is an ordinary one-page document.
    kestrin_test::ScopedEnv budget("KESTRIN_PDF_RENDER_DECOMPRESSION_BUDGET_BYTES",
                                   std::to_string(1ull << 30));
    // 1 GB is enough for the 96 MB of the bomb, so the refusal below is due to the budget alone
    // and not to a broken file.
    EXPECT_EQ(rasterize::count_pages_with(library, real_dir(), docs / "bomb.pdf"), 1u);
  }
  kestrin_test::ScopedEnv budget("KESTRIN_PDF_RENDER_DECOMPRESSION_BUDGET_BYTES",
                                 std::to_string(32ull << 20));
  // 32 MB is less than the 96 MB to unpack. The library object is bound already, so the budget has
  // to be read after the binding and not once with it.
  const auto refused = extract::pre_flight_with(library, real_dir(), docs / "bomb.pdf");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), PdfError::Kind::LimitExceeded) << refused.error().user_message();
  // The renderer is free again for the next document.
  const auto plain = kestrin_test::write_pdf(docs / "plain.pdf", PdfSpec{});
  // The low budget still applies here. The count succeeds because each document has its own: what
  // the bomb spent is not charged to the next.
  EXPECT_EQ(rasterize::count_pages_with(library, real_dir(), plain), 1u);
}

TEST(PdfRendererBudget, APageThatDrawsWithoutEndIsStoppedByTheTimeBudget) {
  TempDir docs;
  runtime::PdfiumLibrary library;
  kestrin_test::write_file(docs / "endless.pdf", kestrin_test::make_endless_drawing_pdf(10, 10));
  kestrin_test::ScopedEnv budget("KESTRIN_PDF_RENDER_TIME_BUDGET_MS", "500");
  // Counting does not draw, so the same budget of 500 ms is enough for it and only the image is
  // refused.
  EXPECT_EQ(rasterize::count_pages_with(library, real_dir(), docs / "endless.pdf"), 1u);
  const auto png =
      rasterize::render_page_as_png_with(library, real_dir(), nullptr, docs / "endless.pdf", 0, 400);
  ASSERT_FALSE(png.has_value());
  EXPECT_EQ(png.error().kind(), PdfError::Kind::LimitExceeded) << png.error().user_message();
}

// One fill of a path with millions of segments is a single call into the
// rasterizer, which the budget's watchdog cannot interrupt; such a path is
// measured before it is drawn and refused when it cannot be drawn in the time
// left, so the answer comes within the budget (drawn, it takes minutes) and
// the renderer is free for the next page. A path of ordinary size is drawn.
TEST(PdfRendererBudget, APathTooBigForTheTimeLeftIsRefusedBeforeItIsDrawn) {
  TempDir docs;
  runtime::PdfiumLibrary library;
  // Five million segments in a file under 200 KB, against 2,000 in the small one, built the same
  // way so that only the length of the path differs.
  const std::string huge = kestrin_test::make_huge_path_pdf(5'000'000);
  ASSERT_LT(huge.size(), 200u * 1024);
  kestrin_test::write_file(docs / "huge.pdf", huge);
  kestrin_test::write_file(docs / "small.pdf", kestrin_test::make_huge_path_pdf(2'000));
  // The 20 seconds hold for both pages, so the small one shows that the budget does not refuse
  // drawing as such.
  kestrin_test::ScopedEnv budget("KESTRIN_PDF_RENDER_TIME_BUDGET_MS", "20000");

  const auto started = std::chrono::steady_clock::now();
  const auto refused =
      rasterize::render_page_as_png_with(library, real_dir(), nullptr, docs / "huge.pdf", 0, 900);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), PdfError::Kind::LimitExceeded)
      << refused.error().user_message();
  EXPECT_LT(took, std::chrono::seconds(20)) << "the budget was not kept";

  const auto drawn =
      rasterize::render_page_as_png_with(library, real_dir(), nullptr, docs / "small.pdf", 0, 900);
  ASSERT_TRUE(drawn.has_value()) << drawn.error().user_message();
}

// The probe command runs on the main thread: it must answer while another
// thread works on a document, and a wait for the renderer's lock ends.
TEST(PdfRendererLock, TheProbeAnswersAndWaitsAreBoundedWhileTheRendererIsBusy) {
  runtime::PdfiumLibrary library;
  // Bound before the worker takes the lock, so the probe below has a loaded library to report on
  // without having to bind one itself.
  ASSERT_TRUE(runtime::probe_status_with(library, real_dir()).pdfium_lib_loaded);

  // The first promise tells the test that the worker has the lock, the second lets the worker go.
  // Without the first, the probe could run before the lock is taken and prove nothing.
  std::promise<void> holding;
  std::promise<void> release;
  std::thread worker([&] {
    std::string error;
    // The session keeps the lock until it goes out of scope, so the worker must wait inside the
    // same block.
    auto session = library.lock_and_bind(real_dir(), &error);
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();

  auto probe = std::async(std::launch::async, [&] { return runtime::probe_status_with(library, real_dir()); });
  // The probe runs on another thread so that one stuck on the lock shows as a timeout after 20
  // seconds.
  ASSERT_EQ(probe.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto status = probe.get();
  EXPECT_TRUE(status.pdfium_lib_loaded);
  EXPECT_FALSE(status.error.has_value());

  std::string error;
  const auto waited = library.lock_and_bind(real_dir(), &error, std::chrono::milliseconds(50));
  // After 50 ms the wait gives up: no API, and the busy text as the reason, which differs from
  // that of a library that failed to load.
  EXPECT_EQ(waited.api, nullptr);
  EXPECT_EQ(error, runtime::kPdfiumBusyMessage);

  // Must come before join(), or the worker would wait for it and the test for the worker.
  release.set_value();
  worker.join();
}

}  // namespace
