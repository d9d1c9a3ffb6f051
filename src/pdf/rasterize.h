#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "pdf/pdf_error.h"
#include "pdf/png_cache.h"
#include "pdf/runtime.h"

// Page counts and page images through the bound page renderer. Every document
// is opened anew per call; all renderer work runs under its process-wide lock.
namespace kestrin_pdf::rasterize {

namespace fs = std::filesystem;

// The page count of a PDF file.
std::expected<std::uint32_t, PdfError> count_pages(const kestrin_shell::AppHandle& app,
                                                   const fs::path& pdf);

// A PNG image (8 bits per channel) of one page, `target_width` clamped to
// 200..1800 pixels, the height following the page's proportions. Recent images
// are answered from the application's PngCache; the cache key holds the file's
// size, modification and change times and inode, so a rewritten or replaced
// file is rendered again.
std::expected<std::vector<std::uint8_t>, PdfError> render_page_as_png(
    const kestrin_shell::AppHandle& app, const fs::path& pdf, std::uint32_t page_index,
    std::uint32_t target_width);

// The same against a given library, resource directory and cache (tests and
// benchmarks); `cache` may be null.
std::expected<std::uint32_t, PdfError> count_pages_with(
    runtime::PdfiumLibrary& library, const std::optional<fs::path>& resource_dir,
    const fs::path& pdf);
std::expected<std::vector<std::uint8_t>, PdfError> render_page_as_png_with(
    runtime::PdfiumLibrary& library, const std::optional<fs::path>& resource_dir,
    PngCache* cache, const fs::path& pdf, std::uint32_t page_index, std::uint32_t target_width);

// The width actually rendered for a requested width.
std::uint32_t clamp_png_width(std::uint32_t target_width);

// RGBA rows as a PNG file, 8 bits per channel, fast deflate, no filtering. The
// colour type is the narrowest that keeps every pixel: grey when the image is
// opaque and every pixel grey, a palette when it is opaque with at most 256
// colours, RGB when it is opaque, RGBA otherwise; a reader decoding to RGBA
// gets the given pixels back exactly.
std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_png(
    const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::size_t stride);

}  // namespace kestrin_pdf::rasterize
