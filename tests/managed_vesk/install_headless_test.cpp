// The install commands through the real executable over `kestrin --headless`.
// The real profile table's mirrors are not on this machine, so the downloads
// go through a loopback proxy that refuses every tunnel: the flow runs for
// real up to its mirrors and no traffic leaves the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/mirror_server.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace kestrin_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<Json> progress_events(HeadlessDriver& driver) {
  std::vector<Json> out;
  while (auto notice = driver.next_notice(std::chrono::milliseconds(200))) {
    if ((*notice)["event"] == "managed-vesk://install-progress") out.push_back((*notice)["payload"]);
  }
  return out;
}

class InstallHeadlessTest : public ::testing::Test {
 protected:
  TempDir home;
  MirrorServer proxy;
  std::map<std::string, std::optional<std::string>> env = {
      {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}};
};

TEST_F(InstallHeadlessTest, ProgressCancelAndRefusedInstalls) {
  HeadlessDriver driver(home.path(), env);
  auto progress = driver.call("get_managed_vesk_install_progress");
  EXPECT_EQ(progress["ok"]["phase"], "idle");
  EXPECT_EQ(progress["ok"]["message"], "尚未开始下载。");
  EXPECT_EQ(driver.call("cancel_managed_vesk_install")["ok"],
            (Json{{"cancelled", false}, {"message", "当前没有正在进行的安装任务。"}}));

  // Refused before admission: nothing reaches the progress.
  EXPECT_EQ(driver.call("install_managed_vesk_runtime",
                        {{"options", {{"profileId", "macos-arm64-mlx"}}}})["err"],
            "Managed VESK runtime profile macos-arm64-mlx is not valid for linux-x86_64.");
  EXPECT_THAT(driver.call("install_managed_vesk_runtime", {{"options", {{"repair", "yes"}}}})["err"]
                  .get<std::string>(),
              HasSubstr("invalid type"));
  EXPECT_EQ(driver.call("get_managed_vesk_install_progress")["ok"]["phase"], "idle");

  // The default profile has no downloadable server pack: without a server
  // program in its runtime directory the install fails after admission.
  // The message says where the program goes and that nothing is downloaded.
  const auto runtime_server = driver.data_dir() / "com.kestrin.desktop" / "managed-vesk" /
                              "runtimes" / "llama-cpp-vulkan-b9775-linux-x64" / "llama-server";
  const std::string by_hand =
      "llama.cpp Vulkan 在 Linux 上没有可下载的运行包，Kestrin "
      "不会为它下载任何程序。请自行编译或下载 "
      "llama.cpp 的 llama-server 程序（连同它需要的库），放到 " +
      runtime_server.string() + " 并设为可执行，然后再安装或启动。";
  const auto failed = driver.call("install_managed_vesk_runtime");
  EXPECT_EQ(failed["err"], by_hand);
  const auto events = progress_events(driver);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["phase"], "preflight");
  EXPECT_EQ(events.back()["phase"], "failed");
  EXPECT_EQ(events.back()["lastError"], by_hand);
  EXPECT_EQ(driver.call("get_managed_vesk_install_progress")["ok"]["phase"], "failed");
  // The install stopped the (absent) server first; the profile still reads as
  // not installed, its missing program named where it goes.
  const auto status = driver.call("get_managed_vesk_runtime_status");
  EXPECT_EQ(status["ok"]["state"], "not-installed") << status.dump();
  EXPECT_EQ(status["ok"]["installPlan"]["items"][0]["message"], by_hand);
  driver.close_input();
  EXPECT_EQ(driver.wait_exit(), 0);
}

TEST_F(InstallHeadlessTest, ModelDownloadThroughARefusingProxyFailsCleanly) {
  HeadlessDriver driver(home.path(), env);
  // A server program in place, so the pack step is skipped.
  const auto runtime = driver.data_dir() / "com.kestrin.desktop" / "managed-vesk" / "runtimes" /
                       "llama-cpp-vulkan-b9775-linux-x64";
  write_file(runtime / "llama-server", "#!/bin/sh\n");
  const auto proxy_url = "http://user:hunter2-secret@127.0.0.1:" + std::to_string(proxy.port());

  const auto answer = driver.call("install_managed_vesk_runtime",
                                  {{"options", {{"proxyUrl", proxy_url}, {"repair", false}}}},
                                  std::chrono::seconds(120));
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  EXPECT_THAT(answer["err"].get<std::string>(), StartsWith("所有镜像都未能下载模型: HEAD 请求失败: "));
  EXPECT_THAT(answer.dump(), ::testing::Not(HasSubstr("hunter2")));
  const auto events = progress_events(driver);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["phase"], "preflight");
  EXPECT_EQ(events.back()["phase"], "failed");
  EXPECT_THAT(Json(events).dump(), ::testing::Not(HasSubstr("hunter2")));
  // Every request went to the proxy, as a tunnel it refused.
  ASSERT_FALSE(proxy.requests().empty());
  for (const auto& r : proxy.requests()) EXPECT_EQ(r.method, "CONNECT");
  // Nothing half-downloaded is left as a model.
  EXPECT_FALSE(fs::exists(driver.data_dir() / "com.kestrin.desktop" / "managed-vesk" / "models" /
                          "vesk7-g1d-0.4b-translate-gguf-q8" /
                          "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf"));
  driver.close_input();
  EXPECT_EQ(driver.wait_exit(), 0);
}

}  // namespace
}  // namespace kestrin_test
