// The pack installer's admission: decided by the stored phase alone, so an
// install that has stored its last progress does not hold the next one back,
// and its late finish leaves the next one's cancel flag in place.
#include <gtest/gtest.h>

#include <chrono>

#include "managed_pdf2zh/install_registry.h"

namespace {

using managed_pdf2zh::Pdf2zhInstallRegistry;
using managed_pdf2zh::install::Pdf2zhInstallPhase;

Pdf2zhInstallRegistry::Progress in_phase(Pdf2zhInstallPhase phase) {
  Pdf2zhInstallRegistry::Progress progress;
  progress.phase = phase;
  return progress;
}

TEST(Pdf2zhInstallRegistry, ThePhaseAdmitsAndOnlyTheLatestInstallsFinishReleases) {
  Pdf2zhInstallRegistry registry;
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(1); };
  EXPECT_FALSE(registry.request_cancel());
  EXPECT_TRUE(registry.wait_until_idle(soon()));

  const kestrin_common::CancelFlag first_flag;
  const auto first = registry.try_begin(first_flag, in_phase(Pdf2zhInstallPhase::Preflight));
  ASSERT_TRUE(first);
  for (const auto running : {Pdf2zhInstallPhase::Preflight, Pdf2zhInstallPhase::Downloading,
                             Pdf2zhInstallPhase::Verifying, Pdf2zhInstallPhase::Extracting}) {
    registry.update([&](auto& p) { p.phase = running; });
    EXPECT_FALSE(registry.try_begin(kestrin_common::CancelFlag{}, in_phase(Pdf2zhInstallPhase::Preflight)));
  }
  EXPECT_FALSE(registry.wait_until_idle(soon()));

  // The first install has failed but not yet finished: the next is admitted.
  registry.update([](auto& p) { p.phase = Pdf2zhInstallPhase::Failed; });
  const kestrin_common::CancelFlag second_flag;
  const auto second = registry.try_begin(second_flag, in_phase(Pdf2zhInstallPhase::Preflight));
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(registry.snapshot().phase, Pdf2zhInstallPhase::Preflight);

  registry.finish(*first);  // late: changes nothing for the second install
  EXPECT_FALSE(registry.wait_until_idle(soon()));
  EXPECT_TRUE(registry.request_cancel());
  EXPECT_TRUE(second_flag.is_cancelled());
  EXPECT_FALSE(first_flag.is_cancelled());

  registry.finish(*second);
  EXPECT_TRUE(registry.wait_until_idle(soon()));
  EXPECT_FALSE(registry.request_cancel());
}

}  // namespace
