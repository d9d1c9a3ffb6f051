#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managed_pdf2zh/capabilities.h"
#include "managed_pdf2zh/profile.h"

// What the pack installer records about an installed pack, and the capability
// decision it makes for a staged pack.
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

}  // namespace managed_pdf2zh::install
