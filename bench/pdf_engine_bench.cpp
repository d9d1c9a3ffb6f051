// The layout engine's render on real PDFs with real Chinese and French text,
// side by side with a plain PyMuPDF script doing the same work, and the size
// of the assembled translated document.
//
// For every document (the real PDFs of the test fixtures, and those named in
// KESTRIN_BENCH_PDFS, separated by ':') and for Chinese and French:
// - bench/pdf_engine_render.py renders every page with the built pack's
//   engine, one page per call, on one core;
// - bench/pdf_plain_render.py sets the same text into the same boxes with
//   PyMuPDF alone (face loaded and subset once for the document, source text
//   redacted, a TextWriter per page), on one core;
// - the engine's pages are assembled into the whole translated PDF by the
//   application's assembly, and its size is compared with the source's; the
//   links, outline entries and named destinations of the source and of the
//   assembled file are counted, and every internal link of the assembled file
//   is followed to check that it lands on one of its pages.
//
// With KESTRIN_BENCH_BEFORE_ARCHIVE naming another built pack archive (an
// earlier engine), its render of the same pages is timed too, right before the
// current engine's, so the two are compared under the same load.
//
// Run: pdf_engine_bench   (KESTRIN_BENCH_OUT=DIR keeps the assembled files)

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qpdf/QPDF.hh>

#include "layout_pack_bench_support.h"
#include "pdf/page_assemble.h"
#include "pdf/page_state.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace page_assemble = kestrin_pdf::page_assemble;
namespace page_state = kestrin_pdf::page_state;

struct Navigation {
  std::size_t links = 0;
  std::size_t internal_links = 0;
  std::size_t internal_links_landing = 0;  // on a page of the same file
  std::size_t outline_entries = 0;
  std::size_t font_objects = 0;
  std::size_t added_font_bytes = 0;  // font programs of the faces the engine adds
};

// Counts what a reader can follow in a PDF.
Navigation navigation(const fs::path& pdf) {
  QPDF doc;
  doc.setSuppressWarnings(true);
  doc.processFile(pdf.c_str());
  Navigation out;
  std::set<QPDFObjGen> pages;
  for (QPDFObjectHandle page : doc.getAllPages()) pages.insert(page.getObjGen());
  QPDFObjectHandle root = doc.getRoot();
  std::map<std::string, QPDFObjectHandle> named;
  QPDFObjectHandle names = root.getKey("/Names");
  std::function<void(QPDFObjectHandle)> tree = [&](QPDFObjectHandle node) {
    if (!node.isDictionary()) return;
    QPDFObjectHandle leaves = node.getKey("/Names");
    if (leaves.isArray()) {
      for (int i = 0; i + 1 < leaves.getArrayNItems(); i += 2) {
        named[leaves.getArrayItem(i).getStringValue()] = leaves.getArrayItem(i + 1);
      }
    }
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (kids.isArray()) {
      for (auto& kid : kids.aitems()) tree(kid);
    }
  };
  if (names.isDictionary()) tree(names.getKey("/Dests"));
  QPDFObjectHandle dests = root.getKey("/Dests");
  if (dests.isDictionary()) {
    for (auto& [key, value] : dests.ditems()) named[key.substr(1)] = value;
  }
  auto lands = [&](QPDFObjectHandle dest) {
    for (int hops = 0; hops < 3; ++hops) {
      if (dest.isString() || dest.isName()) {
        auto found = named.find(dest.isString() ? dest.getStringValue() : dest.getName().substr(1));
        if (found == named.end()) return false;
        dest = found->second;
      }
      if (dest.isDictionary()) dest = dest.getKey("/D");
      if (dest.isArray() && dest.getArrayNItems() > 0) {
        QPDFObjectHandle page = dest.getArrayItem(0);
        return page.isIndirect() && pages.contains(page.getObjGen());
      }
    }
    return false;
  };
  for (QPDFObjectHandle page : doc.getAllPages()) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    for (auto& annot : annots.aitems()) {
      if (!annot.isDictionary() || !annot.getKey("/Subtype").isNameAndEquals("/Link")) continue;
      ++out.links;
      QPDFObjectHandle dest = annot.getKey("/Dest");
      QPDFObjectHandle action = annot.getKey("/A");
      if (dest.isNull() && action.isDictionary() && action.getKey("/S").isNameAndEquals("/GoTo")) {
        dest = action.getKey("/D");
      }
      if (dest.isNull()) continue;
      ++out.internal_links;
      out.internal_links_landing += lands(dest);
    }
  }
  std::set<QPDFObjGen> seen;
  std::function<void(QPDFObjectHandle)> outline = [&](QPDFObjectHandle item) {
    while (item.isDictionary() && seen.insert(item.getObjGen()).second) {
      ++out.outline_entries;
      outline(item.getKey("/First"));
      item = item.getKey("/Next");
    }
  };
  QPDFObjectHandle outlines = root.getKey("/Outlines");
  if (outlines.isDictionary()) outline(outlines.getKey("/First"));
  for (auto& object : doc.getAllObjects()) {
    if (object.isDictionary() && object.getKey("/Type").isNameAndEquals("/Font")) {
      ++out.font_objects;
    }
    if (object.isDictionary() && object.hasKey("/KestrinFaceDigest")) {
      for (const char* key : {"/FontFile2", "/FontFile3"}) {
        QPDFObjectHandle file = object.getKey(key);
        if (file.isStream()) out.added_font_bytes += file.getRawStreamData()->getSize();
      }
    }
  }
  return out;
}

std::uintmax_t size_of(const fs::path& p) { return fs::file_size(p); }

}  // namespace

int main() {
  const fs::path source_dir = KESTRIN_SOURCE_DIR;
  const fs::path fixtures = source_dir / "tests" / "managed_pdf2zh" / "fixtures";
  std::vector<fs::path> documents = {fixtures / "libtasn1.pdf", fixtures / "shared-mime-info.pdf"};
  if (const char* extra = std::getenv("KESTRIN_BENCH_PDFS")) {
    std::string list = extra;
    for (std::size_t start = 0; start <= list.size();) {
      const std::size_t end = std::min(list.find(':', start), list.size());
      if (end > start) documents.emplace_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  kestrin_test::TempDir dir;
  const auto layout = kestrin_bench::install_built_layout_pack(dir.path() / "data",
                                                               KESTRIN_LAYOUT_PACK_ARCHIVE);
  const fs::path fonts = layout.babeldoc_cache_dir() / "fonts";
  std::optional<fs::path> before_pack;
  if (const char* before = std::getenv("KESTRIN_BENCH_BEFORE_ARCHIVE")) {
    fs::create_directories(dir.path() / "before");
    kestrin_bench::run("/usr/bin/tar", {"-xzf", before, "-C", (dir.path() / "before").string()});
    before_pack = dir.path() / "before" / "linux-x64";
  }

  fmt::print("{:<28} {:>4} {:>5} {:>9} {:>9} {:>6} {:>7} {:>8} {:>8} {:>13} {:>11} {:>9}\n",
             "document", "lang", "pages", "engine/s", "plain/s", "ratio", "chars", "source", "output",
             "output/source", "links", "outline");
  for (const auto& pdf : documents) {
    for (const std::string lang : {"zh", "fr"}) {
      const fs::path job = dir.path() / (pdf.stem().string() + "-" + lang);
      const fs::path pages_dir = job / "translated-pages" / page_state::pdf_page_language_dir(lang);
      double before_rate = 0.0;
      if (before_pack) {
        const Json before = Json::parse(kestrin_bench::run(
            "/usr/bin/python3", {(source_dir / "bench" / "pdf_engine_render.py").string(),
                                 before_pack->string(), pdf.string(), lang,
                                 (job / "before").string(), (job / "before.json").string()}));
        before_rate = before["pagesPerSecond"].get<double>();
      }
      const Json engine = Json::parse(kestrin_bench::run(
          "/usr/bin/python3", {(source_dir / "bench" / "pdf_engine_render.py").string(),
                               layout.pack_dir.string(), pdf.string(), lang, pages_dir.string(),
                               (job / "job.json").string()}));
      const Json plain = Json::parse(kestrin_bench::run(
          "/usr/bin/python3", {(source_dir / "bench" / "pdf_plain_render.py").string(),
                               fonts.string(), (job / "job.json").string(),
                               (job / "plain").string()}));
      page_state::PdfPageTranslationState state;
      state.target_lang = lang;
      for (const auto& [page, path] : engine["artifacts"].items()) {
        const auto number = static_cast<std::uint32_t>(std::stoul(page));
        page_state::upsert_pdf_page_with_run(state, number, "translated",
                                             page_state::pdf_page_relative_path_for_lang(lang, number),
                                             std::nullopt, std::nullopt);
      }
      const fs::path output = job / "exports" / "translated.pdf";
      auto assembled = page_assemble::assemble_pdf_with_page_translations(
          pdf, job, state, output, {.font_dirs = {fonts}});
      if (!assembled) {
        fmt::print(stderr, "assembly failed: {}\n", assembled.error());
        return 1;
      }
      if (const char* keep = std::getenv("KESTRIN_BENCH_OUT")) {
        fs::create_directories(keep);
        fs::copy_file(output, fs::path(keep) / (pdf.stem().string() + "-" + lang + ".pdf"),
                      fs::copy_options::overwrite_existing);
      }
      const Navigation before = navigation(pdf);
      const Navigation after = navigation(output);
      const double engine_rate = engine["pagesPerSecond"].get<double>();
      const double plain_rate = plain["pagesPerSecond"].get<double>();
      fmt::print("{:<28} {:>4} {:>5} {:>9.1f} {:>9.1f} {:>6.2f} {:>7} {:>8} {:>8} {:>13.2f} {:>11} {:>9}\n",
                 pdf.filename().string().substr(0, 28), lang, engine["pages"].get<int>(),
                 engine_rate, plain_rate, engine_rate / plain_rate,
                 engine["distinctCharacters"].get<int>(), size_of(pdf), size_of(output),
                 static_cast<double>(size_of(output)) / static_cast<double>(size_of(pdf)),
                 fmt::format("{}/{}", after.links, before.links),
                 fmt::format("{}/{}", after.outline_entries, before.outline_entries));
      fmt::print("    internal links landing on a page: {}/{} (source {}/{}); font objects {} (source {});"
                 " added font subsets {} bytes, (output - added subsets) / source {:.2f};"
                 " failed pages {}, fallback units {}\n",
                 after.internal_links_landing, after.internal_links, before.internal_links_landing,
                 before.internal_links, after.font_objects, before.font_objects,
                 after.added_font_bytes,
                 static_cast<double>(size_of(output) - after.added_font_bytes) /
                     static_cast<double>(size_of(pdf)),
                 engine["failedPages"].get<int>(), engine["fallbackUnits"].get<int>());
      if (before_pack) {
        fmt::print("    earlier engine: {:.1f} pages/s; this engine {:.2f} x its time per page\n",
                   before_rate, before_rate / engine_rate);
      }
    }
  }
  fmt::print("engine/s and plain/s: rendered pages per second of CPU time on one core; ratio: engine pages per"
             " second / plain pages per second (above 1: the engine is faster); chars: distinct characters of the translation\n");
  return 0;
}
