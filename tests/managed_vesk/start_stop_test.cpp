/*
 * Runs the whole life of a managed server against a small fake model server whose behaviour is
 * chosen by the options given to install. Tests start it through the public calls and compare the
 * answer, the status JSON, captured stderr, the log and the real process table, so that what is
 * reported and what is running have to agree. The registry in the fixture carries the state from
 * start to status, probe and stop, which is why the calls of one test share one fixture. Later
 * tests plant servers left by an earlier run and repeat start and stop to look for leftovers.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "managed_vesk/lifecycle.h"
#include "managed_vesk/status.h"
#include "runtime_fixture.h"
#include "support/answer_text.h"

namespace {

namespace fs = std::filesystem;
using kestrin_test::eventually;
using kestrin_test::RuntimeFixture;
using Json = nlohmann::json;

// An answer as the interface receives it, parsed.
template <class T>
Json parse(const T& answer) {
  return Json::parse(kestrin_test::answer_text(answer));
}

// Used both as the expected command line and as the command line of the planted stale servers, so
// a change to the real arguments must be made here too. The fallback form differs in two places:
// the layer count turns from "auto" to "0", and "--device none" is added at the end.
std::vector<std::string> expected_llama_args(const RuntimeFixture& f, std::uint16_t port,
                                             bool cpu_fallback) {
  std::vector<std::string> args{f.server().string(), "--model", f.model().string(), "--host",
                                "127.0.0.1", "--port", std::to_string(port), "--alias",
                                "vesk-translate", "--ctx-size", "16384", "--gpu-layers",
                                cpu_fallback ? "0" : "auto", "--parallel", "16"};
  if (cpu_fallback) args.insert(args.end(), {"--device", "none"});
  return args;
}

// A status read is not passive: it also notices and records a server that has exited, which the
// test of a killed server relies on. On failure it returns a null JSON value, so the caller can go
// on.
Json status_of(RuntimeFixture& f) {
  auto s = managed_vesk::get_managed_vesk_runtime_status(f.app, f.registry, std::nullopt);
  EXPECT_TRUE(s) << s.error();
  return s ? parse(*s) : Json();
}

// The result refers into the status passed in, so that object must outlive it; callers keep it in
// a named variable. The static null gives an unknown id something to refer to.
const Json& profile_status(const Json& status, const std::string& id) {
  for (const auto& entry : status["profileStatuses"]) {
    if (entry["profile"]["id"] == id) return entry;
  }
  static const Json none;
  return none;
}

TEST(ManagedRuntimeStart, StartReadyProbeStop) {
  RuntimeFixture f;
  // The delay makes the server refuse readiness for 300 ms, so a start that returned right after
  // launching it would be caught by the checks below.
  f.install("--ready-delay-ms 300");
  auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const Json result = parse(*started);
  // The port is picked during the start, so the expected URL, arguments and log line are all built
  // from the answer.
  const auto port = result["port"].get<std::uint16_t>();
  const auto pid = result["pid"].get<pid_t>();
  EXPECT_EQ(result["baseUrl"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(result["message"], "本地 VESK 运行时已就绪。");
  EXPECT_EQ(result["command"].get<std::vector<std::string>>(), expected_llama_args(f, port, false));
  // The reported command is compared with the same list as the arguments the kernel holds for the
  // running process, so the answer cannot differ from what was launched.
  EXPECT_EQ(kestrin_test::proc_cmdline(pid), expected_llama_args(f, port, false));
  // Its own process group, so that the whole group can be killed.
  EXPECT_EQ(::getpgid(pid), pid);

  const Json status = status_of(f);
  EXPECT_EQ(status["state"], "ready");
  // The message describes the installed files and stays the same while the server runs; the state
  // field is what tells the two apart.
  EXPECT_EQ(status["message"], "Managed VESK runtime is installed and can be started.");
  EXPECT_EQ(status["process"]["pid"], pid);
  EXPECT_EQ(status["process"]["baseUrl"], result["baseUrl"]);
  EXPECT_EQ(status["process"]["startedAt"], result["startedAt"]);
  EXPECT_EQ(status["process"]["cpuFallback"], false);
  const Json& llama = profile_status(status, "linux-x64-llamacpp-vulkan");
  EXPECT_EQ(llama["state"], "ready");
  EXPECT_EQ(llama["process"]["pid"], pid);
  // The CUDA row has no NVIDIA tool here: unsupported, whatever the registry says.
  const Json& cuda = profile_status(status, "linux-x64-vesk-lightning-cuda");
  EXPECT_EQ(cuda["state"], "unsupported");
  EXPECT_EQ(cuda["message"], "无法读取 NVIDIA GPU 信息。请确认显卡驱动已正确安装。");
  // The running server belongs to the other profile, so this entry must not show its pid.
  EXPECT_EQ(cuda["process"]["pid"], nullptr);

  auto probe = managed_vesk::probe_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(parse(*probe)["ok"], true);
  EXPECT_EQ(parse(*probe)["statusCode"], 200);
  EXPECT_EQ(parse(*probe)["baseUrl"], result["baseUrl"]);
  EXPECT_EQ(parse(*probe)["message"], "/v1/models 探测成功。");

  // The server's own output lands in the runtime log.
  auto summary = managed_vesk::get_managed_vesk_runtime_logs_summary(f.app, std::nullopt);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(parse(*summary)["logFile"], f.layout().runtimeLog.string());
  // Dumping the whole array to one text finds the line wherever it stands in the tail.
  const std::string log_text = parse(*summary)["logTail"].dump();
  EXPECT_NE(log_text.find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(parse(*summary)["message"],
            "已读取 " + std::to_string(parse(*summary)["logTail"].size()) + " 行运行时日志。");

  auto stopped = managed_vesk::stop_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, "本地 VESK 运行时已停止。");
  // Stop returns only when the process is gone, so no waiting is needed before this check.
  EXPECT_FALSE(kestrin_test::process_alive(pid));
  const Json after = status_of(f);
  EXPECT_EQ(after["state"], "stopped");
  EXPECT_EQ(after["process"]["pid"], nullptr);
  EXPECT_EQ(after["process"]["baseUrl"], nullptr);
  EXPECT_EQ(after["process"]["startedAt"], nullptr);
  // The profile id outlives the stop, while the pid, URL and start time are cleared.
  EXPECT_EQ(after["process"]["profileId"], "linux-x64-llamacpp-vulkan");

  auto idle_probe = managed_vesk::probe_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(idle_probe);
  // Probing with no server is a successful call with a negative answer: no request is made, so
  // there is no status code and the latency is 0.
  EXPECT_EQ(parse(*idle_probe),
            Json::parse(R"({"ok":false,"statusCode":null,"latencyMs":0,"baseUrl":null,)"
                        R"("message":"本地 VESK 运行时未在运行。"})"));
  // Stopping twice is allowed; the second call succeeds and only the message tells that nothing
  // was running.
  auto again = managed_vesk::stop_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "本地 VESK 运行时未在运行。");
}

TEST(ManagedRuntimeStart, ServerThatExitsAtOnceFailsWithItsLog) {
  RuntimeFixture f;
  f.install("--exit-at-start 1");
  auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_FALSE(started);
  // The words "exit status" appear twice because the label is followed by a status text that
  // begins with the same words.
  const std::string expected_head = "Sidecar 进程在就绪前退出 (exit status: exit status: 1)。\n日志文件: " +
                                    f.layout().runtimeLog.string() + "\n--- sidecar log ---\n";
  // Only the head is compared exactly, since the log lines after it can vary.
  EXPECT_EQ(started.error().message.rfind(expected_head, 0), 0u) << started.error();
  EXPECT_NE(started.error().message.find("[fake-model-server] exiting at start as asked"),
            std::string::npos);
  // Not a Vulkan failure: no second attempt.
  EXPECT_EQ(started.error().message.find("--gpu-layers 0"), std::string::npos);
  const Json status = status_of(f);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(started.error().code, kestrin_common::ErrorCode::StartFailed);
  // The error returned to the caller and the one kept for later status reads must have the same
  // text, so the interface can show it again.
  EXPECT_EQ(status["process"]["lastError"], started.error().message);
  EXPECT_EQ(status["process"]["lastErrorCode"], "start-failed");
  EXPECT_EQ(status["process"]["pid"], nullptr);
  EXPECT_TRUE(kestrin_test::processes_running(f.server()).empty());
}

// The first launch reports a Vulkan error and exits; the relaunch on the CPU becomes ready. The
// caller sees one successful start and learns of the detour from the message and the fallback
// flag.
TEST(ManagedRuntimeStart, VulkanFailureFallsBackToTheCpuOnce) {
  RuntimeFixture f;
  f.install("--vulkan-error");
  testing::internal::CaptureStderr();
  auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  // The capture is ended before the first assertion, because a failing ASSERT leaves the test at
  // once and would leave stderr redirected.
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error();
  const Json result = parse(*started);
  const auto port = result["port"].get<std::uint16_t>();
  // The answer carries the command of the second launch, not of the one that failed.
  EXPECT_EQ(result["command"].get<std::vector<std::string>>(), expected_llama_args(f, port, true));
  EXPECT_EQ(result["message"], "本地 VESK 运行时已就绪（Vulkan 不可用，已回退到 CPU）。");
  EXPECT_NE(said.find("[vesk-lifecycle] Vulkan device error detected, retrying with --gpu-layers 0\n"),
            std::string::npos);
  EXPECT_NE(said.find("[vesk-lifecycle] === sidecar relaunch (CPU fallback) ===\n"), std::string::npos);
  const Json status = status_of(f);
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["process"]["cpuFallback"], true);
  // Only the relaunched server runs.
  EXPECT_EQ(kestrin_test::processes_running(f.server()),
            std::vector<pid_t>{result["pid"].get<pid_t>()});
  ASSERT_TRUE(managed_vesk::stop_managed_vesk_runtime(f.app, f.registry, std::nullopt));
  EXPECT_TRUE(kestrin_test::processes_running(f.server()).empty());
}

// This server fails the same way on the CPU. The fallback must not repeat itself, or a machine
// with a broken driver would relaunch forever.
TEST(ManagedRuntimeStart, VulkanFailureOnTheCpuTooEndsTheStartAfterOneRelaunch) {
  RuntimeFixture f;
  f.install("--vulkan-error-always");
  testing::internal::CaptureStderr();
  auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(started);
  EXPECT_EQ(
      started.error().message.rfind("Sidecar 进程在就绪前退出 (exit status: exit status: 1)。", 0),
      0u);
  EXPECT_NE(started.error().message.find("--- sidecar log ---\n"), std::string::npos);
  EXPECT_NE(started.error().message.find("ErrorFeatureNotPresent"), std::string::npos);
  // The Vulkan text in the log selects the code gpu-unavailable; a server that simply exits at the
  // start gets start-failed.
  EXPECT_EQ(started.error().code, kestrin_common::ErrorCode::GpuUnavailable);
  EXPECT_EQ(status_of(f)["process"]["lastErrorCode"], "gpu-unavailable");
  std::size_t relaunches = 0;
  // Each search resumes one character after the last hit, so every relaunch line is counted and
  // the loop ends when none is left.
  for (std::size_t at = said.find("sidecar relaunch (CPU fallback)"); at != std::string::npos;
       at = said.find("sidecar relaunch (CPU fallback)", at + 1)) {
    ++relaunches;
  }
  EXPECT_EQ(relaunches, 1u);
  EXPECT_EQ(status_of(f)["state"], "failed");
  // The flag tells of a server running on the CPU, so it is false again once the relaunch has
  // failed too.
  EXPECT_EQ(status_of(f)["process"]["cpuFallback"], false);
}

TEST(ManagedRuntimeStart, AnotherProcessAnsweringOnThePortIsNotOurReadyServer) {
  RuntimeFixture f;
  // The started program forks a copy that serves the port and itself never
  // listens; it exits once the copy was asked for readiness twice.
  f.install("--impostor");
  testing::internal::CaptureStderr();
  auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  const std::string said = testing::internal::GetCapturedStderr();
  // The parsed answer is printed only when the start wrongly succeeded, which is when there is a
  // value to dereference.
  ASSERT_FALSE(started) << parse(*started).dump();
  EXPECT_EQ(
      started.error().message.rfind("Sidecar 进程在就绪前退出 (exit status: exit status: 4)。", 0),
      0u)
      << started.error();
  // A good answer on the port is not enough: the process answering has to be the launched one.
  // Otherwise the start would report a pid that does not serve the URL it hands out.
  EXPECT_NE(said.find("/v1/models answered by another process on port"), std::string::npos) << said;
  EXPECT_EQ(said.find("[vesk-lifecycle] /v1/models OK"), std::string::npos) << said;
  EXPECT_EQ(status_of(f)["state"], "failed");
  // The forked copy went down with the server's process group.
  EXPECT_TRUE(eventually([&] { return kestrin_test::processes_running(f.server()).empty(); }));
}

TEST(ManagedRuntimeStart, ServerThatNeverBecomesReadyFailsAfterTheDeadline) {
  RuntimeFixture f;
  // Ten minutes is far beyond the deadline, so the server stays alive but not ready for the whole
  // test.
  f.install("--ready-delay-ms 600000");
  // Pins the normal limit of 45 seconds before shortening it to 2 for this test. The new value
  // must be set before the start call, and the message below quotes it.
  EXPECT_EQ(f.registry.health_deadline, std::chrono::seconds(45));
  f.registry.health_deadline = std::chrono::seconds(2);
  auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, kestrin_common::ErrorCode::StartTimedOut) << started.error();
  EXPECT_EQ(started.error().message.rfind(
                "/v1/models 在 2 秒内未就绪。\n日志文件: " + f.layout().runtimeLog.string() +
                    "\n--- sidecar log ---\n",
                0),
            0u)
      << started.error();
  // The 503 in the log shows that the server was reached and said it was not ready, which sets
  // this case apart from one that never listened.
  EXPECT_NE(started.error().message.find("GET /v1/models -> 503"), std::string::npos);
  // The status the interface reads keeps the code with the message.
  EXPECT_EQ(status_of(f)["process"]["lastErrorCode"], "start-timed-out") << status_of(f);
  // The server was killed before the answer.
  EXPECT_TRUE(kestrin_test::processes_running(f.server()).empty());
  EXPECT_EQ(status_of(f)["state"], "failed");
}

// Nothing is installed here, yet the three calls give three different errors. The platform and the
// graphics card are therefore checked before the files: a foreign or unsupported profile is never
// answered with a list of missing files.
TEST(ManagedRuntimeStart, RefusesBeforeTouchingAnythingWhenNotInstalled) {
  RuntimeFixture f;
  auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kestrin_common::Error(kestrin_common::ErrorCode::RuntimeNotReady,
                                                   "本地 VESK 运行时尚未就绪，请检查缺失项。"));
  // A refused start must not create directories, so the data root does not exist even after the
  // call.
  EXPECT_FALSE(fs::exists(f.layout().root));
  // A foreign-platform or disabled profile is refused by name.
  auto foreign = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, "macos-arm64-mlx");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message,
            "Managed VESK runtime profile macos-arm64-mlx is not valid for linux-x86_64.");
  // The CUDA row on a machine without NVIDIA's tool is unsupported.
  auto cuda = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, "linux-x64-vesk-lightning-cuda");
  ASSERT_FALSE(cuda);
  EXPECT_EQ(cuda.error(),
            kestrin_common::Error(kestrin_common::ErrorCode::GpuUnavailable,
                                  "无法读取 NVIDIA GPU 信息。请确认显卡驱动已正确安装。"));
}

TEST(ManagedRuntimeStart, AProgramThatCannotBeStartedIsReportedWithTheLog) {
  RuntimeFixture f;
  f.install();
  // Without any execute bit not even the superuser may run it.
  fs::permissions(f.server(), fs::perms::owner_read | fs::perms::owner_write);
  auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_FALSE(started);
  // The whole text is compared, so the message ends with the log path and no log excerpt follows
  // it.
  EXPECT_EQ(started.error().message, "无法启动 sidecar 进程: Permission denied\n日志文件: " +
                                         f.layout().runtimeLog.string());
  const Json status = status_of(f);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["process"]["lastError"], started.error().message);
}

TEST(ManagedRuntimeStart, ServerThatDiesAfterReadyIsReportedFailed) {
  RuntimeFixture f;
  f.install();
  auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  // The signal is sent behind the registry's back, so at this point the registry still believes
  // the server is ready.
  const auto pid = static_cast<pid_t>(started->pid);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // A killed multi-threaded server can be reaped only once all its threads
  // have gone; a status read reaps it as soon as it can.
  Json status;
  // Every round reads the status anew, and that read is what reaps the process. The last JSON is
  // kept outside the lambda for the checks after it.
  ASSERT_TRUE(eventually([&] {
    status = status_of(f);
    return status["state"] == "failed";
  })) << status.dump();
  EXPECT_EQ(status["process"]["lastError"], "Sidecar 进程已退出 (status=signal: 9 (SIGKILL)).");
  EXPECT_EQ(status["process"]["pid"], nullptr);
  // Unlike after a stop, the start time survives an unexpected death.
  EXPECT_EQ(status["process"]["startedAt"], started->startedAt);
}

// A server an earlier, crashed run of the application left behind: the same
// program and command line, not a child of ours. With a pid file, it runs a
// worker process of its own and says its pid there.
kestrin_common::ChildProcess start_stale_server(
    const RuntimeFixture& f, const std::optional<fs::path>& worker_pid_file = std::nullopt) {
  kestrin_common::ChildProcess::Options options;
  // Port 0 is fine here, because the signature that cleanup looks for does not depend on the
  // port's value.
  options.program = f.server();
  const auto args = expected_llama_args(f, 0, false);
  // The shared list begins with the program path, which is set separately, so the copy starts at
  // the second element.
  options.args.assign(args.begin() + 1, args.end());
  if (worker_pid_file) {
    options.args.push_back("--worker-pid-file");
    options.args.push_back(worker_pid_file->string());
  }
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Null;
  options.stderr_mode = kestrin_common::ChildProcess::Stdio::Null;
  auto child = kestrin_common::ChildProcess::spawn(options);
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

// A process that carries the whole signature on its command line but runs
// another program: never ours to signal.
kestrin_common::ChildProcess start_lookalike(const RuntimeFixture& f) {
  kestrin_common::ChildProcess::Options options;
  options.program = "/bin/sh";
  const auto args = expected_llama_args(f, 0, false);
  // Everything after the script text becomes the shell's positional parameters. The shell ignores
  // them, but they appear on its command line, server path included, so a search of the text alone
  // would take it for a stale server.
  options.args = {"-c", "sleep 600"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto child = kestrin_common::ChildProcess::spawn(options);
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

// Uses the program's own listing and matching, so a true result means the cleanup would find this
// process by its text. A failed listing counts as not found, which lets the polling callers try
// again.
bool signature_listed(const RuntimeFixture& f, pid_t pid) {
  auto listed = managed_vesk::lifecycle::list_sidecar_processes();
  if (!listed) return false;
  for (const auto& p : *listed) {
    if (static_cast<pid_t>(p.pid) == pid) {
      return managed_vesk::lifecycle::is_matching_managed_sidecar(p, f.profile(), f.server(),
                                                                  std::nullopt, f.model());
    }
  }
  return false;
}

// Runs once with a server that obeys SIGTERM and once with one that ignores it, which has to be
// ended by SIGKILL. Wait reports a death by signal as 128 plus the signal number, so 143 and 137
// tell which signal did it.
TEST(ManagedRuntimeStaleCleanup, StartEndsAStaleServerButNeverALookalike) {
  struct Case {
    std::string knobs;
    int expected_status;  // how the stale server ended
  };
  for (const Case& c : {Case{"", 128 + SIGTERM}, Case{"--ignore-term", 128 + SIGKILL}}) {
    SCOPED_TRACE(c.knobs);
    RuntimeFixture f;
    f.install(c.knobs);
    const fs::path worker_pid_file = f.resources.path() / "stale-worker.pid";
    auto stale = start_stale_server(f, worker_pid_file);
    auto lookalike = start_lookalike(f);
    ASSERT_TRUE(eventually([&] { return signature_listed(f, stale.pid()); }));
    // Without this check the lookalike's survival would prove nothing, as the cleanup might simply
    // not have noticed it.
    ASSERT_TRUE(signature_listed(f, lookalike.pid()));
    ASSERT_TRUE(eventually([&] { return fs::exists(worker_pid_file); }));
    // The stale server's own worker goes with it.
    const pid_t worker_pid = std::stoi(kestrin_test::read_file(worker_pid_file));
    // A process descriptor keeps naming this very worker even if its pid is given to another
    // process later. It has to be opened while the worker is still alive.
    const int worker = static_cast<int>(::syscall(SYS_pidfd_open, worker_pid, 0));
    ASSERT_GE(worker, 0);

    testing::internal::CaptureStderr();
    auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error();
    EXPECT_NE(said.find("[managed-vesk] cleaned 1 stale sidecar process(es)\n"), std::string::npos);
    // The stale server is a child of this test, so the test must collect its exit status; the
    // start call can only signal it.
    ASSERT_TRUE(stale.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(stale.wait(), c.expected_status);
    // The descriptor becomes readable when the worker ends, so poll returns 1 then, or 0 after 60
    // seconds.
    pollfd worker_end{worker, POLLIN, 0};
    EXPECT_EQ(::poll(&worker_end, 1, 60'000), 1) << "the stale server's worker outlived it";
    // Still no event means the worker is alive; it is killed here so that a failed run does not
    // leave it behind.
    if (worker_end.revents == 0) ::kill(worker_pid, SIGKILL);
    ::close(worker);
    EXPECT_TRUE(lookalike.running());
    // Only the newly started server may run this program now. The lookalike is not in the list,
    // since it runs the shell.
    EXPECT_EQ(kestrin_test::processes_running(f.server()),
              std::vector<pid_t>{static_cast<pid_t>(started->pid)});
    ASSERT_TRUE(managed_vesk::stop_managed_vesk_runtime(f.app, f.registry, std::nullopt));
  }
}

TEST(ManagedRuntimeStaleCleanup, StopCountsStaleServers) {
  RuntimeFixture f;
  f.install();
  {
    // The block ends this stale server's handle before the second part, so the count there starts
    // afresh.
    auto stale = start_stale_server(f);
    ASSERT_TRUE(eventually([&] { return signature_listed(f, stale.pid()); }));
    auto stopped = managed_vesk::stop_managed_vesk_runtime(f.app, f.registry, std::nullopt);
    ASSERT_TRUE(stopped) << stopped.error();
    // Nothing was registered, so the message counts the stale server and differs from both the
    // "stopped" and the "not running" texts.
    EXPECT_EQ(*stopped, "已停止 1 个遗留的本地 VESK sidecar。");
    EXPECT_TRUE(stale.wait_for(std::chrono::seconds(30)));
  }
  // One registered server and two stale ones: three stopped at exit.
  auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  auto first = start_stale_server(f);
  auto second = start_stale_server(f);
  // Both must be visible in the listing before the stop, or the count below could come out too
  // low.
  ASSERT_TRUE(eventually([&] { return signature_listed(f, first.pid()) && signature_listed(f, second.pid()); }));
  auto all = managed_vesk::stop_all_managed_vesk_runtimes(f.app, f.registry);
  ASSERT_TRUE(all) << all.error();
  // The registered server is counted once, 1 + 2 = 3, although its command line matches the same
  // signature as the stale ones.
  EXPECT_EQ(*all, 3u);
  EXPECT_TRUE(first.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(second.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(kestrin_test::processes_running(f.server()).empty());
  EXPECT_EQ(status_of(f)["state"], "stopped");
}

// Walking the directory opens a descriptor that is counted too. Both readings include it, so they
// can be compared with each other but are one higher than the real number.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ManagedRuntimeStart, HundredStartStopCyclesLeaveNothingBehind) {
  RuntimeFixture f;
  f.install();
  // One cycle first, so that lazily created process-wide helpers exist.
  ASSERT_TRUE(managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt));
  ASSERT_TRUE(managed_vesk::stop_managed_vesk_runtime(f.app, f.registry, std::nullopt));
  const std::size_t descriptors = open_descriptors();
  std::vector<pid_t> pids;
  testing::internal::CaptureStderr();
  // Each cycle checks the exact stop message, which would differ if no server was running or if
  // stale ones had been counted.
  for (int i = 0; i < 100; ++i) {
    auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
    ASSERT_TRUE(started) << i << ": " << started.error();
    pids.push_back(static_cast<pid_t>(started->pid));
    auto stopped = managed_vesk::stop_managed_vesk_runtime(f.app, f.registry, std::nullopt);
    ASSERT_TRUE(stopped) << i << ": " << stopped.error();
    ASSERT_EQ(*stopped, "本地 VESK 运行时已停止。");
  }
  // Ending the capture gives back the descriptors it holds. The baseline was read before the
  // capture began, so the second count must come after this.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_TRUE(kestrin_test::processes_running(f.server()).empty());
  // After a hundred runs a pid may already name some unrelated process, so the check asks whether
  // that pid runs this server, not merely whether it exists.
  for (pid_t pid : pids) EXPECT_FALSE(kestrin_test::process_runs(pid, f.server())) << pid;
}

}  // namespace
