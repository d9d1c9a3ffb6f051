#pragma once

// The first half of the layout pack install: where the archive comes from and
// what it must be (URLs, digest, size, whether the source is custom), the
// safety limits, the disk-space check, the attempts that fetch it over HTTP or
// copy a local file, and its verification. All of it runs inside the install
// command's task; other tasks reach it only through the cancel flag and the
// registry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_flag.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/profile.h"
#include "shell/app_handle.h"

namespace managed_pdf2zh::install {

namespace fs = std::filesystem;

// The limits the extraction holds the archive to.
struct ArchiveLimits {
  std::uint64_t unpacked_bytes_limit = 0;
  std::uint64_t file_count_limit = 0;
  std::uint64_t symlink_count_limit = 0;
  std::uint64_t single_file_bytes_limit = 0;
};

// What one extraction unpacked.
struct ArchiveStats {
  std::uint64_t unpacked_size_bytes = 0;
  std::uint64_t file_count = 0;  // regular files and hard links
  std::uint64_t symlink_count = 0;
  std::uint64_t max_single_file_bytes = 0;
};

inline constexpr std::uint64_t kMaxArchiveDownloadBytes = 681'574'400;  // 650 MiB

// The effective source (each reads the environment again when called).
std::expected<std::vector<std::string>, std::string> effective_urls(
    const profile::Pdf2zhProfile& profile, const Pdf2zhInstallOptions& options);
std::optional<std::string> effective_sha(const profile::Pdf2zhProfile& profile,
                                         const Pdf2zhInstallOptions& options);
std::optional<std::uint64_t> effective_size(const profile::Pdf2zhProfile& profile,
                                            const Pdf2zhInstallOptions& options);
bool has_custom_pack_url(const Pdf2zhInstallOptions& options);

// A custom source reached over the network must name the digest it is
// checked against: the pack is code that the application runs. A local
// archive without a digest is judged after it has been copied
// (pack_trust.h: the build's own pack or a valid signature).
std::expected<void, std::string> check_custom_source_is_pinned(
    std::span<const std::string> urls, bool custom, const std::optional<std::string>& sha);

// 650 MiB without an expected size, else the size plus 64 KiB capped at 650 MiB.
std::expected<std::uint64_t, std::string> archive_download_limit(
    std::optional<std::uint64_t> expected_size);
std::expected<std::uint64_t, std::string> checked_download_size(std::uint64_t so_far,
                                                                std::uint64_t chunk,
                                                                std::uint64_t limit);
ArchiveLimits archive_limits_for(const profile::Pdf2zhProfile& profile);

// The regular-file bytes below `dir`, without following symbolic links.
std::expected<std::uint64_t, std::string> directory_regular_file_bytes(const fs::path& dir);

std::expected<void, std::string> ensure_disk_capacity(const layout::Pdf2zhLayout& layout,
                                                      const profile::Pdf2zhProfile& profile,
                                                      std::uint64_t download_estimate,
                                                      const ArchiveLimits& limits, bool custom);

// What one attempt needs besides its URL.
struct AttemptContext {
  const kestrin_shell::AppHandle& app;
  Pdf2zhInstallRegistry& registry;
  const Pdf2zhInstallOptions& options;
  const kestrin_common::CancelFlag& cancel;
  fs::path partial;
  std::optional<std::uint64_t> expected_size;
  std::uint64_t limit = 0;
};

std::expected<void, std::string> download_http(const AttemptContext& context,
                                               const std::string& url);
std::expected<void, std::string> copy_file_url(const AttemptContext& context,
                                               const fs::path& source);

// The local path of a "file://" URL (every leading repetition removed, the
// rest unchanged and undecoded); none for any other URL.
std::optional<fs::path> file_url_path(std::string_view url);

// The lowercase hexadecimal SHA-256 of a file, read in 256 KiB blocks with the
// cancel flag looked at before each.
std::expected<std::string, std::string> sha256_file(const fs::path& path,
                                                    const kestrin_common::CancelFlag& cancel);

}  // namespace managed_pdf2zh::install
