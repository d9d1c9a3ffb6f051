// Helpers of the PDF tests: the renderer's resource directory, a copy of a
// renderer library laid out as the binding expects, and PNG decoding.
#pragma once

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ostream>

#include "pdf/pdf_error.h"

namespace kestrin_pdf {
inline void PrintTo(const PdfError& error, std::ostream* out) { *out << error.user_message(); }
}  // namespace kestrin_pdf

namespace kestrin_test {

inline std::filesystem::path pdfium_resource_dir() { return KESTRIN_TEST_RESOURCE_DIR; }

inline std::filesystem::path pdfium_dir_below(const std::filesystem::path& resource_dir) {
  return resource_dir / "resources" / "pdf-sidecar" / "pdfium" / "linux-x64";
}

// Copies a library file to where the binding looks for it below `resource_dir`.
inline void lay_out_library(const std::filesystem::path& library,
                            const std::filesystem::path& resource_dir) {
  std::filesystem::create_directories(pdfium_dir_below(resource_dir));
  std::filesystem::copy_file(library, pdfium_dir_below(resource_dir) / "libpdfium.so",
                             std::filesystem::copy_options::overwrite_existing);
}

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // RGBA rows, no padding
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

inline Rgba decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Rgba out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

inline Rgba decode_png(const std::vector<std::uint8_t>& bytes) {
  return decode_png(std::string(bytes.begin(), bytes.end()));
}

}  // namespace kestrin_test
