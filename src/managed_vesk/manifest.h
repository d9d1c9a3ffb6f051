#pragma once

// The install manifests: the model's "manifest.json" in the model directory
// and the runtime pack's in the runtime directory, each written atomically so
// a crash leaves the old or the new record, never a torn one. Their time
// stamps come from lifecycle::iso_now.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "managed_vesk/layout.h"
#include "managed_vesk/profile.h"

namespace managed_vesk::install {

// Writes the model manifest; answers its path as display text.
std::expected<std::string, std::string> write_manifest(const layout::RuntimeLayout& layout,
                                                       const RuntimeProfile& profile,
                                                       std::string_view source_url);

// Writes the runtime pack manifest into the layout's runtime directory.
std::expected<void, std::string> write_runtime_manifest(const layout::RuntimeLayout& layout,
                                                        const RuntimeProfile& profile,
                                                        std::string_view sha256,
                                                        std::uint64_t size_bytes,
                                                        std::string_view source);

}  // namespace managed_vesk::install
