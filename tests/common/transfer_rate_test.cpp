#include "common/transfer_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using kestrin_common::TransferRate;
using std::chrono::milliseconds;

// Each reading measures from the one before it, whatever came between.
TEST(TransferRate, MeasuresEachStretchFromTheReadingBefore) {
  const auto start = TransferRate::Clock::time_point{} + std::chrono::hours(1);
  TransferRate rate(1000, start);
  struct Reading {
    milliseconds at;
    std::uint64_t offset;
    std::uint64_t speed;
  };
  const Reading readings[] = {
      {milliseconds(500), 1000 + 1048576, 2097152},  // 1 MiB in half a second
      {milliseconds(500), 1000 + 1048576, 0},        // nothing more, no time: no bytes
      {milliseconds(500), 1000 + 1048576 + 64, 64000},  // no time counts as 1 ms
      {milliseconds(1500), 10, 0},                   // the transfer started over
      {milliseconds(2500), 10 + 4096, 4096},
  };
  for (const auto& r : readings) {
    SCOPED_TRACE(r.offset);
    EXPECT_EQ(rate.measure(r.offset, start + r.at), r.speed);
    EXPECT_EQ(rate.last_time(), start + r.at);
  }
  // A restart measures from its own offset and time.
  rate.restart(0, start + milliseconds(3000));
  EXPECT_EQ(rate.measure(300, start + milliseconds(3100)), 3000u);
}

}  // namespace
