#pragma once

#include <cstdint>
#include <string>

namespace kestrin_common {

// Milliseconds since the Unix epoch from the system clock; 0 for a clock set
// before the epoch. Every timestamp the application stores comes from here.
std::uint64_t now_ms();

// Whole seconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_seconds();

// ---- Settable clock for tests --------------------------------------------------

// From now on now_ms() answers `ms` (and now_seconds() its whole seconds) on
// every thread, until advance_frozen_clock() moves it or thaw_clock() hands
// back to the system clock. Only tests freeze the clock.
void freeze_clock_at(std::uint64_t ms);
void advance_frozen_clock(std::uint64_t ms);
void thaw_clock();

}  // namespace kestrin_common
