// Target languages whose codes once shared one folder name, translated one
// after the other through the commands: each keeps its own pages, counts and
// export.
#include <gtest/gtest.h>

#include "pdf_run_fixture.h"

namespace {

using namespace kestrin_test;

TEST(PdfRunLanguages, CodesThatOnceSharedAFolderKeepTheirOwnPages) {
  PdfRunApp app;
  const std::string job = app.import_pdf(kManual);
  FakeModelServer server;
  TempDir work;
  // "日本語" and "한국어" were both "unknown"; "zh CN" and "zh_CN" both "zh_CN".
  const std::vector<std::pair<std::string, std::string>> languages = {
      {"日本語", "2"}, {"한국어", "3-4"}, {"zh_CN", "5"}, {"zh CN", "6"}};
  for (const auto& [lang, pages] : languages) {
    auto done = app.call("translate_kestrin_pdf_pages",
                         translate_args(job, pages, server, false, lang), 300s);
    ASSERT_TRUE(done.contains("ok")) << lang << ": " << done;
  }
  const auto requests = server.request_counts();
  const auto page_text = [](const fs::path& pdf, int page) {
    return run_tool("/usr/bin/pdftotext",
                    {"-f", std::to_string(page), "-l", std::to_string(page), pdf.string(), "-"});
  };
  for (std::size_t i = 0; i < languages.size(); ++i) {
    const auto& [lang, pages] = languages[i];
    SCOPED_TRACE(lang);
    // Asked again, every page of the language is still done: no run starts.
    auto again = app.call("translate_kestrin_pdf_pages",
                          translate_args(job, pages, server, false, lang), 300s);
    ASSERT_TRUE(again.contains("ok")) << again;
    EXPECT_EQ(server.request_counts(), requests) << "nothing was translated again";
    std::vector<int> translated;
    for (const auto& page : again["ok"]["pages"]) {
      if (page["status"] == "translated") translated.push_back(page["pageNumber"]);
    }
    const std::vector<int> expected =
        pages == "3-4" ? std::vector<int>{3, 4} : std::vector<int>{std::stoi(pages)};
    EXPECT_EQ(translated, expected);
    EXPECT_EQ(again["ok"]["targetLang"], lang);
    // The export of the language has its translated pages.
    const fs::path out = work / ("export-" + std::to_string(i) + ".pdf");
    auto exported =
        app.call("export_kestrin_translated_pdf",
                 {{"jobId", job}, {"targetLang", lang}, {"targetPath", out.string()}}, 120s);
    ASSERT_TRUE(exported.contains("ok")) << exported;
    EXPECT_EQ(qpdf_pages(out), qpdf_pages(kManual));
    for (const int page : expected) {
      EXPECT_NE(std::string(page_text(out, page)), std::string(page_text(kManual, page)))
          << "page " << page << " of the export is the source's";
    }
  }
}

}  // namespace
