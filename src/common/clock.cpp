/*
 * Answers the time from the system clock or, while a flag is set, from a stored millisecond count.
 * Both are process-wide atomics, so every thread sees the same frozen time without a lock.
 */
#include "common/clock.h"

#include <atomic>
#include <chrono>

namespace kestrin_common {

namespace {
template <class Unit>
std::uint64_t since_epoch() {
  const auto count =
      std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}
std::atomic<bool> frozen{false};
std::atomic<std::uint64_t> frozen_ms{0};

}  // namespace

std::uint64_t now_ms() {
  if (frozen.load(std::memory_order_acquire)) return frozen_ms.load(std::memory_order_acquire);
  return since_epoch<std::chrono::milliseconds>();
}

std::uint64_t now_seconds() {
  // The frozen time is cut to whole seconds: 1999 ms answers 1.
  if (frozen.load(std::memory_order_acquire))
    return frozen_ms.load(std::memory_order_acquire) / 1000;
  return since_epoch<std::chrono::seconds>();
}

void freeze_clock_at(std::uint64_t ms) {
  // The time is stored before the flag, so a reader that sees the flag set also sees this time.
  frozen_ms.store(ms, std::memory_order_release);
  frozen.store(true, std::memory_order_release);
}

void advance_frozen_clock(std::uint64_t ms) { frozen_ms.fetch_add(ms, std::memory_order_acq_rel); }

void thaw_clock() { frozen.store(false, std::memory_order_release); }

}  // namespace kestrin_common
