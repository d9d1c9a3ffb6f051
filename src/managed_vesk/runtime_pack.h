#pragma once

// The server runtime pack of the profiles whose model server does not come
// with the application: obtained from a local archive, the ranked download
// URLs or the Downloads folder, checked for size and SHA-256, unpacked into a
// staging directory, made executable, checked for structure and (llama.cpp)
// a Vulkan device, given its manifest, and only then swapped into the runtime
// directory. Until that swap the previously installed pack stays in use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_flag.h"
#include "managed_vesk/install_registry.h"
#include "managed_vesk/layout.h"
#include "managed_vesk/mirrors.h"
#include "managed_vesk/profile.h"
#include "shell/app_handle.h"

namespace managed_vesk::install {

std::optional<std::uint64_t> effective_runtime_pack_size(const RuntimeProfile& profile,
                                                         const InstallOptions& options);
std::optional<std::string> effective_runtime_pack_sha(const RuntimeProfile& profile,
                                                      const InstallOptions& options);
std::optional<std::filesystem::path> resolve_explicit_runtime_pack(const InstallOptions& options);
std::optional<std::filesystem::path> resolve_downloads_runtime_pack(std::string_view archive_name);

std::expected<void, std::string> ensure_runtime_executable_permissions(
    const layout::RuntimeLayout& layout);
std::expected<void, std::string> validate_runtime_pack(const layout::RuntimeLayout& layout,
                                                       const RuntimeProfile& profile);
std::expected<void, std::string> validate_runtime_hardware_after_install(
    const layout::RuntimeLayout& layout, const RuntimeProfile& profile);

// "404 Not Found": the status and its reason phrase.
std::string status_with_reason(std::uint16_t status);

// Installs the pack. The error is the message the install fails with
// ("安装已取消。" when cancelled, which is recorded here; other failures are
// recorded by the caller).
std::expected<void, std::string> install_runtime_pack(const kestrin_shell::AppHandle& app,
                                                      InstallRegistry& registry,
                                                      const RuntimeProfile& profile,
                                                      const layout::RuntimeLayout& layout,
                                                      const InstallOptions& options,
                                                      const InstallProxy& proxy,
                                                      const kestrin_common::CancelFlag& cancel);

}  // namespace managed_vesk::install
