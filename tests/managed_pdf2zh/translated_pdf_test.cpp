// A real manual translated page by page through the real worker and
// assembled into the whole translated PDF: the outline, the links (each
// landing on the page it landed on in the source) and the source's fonts
// survive, the added face is one subset for the document, and other readers
// take the result without a word.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include <qpdf/QPDF.hh>

#include "managed_pdf2zh/worker.h"
#include "pdf/page_assemble.h"
#include "pdf/page_state.h"
#include "pdf2zh_fixture.h"

namespace {

using namespace kestrin_test;
namespace worker = managed_pdf2zh::worker;
namespace page_assemble = kestrin_pdf::page_assemble;
namespace page_state = kestrin_pdf::page_state;

// What a reader can follow in a PDF, page by page.
struct Navigation {
  // Titles and pages are filled together, so entry i of one belongs to entry i of the other.
  std::vector<std::string> outline_titles;
  std::vector<int> outline_pages;          // 0-based, -1 where unresolved
  // Holds -1 for a link whose target can't be resolved. Each page has an inner list, left empty
  // where no such link was found.
  std::vector<std::vector<int>> link_pages;  // per page: target page of each internal link
  std::vector<int> uri_links;              // per page
  int font_objects = 0;
  // Counts stored stream bytes, not decoded ones, so the sum can be taken off a file size.
  std::uintmax_t added_font_bytes = 0;
};

// Reduces destinations to page indexes, because object numbers may differ between the source and
// the assembled file while the page order must not. Run on both files, it gives values that can be
// compared directly.
Navigation read_navigation(const fs::path& pdf) {
  QPDF doc;
  doc.setSuppressWarnings(true);
  doc.processFile(pdf.c_str());
  std::map<QPDFObjGen, int> index;
  const auto pages = doc.getAllPages();
  for (std::size_t i = 0; i < pages.size(); ++i) index[pages[i].getObjGen()] = static_cast<int>(i);
  QPDFObjectHandle root = doc.getRoot();
  std::map<std::string, QPDFObjectHandle> named;
  std::function<void(QPDFObjectHandle)> tree = [&](QPDFObjectHandle node) {
    if (!node.isDictionary()) return;
    QPDFObjectHandle leaves = node.getKey("/Names");
    // A name tree leaf alternates name and value, so the step is 2: items 0 and 1 make the first
    // pair, 2 and 3 the second. The i + 1 test leaves out a last name without a value.
    for (int i = 0; leaves.isArray() && i + 1 < leaves.getArrayNItems(); i += 2) {
      named[leaves.getArrayItem(i).getStringValue()] = leaves.getArrayItem(i + 1);
    }
    QPDFObjectHandle kids = node.getKey("/Kids");
    for (int i = 0; kids.isArray() && i < kids.getArrayNItems(); ++i) tree(kids.getArrayItem(i));
  };
  if (root.getKey("/Names").isDictionary()) tree(root.getKey("/Names").getKey("/Dests"));
  auto target = [&](QPDFObjectHandle dest) {
    // Unwraps a destination in order: a string is looked up among the named ones, a dictionary
    // yields its /D, and the array left over starts with the page. So a name whose value is << /D
    // [page /XYZ ...] >> ends at the index of that page. Whatever fails on the way gives -1.
    if (dest.isString()) {
      auto found = named.find(dest.getStringValue());
      if (found == named.end()) return -1;
      dest = found->second;
    }
    if (dest.isDictionary()) dest = dest.getKey("/D");
    if (!dest.isArray() || dest.getArrayNItems() == 0) return -1;
    auto found = index.find(dest.getArrayItem(0).getObjGen());
    return found == index.end() ? -1 : found->second;
  };
  auto destination_of = [](QPDFObjectHandle item) {
    QPDFObjectHandle dest = item.getKey("/Dest");
    QPDFObjectHandle action = item.getKey("/A");
    // A direct /Dest wins over an action, and just a /GoTo action counts as internal. Other
    // actions leave the result null, which is how the caller tells them apart.
    if (dest.isNull() && action.isDictionary() && action.getKey("/S").isNameAndEquals("/GoTo")) {
      dest = action.getKey("/D");
    }
    return dest;
  };
  Navigation out;
  for (QPDFObjectHandle page : pages) {
    out.link_pages.emplace_back();
    out.uri_links.push_back(0);
    QPDFObjectHandle annots = page.getKey("/Annots");
    for (int i = 0; annots.isArray() && i < annots.getArrayNItems(); ++i) {
      QPDFObjectHandle annot = annots.getArrayItem(i);
      if (!annot.getKey("/Subtype").isNameAndEquals("/Link")) continue;
      QPDFObjectHandle dest = destination_of(annot);
      if (dest.isNull()) {
        // The comparison adds 0 or 1. A link with neither a destination nor a /URI action appears
        // in neither list.
        out.uri_links.back() += annot.getKey("/A").getKey("/S").isNameAndEquals("/URI");
      } else {
        out.link_pages.back().push_back(target(dest));
      }
    }
  }
  std::set<QPDFObjGen> seen;
  std::function<void(QPDFObjectHandle)> outline = [&](QPDFObjectHandle item) {
    // Siblings are walked in the loop and children by recursion, so the order is a title, its
    // children, then the next sibling. The seen set ends the walk at an item already visited, even
    // where the chain loops back.
    while (item.isDictionary() && seen.insert(item.getObjGen()).second) {
      out.outline_titles.push_back(item.getKey("/Title").getUTF8Value());
      out.outline_pages.push_back(target(destination_of(item)));
      outline(item.getKey("/First"));
      item = item.getKey("/Next");
    }
  };
  if (root.getKey("/Outlines").isDictionary()) outline(root.getKey("/Outlines").getKey("/First"));
  for (auto& object : doc.getAllObjects()) {
    if (!object.isDictionary()) continue;
    out.font_objects += object.getKey("/Type").isNameAndEquals("/Font");
    for (const char* key : {"/FontFile2", "/FontFile3"}) {
      if (object.hasKey("/KestrinFaceDigest") && object.getKey(key).isStream()) {
        out.added_font_bytes += object.getKey(key).getRawStreamData()->getSize();
      }
    }
  }
  return out;
}

Json prepare_all(const fs::path& pdf, const fs::path& out_dir) {
  // The page list is null here, and the test takes the page numbers from the prepared run instead.
  return {{"file", pdf.string()},        {"pages", nullptr},
          {"outputDir", out_dir.string()}, {"tmpDir", (out_dir / "tmp").string()},
          {"langIn", "en"},              {"langOut", "zh"},
          {"thread", 1},                 {"cacheKey", "whole"},
          {"cacheOwnerKey", "job-t"},    {"options", {{"cleanupScratchDir", true}}}};
}

TEST(TranslatedPdf, KeepsNavigationAndSharesFontsOnARealManual) {
  RecordedApp app;
  const auto layout = install_built_pack(app.local_data_dir());
  kestrin_common::CancelFlag never;
  const fs::path source = kFixtures / "libtasn1.pdf";
  const fs::path job = app.dir.path() / "job";
  // Assembly gets the job directory and a relative path for each page, so the pages must be
  // rendered into this directory beneath it.
  const fs::path pages_dir = job / "translated-pages" / page_state::pdf_page_language_dir("zh");
  auto window = worker::prepare_pdf_window(*app.app, prepare_all(source, job / "window"), nullptr,
                                           never);
  ASSERT_TRUE(window.has_value()) << window.error().message;

  const char* sentences[] = {"本手册说明如何使用该库解析抽象语法标记定义。",
                             "语法分析器区分大小写，注释以两个连字符开始。",
                             "如果你遇到字符编码问题，可以参考终端配置一节。"};
  Json translations = Json::object();
  int n = 0;
  for (const auto& u : window->units) {
    if (!u.requires_translation) continue;
    // Units take the three sentences in turn, the fourth unit starting again at the first, so
    // glyphs of all three are needed across the document.
    std::string text = sentences[n++ % 3];
    // Copies the placeholders from "{v" through the closing brace: "see {v1} and {v2}" adds
    // "{v1}{v2}" after the sentence.
    for (std::size_t pos = u.source_text.find("{v"); pos != std::string::npos;
         pos = u.source_text.find("{v", pos + 1)) {
      text += u.source_text.substr(pos, u.source_text.find('}', pos) - pos + 1);
    }
    translations[u.unit_id] = text;
  }
  page_state::PdfPageTranslationState state;
  state.target_lang = "zh";
  // Each page is its own request against the same prepared run, so the fonts arrive in separate
  // page files and sharing them is left to the assembly.
  for (auto page : window->prepared_run.pages) {
    std::vector<managed_pdf2zh::protocol::PdfPageResult> results;
    ASSERT_TRUE(worker::render_pdf_window(*app.app,
                                          {{"preparedRunId", window->prepared_run.prepared_run_id},
                                           {"outputDir", pages_dir.string()},
                                           {"translationsByUnitId", translations},
                                           {"pages", {page}}},
                                          [&](auto r) { results.push_back(std::move(r)); }, nullptr,
                                          never)
                    .has_value());
    ASSERT_EQ(results.size(), 1u);
    if (!results[0].artifact_path) continue;  // a page without text stays the source's
    // The path is built from language and page, not taken from the result, so the render must have
    // written to just that place.
    page_state::upsert_pdf_page_with_run(state, page, "translated",
                                         page_state::pdf_page_relative_path_for_lang("zh", page),
                                         std::nullopt, std::nullopt);
  }
  // Fonts repeated per page would show in the size checks below only with many translated pages.
  ASSERT_GE(state.pages.size(), 30u);

  const fs::path output = job / "exports" / "translated.pdf";
  const auto done = page_assemble::assemble_pdf_with_page_translations(
      source, job, state, output, {.font_dirs = {layout.babeldoc_cache_dir() / "fonts"}});
  ASSERT_TRUE(done.has_value()) << done.error();

  EXPECT_NE(run_tool("/usr/bin/qpdf", {"--check", output.string()})
                .find("No syntax or stream encoding errors found"),
            std::string::npos);
  kestrin_common::ChildProcess::Options draw;
  draw.program = "/usr/bin/mutool";
  draw.args = {"draw", "-o", "/dev/null", output.string()};
  auto drawn = kestrin_common::run_and_capture(draw);
  ASSERT_TRUE(drawn.has_value());
  std::string said;
  for (const std::string& line : {drawn->out, drawn->err}) {
    std::istringstream lines(line);
    for (std::string l; std::getline(lines, l);) {
      // Whatever is left after the page progress and the ICC notice is kept as text, so a failure
      // shows the reader's own complaint.
      if (!l.empty() && !l.starts_with("page ") && l.find("ICC support") == std::string::npos) {
        said += l + "\n";
      }
    }
  }
  EXPECT_EQ(said, "");
  EXPECT_NE(pdf_text(output).find("语法分析器区分大小写"), std::string::npos);

  const Navigation before = read_navigation(source);
  const Navigation after = read_navigation(output);
  EXPECT_EQ(after.outline_titles, before.outline_titles);
  EXPECT_EQ(after.outline_pages, before.outline_pages);
  EXPECT_EQ(after.link_pages, before.link_pages) << "every link lands on the page it did";
  EXPECT_EQ(after.uri_links, before.uri_links);
  // Two files without links would compare equal as well. Index 2 is the third page, and its first
  // link must resolve to a later one, which also rules out -1.
  ASSERT_FALSE(before.link_pages[2].empty()) << "the contents page links to its sections";
  EXPECT_GT(before.link_pages[2][0], 2);

  // The source's fonts are written once, and the added face is one subset
  // for the whole document (a Type0 font and its CID font per face).
  EXPECT_LE(after.font_objects, before.font_objects + 4);
  EXPECT_GT(after.added_font_bytes, 0u);
  const auto source_size = fs::file_size(source);
  // Integer arithmetic sets the limit: a source of 1,000,000 bytes allows 1,300,000. The added
  // streams lie within the output, so the subtraction stays above zero.
  EXPECT_LE(fs::file_size(output) - after.added_font_bytes, source_size * 13 / 10)
      << "at most 1.3 times the source besides the added subsets";
}

}  // namespace
