#include "pdf/page_assemble.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "common/atomic_file.h"
#include "pdf/page_artifacts.h"
#include "store/path.h"

namespace kestrin_jobs::formats::pdf::page_assemble {

namespace {

// One page of the output: the file it comes from and its 1-based number there.
struct PlannedPage {
  fs::path file;
  std::uint32_t page_number;
};

std::unique_ptr<QPDF> load(const fs::path& pdf) {
  auto doc = std::make_unique<QPDF>();
  doc->setSuppressWarnings(true);
  doc->processFile(pdf.c_str());
  return doc;
}

// Keys of a catalog that point into the page trees or outlines of the inputs;
// the assembled catalog does not carry them.
bool catalog_key_dropped(const std::string& key) {
  static const char* const kDropped[] = {"/Type",     "/Pages",   "/Outlines",       "/PageMode",
                                         "/AcroForm", "/Names",   "/StructTreeRoot", "/Dests",
                                         "/OpenAction", "/PageLabels", "/Threads"};
  for (const char* dropped : kDropped) {
    if (key == dropped) return true;
  }
  return false;
}

}  // namespace

std::expected<std::uint32_t, std::string> count_pdf_pages_by_tree(const fs::path& pdf) {
  try {
    auto doc = load(pdf);
    return static_cast<std::uint32_t>(doc->getAllPages().size());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("无法读取 PDF {}: {}", path::display(pdf), e.what()));
  }
}

std::expected<void, std::string> assemble_pdf_with_page_translations(
    const fs::path& source_pdf, const fs::path& job_dir,
    const page_state::PdfPageTranslationState& state, const fs::path& output) {
  std::map<fs::path, std::unique_ptr<QPDF>> loaded;
  std::size_t source_pages = 0;
  try {
    auto source = load(source_pdf);
    source_pages = source->getAllPages().size();
    loaded.emplace(source_pdf, std::move(source));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("无法读取源 PDF 用于导出: {}", e.what()));
  }
  if (source_pages == 0) return std::unexpected(std::string("源 PDF 没有页面，无法导出。"));

  std::vector<PlannedPage> plan;
  plan.reserve(source_pages);
  for (std::uint32_t t = 1; t <= source_pages; ++t) {
    std::optional<fs::path> artifact;
    for (const auto& page : state.pages) {
      if (page.page_number == t && page.status == "translated" && page.translated_pdf_path) {
        if (auto found = page_artifacts::find_page_artifact(job_dir, state.target_lang, t)) {
          artifact = std::move(found->file);
        }
        break;
      }
    }
    if (artifact) {
      plan.push_back(PlannedPage{*artifact, 1});
    } else {
      plan.push_back(PlannedPage{source_pdf, t});
    }
  }

  // Each distinct file is loaded once and stays loaded until the output is
  // written: the new document refers to their objects until then.
  for (const auto& page : plan) {
    if (loaded.contains(page.file)) continue;
    try {
      loaded.emplace(page.file, load(page.file));
    } catch (const std::exception& e) {
      return std::unexpected(
          fmt::format("无法读取 PDF 页面 {}: {}", path::display(page.file), e.what()));
    }
  }

  // The file is written under a name of its own beside the output (two
  // exports at once never share it) and renamed over the output at the end.
  std::optional<kestrin_common::atomic_file::UniqueTemp> temp;
  auto discard_temp = [&] {
    if (!temp) return;
    std::error_code ignored;
    fs::remove(temp->path, ignored);
  };
  try {
    QPDF out;
    out.emptyPDF();
    out.setSuppressWarnings(true);
    QPDFPageDocumentHelper out_pages(out);
    std::map<QPDF*, std::vector<QPDFPageObjectHelper>> pages_of;
    for (const auto& [file, doc] : loaded) {
      // Inherited page attributes (MediaBox, CropBox, Resources, Rotate) are
      // made explicit on every page before any page is taken, so a page keeps
      // its size, rotation and fonts without the tree it came from.
      QPDFPageDocumentHelper helper(*doc);
      helper.pushInheritedAttributesToPage();
      pages_of.emplace(doc.get(), helper.getAllPages());
    }
    for (const auto& page : plan) {
      QPDF* doc = loaded.at(page.file).get();
      const auto& pages = pages_of.at(doc);
      if (page.page_number == 0 || page.page_number > pages.size()) {
        return std::unexpected(fmt::format("PDF 中不存在第 {} 页。", page.page_number));
      }
      out_pages.addPage(pages[page.page_number - 1], false);
    }

    // The catalog of the input for the last page lends its document-wide
    // settings; everything that points into an input's page tree or outline
    // is left behind.
    QPDF* last = loaded.at(plan.back().file).get();
    QPDFObjectHandle last_root = last->getRoot();
    QPDFObjectHandle root = out.getRoot();
    for (const auto& key : last_root.getKeys()) {
      if (catalog_key_dropped(key)) continue;
      root.replaceKey(key, out.copyForeignObject(last_root.getKey(key)));
    }

    std::error_code ec;
    if (output.has_parent_path()) {
      fs::create_directories(output.parent_path(), ec);
      if (ec) return std::unexpected(fmt::format("无法创建 PDF 导出目录: {}", ec.message()));
    }
    auto created = kestrin_common::atomic_file::create_unique_temp(output);
    if (!created) {
      return std::unexpected(
          fmt::format("无法写入完整译文 PDF: {}", std::generic_category().message(created.error())));
    }
    temp = std::move(*created);
    std::FILE* file = ::fdopen(temp->fd, "wb");
    if (file == nullptr) {
      const int error = errno;
      ::close(temp->fd);
      discard_temp();
      return std::unexpected(
          fmt::format("无法写入完整译文 PDF: {}", std::generic_category().message(error)));
    }
    QPDFWriter writer(out);
    // The writer closes the file when it is done, also when it fails.
    writer.setOutputFile(path::display(temp->path).c_str(), file, true);
    writer.forcePDFVersion("1.5");
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setStreamDataMode(qpdf_s_preserve);
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
  } catch (const std::exception& e) {
    discard_temp();
    return std::unexpected(fmt::format("无法写入完整译文 PDF: {}", e.what()));
  }

  if (auto committed = kestrin_common::atomic_file::commit_unique_temp(temp->path, output);
      !committed) {
    return std::unexpected(fmt::format("无法写入完整译文 PDF: {}",
                                       std::generic_category().message(committed.error())));
  }
  return {};
}

}  // namespace kestrin_jobs::formats::pdf::page_assemble
