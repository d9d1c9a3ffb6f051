#pragma once

#include <cstdint>
#include <string>

namespace kestrin_common {

// Milliseconds since the Unix epoch from the system clock; 0 for a clock set
// before the epoch. Every timestamp the application stores comes from here.
std::uint64_t now_ms();

// Whole seconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_seconds();

}  // namespace kestrin_common
