#pragma once

#include <chrono>
#include <cstdint>

namespace kestrin_common {

// The speed figure of a running transfer: the bytes per second between two
// readings of its offset. The downloads' progress shows it.
class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TransferRate(std::uint64_t offset = 0, Clock::time_point now = Clock::now())
      : last_time_(now), last_offset_(offset) {}

  // Measures anew from `offset` at `now` (a transfer that began again, or an
  // answer whose head has just come).
  void restart(std::uint64_t offset, Clock::time_point now = Clock::now()) {
    last_time_ = now;
    last_offset_ = offset;
  }

  // The bytes per second since the last reading, which `offset` at `now`
  // becomes. Less than a millisecond counts as one, so a burst never divides
  // by nothing; an offset below the last one (a transfer that started over)
  // counts as no bytes.
  std::uint64_t measure(std::uint64_t offset, Clock::time_point now = Clock::now()) {
    double seconds = std::chrono::duration<double>(now - last_time_).count();
    if (seconds < 0.001) seconds = 0.001;
    const std::uint64_t gained = offset > last_offset_ ? offset - last_offset_ : 0;
    restart(offset, now);
    return static_cast<std::uint64_t>(static_cast<double>(gained) / seconds);
  }

  // When the last reading was taken.
  Clock::time_point last_time() const { return last_time_; }

 private:
  Clock::time_point last_time_;
  std::uint64_t last_offset_;
};

}  // namespace kestrin_common
