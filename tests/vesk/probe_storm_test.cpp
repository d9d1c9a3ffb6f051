// A storm of probes against a server that accepts and never answers, driven
// through the real application under a 4 GiB address-space limit: the
// application refuses what it cannot take, keeps what it took waiting, and
// still answers afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/silent_server.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

constexpr std::size_t kProbes = 1000;
constexpr const char* kBusyMessage = "同时进行的操作太多，请稍后再试。";

TEST(ProbeStorm, HangingProbesUnderAnAddressSpaceLimitLeaveTheApplicationAnswering) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
  // Each llama.cpp probe waits on a connection of its own.
  const std::string command = "probe_vesk_llama_cpp_chat";
  kestrin_test::SilentServer server;
  kestrin_test::TempDir home;
  kestrin_test::HeadlessDriver app(home.path(), {}, {"prlimit", "--as=4294967296", "--"});

  std::vector<json> ids;
  for (std::size_t i = 0; i < kProbes; ++i) {
    const json id = app.next_id();
    ids.push_back(id);
    app.send_line(
        json{{"id", id},
             {"cmd", command},
             {"args", {{"request", {{"baseUrl", server.base_url()}, {"timeoutMs", 600000}}}}}}
            .dump());
  }
  // Requests are taken in arrival order on one thread, so once this answer is
  // in, every probe has either gone to a worker or been answered as refused.
  ASSERT_TRUE(app.shell("windows").contains("ok"));
  std::size_t refused = 0;
  for (const json& id : ids) {
    auto answer = app.wait_answer(id, std::chrono::milliseconds(0));
    if (!answer) continue;
    ASSERT_EQ(answer->value("err", ""), kBusyMessage) << answer->dump();
    ++refused;
  }
  const std::size_t taken = kProbes - refused;
  EXPECT_GT(refused, 0u) << "no bound on the workers";
  ASSERT_GT(taken, 0u);

  // Every probe a worker took is now waiting on the server.
  ASSERT_TRUE(server.wait_accepted(taken, std::chrono::seconds(120)))
      << server.accepted() << " of " << taken << " connected";
  const json status = app.call("get_pdf2zh_worker_status");
  EXPECT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_TRUE(app.process().running());
}

}  // namespace
