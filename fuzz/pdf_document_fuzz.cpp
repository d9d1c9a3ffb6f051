// Feeds arbitrary bytes, as a PDF file, to the page renderer library (document
// loading, page count, the first page's size and a small rendering), to the
// page-tree counter and to the assembly of the whole translated PDF with the
// input as its source (its pages, links, outline and named destinations
// copied into a new document). Any crash or sanitizer report is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pdf/page_assemble.h"
#include "pdf/page_state.h"
#include "pdf/rasterize.h"
#include "pdf/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_pdf;

// The folder of this process's scratch files: the input and the assembled
// output. One object, so the folder's name lives exactly as long as the
// clean-up that needs it.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("kestrin-pdf-fuzz-" + std::to_string(::getpid()));
  fs::path file = dir / "source.pdf";
  Scratch() { fs::create_directories(dir); }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
} scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(scratch.file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::optional<fs::path> resources = fs::path(KESTRIN_FUZZ_RESOURCE_DIR);
  auto pages = rasterize::count_pages_with(runtime::shared_pdfium(), resources, scratch.file);
  if (pages && *pages > 0) {
    (void)rasterize::render_page_as_png_with(runtime::shared_pdfium(), resources, nullptr,
                                             scratch.file, 0, 200);
  }
  (void)page_assemble::count_pdf_pages_by_tree(scratch.file);
  // No page is translated: every page, and the navigation, comes from the input.
  page_state::PdfPageTranslationState state;
  state.target_lang = "en";
  (void)page_assemble::assemble_pdf_with_page_translations(scratch.file, scratch.dir, state,
                                                           scratch.dir / "assembled.pdf");
  return 0;
}
