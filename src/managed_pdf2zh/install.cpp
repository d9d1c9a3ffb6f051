#include "managed_pdf2zh/install.h"

#include <system_error>

#include <fmt/core.h>

#include "common/strict_json.h"

namespace managed_pdf2zh::install {

std::string manifest_text(const Pdf2zhPackManifest& m) {
  namespace sj = kestrin_common::strict_json;
  sj::Writer w(sj::Form::Pretty);
  w.begin_object();
  w.member("schemaVersion", std::uint64_t{m.schema_version});
  w.member("profileId", m.profile_id);
  w.member("packFilename", m.pack_filename);
  w.member("sha256", m.sha256);
  w.key("sizeBytes");
  w.optional_u64(m.size_bytes);
  w.member("unpackedSizeBytes", m.unpacked_size_bytes);
  w.member("fileCount", m.file_count);
  w.member("symlinkCount", m.symlink_count);
  w.member("maxSingleFileBytes", m.max_single_file_bytes);
  w.member("sourceUrl", m.source_url);
  w.member("installedAt", m.installed_at);
  w.member("customPack", m.custom_pack);
  w.member("engineCapabilitySchemaVersion", std::uint64_t{m.engine_capability_schema_version});
  w.member("engineContractVersion", std::uint64_t{m.engine_contract_version});
  w.member("engineRevision", std::uint64_t{m.engine_revision});
  w.key("capabilities");
  w.strings(m.capabilities);
  w.end_object();
  return w.take();
}

std::expected<capabilities::Pdf2zhEngineCapabilities, std::string>
resolve_pack_engine_capabilities(const std::filesystem::path& pack_root,
                                 const profile::Pdf2zhProfile& profile, bool custom_pack,
                                 std::string_view archive_sha256, std::uint64_t archive_size) {
  auto claim = capabilities::read_pack_engine_capabilities(pack_root);
  if (claim) return claim;
  // A file that is there but fails its checks is refused for its own reason.
  std::error_code ec;
  const auto status = std::filesystem::status(pack_root / "engine-capabilities.json", ec);
  if (!ec && std::filesystem::exists(status)) return claim;
  if (!custom_pack && profile.trusts_legacy_capabilities && profile.sha256 &&
      *profile.sha256 == archive_sha256 && profile.size_bytes &&
      *profile.size_bytes == archive_size) {
    return capabilities::required_engine_capabilities();
  }
  return std::unexpected(fmt::format("组件缺少 {}，它可能是旧版组件", "engine-capabilities.json"));
}

}  // namespace managed_pdf2zh::install
