#pragma once

// The resumable, verified download of a profile's model: into a ".part" file
// beside the target, resumed with a range request after an interruption,
// hashed while it is written, falling through the ranked mirrors, and renamed
// into place only once its size and SHA-256 match. Runs inside the install
// task; other tasks reach it only through the cancel flag and the registry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_flag.h"
#include "common/sha256.h"
#include "managed_vesk/install_registry.h"
#include "managed_vesk/layout.h"
#include "managed_vesk/mirrors.h"
#include "managed_vesk/profile.h"
#include "shell/app_handle.h"

namespace managed_vesk::install {

// The path's text with `suffix` appended to its last component.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Hashes the file into `hasher` in 256 KiB blocks, looking at the cancel flag
// before each; answers the bytes hashed (fewer than the file's size when
// cancelled) or the system's error text.
std::expected<std::uint64_t, std::string> rehash_existing_part(
    const std::filesystem::path& path, kestrin_common::sha256::Hasher& hasher,
    const kestrin_common::CancelFlag& cancel);

// The check of a model file that is already in place.
struct VerifyOutcome {
  enum class Kind { Good, Bad, Cancelled } kind = Kind::Good;
  std::string reason;  // for Bad
};
VerifyOutcome verify_existing_model(const std::filesystem::path& model_file,
                                    const RuntimeProfile& profile,
                                    const kestrin_common::CancelFlag& cancel);

// Removes what earlier installs left behind that is not an installation: the
// partial and rejected model files, the runtime pack archive and staging
// directories of interrupted extractions. The installed model, its manifest
// and the runtime directory stay until their replacements are verified.
std::expected<void, std::string> cleanup_download_artifacts(const layout::RuntimeLayout& layout);

// Outcome of one mirror attempt.
struct MirrorOutcome {
  enum class Kind { Succeeded, Cancelled, Failed, Fatal } kind = Kind::Succeeded;
  std::string message;
};

// One attempt at one mirror: HEAD, then GET (with Range when resuming), the
// body streamed into the partial file and the hasher.
MirrorOutcome download_from_mirror(const kestrin_shell::AppHandle& app, InstallRegistry& registry,
                                   const std::string& url,
                                   const InstallProxy& proxy,
                                   const RuntimeProfile& profile,
                                   const std::filesystem::path& partial,
                                   kestrin_common::sha256::Hasher& hasher,
                                   std::uint64_t& resume_offset,
                                   const kestrin_common::CancelFlag& cancel);

// The model download: ends with the verified model at the layout's model file
// and the URL that delivered it ("manual-model" for a profile without URLs),
// or with the message the install fails with ("安装已取消。" when cancelled).
// Every ending is recorded in the registry as it happens.
std::expected<std::string, std::string> download_model(const kestrin_shell::AppHandle& app,
                                                       InstallRegistry& registry,
                                                       const RuntimeProfile& profile,
                                                       const layout::RuntimeLayout& layout,
                                                       const InstallProxy& proxy,
                                                       const kestrin_common::CancelFlag& cancel);

}  // namespace managed_vesk::install
