#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/page_state.h"
#include "shell/app_handle.h"

// Background compression of a PDF job's translated page artifacts with the
// layout pack's Python and PyMuPDF. A compressed file replaces an artifact only
// when it is a single page, keeps its text drawing and is more than 64 KiB
// smaller; the swap goes through a backup and re-checks the page state, so a
// page that a running translation changed meanwhile keeps its new artifact.
// At most one pass runs per job language.
namespace kestrin_pdf::page_artifact_compression {

namespace fs = std::filesystem;

struct CompressionCandidate {
  std::string translated_pdf_path;
  std::optional<std::string> artifact_version;
  std::optional<std::string> last_run_id;
  std::uint32_t page_number = 0;
};

struct CompressionPaths {
  fs::path target;
  fs::path temporary;
  fs::path backup;
};

// How long one compressor run may take before it is killed and the page's
// attempt counts as failed.
inline constexpr std::chrono::milliseconds kCompressorTimeLimit{std::chrono::minutes(5)};

// Whether `KESTRIN_PDF_PAGE_ARTIFACT_COMPRESSION` leaves compression on.
bool compression_enabled();

std::vector<CompressionCandidate> select_candidates(
    const std::vector<page_state::PdfPageTranslation>& pages,
    const std::optional<std::string>& run_id_filter);

const page_state::PdfPageTranslation* matching_page(
    const std::vector<page_state::PdfPageTranslation>& pages,
    const std::optional<std::string>& run_id_filter, const CompressionCandidate& candidate);

std::string compression_key(std::string_view job_id, std::string_view target_lang);
// False while a pass of the key runs or a hold covers the key.
bool try_register_compression_task(const std::string& key);
void unregister_compression_task(const std::string& key);

// Keeps compression off a scope: a compression key ("job-1:en"), every language
// of a job ("job-1:") or every job (""). While a hold lives, no pass of the
// scope starts, and a pass that runs stops before its next change of an
// artifact or the page state (the compressor child it may still wait on
// writes only its own temporary file). When the constructor returns, no such
// change is in progress. The PDF run holds its language, deletion its job and
// the local-data reset everything. Movable, not copyable; holds nest.
class CompressionHold {
 public:
  explicit CompressionHold(std::string scope);
  CompressionHold(CompressionHold&& other) noexcept;
  CompressionHold& operator=(CompressionHold&& other) noexcept;
  CompressionHold(const CompressionHold&) = delete;
  CompressionHold& operator=(const CompressionHold&) = delete;
  ~CompressionHold();

 private:
  void release();
  std::optional<std::string> scope_;
};

// True when a hold covers the key.
bool compression_held(std::string_view key);

// Waits until no pass of the scope runs (see CompressionHold); true when none does.
bool wait_until_no_compression(std::string_view scope, std::chrono::steady_clock::time_point deadline);

// Starts a pass in the background when compression is on, the pack's
// interpreter exists, the page state reads and has candidates, and no pass of
// this job language runs. Never fails; every obstacle ends it silently.
void schedule_background_compression(const kestrin_shell::AppHandle& app, std::string job_id,
                                     std::string target_lang, std::uint32_t source_page_count,
                                     std::optional<std::string> run_id_filter);

// One pass over the candidates, on the caller's thread.
void compress_page_artifacts(const fs::path& job_dir, const fs::path& interpreter,
                             const std::string& job_id, const std::string& target_lang,
                             std::uint32_t source_page_count,
                             const std::optional<std::string>& run_id_filter,
                             std::chrono::milliseconds time_limit = kCompressorTimeLimit);

// Restores backups a crash left without their artifact and removes leftover
// temporary files and backups; answers whether anything changed.
std::expected<bool, std::string> cleanup_stale_compression_files(const fs::path& job_dir,
                                                                 std::string_view target_lang);

}  // namespace kestrin_pdf::page_artifact_compression
