#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Settings read from the environment. Every reader looks the variable up afresh
// on each call, so a test or a user changing it takes effect at once; any value
// it cannot use gives the caller's default.
namespace kestrin_common::env {

// The value with white space trimmed, or nothing when the variable is unset,
// not valid UTF-8 or blank.
std::optional<std::string_view> trimmed(const char* name);

// An unsigned decimal ("+" allowed, nothing else around the digits); unset,
// unreadable, overflowing or 0 gives `fallback`.
std::size_t positive_usize(const char* name, std::size_t fallback);
std::uint32_t positive_u32(const char* name, std::uint32_t fallback);

// A finite float within [min, max] (the lower bound excluded when asked);
// anything else gives `fallback`.
double f64_in_range(const char* name, double fallback, double min, double max,
                    bool min_exclusive = false);

}  // namespace kestrin_common::env
