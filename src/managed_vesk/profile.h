#pragma once

// The built-in runtime profiles: one immutable table row per platform and kind
// of model server, fixing the model download, the optional server runtime pack
// and the loopback endpoint. Everything the managed runtime does (install,
// start, stop, status) starts from a row of this table.
//
// Entry points for other parts of the runtime:
//   profile_by_id            any row by exact id (disabled and foreign rows too)
//   candidate_profiles       the enabled rows of this build's platform, in table order
//   resolve_command_profile  the row a command's `profileId` argument names
//   summary_of               what the interface sees of a row
//
// All data is constant while the application runs; every function is pure and
// safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_fields.h"

namespace managed_vesk {

enum class RuntimeProviderKind : std::uint8_t {
  BatchChat = 0,  // batch-chat server shipped with the application (macOS)
  Lightning = 1,  // CUDA lightning batch server from a runtime pack; needs an NVIDIA GPU
  LlamaCpp = 2,   // llama.cpp server from a runtime pack; no tokenizer file
};

struct RuntimeProfile {
  std::string_view id;
  std::string_view providerId;
  std::string_view platformOs;
  std::string_view platformArch;
  std::string_view runtimeLabel;
  std::string_view hardwareRequirement;
  std::string_view backend;
  RuntimeProviderKind providerKind;
  std::string_view serverFilename;
  std::string_view tokenizerFilename;  // empty: the server needs none
  std::string_view modelId;
  std::string_view modelFilename;
  std::uint64_t modelSizeBytes;
  std::string_view modelSha256;
  std::span<const std::string_view> modelUrls;
  bool modelIsZip;
  std::span<const std::string_view> supportedDirections;
  std::string_view servedModelName;
  std::string_view healthPath;
  std::string_view batchChatPath;
  std::string_view bindHost;  // an IPv6 literal is written in brackets
  std::optional<std::string_view> runtimeWarning;
  std::optional<std::string_view> runtimePackId;
  std::optional<std::string_view> runtimePackFilename;
  std::optional<std::uint64_t> runtimePackSizeBytes;
  std::optional<std::string_view> runtimePackSha256;
  std::span<const std::string_view> runtimePackUrls;
  std::optional<std::string_view> runtimeLibSubdir;
  bool recommended;
  bool enabled;
};

// The default profile of this build: what a blank or absent profile id means.
inline constexpr std::string_view kDefaultProfileId = "linux-x64-llamacpp-vulkan";

namespace profile {

// The whole table, in table order.
std::span<const RuntimeProfile> all_profiles();

// The row whose id equals `id` byte for byte; disabled and foreign rows too.
const RuntimeProfile* profile_by_id(std::string_view id);

// The enabled rows of this build's platform, in table order.
std::span<const RuntimeProfile* const> candidate_profiles();

// The default profile's row.
const RuntimeProfile& default_profile();

// For the executable the tests build, never the shipped one: makes a row's
// model come from one URL with this digest and size, so that a test can serve
// a small model from a loopback mirror. Call before any other thread starts;
// false for an unknown id.
bool replace_model_source_for_test_build(std::string_view profile_id, std::string url,
                                         std::string sha256, std::uint64_t size_bytes);

}  // namespace profile

// Resolves a command's `profileId`: absent or blank means the default row;
// otherwise the trimmed id must name an enabled row of this build's platform.
std::expected<const RuntimeProfile*, std::string> resolve_command_profile(
    const std::optional<std::string>& profile_id);

// The same rules against a given platform pair; the command form above passes
// this build's pair.
std::expected<const RuntimeProfile*, std::string> resolve_command_profile_for(
    const std::optional<std::string>& profile_id, std::string_view os, std::string_view arch,
    std::string_view default_id);

// What the interface sees of a row: sixteen of its fields.
struct RuntimeProfileSummary {
  std::string id;
  std::string providerId;
  std::string platformOs;
  std::string platformArch;
  std::string runtimeLabel;
  std::string hardwareRequirement;
  bool recommended = false;
  std::optional<std::string> runtimeWarning;
  std::string backend;
  std::string modelFilename;
  std::uint64_t modelSizeBytes = 0;
  std::string modelSha256;
  std::vector<std::string> supportedDirections;
  std::string healthPath;
  std::string batchChatPath;
  std::string bindHost;
};
constexpr auto record_table(std::type_identity<RuntimeProfileSummary>) {
  namespace rf = kestrin_common::record_fields;
  using S = RuntimeProfileSummary;
  return rf::table("RuntimeProfileSummary", rf::field("id", &S::id),
                   rf::field("providerId", &S::providerId), rf::field("platformOs", &S::platformOs),
                   rf::field("platformArch", &S::platformArch),
                   rf::field("runtimeLabel", &S::runtimeLabel),
                   rf::field("hardwareRequirement", &S::hardwareRequirement),
                   rf::field("recommended", &S::recommended),
                   rf::field("runtimeWarning", &S::runtimeWarning), rf::field("backend", &S::backend),
                   rf::field("modelFilename", &S::modelFilename),
                   rf::field("modelSizeBytes", &S::modelSizeBytes),
                   rf::field("modelSha256", &S::modelSha256),
                   rf::field("supportedDirections", &S::supportedDirections),
                   rf::field("healthPath", &S::healthPath),
                   rf::field("batchChatPath", &S::batchChatPath), rf::field("bindHost", &S::bindHost));
}

RuntimeProfileSummary summary_of(const RuntimeProfile& profile);

// The variant name of a kind ("BatchChat", "Lightning", "LlamaCpp").
std::string_view kind_name(RuntimeProviderKind kind);

}  // namespace managed_vesk
