#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "managed_pdf2zh/profile.h"

// The paths of the layout pack under "pdf2zh-sidecar" in the application's
// local data directory, the file-level readiness of an installed pack, and the
// comparison of its install record with the profile. Plain functions over the
// file system and the environment: no lock, no state, safe from any thread;
// every call reads the disk afresh.
namespace managed_pdf2zh::layout {

namespace fs = std::filesystem;

// "manifest.json" as the readiness checks read it: twelve known keys, each
// optional; null means absent for the optional ones.
struct Pdf2zhPackManifest {
  std::uint32_t schema_version = 0;
  std::string profile_id;
  std::string pack_filename;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> unpacked_size_bytes;
  std::optional<std::uint64_t> file_count;
  std::optional<std::uint32_t> engine_capability_schema_version;
  std::optional<std::uint32_t> engine_contract_version;
  std::optional<std::uint32_t> engine_revision;
  std::vector<std::string> capabilities;
  bool custom_pack = false;
};

// Parses a manifest text; the error is the reader's description.
std::expected<Pdf2zhPackManifest, std::string> parse_pack_manifest(std::string_view text);

inline constexpr const char* kModelFileName = "doclayout_yolo_docstructbench_imgsz1024.onnx";
inline constexpr const char* kRequiredFonts[] = {
    "SourceHanSansCN-Regular.ttf", "SourceHanSansCN-Bold.ttf", "GoNotoKurrent-Regular.ttf"};

struct Pdf2zhLayout {
  fs::path root;
  fs::path pack_dir;
  fs::path logs_dir;
  fs::path downloads_dir;
  fs::path manifest_path;

  // Pure path arithmetic.
  static Pdf2zhLayout resolve(const fs::path& base, const profile::Pdf2zhProfile& profile);
  // From the application's local data directory; "无法定位应用数据目录: {}".
  static std::expected<Pdf2zhLayout, std::string> from_app(const kestrin_shell::AppHandle& app,
                                                           const profile::Pdf2zhProfile& profile);

  // Creates root, logs and downloads (not the pack); "无法创建 {}: {}".
  std::expected<void, std::string> ensure_dirs() const;
  fs::path python_path(const profile::Pdf2zhProfile& profile) const;
  fs::path babeldoc_cache_dir() const;
  fs::path model_path() const;
  fs::path worker_dir() const { return root / "worker"; }
  bool has_required_babeldoc_fonts() const;
  bool managed_pack_ready(const profile::Pdf2zhProfile& profile) const;
  // The installed manifest against the profile and the requirement.
  std::expected<void, std::string> pack_manifest_compatibility(
      const profile::Pdf2zhProfile& profile) const;
  bool trusted_legacy_worker_capabilities(const profile::Pdf2zhProfile& profile) const;
};

// A regular file, or a symbolic link that leads to one.
bool names_regular_file(const fs::path& path);

// `KESTRIN_PDF2ZH_PACK_URL` holds valid UTF-8 that is not blank.
bool has_custom_pack_url_env();

}  // namespace managed_pdf2zh::layout
