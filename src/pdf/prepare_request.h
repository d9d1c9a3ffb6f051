#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pdf/pdf_error.h"
#include "shell/app_handle.h"

// What the layout worker needs before it can prepare a window of pages: a
// private scratch directory, the key and directory of its persistent layout
// cache, the source's fingerprint and the engine's language codes, and the
// prepare request built from them. The page window run and the pre-parse of a
// job build the request the same way.
namespace kestrin_pdf::pdf2zh_invoke {

namespace fs = std::filesystem;

// Owns one directory under "pdf-engine-scratch" in the local data directory;
// destroying the owner removes the directory with everything in it (a failure
// to remove is ignored). Move-only.
class PdfEngineScratchDir {
 public:
  // Safe from any thread: names are unique by process id, milliseconds and a
  // process-wide counter.
  static std::expected<PdfEngineScratchDir, PdfError> create(const kestrin_shell::AppHandle& app);
  // The same below a given local data directory (the step after resolving it).
  static std::expected<PdfEngineScratchDir, PdfError> create_in(const fs::path& local_data_dir);

  PdfEngineScratchDir(PdfEngineScratchDir&& other) noexcept;
  PdfEngineScratchDir& operator=(PdfEngineScratchDir&& other) noexcept;
  PdfEngineScratchDir(const PdfEngineScratchDir&) = delete;
  PdfEngineScratchDir& operator=(const PdfEngineScratchDir&) = delete;
  ~PdfEngineScratchDir();

  const fs::path& path() const { return path_; }

 private:
  explicit PdfEngineScratchDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The name of a scratch directory: process id, milliseconds and sequence
// number in lower-case hexadecimal, joined by hyphens ("1f4-18bcfe56800-0").
std::string scratch_dir_name(std::uint64_t pid, std::uint64_t ms, std::uint64_t sequence);

// The engine's language code: "zh-CN" and "zh-TW" become "zh"; every other
// code is passed on unchanged (exact, case-sensitive).
std::string pdf2zh_lang(std::string_view lang);

// The compact key text of the persistent prepare cache, keys in ascending
// byte order. `Read` when the source's metadata cannot be read.
std::expected<std::string, PdfError> pdf_prepare_cache_key(
    const fs::path& source_pdf, const std::optional<std::vector<std::uint32_t>>& pages,
    std::string_view source_lang, std::string_view target_lang);

// <job dir>/pdf-prepare-cache/v1/<sha256 of the key text>; not created here.
std::expected<fs::path, PdfError> persistent_layout_cache_dir(const fs::path& source_pdf,
                                                              std::string_view cache_key);

// The job's recorded source fingerprint, or "" when there is none to read.
std::string persistent_source_fingerprint(const fs::path& source_pdf);

struct PrepareRequestInputs {
  fs::path source_pdf;
  fs::path output_dir;
  fs::path scratch_dir;
  std::string job_id;
  std::optional<std::vector<std::uint32_t>> pages;
  std::string source_lang;  // the job's codes
  std::string target_lang;
};

// The prepare request object without "id" and "cmd".
std::expected<nlohmann::json, PdfError> build_prepare_request(const PrepareRequestInputs& inputs);

// The last 30 standard-error lines of the worker during a window's requests.
// Safe from any thread.
class StderrTail {
 public:
  static constexpr std::size_t kCapacity = 30;
  // Trims the line, drops the oldest when full, keeps the line.
  void push(std::string_view line);
  std::vector<std::string> lines() const;
  // The line sink handed to the worker requests; valid while the tail lives.
  std::function<void(const std::string&)> sink();

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

}  // namespace kestrin_pdf::pdf2zh_invoke
