#include <signal.h>

#include <gtest/gtest.h>

#include "pdf2zh_fixture.h"
#include "support/headless_driver.h"

namespace {

using namespace kestrin_test;

// Worker processes of this test's data directory still alive.
int live_workers(const fs::path& data_dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmdline;
    try {
      cmdline = read_file(entry.path() / "cmdline");
    } catch (...) {
      continue;
    }
    if (cmdline.find((data_dir / "com.kestrin.desktop" / "pdf2zh-sidecar").string()) !=
            std::string::npos &&
        cmdline.find("kestrin_pdf2zh_worker.py") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST(HeadlessPdf2zh, CommandsEventsAndExitWithAWorkerRunning) {
  TempDir home;
  HeadlessDriver driver(home.path());
  const auto local = driver.data_dir() / "com.kestrin.desktop";

  auto idle = driver.call("get_pdf2zh_worker_status");
  EXPECT_EQ(idle["ok"],
            Json::parse(R"({"state":"idle","message":null,"code":null,"importMs":null,)"
                        R"("warmupStep":null,"warmupTotalSteps":null,"warmupLabel":null})"));
  EXPECT_EQ(driver.call("get_pdf2zh_prepare_cache_status")["ok"],
            Json::parse(R"({"readyJobIds":[]})"));
  EXPECT_EQ(driver.call("get_pdf2zh_status")["ok"]["state"], "not-installed");
  // Without a pack the start is refused with the status message.
  auto refused = driver.call("prewarm_pdf2zh_worker");
  EXPECT_NE(refused["err"].get<std::string>().find("尚未安装 PDF 版面处理组件"), std::string::npos);

  install_built_pack(local);
  auto status = driver.call("get_pdf2zh_status")["ok"];
  EXPECT_EQ(status["state"], "installed");
  EXPECT_EQ(status["message"], "PDF 版面处理已就绪。");
  EXPECT_EQ(status["paths"]["bin"], (local / "pdf2zh-sidecar/pack/linux-x64/bin/pdf2zh").string());

  auto warmed = driver.call("prewarm_pdf2zh_worker", Json::object(), std::chrono::seconds(120));
  EXPECT_EQ(warmed["ok"], true) << warmed;
  std::vector<std::string> states;
  bool cache_status = false;
  while (auto notice = driver.next_notice(std::chrono::seconds(5))) {
    if ((*notice)["event"] == "kestrin-pdf2zh-worker-status") {
      states.push_back((*notice)["payload"]["state"]);
    }
    if ((*notice)["event"] == "kestrin-pdf2zh-prepare-cache-status") cache_status = true;
    if (cache_status && !states.empty() && states.back() == "ready") break;
  }
  EXPECT_TRUE(cache_status);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "ready");
  // The refused start announced "not-installed"; the start itself "starting" three times.
  EXPECT_EQ(std::count(states.begin(), states.end(), "starting"), 3);
  EXPECT_EQ(driver.call("get_pdf2zh_worker_status")["ok"]["state"], "ready");
  ASSERT_EQ(live_workers(driver.data_dir()), 1);

  // Exit with the worker running: the application stops it and leaves nothing.
  driver.close_input();
  EXPECT_EQ(driver.wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(live_workers(driver.data_dir()), 0);
}

TEST(HeadlessPdf2zh, WorkerDiesWithAKilledApplication) {
  TempDir home;
  HeadlessDriver driver(home.path());
  // The application is up (its start-up work is done) before the pack is
  // installed beside it.
  ASSERT_EQ(driver.call("get_pdf2zh_status")["ok"]["state"], "not-installed");
  install_built_pack(driver.data_dir() / "com.kestrin.desktop");
  ASSERT_EQ(driver.call("prewarm_pdf2zh_worker", Json::object(), std::chrono::seconds(120))["ok"],
            true);
  ASSERT_EQ(live_workers(driver.data_dir()), 1);
  ::kill(driver.process().pid(), SIGKILL);
  driver.wait_exit(std::chrono::seconds(30));
  // The kernel's parent-death signal reaches the worker; wait for it to go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (live_workers(driver.data_dir()) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(live_workers(driver.data_dir()), 0);
}

}  // namespace

namespace {

// The install commands and their event over the application, set up the way
// the README's run command sets it up: the pack's file:// URL and digest in
// the environment, and `install_pdf2zh_pack` without options.
TEST(HeadlessPdf2zh, InstallCommandsAndTheirEvent) {
  TempDir home;
  const std::string sha(*managed_pdf2zh::profile::current_profile().sha256);
  HeadlessDriver driver(home.path(), {{"KESTRIN_PDF2ZH_PACK_URL", "file://" + kPackArchive.string()},
                                      {"KESTRIN_PDF2ZH_PACK_SHA256", sha}});
  auto idle = driver.call("get_pdf2zh_install_progress")["ok"];
  EXPECT_EQ(idle["phase"], "idle");
  EXPECT_EQ(idle["message"], "尚未开始安装 PDF 版面处理组件。");
  auto none = driver.call("cancel_pdf2zh_install")["ok"];
  EXPECT_EQ(none, Json::parse(R"({"cancelled":false,"message":"当前没有正在进行的 PDF 版面处理组件安装任务。"})"));
  auto bad = driver.call("install_pdf2zh_pack", {{"options", {{"packSizeBytes", -1}}}});
  EXPECT_TRUE(bad.contains("err")) << bad;
  EXPECT_EQ(driver.call("get_pdf2zh_install_progress")["ok"]["phase"], "idle");

  auto installed = driver.call("install_pdf2zh_pack", Json::object(), std::chrono::seconds(120));
  ASSERT_TRUE(installed.contains("ok")) << installed;
  EXPECT_EQ(installed["ok"]["installed"], true);
  EXPECT_EQ(installed["ok"]["phase"], "done");
  EXPECT_EQ(installed["ok"]["sourceUrl"], "file://" + kPackArchive.string());
  EXPECT_EQ(installed["ok"]["message"], "PDF 版面处理组件已安装。");
  std::vector<std::string> phases;
  while (auto notice = driver.next_notice(std::chrono::seconds(5))) {
    if ((*notice)["event"] != "managed-pdf2zh://install-progress") continue;
    const std::string phase = (*notice)["payload"]["phase"];
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    if (phase == "done") break;
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"preflight", "downloading", "verifying",
                                              "extracting", "done"}));
  EXPECT_EQ(driver.call("get_pdf2zh_install_progress")["ok"]["phase"], "done");
  EXPECT_EQ(driver.call("get_pdf2zh_status")["ok"]["state"], "installed");
  // The post-install prewarm starts the worker on the new pack.
  bool ready = false;
  while (auto notice = driver.next_notice(std::chrono::seconds(60))) {
    if ((*notice)["event"] == "kestrin-pdf2zh-worker-status" &&
        (*notice)["payload"]["state"] == "ready") {
      ready = true;
      break;
    }
  }
  EXPECT_TRUE(ready);
  driver.close_input();
  EXPECT_EQ(driver.wait_exit(std::chrono::seconds(60)), 0);
}

}  // namespace
