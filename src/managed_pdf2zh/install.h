#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_flag.h"
#include "common/error.h"
#include "managed_pdf2zh/capabilities.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/profile.h"
#include "shell/app_handle.h"

// The layout pack installer: what it records about an installed pack, the
// capability decision it makes for a staged pack, and the install sequence
// from the accepted command to its answer. The sequence runs on the install
// command's task; the previous pack stays usable until the new one has been
// fetched, verified, unpacked, checked and swapped in, and comes back whole
// when anything after the swap fails.
namespace managed_pdf2zh::install {

// "manifest.json" as the installer writes it, keys in this order.
struct Pdf2zhPackManifest {
  std::uint32_t schema_version = 2;
  std::string profile_id;
  std::string pack_filename;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::uint64_t unpacked_size_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t symlink_count = 0;
  std::uint64_t max_single_file_bytes = 0;
  std::string source_url;
  std::string installed_at;  // milliseconds since the Unix epoch, decimal
  bool custom_pack = false;
  std::uint32_t engine_capability_schema_version = 0;
  std::uint32_t engine_contract_version = 0;
  std::uint32_t engine_revision = 0;
  std::vector<std::string> capabilities;
};

// The manifest's file text: pretty, two-space indent, no final newline.
std::string manifest_text(const Pdf2zhPackManifest& manifest);

// The capabilities to record for a staged pack: its own file when present and
// valid; for a pack without the file, the requirement itself only when the
// profile trusts legacy packs and the archive is exactly the profile's.
std::expected<capabilities::Pdf2zhEngineCapabilities, std::string>
resolve_pack_engine_capabilities(const std::filesystem::path& pack_root,
                                 const profile::Pdf2zhProfile& profile, bool custom_pack,
                                 std::string_view archive_sha256, std::uint64_t archive_size);

// The install sequence of an accepted install: fast path, source, limits,
// disk space, download or copy, verification, extraction, checks, activation,
// bytecode scrub, manifest and commit. Records its own transfer progress and
// the failures it announces itself; the caller records the rest.
std::expected<Pdf2zhInstallResult, std::string> install_inner(
    const kestrin_shell::AppHandle& app, Pdf2zhInstallRegistry& registry,
    const profile::Pdf2zhProfile& profile, const layout::Pdf2zhLayout& layout,
    const Pdf2zhInstallOptions& options, const kestrin_common::CancelFlag& cancel);

// The body of install_pdf2zh_pack for a resolved layout: admission, the
// preflight progress, the sequence, the final progress and the prewarm.
std::expected<Pdf2zhInstallResult, kestrin_common::Error> install_pack(
    const kestrin_shell::AppHandle& app, Pdf2zhInstallRegistry& registry,
    const profile::Pdf2zhProfile& profile, const layout::Pdf2zhLayout& layout,
    const Pdf2zhInstallOptions& options);

}  // namespace managed_pdf2zh::install

namespace managed_pdf2zh {

// The command `install_pdf2zh_pack`. Blocks until the install has ended.
std::expected<install::Pdf2zhInstallResult, kestrin_common::Error> install_pdf2zh_pack(
    const kestrin_shell::AppHandle& app, Pdf2zhInstallRegistry& registry,
    const std::optional<install::Pdf2zhInstallOptions>& options);

}  // namespace managed_pdf2zh
