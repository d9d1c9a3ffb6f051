/*
 * Decides whether a PDF may become a job, going from the cheapest test to the dearest: file
 * status, type and size come first, and the document is opened only to count its pages. The first
 * test that fails ends the check, and its PdfError says whether reading, a limit or the content
 * was the cause.
 */
#include "pdf/extract.h"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "common/resources.h"
#include "pdf/rasterize.h"

namespace kestrin_pdf::extract {

namespace fs = std::filesystem;

std::string size_limit_detail(std::uint64_t size) {
  const double mib = static_cast<double>(size) / 1048576.0;
  int digits = 1;
  // One byte over the limit is 0.00000095 MiB: six decimals always show it.
  for (double scale = 10.0; size > kMaxPdfBytes && digits < 6; ++digits, scale *= 10.0) {
    // Compares the values as they will be printed. For 104,857,601 bytes one to five decimals all
    // round to 100, so six are used; 101 MiB stops at one.
    if (std::llround(mib * scale) > std::llround(100.0 * scale)) break;
  }
  return fmt::format("文件大小 {:.{}f} MB，当前上限是 100 MB。", mib, digits);
}

std::expected<void, PdfError> pre_flight_with(
    runtime::PdfiumLibrary& library, const std::optional<fs::path>& resource_dir,
    const fs::path& pdf) {
  std::error_code ec;
  const fs::file_status status = fs::status(pdf, ec);
  // A missing file may come back with or without an error code, so both are tested.
  if (ec || !fs::exists(status)) {
    const std::string why =
        ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return std::unexpected(PdfError::read(fmt::format("无法读取文件信息: {}", why)));
  }
  if (!fs::is_regular_file(status)) return std::unexpected(PdfError::read("路径不是文件。"));
  const std::uintmax_t size = fs::file_size(pdf, ec);
  if (ec) return std::unexpected(PdfError::read(fmt::format("无法读取文件信息: {}", ec.message())));
  if (size > kMaxPdfBytes) {
    return std::unexpected(PdfError::limit_exceeded(size_limit_detail(size)));
  }
  auto pages = rasterize::count_pages_with(library, resource_dir, pdf);
  if (!pages) return std::unexpected(pages.error());
  // A document without a page is not a scan without text: it says what it is.
  if (*pages == 0) return std::unexpected(PdfError::parse("文档里没有任何页面。"));
  if (*pages > kMaxPdfPages) {
    return std::unexpected(PdfError::limit_exceeded(
        fmt::format("页数 {}，当前上限是 {} 页。", *pages, kMaxPdfPages)));
  }
  return {};
}

std::expected<void, PdfError> pre_flight(const kestrin_shell::AppHandle&, const fs::path& pdf) {
  return pre_flight_with(runtime::shared_pdfium(), kestrin_common::resource_dir(), pdf);
}

}  // namespace kestrin_pdf::extract
