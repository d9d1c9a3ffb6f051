#include "common/clock.h"

#include <chrono>

namespace kestrin_common {

namespace {
template <class Unit>
std::uint64_t since_epoch() {
  const auto count =
      std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}
}  // namespace

std::uint64_t now_ms() { return since_epoch<std::chrono::milliseconds>(); }
std::uint64_t now_seconds() { return since_epoch<std::chrono::seconds>(); }

}  // namespace kestrin_common
