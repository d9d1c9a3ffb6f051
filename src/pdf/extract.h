#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "shell/app_handle.h"
#include "pdf/pdf_error.h"
#include "pdf/runtime.h"

// The check a PDF passes before it becomes a job: a regular file of at most
// 100 MiB that the page renderer opens without a password, with 1 to 500 pages.
namespace kestrin_pdf::extract {

inline constexpr std::uint64_t kMaxPdfBytes = 104'857'600;
inline constexpr std::uint32_t kMaxPdfPages = 500;

// The detail of the size refusal: "文件大小 {} MB，当前上限是 100 MB。" with the
// size in MiB to one decimal, or to as many more as it takes to read as more
// than the limit (100 MiB and one byte is "100.000001", never "100.0").
std::string size_limit_detail(std::uint64_t size);

std::expected<void, PdfError> pre_flight(const kestrin_shell::AppHandle& app,
                                         const std::filesystem::path& pdf);
std::expected<void, PdfError> pre_flight_with(
    runtime::PdfiumLibrary& library,
    const std::optional<std::filesystem::path>& resource_dir,
    const std::filesystem::path& pdf);

}  // namespace kestrin_pdf::extract
