/*
 * Derives the locations of an installed pack, reads the install record kept inside it, and judges
 * whether that record fits a profile. The judging runs in layers: managed_pack_ready looks for the
 * files first and then calls pack_manifest_compatibility, which loads the record through
 * read_record and ends in the capability validation. trusted_legacy_worker_capabilities adds
 * stricter conditions on top of the same check. Errors travel back as message strings in
 * std::expected, while the yes-or-no queries reduce them to false.
 */
#include "managed_pdf2zh/layout.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <type_traits>

#include <fmt/core.h>

#include "common/strict_json.h"
#include "common/text.h"
#include "managed_pdf2zh/capabilities.h"

namespace managed_pdf2zh::layout {

namespace sj = kestrin_common::strict_json;

namespace {

// A missing key and an explicit null both give an empty optional, so neither is an error. A value
// that is present must read as a 32-bit number, or the reader's error goes back to the caller.
std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const sj::ObjectReader& r,
                                                                     std::size_t i) {
  const sj::Value* value = r.find(i);
  if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>{};
  auto read = sj::read_u32(*value, r.source());
  if (!read) return std::unexpected(read.error());
  return std::optional<std::uint32_t>(*read);
}

// Binary mode keeps the bytes unchanged. An empty file sets the fail bit on `out`, not on `in`, so
// it comes back as an empty string and not as an error.
std::expected<std::string, std::string> read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("unreadable"));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("unreadable"));
  return out.str();
}

}  // namespace

// Any field that fails to read ends the parse with its error, so a caller never gets a half-filled
// manifest. The unnamed tag parameter carries no data and just ties this overload to its record
// type.
std::expected<Pdf2zhPackManifest, std::string> read_record(const sj::Value& value,
                                                           const sj::Source& source,
                                                           std::type_identity<Pdf2zhPackManifest>) {
  // The position in this array is the index passed to the reader calls below: 3 is "sha256", 10 is
  // "capabilities", 11 is "customPack". Inserting a key anywhere but at the end shifts the later
  // ones, and those calls must change with it.
  static constexpr std::string_view kKeys[] = {
      "schemaVersion",   "profileId",    "packFilename", "sha256",
      "sizeBytes",       "unpackedSizeBytes", "fileCount", "engineCapabilitySchemaVersion",
      "engineContractVersion", "engineRevision", "capabilities", "customPack"};
  auto r = sj::ObjectReader::open(value, "struct Pdf2zhPackManifest", kKeys, source);
  if (!r) return std::unexpected(r.error());
  Pdf2zhPackManifest m;
  // An absent version leaves the default 0, which is below the 2 from which
  // pack_manifest_compatibility demands the unpacked size and file count.
  if (r->find(0) != nullptr) {
    auto v = r->u32(0);
    if (!v) return std::unexpected(v.error());
    m.schema_version = *v;
  }
  // A missing identity field becomes an empty string here. It is the comparison with the profile
  // that later rejects it.
  auto profile_id = r->string_or(1, "");
  if (!profile_id) return std::unexpected(profile_id.error());
  auto pack_filename = r->string_or(2, "");
  if (!pack_filename) return std::unexpected(pack_filename.error());
  auto sha256 = r->optional_string(3);
  if (!sha256) return std::unexpected(sha256.error());
  auto size = r->optional_u64(4);
  if (!size) return std::unexpected(size.error());
  auto unpacked = r->optional_u64(5);
  if (!unpacked) return std::unexpected(unpacked.error());
  auto files = r->optional_u64(6);
  if (!files) return std::unexpected(files.error());
  auto schema = optional_u32(*r, 7);
  if (!schema) return std::unexpected(schema.error());
  auto contract = optional_u32(*r, 8);
  if (!contract) return std::unexpected(contract.error());
  auto revision = optional_u32(*r, 9);
  if (!revision) return std::unexpected(revision.error());
  auto words = r->list<std::string>(10, /*required=*/false);
  if (!words) return std::unexpected(words.error());
  if (r->find(11) != nullptr) {
    auto custom = r->boolean(11);
    if (!custom) return std::unexpected(custom.error());
    m.custom_pack = *custom;
  }
  m.profile_id = std::move(*profile_id);
  m.pack_filename = std::move(*pack_filename);
  m.sha256 = std::move(*sha256);
  m.size_bytes = *size;
  m.unpacked_size_bytes = *unpacked;
  m.file_count = *files;
  m.engine_capability_schema_version = *schema;
  m.engine_contract_version = *contract;
  m.engine_revision = *revision;
  m.capabilities = std::move(*words);
  return m;
}

std::expected<Pdf2zhPackManifest, std::string> parse_pack_manifest(std::string_view text) {
  return sj::read_text<Pdf2zhPackManifest>(text);
}

// The error_code overload keeps a failed lookup from throwing. A missing path yields a file type
// that is not regular, so the answer is false without looking at `ec`.
bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// The environment is read on every call. Setting the variable therefore changes how an already
// installed pack is judged, even when its own record does not say custom.
bool has_custom_pack_url_env() {
  const char* value = std::getenv("KESTRIN_PDF2ZH_PACK_URL");
  if (value == nullptr) return false;
  const std::string_view text(value);
  return kestrin_common::text::is_valid_utf8(text) && !kestrin_common::text::is_blank(text);
}

// With base "/data" and the directory name "p1", the pack directory is
// "/data/pdf2zh-sidecar/pack/p1". The manifest lies inside it, so renaming the pack directory
// carries its install record along.
Pdf2zhLayout Pdf2zhLayout::resolve(const fs::path& base, const profile::Pdf2zhProfile& profile) {
  Pdf2zhLayout layout;
  layout.root = base / "pdf2zh-sidecar";
  layout.pack_dir = layout.root / "pack" / fs::path(std::string(profile.pack_directory_name));
  layout.logs_dir = layout.root / "logs";
  layout.downloads_dir = layout.root / "downloads";
  layout.manifest_path = layout.pack_dir / "manifest.json";
  return layout;
}

std::expected<Pdf2zhLayout, std::string> Pdf2zhLayout::from_app(
    const kestrin_shell::AppHandle& app, const profile::Pdf2zhProfile& profile) {
  auto base = app.app_local_data_dir();
  if (!base) return std::unexpected(fmt::format("无法定位应用数据目录: {}", base.error()));
  return resolve(*base, profile);
}

std::expected<void, std::string> Pdf2zhLayout::ensure_dirs() const {
  // Directories that already exist are no error, and the first failure ends the loop. The pack
  // directory is left out because activation treats an existing one as a previous pack to move
  // aside.
  for (const fs::path* dir : {&root, &logs_dir, &downloads_dir}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
      return std::unexpected(fmt::format("无法创建 {}: {}",
                                         kestrin_common::text::to_utf8_lossy(dir->native()),
                                         ec.message()));
    }
  }
  return {};
}

// The choice follows the profile's platform, not the system this code was built for.
fs::path Pdf2zhLayout::python_path(const profile::Pdf2zhProfile& profile) const {
  if (profile.platform_os == "windows") return pack_dir / "python" / "python.exe";
  return pack_dir / "python" / "bin" / "python";
}

fs::path Pdf2zhLayout::babeldoc_cache_dir() const { return pack_dir / "assets" / "babeldoc"; }

fs::path Pdf2zhLayout::model_path() const { return pack_dir / "models" / kModelFileName; }

bool Pdf2zhLayout::has_required_babeldoc_fonts() const {
  const fs::path fonts = babeldoc_cache_dir() / "fonts";
  for (const char* name : kRequiredFonts) {
    if (!names_regular_file(fonts / name)) return false;
  }
  return true;
}

// The file checks run first and short-circuit, so the manifest is parsed last. The reason for a
// mismatch is dropped here; call pack_manifest_compatibility to obtain it.
bool Pdf2zhLayout::managed_pack_ready(const profile::Pdf2zhProfile& profile) const {
  return names_regular_file(pack_dir / fs::path(std::string(profile.entry))) &&
         names_regular_file(model_path()) && has_required_babeldoc_fonts() &&
         pack_manifest_compatibility(profile).has_value();
}

// Checks go from identity to hash and size, then to the unpacked figures, then to capabilities;
// the first mismatch decides the message.
std::expected<void, std::string> Pdf2zhLayout::pack_manifest_compatibility(
    const profile::Pdf2zhProfile& profile) const {
  auto text = read_file_text(manifest_path);
  if (!text || !kestrin_common::text::is_valid_utf8(*text)) {
    return std::unexpected("组件缺少安装记录");
  }
  auto manifest = parse_pack_manifest(*text);
  if (!manifest) return std::unexpected("组件安装记录无法解析");
  if (manifest->profile_id != profile.id || manifest->pack_filename != profile.pack_filename) {
    return std::unexpected("组件平台或文件身份与当前 profile 不匹配");
  }
  // Either source marks the pack as custom. The profile's hash and sizes then do not apply, so the
  // record's hash is checked for form alone: exactly 64 lower-case hex digits, and one "A" among
  // them fails.
  const bool custom = manifest->custom_pack || has_custom_pack_url_env();
  if (custom) {
    const auto& sha = manifest->sha256;
    const bool valid = sha && sha->size() == 64 && sha->find_first_not_of("0123456789abcdef") ==
                                                       std::string::npos;
    if (!valid) return std::unexpected("自定义组件安装记录缺少有效 SHA-256");
  } else {
    // A profile without a hash skips this comparison, but once it has one, a record lacking a hash
    // counts as a mismatch.
    if (profile.sha256 && (!manifest->sha256 || *manifest->sha256 != *profile.sha256)) {
      return std::unexpected("组件 SHA-256 与当前 profile 不匹配");
    }
    // This compares two optionals, so an absent size in the record differs from a set size in the
    // profile and fails.
    if (profile.size_bytes && manifest->size_bytes != profile.size_bytes) {
      return std::unexpected("组件大小与当前 profile 不匹配");
    }
  }
  // From version 2 both figures must be present, even for a custom pack; comparing them with the
  // profile is left to packs that are not custom.
  if (manifest->schema_version >= 2) {
    if (!manifest->unpacked_size_bytes) return std::unexpected("组件安装记录缺少解压体积");
    if (!manifest->file_count) return std::unexpected("组件安装记录缺少文件数");
    if (!custom) {
      if (profile.unpacked_size_bytes &&
          *profile.unpacked_size_bytes != *manifest->unpacked_size_bytes) {
        return std::unexpected("组件解压体积与当前 profile 不匹配");
      }
      if (profile.file_count && *profile.file_count != *manifest->file_count) {
        return std::unexpected("组件文件数与当前 profile 不匹配");
      }
    }
  }
  return capabilities::validate_installed_capabilities(
      manifest->engine_capability_schema_version, manifest->engine_contract_version,
      manifest->engine_revision, manifest->capabilities);
}

// Every condition must hold: the profile opts in, nothing marks the pack as custom, and the full
// compatibility check passes as well.
bool Pdf2zhLayout::trusted_legacy_worker_capabilities(
    const profile::Pdf2zhProfile& profile) const {
  if (!profile.trusts_legacy_capabilities || has_custom_pack_url_env()) return false;
  std::error_code ec;
  const auto status = fs::status(pack_dir / "engine-capabilities.json", ec);
  if (!ec && fs::exists(status)) return false;
  auto text = read_file_text(manifest_path);
  if (!text) return false;
  auto manifest = parse_pack_manifest(*text);
  if (!manifest || manifest->custom_pack) return false;
  // Unlike pack_manifest_compatibility, a hash or size absent on either side is a refusal here,
  // not a skipped comparison.
  if (!profile.sha256 || !manifest->sha256 || *profile.sha256 != *manifest->sha256) return false;
  if (!profile.size_bytes || !manifest->size_bytes || *profile.size_bytes != *manifest->size_bytes) {
    return false;
  }
  return pack_manifest_compatibility(profile).has_value();
}

}  // namespace managed_pdf2zh::layout
