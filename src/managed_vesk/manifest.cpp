/*
 * Records an install as JSON on disk, once for the model and once for the runtime pack. Both
 * writers fill an ordered record, serialise it in memory and only then replace the target in one
 * atomic write. Because the file is touched last, a record that cannot be serialised leaves the
 * existing manifest as it was. Failures come back as error text, including exceptions thrown while
 * serialising.
 */
#include "managed_vesk/manifest.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "managed_vesk/registry.h"

namespace managed_vesk::install {

namespace atomic_file = kestrin_common::atomic_file;


namespace {

// Indents by two spaces and keeps keys in insertion order, since the type is ordered_json. The
// strict handler throws on a string that is not valid UTF-8, so callers need the try block around
// this call.
std::string pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

}  // namespace

std::expected<std::string, std::string> write_manifest(const layout::RuntimeLayout& layout,
                                                       const RuntimeProfile& profile,
                                                       std::string_view source_url) {
  nlohmann::ordered_json record;
  record["schemaVersion"] = 1;
  record["profileId"] = profile.id;
  record["providerId"] = profile.providerId;
  record["filename"] = profile.modelFilename;
  record["sha256"] = profile.modelSha256;
  record["sizeBytes"] = profile.modelSizeBytes;
  record["sourceUrl"] = source_url;
  record["installedAt"] = lifecycle::iso_now();
  std::string bytes;
  try {
    bytes = pretty(record);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("manifest 序列化失败: {}", e.what()));
  }
  if (auto written = atomic_file::write_atomic(layout.modelManifest, bytes); !written) {
    return std::unexpected(fmt::format("写入 manifest 失败: {}", written.error()));
  }
  return atomic_file::display(layout.modelManifest);
}

std::expected<void, std::string> write_runtime_manifest(const layout::RuntimeLayout& layout,
                                                        const RuntimeProfile& profile,
                                                        std::string_view sha256,
                                                        std::uint64_t size_bytes,
                                                        std::string_view source) {
  // The path is optional in the layout, so this check must come before the dereference in the
  // write below.
  if (!layout.runtimeManifest) {
    return std::unexpected(std::string("Windows runtime layout 缺少 manifest 路径。"));
  }
  nlohmann::ordered_json record;
  record["schemaVersion"] = 1;
  record["profileId"] = profile.id;
  // A profile without a pack filename is recorded with an empty string, so the key is present
  // either way.
  record["archiveFilename"] = profile.runtimePackFilename.value_or("");
  record["sha256"] = sha256;
  record["sizeBytes"] = size_bytes;
  record["source"] = source;
  record["installedAt"] = lifecycle::iso_now();
  std::string bytes;
  try {
    bytes = pretty(record);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Windows runtime manifest 序列化失败: {}", e.what()));
  }
  if (auto written = atomic_file::write_atomic(*layout.runtimeManifest, bytes); !written) {
    return std::unexpected(fmt::format("写入 Windows runtime manifest 失败: {}", written.error()));
  }
  return {};
}

}  // namespace managed_vesk::install
