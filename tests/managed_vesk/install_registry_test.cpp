// The install registry's progress operations and the install options reader.
#include <gtest/gtest.h>

#include "install_fixture.h"
#include "managed_vesk/install_registry.h"

namespace kestrin_test {
namespace {

using managed_vesk::InstallRegistry;
using managed_vesk::install::InstallOptions;
using managed_vesk::install::InstallPhase;

TEST(InstallRegistryTest, ChangesOnAnEmptyRegistry) {
  TestProfile test;
  test.modelSizeBytes = 4242;
  InstallRegistry registry;
  registry.set_failed_message("boom");
  registry.set_cancelled();
  registry.set_failed_if_active("boom");
  EXPECT_EQ(registry.snapshot(), InstallRegistry::Progress::idle());

  registry.set_done(test.row(), "好了");
  const auto done = registry.snapshot();
  EXPECT_EQ(done.phase, InstallPhase::Done);
  EXPECT_EQ(done.bytesDone, 4242u);
  EXPECT_EQ(done.bytesTotal, 4242u);
  EXPECT_EQ(done.message, "好了");
}

TEST(InstallRegistryTest, FailureAfterCancellationKeepsCancelled) {
  InstallRegistry registry;
  const auto ticket = registry.try_take_running_marker();
  ASSERT_TRUE(ticket);
  InstallRegistry::Progress preflight;
  preflight.phase = InstallPhase::Downloading;
  registry.begin(*ticket, kestrin_common::CancelFlag{}, preflight);
  registry.set_cancelled();
  registry.set_failed_if_active("安装已取消。");
  EXPECT_EQ(registry.snapshot().phase, InstallPhase::Cancelled);
  EXPECT_FALSE(registry.snapshot().lastError.has_value());
}

TEST(InstallRegistryTest, TheRunningMarkerAdmitsOneInstallAndOnlyItsOwnerGivesItBack) {
  InstallRegistry registry;
  const auto first = registry.try_take_running_marker();
  ASSERT_TRUE(first);
  // Even while the stored phase says "failed" (a mirror reported before the
  // next one is tried), the install still runs.
  registry.begin(*first, kestrin_common::CancelFlag{}, InstallRegistry::Progress::idle());
  registry.set_failed_message("下载源失败");
  EXPECT_FALSE(registry.try_take_running_marker());
  registry.finish(*first + 1);  // not its owner
  EXPECT_FALSE(registry.try_take_running_marker());
  EXPECT_TRUE(registry.request_cancel());
  registry.finish(*first);
  EXPECT_FALSE(registry.request_cancel());
  EXPECT_TRUE(registry.try_take_running_marker());
}

TEST(InstallOptionsTest, ReadsKnownKeysAndRefusesWrongTypes) {
  const auto read = [](const char* text) {
    return kestrin_common::strict_json::read_parsed<InstallOptions>(nlohmann::json::parse(text));
  };
  const auto full = read(
      R"({"profileId":"p","repair":true,"proxyUrl":" http://h:1 ","runtimePackPath":"/a.zip",)"
      R"("runtimePackSha256":"ab","runtimePackSizeBytes":0,"other":[1]})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->profileId, "p");
  EXPECT_TRUE(full->repair);
  EXPECT_EQ(full->effective_proxy_url(), "http://h:1");
  EXPECT_EQ(full->runtimePackSizeBytes, 0u);

  const auto empty = read("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->repair);
  EXPECT_EQ(empty->effective_proxy_url(), std::nullopt);
  EXPECT_EQ(read(R"({"proxyUrl":"   "})")->effective_proxy_url(), std::nullopt);

  EXPECT_FALSE(read(R"({"repair":"yes"})").has_value());
  EXPECT_FALSE(read(R"({"runtimePackSizeBytes":-1})").has_value());
  EXPECT_FALSE(read(R"({"profileId":7})").has_value());
}

}  // namespace
}  // namespace kestrin_test
