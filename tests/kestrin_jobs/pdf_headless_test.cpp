// The PDF export and page image commands as a driver of `kestrin --headless`
// speaks them: JSON answers, byte answers and the messages of refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pdf/page_state.h"
#include "support/headless_driver.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace page_state = kestrin_pdf::page_state;
using Json = nlohmann::json;
using kestrin_test::PdfSpec;
using kestrin_test::read_file;
using kestrin_test::TempDir;

// Runs the PDF commands through a separate headless process and checks its answers as a client
// sees them. Each test starts its own process, imports a PDF first to learn the job id, and then
// writes page states or artifacts straight into that job's folder while the process is running. An
// answer carries its result under "ok", file or image bytes as base64 text under "okBytes", or a
// message under "err". Bytes are decoded here before they are compared with files on disk or read
// as PNG images.
std::string decode_base64(const std::string& text) {
  // Four characters decode to three bytes. "QQ==" therefore takes 3 bytes at first, and trimming
  // two for the padding leaves the single real one.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.ends_with("==")) {
    out.resize(out.size() - 2);
  } else if (text.ends_with("=")) {
    out.resize(out.size() - 1);
  }
  return out;
}

// Returns 0 for anything that is not a readable PNG, including the empty string a failed decode
// gives, so a bad answer fails the width checks.
std::uint32_t png_width(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return 0;
  const std::uint32_t width = image.width;
  png_image_free(&image);
  return width;
}

// One process serves the whole sequence. The export has to come before the count and the byte
// read, which ask for the assembled translation.
TEST(PdfCommandsOverHeadless, ExportPageImagesBytesAndTheRetiredCommand) {
  TempDir home;
  const auto source = kestrin_test::write_pdf(home / "in" / "paper.pdf",
                                              PdfSpec{.page_texts = {"Source 1", "Source 2"}});
  kestrin_test::HeadlessDriver kestrin(home.path());
  const Json imported =
      kestrin.call("import_kestrin_document_from_path", {{"path", source.string()}});
  // Checked before use, because operator[] on a const json value requires the key to exist.
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const std::string id = imported["ok"]["job"]["id"];
  const fs::path job = kestrin.data_dir() / "com.kestrin.desktop" / "jobs" / id;

  // Page 2 is translated into Chinese, as a run would have left it.
  kestrin_test::write_pdf(job / "translated-pages/zh-CN/page-0002.pdf",
                          PdfSpec{.page_texts = {"Translated 2"}});
  page_state::PdfPageTranslationState state;
  state.source_page_count = 2;
  state.target_lang = "zh-CN";
  page_state::upsert_pdf_page_with_run(state, 2, "translated",
                                       "translated-pages/zh-CN/page-0002.pdf", std::nullopt,
                                       "run-1");
  // The state and the artifact must both be in place before the export, which takes page 2 from
  // them.
  ASSERT_TRUE(page_state::write_pdf_page_translation_state(job, state));

  const Json assets = kestrin.call("get_kestrin_pdf_assets", {{"jobId", id}});
  EXPECT_EQ(assets["ok"], (Json{{"sourcePdf", (job / "source.pdf").string()},
                                {"translatedPdf", nullptr}}));

  const fs::path target = home / "exports" / "paper.zh.pdf";
  // No language is sent, yet the Chinese page ends up in the output, so the document's own
  // language is used.
  const Json exported = kestrin.call("export_kestrin_translated_pdf",
                                     {{"jobId", id}, {"targetPath", target.string()}});
  ASSERT_TRUE(exported.contains("ok")) << exported.dump();
  EXPECT_EQ(exported["ok"]["message"], "翻译后 PDF 已导出。");
  EXPECT_EQ(exported["ok"]["kind"], "translation");
  EXPECT_EQ(exported["ok"]["filesWritten"], 1);
  // Compared with the size of the file on disk, so the reported number must describe what was
  // really written.
  EXPECT_EQ(exported["ok"]["bytesWritten"], fs::file_size(target));
  EXPECT_EQ(exported["ok"]["targetPath"], target.string());
  EXPECT_EQ(exported["ok"]["job"]["id"], id);
  // The two times are compared with each other, which checks that the export stamped the job
  // without needing a fixed clock.
  EXPECT_EQ(exported["ok"]["job"]["exportedAt"], exported["ok"]["job"]["updatedAt"]);
  // The "-" sends the extracted text to standard output. Page 1 has no translation and must appear
  // with its source text, next to the translated page 2.
  const auto text = kestrin_test::run_tool("/usr/bin/pdftotext", {target.string(), "-"});
  EXPECT_NE(text.out.find("Source 1"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Translated 2"), std::string::npos) << text.out;

  EXPECT_EQ(kestrin.call("count_kestrin_pdf_pages", {{"jobId", id}, {"kind", "translated"}})["ok"],
            2);
  const Json bytes = kestrin.call("read_kestrin_pdf_bytes", {{"jobId", id}, {"kind", "translated"}});
  ASSERT_TRUE(bytes.contains("okBytes")) << bytes.dump();
  // The assembled file kept for the job and the one written to the chosen target must be identical
  // byte for byte.
  EXPECT_EQ(decode_base64(bytes["okBytes"]), read_file(target));

  // A null language falls back like an absent one, and the requested 5000 pixels are clamped to
  // 1800.
  const Json translated_page = kestrin.call(
      "render_kestrin_pdf_translated_page_as_png",
      {{"jobId", id}, {"pageNumber", 2}, {"targetLang", nullptr}, {"targetWidth", 5000}});
  ASSERT_TRUE(translated_page.contains("okBytes")) << translated_page.dump();
  EXPECT_EQ(png_width(decode_base64(translated_page["okBytes"])), 1800u);
  // This command counts pages from 0, while the translated one above counts from 1. The 50 pixels
  // asked for are raised to 200.
  const Json source_page = kestrin.call(
      "render_kestrin_pdf_page_as_png",
      {{"jobId", id}, {"kind", "source"}, {"pageIndex", 0}, {"targetWidth", 50}});
  ASSERT_TRUE(source_page.contains("okBytes")) << source_page.dump();
  EXPECT_EQ(png_width(decode_base64(source_page["okBytes"])), 200u);
  // The exported file shows page 1 from the source, but asked for as a translated page it has no
  // artifact and is refused.
  EXPECT_EQ(kestrin.call("render_kestrin_pdf_translated_page_as_png",
                         {{"jobId", id}, {"pageNumber", 1}, {"targetWidth", 400}})["err"],
            "第 1 页还没有译文 PDF。");

  // The target is the job's own source, which an export would overwrite. Targets inside the
  // project data are refused with a message that asks for another place.
  EXPECT_EQ(kestrin.call("export_kestrin_translated_pdf",
                         {{"jobId", id}, {"targetLang", "zh-CN"},
                          {"targetPath", (job / "source.pdf").string()}})["err"],
            "不能导出到 Kestrin 的项目数据目录中，请选择其他位置。");
  // The retired command still answers, with a message that points to page-wise translation
  // followed by an export.
  EXPECT_EQ(kestrin.call("generate_kestrin_translated_pdf", {{"jobId", id}})["err"],
            "PDF v2 已移除整本 pdf2zh/shim 生成路径；请使用按页 PDF 翻译完成后导出。");
}

// Over the protocol, the process lives through a source whose outline loops
// and whose links name themselves, and through a page state damaged past
// reason: the export answers and says what it left out, the snapshot of the
// damaged state answers its refusal, and the process still answers and
// leaves when asked.
TEST(PdfCommandsOverHeadless, HostileSourcesAndDamagedStatesLeaveTheProcessAnswering) {
  TempDir home;
  // The listed objects are numbered from 8. Object 8 is a destination whose /D names itself, and
  // the link points at it; object 10 is the outline's one entry and its /Next is itself. Following
  // either without a limit would never end.
  kestrin_test::write_file(
      home / "in" / "hostile.pdf",
      kestrin_test::make_navigation_pdf(
          "/Outlines 9 0 R", "<< /Type /Annot /Subtype /Link /Rect [50 0 100 50] /Dest 8 0 R >>",
          {"<< /D 8 0 R >>", "<< /Type /Outlines /First 10 0 R /Last 10 0 R /Count 1 >>",
           "<< /Title (Loop) /Parent 9 0 R /Next 10 0 R /Dest [3 0 R /Fit] >>"}));
  kestrin_test::HeadlessDriver kestrin(home.path());
  const Json imported = kestrin.call("import_kestrin_document_from_path",
                                     {{"path", (home / "in" / "hostile.pdf").string()}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const std::string id = imported["ok"]["job"]["id"];
  const fs::path job = kestrin.data_dir() / "com.kestrin.desktop" / "jobs" / id;

  const fs::path target = home / "exports" / "hostile.pdf";
  // No page has been translated into English, and the export is still expected to succeed.
  const Json exported =
      kestrin.call("export_kestrin_translated_pdf",
                   {{"jobId", id}, {"targetLang", "en"}, {"targetPath", target.string()}});
  ASSERT_TRUE(exported.contains("ok")) << exported.dump();
  // The message names each part left out: the bookmarks as a whole and the one link.
  EXPECT_EQ(exported["ok"]["message"],
            "翻译后 PDF 已导出。源 PDF 的书签、1 个链接结构异常（循环或层级过深），"
            "导出的文件已省略这部分导航。");
  // qpdf exits with 0 when it finds neither errors nor warnings, so dropping the navigation must
  // leave a well-formed file.
  EXPECT_EQ(kestrin_test::run_tool("/usr/bin/qpdf", {"--check", target.string()}).exit_code, 0);

  // A page state of English far past the size bound.
  const fs::path damaged = job / "pdf_pages.en.json";
  // Starts as a small, readable state. The resize then pads it with zero bytes to four times the
  // limit, so its size is what the refusal reports.
  kestrin_test::write_file(
      damaged, R"({"schemaVersion":2,"sourcePageCount":2,"targetLang":"en","pages":[]})");
  fs::resize_file(damaged, page_state::kMaxPageStateBytes * 4);
  const Json snapshot =
      kestrin.call("get_kestrin_pdf_snapshot", {{"jobId", id}, {"targetLang", "en"}});
  // The dump is cut to 500 characters so that an unexpectedly large answer does not flood the test
  // log.
  ASSERT_TRUE(snapshot.contains("err")) << snapshot.dump().substr(0, 500);
  EXPECT_TRUE(snapshot["err"].get<std::string>().starts_with("PDF 页面状态文件过大")) << snapshot;
  // An unchanged size shows that the refusal neither truncated the damaged file nor replaced it
  // with a fresh state.
  EXPECT_EQ(fs::file_size(damaged), page_state::kMaxPageStateBytes * 4) << "left as it was";

  // Another command on the same job shows that the process survived the refusal and the job is
  // still usable.
  EXPECT_TRUE(kestrin.call("get_kestrin_pdf_assets", {{"jobId", id}}).contains("ok"));
  // Closing the input is what asks the process to leave, so it must come before the wait. Exit
  // code 0 tells a normal end from a crash.
  kestrin.close_input();
  EXPECT_EQ(kestrin.wait_exit(), 0);
}

}  // namespace
