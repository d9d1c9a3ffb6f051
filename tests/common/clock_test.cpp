// The settable clock: every timestamp of the application follows it.
#include <gtest/gtest.h>

#include <thread>

#include "common/clock.h"

namespace {

struct ThawGuard {
  // Thawing in a destructor covers each way out of the test, so a frozen value cannot leak into
  // later tests of the same process.
  ~ThawGuard() { kestrin_common::thaw_clock(); }
};

TEST(Clock, AFrozenClockAnswersItsValueOnEveryThreadUntilThawed) {
  ThawGuard guard;
  const std::uint64_t real = kestrin_common::now_ms();
  kestrin_common::freeze_clock_at(1'700'000'123'456);
  EXPECT_EQ(kestrin_common::now_ms(), 1'700'000'123'456u);
  EXPECT_EQ(kestrin_common::now_seconds(), 1'700'000'123u);
  std::uint64_t seen_elsewhere = 0;
  std::thread([&] { seen_elsewhere = kestrin_common::now_ms(); }).join();
  EXPECT_EQ(seen_elsewhere, 1'700'000'123'456u);
  // The step carries into the seconds: 123'456 + 1'544 = 125'000 ms, so now_seconds goes from
  // ...123 to ...125.
  kestrin_common::advance_frozen_clock(1'544);
  EXPECT_EQ(kestrin_common::now_ms(), 1'700'000'125'000u);
  EXPECT_EQ(kestrin_common::now_seconds(), 1'700'000'125u);
  kestrin_common::thaw_clock();
  EXPECT_GE(kestrin_common::now_ms(), real);
}

}  // namespace
