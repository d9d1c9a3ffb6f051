#pragma once

// The install manifests: the model's "manifest.json" in the model directory
// and the runtime pack's in the runtime directory, each written atomically so
// a crash leaves the old or the new record, never a torn one.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "managed_vesk/layout.h"
#include "managed_vesk/profile.h"

namespace managed_vesk::install {

// The current UTC time to the second, "2026-06-07T12:34:56Z"; a clock before
// 1970 counts as the epoch.
std::string iso_now();
// The same form for a given number of seconds since the epoch.
std::string iso_utc(std::uint64_t seconds_since_epoch);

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
