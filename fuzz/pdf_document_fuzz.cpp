// Feeds arbitrary bytes, as a PDF file, to the page renderer library (document
// loading, page count, the first page's size and a small rendering) and to the
// page-tree counter. Any crash or sanitizer report is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pdf/page_assemble.h"
#include "pdf/rasterize.h"
#include "pdf/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_jobs::formats::pdf;

const fs::path& scratch_file() {
  static const fs::path file = fs::temp_directory_path() /
                               ("kestrin-pdf-fuzz-" + std::to_string(::getpid()) + ".pdf");
  return file;
}

struct RemoveAtExit {
  ~RemoveAtExit() {
    std::error_code ignored;
    fs::remove(scratch_file(), ignored);
  }
} remove_at_exit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::optional<fs::path> resources = fs::path(KESTRIN_FUZZ_RESOURCE_DIR);
  auto pages = rasterize::count_pages_with(runtime::shared_pdfium(), resources, scratch_file());
  if (pages && *pages > 0) {
    (void)rasterize::render_page_as_png_with(runtime::shared_pdfium(), resources, nullptr,
                                             scratch_file(), 0, 200);
  }
  (void)page_assemble::count_pdf_pages_by_tree(scratch_file());
  return 0;
}
