// The managed runtime driven through the real application over its headless
// protocol: commands answer as the interface sees them, and no server outlives
// the application, whether it exits normally, exits during a start, or is
// killed outright.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "managed_vesk/layout.h"
#include "managed_vesk/profile.h"
#include "runtime_fixture.h"
#include "support/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using kestrin_test::eventually;
using kestrin_test::HeadlessDriver;
using kestrin_test::TempDir;
using Json = nlohmann::json;

// Lays out a home directory with a fake server and a model file where the default profile expects
// them, and drives the application from it. The driver is a member, so it is constructed before
// the constructor body puts those files in place.
struct HeadlessRuntime {
  explicit HeadlessRuntime(const std::string& knobs = "") {
    const auto layout = managed_vesk::layout::RuntimeLayout::resolve(
        home.path() / "xdg-data" / "com.kestrin.desktop", managed_vesk::profile::default_profile());
    // The server path is optional in a layout, so this fixture needs a default profile that has
    // one.
    server = *layout.runtimeServer;
    log = layout.runtimeLog;
    kestrin_test::install_fake_server(server, knobs);
    kestrin_test::write_file(layout.modelFile, "GGUF placeholder");
  }

  // The home directory must stay declared before the driver: the driver's initialiser reads its
  // path, and destruction in reverse order ends the driver before the directory goes away.
  TempDir home;
  fs::path server;
  fs::path log;
  HeadlessDriver kestrin{home.path(), {{"KESTRIN_RESOURCE_DIR", (home.path() / "res").string()}}};
};

TEST(HeadlessRuntime, CommandsAnswerOverTheProtocol) {
  HeadlessRuntime r;
  auto& k = r.kestrin;
  EXPECT_EQ(k.call("get_managed_vesk_hardware_support")["ok"],
            Json::parse(R"({"supported":true,"gpuName":null,"computeCapability":null,)"
                        R"("message":"Vulkan-capable GPU or CPU fallback"})"));
  // A null profile id selects the default profile, as do a missing one and the empty string used
  // further down.
  EXPECT_EQ(k.call("get_managed_vesk_install_plan", {{"profileId", nullptr}})["ok"]["ready"], true);
  EXPECT_EQ(k.call("get_managed_vesk_runtime_status")["ok"]["state"], "installed");
  EXPECT_EQ(k.call("get_managed_vesk_runtime_status", {{"profileId", "macos-arm64-webvesk"}})["err"],
            "Managed VESK runtime profile is disabled: macos-arm64-webvesk");
  EXPECT_EQ(k.call("diagnose_managed_vesk_connectivity")["ok"]["targetLoopbackOk"], true);
  EXPECT_EQ(k.call("repair_managed_vesk_connectivity")["ok"]["message"], "本机连接已经恢复，无需修复。");

  // The spaces around the id are deliberate: it has to be trimmed before the lookup.
  const Json started = k.call("start_managed_vesk_runtime", {{"profileId", " linux-x64-llamacpp-vulkan "}},
                              std::chrono::seconds(120));
  // The process id is read from the answer next, so a failed start must end the test here and show
  // the reply.
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const pid_t pid = started["ok"]["pid"].get<pid_t>();
  EXPECT_TRUE(kestrin_test::process_alive(pid));
  const Json status = k.call("get_managed_vesk_runtime_status", {{"profileId", ""}});
  EXPECT_EQ(status["ok"]["state"], "ready");
  EXPECT_EQ(status["ok"]["process"]["baseUrl"], started["ok"]["baseUrl"]);
  EXPECT_EQ(k.call("probe_managed_vesk_runtime")["ok"]["ok"], true);
  const Json summary = k.call("get_managed_vesk_runtime_logs_summary");
  EXPECT_EQ(summary["ok"]["logFile"], r.log.string());
  EXPECT_FALSE(summary["ok"]["logTail"].empty());
  EXPECT_EQ(k.call("stop_managed_vesk_runtime")["ok"], "本地 VESK 运行时已停止。");
  // There is no waiting here: by the time the stop command answers, the process must already be
  // gone.
  EXPECT_FALSE(kestrin_test::process_alive(pid));
  EXPECT_EQ(k.call("get_managed_vesk_runtime_status")["ok"]["state"], "stopped");
}

TEST(HeadlessRuntime, ExitStopsTheServer) {
  HeadlessRuntime r;
  const Json started = r.kestrin.call("start_managed_vesk_runtime", Json::object(), std::chrono::seconds(120));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const pid_t pid = started["ok"]["pid"].get<pid_t>();
  // End of input is the normal way to ask the application to quit, hence the expected exit code of
  // 0.
  r.kestrin.close_input();
  EXPECT_EQ(r.kestrin.wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(kestrin_test::process_alive(pid));
  // Searching by program path also finds a server process other than the one whose id was
  // reported.
  EXPECT_TRUE(kestrin_test::processes_running(r.server).empty());
}

TEST(HeadlessRuntime, ExitDuringAStartCancelsItAndLeavesNoServer) {
  // A server that would take ten minutes to become ready.
  HeadlessRuntime r("--ready-delay-ms 600000");
  auto& k = r.kestrin;
  const auto id = k.next_id();
  // The line is sent raw because call would wait for an answer that is not due for ten minutes.
  k.send_line(Json({{"id", id}, {"cmd", "start_managed_vesk_runtime"}, {"args", Json::object()}}).dump());
  // Input may be closed only once the server process exists. Otherwise the exit could come before
  // the start had launched anything, and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return !kestrin_test::processes_running(r.server).empty(); }));
  k.close_input();
  // The exit does not wait for the start's own 45 s deadline.
  ASSERT_TRUE(k.wait_exit(std::chrono::seconds(40)));
  EXPECT_TRUE(eventually([&] { return kestrin_test::processes_running(r.server).empty(); }));
}

TEST(HeadlessRuntime, KillingTheApplicationTakesTheServerWithIt) {
  HeadlessRuntime r;
  const Json started = r.kestrin.call("start_managed_vesk_runtime", Json::object(), std::chrono::seconds(120));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const pid_t pid = started["ok"]["pid"].get<pid_t>();
  // SIGKILL cannot be caught, so no cleanup code in the application runs and the server's end
  // cannot depend on it.
  ASSERT_EQ(::kill(r.kestrin.process().pid(), SIGKILL), 0);
  r.kestrin.wait_exit(std::chrono::seconds(30));
  // The server's end follows the application's death on its own time, so this polls and does not
  // check just once.
  EXPECT_TRUE(eventually([&] { return !kestrin_test::process_alive(pid); }));
  EXPECT_TRUE(kestrin_test::processes_running(r.server).empty());
}

}  // namespace

namespace {

// Whether this system lets us start a child as the init of a PID namespace.
bool pid_namespaces_allowed() {
  kestrin_common::ChildProcess::Options options;
  options.program = "/bin/true";
  options.die_with_parent = true;
  options.confinement = kestrin_common::ChildProcess::Confinement::PidNamespace;
  auto child = kestrin_common::ChildProcess::spawn(options);
  // A successful spawn is not enough, since the child may have started with another confinement.
  // The one it really got has to be asked for.
  return child && child->confinement() == kestrin_common::ChildProcess::Confinement::PidNamespace;
}

}  // namespace

// A worker in a session of its own is missed by a signal to the server's process group. A PID
// namespace still covers it, because the kernel kills all its members when the init process ends.
TEST(HeadlessRuntime, KillingTheApplicationTakesAWorkerThatLeftTheServersSessionWithIt) {
  TempDir pids;
  const fs::path worker_file = pids.path() / "worker.pid";
  HeadlessRuntime r("--detached-worker-pid-file " + worker_file.string());
  const Json started =
      r.kestrin.call("start_managed_vesk_runtime", Json::object(), std::chrono::seconds(120));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // The server wrote the file before it listened, so before it was ready.
  const pid_t worker = std::stoi(kestrin_test::read_file(worker_file));
  // A pidfd keeps referring to this very process even if its number is reused later, and it
  // becomes readable when the process ends.
  const int worker_fd = static_cast<int>(::syscall(SYS_pidfd_open, worker, 0));
  ASSERT_GE(worker_fd, 0);
  // A process whose session id equals its own id leads that session, which proves that the worker
  // really left the server's.
  ASSERT_EQ(::getsid(worker), worker);

  ASSERT_EQ(::kill(r.kestrin.process().pid(), SIGKILL), 0);
  r.kestrin.wait_exit(std::chrono::seconds(30));
  pollfd end{worker_fd, POLLIN, 0};
  // poll gives 1 once the worker has ended and 0 if 60 seconds pass first.
  const bool ended = ::poll(&end, 1, 60000) == 1;
  // A surviving worker is killed here, ahead of the skip and the checks, so that it does not
  // outlive the test on systems without PID namespaces.
  if (!ended) ::kill(worker, SIGKILL);
  ::close(worker_fd);
  if (!pid_namespaces_allowed()) GTEST_SKIP() << "this system refuses PID namespaces";
  EXPECT_TRUE(ended);
  EXPECT_TRUE(kestrin_test::processes_running(r.server).empty());
}
