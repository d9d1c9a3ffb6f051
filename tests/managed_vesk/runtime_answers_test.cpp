// The managed runtime's answers, byte for byte as the interface receives them:
// key order, null against a missing key, and number forms. The settings and
// onboarding views read these members by name, so each answer is pinned to
// the text it had when it was written by hand.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "managed_vesk/diagnostics.h"
#include "managed_vesk/lifecycle.h"
#include "managed_vesk/registry.h"
#include "managed_vesk/status.h"
#include "runtime_fixture.h"
#include "support/answer_text.h"

namespace {

using kestrin_test::answer_text;
using kestrin_test::RuntimeFixture;

// The answer with the fixture's data directory written as "{data}".
std::string shown(const RuntimeFixture& f, std::string text) {
  // Taken from the fixture itself, because each one has its own temporary directory and the path
  // cannot be written into the expected text.
  const std::string data = f.harness.headless.app_local_data_dir()->string();
  // The search goes on from the "{data}" just put in, which cannot match the directory's path
  // again, so the loop ends. With a directory "/t/x", the text "/t/x/logs" becomes "{data}/logs".
  // The directory must not be empty, as an empty search text is found at every position.
  for (std::size_t at = text.find(data); at != std::string::npos; at = text.find(data, at)) {
    text.replace(at, data.size(), "{data}");
  }
  return text;
}

// The members that change from call to call (a clock, a measured latency)
// written as "#".
std::string steady(std::string text) {
  // Matches up to the next quote, whatever the time looks like; the key itself must still be
  // present for the answer to compare equal.
  text = std::regex_replace(text, std::regex(R"("checkedAt":"[^"]*")"), R"("checkedAt":"#")");
  // Only digits are replaced. A latency of null stays null, so the tests still tell a measured
  // probe from one that never connected.
  return std::regex_replace(text, std::regex(R"("latencyMs":[0-9]+)"), R"("latencyMs":#)");
}

// The id must be one of the table's, since the pointer is dereferenced without a fallback.
const managed_vesk::RuntimeProfile& row(std::string_view id) {
  return *managed_vesk::profile::profile_by_id(id);
}

// Pieces of the status answers, each as the interface receives it.
const std::string kLlamaSummary =
    R"({"id":"linux-x64-llamacpp-vulkan","providerId":"llama-cpp-chat-completions",)"
    R"("platformOs":"linux","platformArch":"x86_64","runtimeLabel":"llama.cpp Vulkan",)"
    R"("hardwareRequirement":"Vulkan-capable GPU or CPU fallback","recommended":true,)"
    R"("runtimeWarning":null,"backend":"vulkan",)"
    R"("modelFilename":"VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf",)"
    R"("modelSizeBytes":501498208,)"
    R"("modelSha256":"834ff84427dde9e7155fb7a81255409260a38201b5e10dbac7c32e1fa926cfb5",)"
    R"("supportedDirections":["en-zh","zh-en"],"healthPath":"/v1/models",)"
    R"("batchChatPath":"/completion","bindHost":"127.0.0.1"})";
// These strings are built from one another. Within one source file they are initialised from top
// to bottom, so a piece has to be defined above the strings that use it, as this one is above
// kCudaStatus.
const std::string kCudaSummary =
    R"({"id":"linux-x64-vesk-lightning-cuda","providerId":"vesk-lightning-contents",)"
    R"("platformOs":"linux","platformArch":"x86_64","runtimeLabel":"VESK Lightning NVIDIA CUDA",)"
    R"("hardwareRequirement":"NVIDIA GPU, SM75 or newer","recommended":true,)"
    R"("runtimeWarning":null,"backend":"cuda-openai",)"
    R"("modelFilename":"VESK_v7_G1d_0.4B_Translate_ctx4096_20260607.pth",)"
    R"("modelSizeBytes":901775740,)"
    R"("modelSha256":"3a47378a8b049207fdaf8ac00b455d413eee0a83f91128f27159c044d04c3add",)"
    R"("supportedDirections":["en-zh","zh-en"],"healthPath":"/v1/models",)"
    R"("batchChatPath":"/v1/batch/completions","bindHost":"127.0.0.1"})";
// The process part when the registry holds nothing. Unset members are written as null and not
// dropped; only cpuFallback has a plain value, false.
const std::string kNoProcess =
    R"({"profileId":null,"pid":null,"port":null,"baseUrl":null,"startedAt":null,)"
    R"("lastError":null,"lastErrorCode":null,"cpuFallback":false})";
// The same message is also the status message of the CUDA row in kCudaStatus. On a machine where
// the GPU can be read, both would differ and the status test would fail.
const std::string kCudaHardware =
    R"({"supported":false,"gpuName":null,"computeCapability":null,)"
    R"("message":"无法读取 NVIDIA GPU 信息。请确认显卡驱动已正确安装。"})";
// No GPU is named, and the row still counts as supported; the message is the profile's own
// hardwareRequirement text.
const std::string kLlamaHardware =
    R"({"supported":true,"gpuName":null,"computeCapability":null,)"
    R"("message":"Vulkan-capable GPU or CPU fallback"})";
// The CUDA row on a machine without NVIDIA's tool: nothing installed.
const std::string kCudaStatus =
    R"({"profile":)" + kCudaSummary +
    R"(,"state":"unsupported","message":"无法读取 NVIDIA GPU 信息。请确认显卡驱动已正确安装。",)"
    R"("paths":{"sidecar":null,"tokenizer":null,)"
    R"("modelFile":"{data}/managed-vesk/models/vesk7-0.4b-translate-pth/VESK_v7_G1d_0.4B_Translate_ctx4096_20260607.pth",)"
    R"("runtimeDir":"{data}/managed-vesk/runtimes/vesk-lightning-cuda-sm75-gcc15-v1.0.3-linux-x64",)"
    R"("logsDir":"{data}/managed-vesk/logs"},)"
    R"("installPlan":{"ready":false,"items":[)"
    R"({"kind":"runtime","state":"missing","path":"","sizeBytes":null,"message":"VESK Lightning NVIDIA CUDA 尚未安装。"},)"
    R"({"kind":"tokenizer","state":"missing","path":"","sizeBytes":null,"message":"分词表 (vesk_vocab_v20230424.txt) 未在应用包内找到。"},)"
    R"({"kind":"model","state":"missing","path":"","sizeBytes":null,"message":"翻译模型尚未下载 (VESK_v7_G1d_0.4B_Translate_ctx4096_20260607.pth)。下次进入 Phase 4 后会从 UI 一键下载。"}],)"
    R"("message":"本地 VESK 运行时尚未就绪，请检查缺失项。"},)"
    R"("hardware":)" + kCudaHardware + R"(,"process":)" + kNoProcess + "}";
// The llama.cpp row installed by the fixture (the runtime directory's size is
// the file system's: written as "#").
const std::string kLlamaPaths =
    R"({"sidecar":"{data}/managed-vesk/runtimes/llama-cpp-vulkan-b9775-linux-x64/llama-server",)"
    R"("tokenizer":null,)"
    R"("modelFile":"{data}/managed-vesk/models/vesk7-g1d-0.4b-translate-gguf-q8/VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf",)"
    R"("runtimeDir":"{data}/managed-vesk/runtimes/llama-cpp-vulkan-b9775-linux-x64",)"
    R"("logsDir":"{data}/managed-vesk/logs"})";
// The 16 bytes are the length of "GGUF placeholder", which the fixture writes as the model: 4 + 1
// + 11. The profile states 501498208 bytes, so "present" here does not mean that the size was
// compared. Unlike the CUDA plan, this one has no tokenizer item.
const std::string kLlamaPlan =
    R"({"ready":true,"items":[)"
    R"({"kind":"runtime","state":"present","path":"{data}/managed-vesk/runtimes/llama-cpp-vulkan-b9775-linux-x64","sizeBytes":#,"message":"llama.cpp Vulkan 已就绪。"},)"
    R"({"kind":"model","state":"present","path":"{data}/managed-vesk/models/vesk7-g1d-0.4b-translate-gguf-q8/VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf","sizeBytes":16,"message":"翻译模型 VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf 已就绪。"}],)"
    R"("message":"本地 VESK 运行时所需文件全部就绪。"})";
// Shown for the state "installed" and for "ready" alike: a running server changes the state but
// not this message.
const std::string kInstalled = "Managed VESK runtime is installed and can be started.";

// Builds the llama.cpp entry of profileStatuses. Only the state and the process vary between the
// tests' calls; profile, paths, plan and hardware come from the constants above, so the result is
// meant for an installed fixture. The text still holds "{data}" and "#", and the answer must pass
// through shown() and sized() before it is compared.
std::string llama_status(const std::string& state, const std::string& process) {
  return R"({"profile":)" + kLlamaSummary + R"(,"state":")" + state + R"(","message":")" +
         kInstalled + R"(","paths":)" + kLlamaPaths + R"(,"installPlan":)" + kLlamaPlan +
         R"(,"hardware":)" + kLlamaHardware + R"(,"process":)" + process + "}";
}

// The answer with the runtime directory's size written as "#".
std::string sized(std::string text) {
  // The first group keeps everything up to the number and "$1#" puts it back. The pattern names
  // the runtime item in state "present", so the model's size is left as it is and still checked,
  // and a missing runtime's null is not touched.
  return std::regex_replace(
      text, std::regex(R"(("kind":"runtime","state":"present","path":"[^"]*","sizeBytes":)[0-9]+)"),
      "$1#");
}

// Runs through four situations on one fixture, each building on the one before: nothing installed,
// files in place, a profile that cannot run here, and a registry that reports a running server.
TEST(RuntimeAnswers, InstallPlanAndStatus) {
  RuntimeFixture f;
  // Without an id the default profile is used, which is the llama.cpp row on Linux. Missing files
  // are no error: the call succeeds and the plan says ready:false.
  auto missing = managed_vesk::get_managed_vesk_install_plan(f.app, std::nullopt);
  ASSERT_TRUE(missing) << missing.error();
  // The Linux llama.cpp row has no pack to download: the message says where
  // its server program goes.
  EXPECT_EQ(
      shown(f, answer_text(*missing)),
      R"({"ready":false,"items":[)"
      R"({"kind":"runtime","state":"missing","path":"","sizeBytes":null,"message":"llama.cpp Vulkan 在 Linux 上没有可下载的运行包，Kestrin 不会为它下载任何程序。请自行编译或下载 llama.cpp 的 llama-server 程序（连同它需要的库），放到 {data}/managed-vesk/runtimes/llama-cpp-vulkan-b9775-linux-x64/llama-server 并设为可执行，然后再安装或启动。"},)"
      R"({"kind":"model","state":"missing","path":"","sizeBytes":null,"message":"翻译模型尚未下载 (VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf)。下次进入 Phase 4 后会从 UI 一键下载。"}],)"
      R"("message":"本地 VESK 运行时尚未就绪，请检查缺失项。"})");

  // Puts the server program and the model file on disk. The next plan is asked of the same
  // application object and must see them without a restart.
  f.install();
  auto plan = managed_vesk::get_managed_vesk_install_plan(f.app, std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(sized(shown(f, answer_text(*plan))), kLlamaPlan);

  // Table order, with the CUDA row first, although it is not the default and cannot run here.
  const std::string candidates = "[" + kCudaSummary + "," + kLlamaSummary + "]";
  auto installed = managed_vesk::get_managed_vesk_runtime_status(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(installed) << installed.error();
  // The chosen profile's details appear twice, once at the top level and once in its
  // profileStatuses entry, and both must agree.
  EXPECT_EQ(sized(shown(f, answer_text(*installed))),
            R"({"state":"installed","message":")" + kInstalled + R"(","profile":)" + kLlamaSummary +
                R"(,"candidateProfiles":)" + candidates + R"(,"profileStatuses":[)" + kCudaStatus +
                "," + llama_status("installed", kNoProcess) + R"(],"paths":)" + kLlamaPaths +
                R"(,"installPlan":)" + kLlamaPlan + R"(,"hardware":)" + kLlamaHardware +
                R"(,"process":)" + kNoProcess + "}");

  // A profile this machine cannot run: no profile, paths, plan or candidates.
  auto cuda = managed_vesk::get_managed_vesk_runtime_status(f.app, f.registry,
                                                            "linux-x64-vesk-lightning-cuda");
  // An unsupported profile is still answered with a status, not with an error.
  ASSERT_TRUE(cuda) << cuda.error();
  // The list of profile statuses stays complete, so the interface can still show the installed
  // llama.cpp row. The hardware part is that of the requested profile and tells why it was
  // refused.
  EXPECT_EQ(sized(shown(f, answer_text(*cuda))),
            R"({"state":"unsupported","message":"本地 VESK 运行时尚未就绪，请检查缺失项。",)"
            R"("profile":null,"candidateProfiles":[],"profileStatuses":[)" +
                kCudaStatus + "," + llama_status("installed", kNoProcess) +
                R"(],"paths":null,"installPlan":null,"hardware":)" + kCudaHardware +
                R"(,"process":)" + kNoProcess + "}");

  // What the registry knows of a running server: its state replaces the
  // installed one, and every member of the process is shown.
  auto& inner = f.registry.inner;
  // The fields are set directly, with no server behind them. The status answer has to take the
  // invented pid, port and address as they stand, without calling the server.
  inner.profileId = "linux-x64-llamacpp-vulkan";
  inner.pid = 4242;
  inner.port = 50123;
  inner.baseUrl = "http://127.0.0.1:50123";
  inner.startedAt = "2026-06-09T13:30:45Z";
  // The quotes and the line break check the escaping: in the raw string below, \" and \n are two
  // characters each, as they must appear in the JSON text.
  inner.lastError = "earlier \"fault\"\n";
  inner.cpuFallback = true;
  // Takes the place of "installed" at the top level and in the llama.cpp entry.
  inner.state = managed_vesk::ManagedRuntimeState::Ready;
  const std::string process =
      R"({"profileId":"linux-x64-llamacpp-vulkan","pid":4242,"port":50123,)"
      R"("baseUrl":"http://127.0.0.1:50123","startedAt":"2026-06-09T13:30:45Z",)"
      R"("lastError":"earlier \"fault\"\n","lastErrorCode":null,"cpuFallback":true})";
  // The CUDA entry is expected unchanged, with kNoProcess: the running process is shown only under
  // the profile whose id the registry holds.
  auto running = managed_vesk::get_managed_vesk_runtime_status(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(sized(shown(f, answer_text(*running))),
            R"({"state":"ready","message":")" + kInstalled + R"(","profile":)" + kLlamaSummary +
                R"(,"candidateProfiles":)" + candidates + R"(,"profileStatuses":[)" + kCudaStatus +
                "," + llama_status("ready", process) + R"(],"paths":)" + kLlamaPaths +
                R"(,"installPlan":)" + kLlamaPlan + R"(,"hardware":)" + kLlamaHardware +
                R"(,"process":)" + process + "}");
}

TEST(RuntimeAnswers, StartProbeAndLogs) {
  RuntimeFixture f;
  f.install();
  // Filled by hand, so this part checks only the written form and starts nothing. The values go in
  // by position and have to follow the order of the struct's members.
  managed_vesk::lifecycle::ManagedRuntimeStartResult started{
      4242, 50123, "http://127.0.0.1:50123", "2026-06-09T13:30:45Z",
      {"/s/llama-server", "--port", "50123"}, "本地 VESK 运行时已就绪。"};
  EXPECT_EQ(answer_text(started),
            R"({"pid":4242,"port":50123,"baseUrl":"http://127.0.0.1:50123",)"
            R"("startedAt":"2026-06-09T13:30:45Z","command":["/s/llama-server","--port","50123"],)"
            R"("message":"本地 VESK 运行时已就绪。"})");

  // The files are installed but nothing has been started. That is a normal answer with ok:false,
  // not an error, and here latencyMs is 0 while statusCode and baseUrl are null.
  auto probe = managed_vesk::probe_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(answer_text(*probe),
            R"({"ok":false,"statusCode":null,"latencyMs":0,"baseUrl":null,)"
            R"("message":"本地 VESK 运行时未在运行。"})");

  // No log has been written yet. The answer still names the file where it will be and gives an
  // empty list instead of null.
  auto empty = managed_vesk::get_managed_vesk_runtime_logs_summary(f.app, std::nullopt);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(shown(f, answer_text(*empty)),
            R"({"logFile":"{data}/managed-vesk/logs/runtime.log","logTail":[],)"
            R"("message":"运行时日志为空或尚未生成。"})");
  kestrin_test::write_file(f.layout().runtimeLog, "a\n\"b\"\n\xe6\x97\xa5\n");
  auto logs = managed_vesk::get_managed_vesk_runtime_logs_summary(f.app, std::nullopt);
  ASSERT_TRUE(logs) << logs.error();
  EXPECT_EQ(shown(f, answer_text(*logs)),
            R"({"logFile":"{data}/managed-vesk/logs/runtime.log","logTail":["a","\"b\"","日"],)"
            R"("message":"已读取 3 行运行时日志。"})");
}

TEST(RuntimeAnswers, ConnectivityDiagnosisAndRepair) {
  using managed_vesk::diagnostics::FirewallProfile;
  using managed_vesk::diagnostics::LoopbackProbe;
  using managed_vesk::diagnostics::NetworkProfile;
  const auto& llama = row("linux-x64-llamacpp-vulkan");
  // The values stand in the order host, bindOk, connectOk, accepted, latencyMs, error, the order
  // in which the answer shows them.
  const LoopbackProbe v4{"127.0.0.1", true, true, true, 3, std::nullopt};
  // Here the bind itself failed, so nothing could be learned about connecting. That is why both
  // answers below expect loopbackIpv6Ok to be null and not false.
  const LoopbackProbe v6{"::1", false, false, false, std::nullopt,
                         "bind failed: Cannot assign requested address"};
  // The quotes in the alias have to survive two kinds of escaping, first for PowerShell and then
  // for JSON.
  const NetworkProfile net{"Home", R"(Wi-Fi "Home")", "Public", "Internet", std::nullopt};
  const FirewallProfile wall{"Public", true, "Block", std::nullopt};
  // Nearly everything is absent, which checks that each missing member is written as null and that
  // the entry is kept.
  const FirewallProfile unnamed{std::nullopt, std::nullopt, std::nullopt, "Allow"};
  const auto blocked = managed_vesk::diagnostics::evaluate(
      llama, LoopbackProbe{"127.0.0.1", true, false, false, 1201, "Connection timed out"}, v6);
  // The Windows advice appears although the platform is linux-x86_64, so it follows from the
  // probes and the Public network passed in. In the hint, each quote of the alias gets a backtick
  // for PowerShell, then a backslash for JSON: "Home" ends up as `\"Home`\".
  EXPECT_EQ(
      steady(answer_text(
          managed_vesk::diagnostics::build_diagnostics(llama, blocked, {net}, {wall, unnamed}))),
      R"({"platform":"linux-x86_64","checkedAt":"#","targetProfileId":"linux-x64-llamacpp-vulkan",)"
      R"("targetRuntimeLabel":"llama.cpp Vulkan","targetBindHost":"127.0.0.1",)"
      R"("targetLoopbackOk":false,"loopbackIpv4Ok":false,"loopbackIpv6Ok":null,"probes":[)"
      R"({"host":"127.0.0.1","bindOk":true,"connectOk":false,"accepted":false,"latencyMs":#,"error":"Connection timed out"},)"
      R"({"host":"::1","bindOk":false,"connectOk":false,"accepted":false,"latencyMs":null,"error":"bind failed: Cannot assign requested address"}],)"
      R"("networkProfiles":[{"name":"Home","interfaceAlias":"Wi-Fi \"Home\"","networkCategory":"Public","ipv4Connectivity":"Internet","ipv6Connectivity":null}],)"
      R"("firewallProfiles":[{"name":"Public","enabled":true,"defaultInboundAction":"Block","defaultOutboundAction":null},)"
      R"({"name":null,"enabled":null,"defaultInboundAction":null,"defaultOutboundAction":"Allow"}],)"
      R"("suspectedIssue":"windows-public-network-loopback-filtering",)"
      R"("message":"Windows 无法连接 127.0.0.1，并且当前网络包含 Public 配置。Kestrin 可能已经启动了本地翻译服务，但系统层拦住了 localhost 连接。",)"
      R"("recommendedActions":["先把当前 Wi-Fi/以太网网络从 Public 改为 Private，然后重启 Kestrin 再试。",)"
      R"("如果安装过腾讯电脑管家、Clash/TUN、公司安全软件或网络加速器，请先完全退出或卸载它们做一次诊断验证。",)"
      R"("仍然失败时，用“安全模式带网络”测试同样的 127.0.0.1 连接；安全模式恢复则基本指向第三方驱动或服务。",)"
      R"("如果安全模式也失败，再执行 sfc /scannow 和 DISM /Online /Cleanup-Image /RestoreHealth 修复 Windows 网络栈。"],)"
      R"("powershellHint":"Set-NetConnectionProfile -InterfaceAlias \"Wi-Fi `\"Home`\"\" -NetworkCategory Private"})");

  // Shared by the two answers for a working loopback below. Both therefore need empty network and
  // firewall lists; the second gets them from the machine itself.
  const std::string working_tail =
      R"("networkProfiles":[],"firewallProfiles":[],"suspectedIssue":null,)"
      R"("message":"本机 TCP loopback 可以连接 127.0.0.1。如果 VESK runtime 仍然不通，请继续查看 runtime 日志和端口占用。",)"
      R"("recommendedActions":["重新启动本地运行时，并查看 runtime 日志里的最后 80 行。",)"
      R"("确认没有其他进程占用 Kestrin 分配的端口。"],"powershellHint":null})";
  EXPECT_EQ(steady(answer_text(managed_vesk::diagnostics::build_diagnostics(
                llama, managed_vesk::diagnostics::evaluate(llama, v4, v6), {}, {}))),
            R"({"platform":"linux-x86_64","checkedAt":"#","targetProfileId":"linux-x64-llamacpp-vulkan",)"
            R"("targetRuntimeLabel":"llama.cpp Vulkan","targetBindHost":"127.0.0.1",)"
            R"("targetLoopbackOk":true,"loopbackIpv4Ok":true,"loopbackIpv6Ok":null,"probes":[)"
            R"({"host":"127.0.0.1","bindOk":true,"connectOk":true,"accepted":true,"latencyMs":#,"error":null},)"
            R"({"host":"::1","bindOk":false,"connectOk":false,"accepted":false,"latencyMs":null,"error":"bind failed: Cannot assign requested address"}],)" +
                working_tail);

  // This machine's loopback works: the repair has nothing to do and shows
  // the diagnosis it made (IPv6 as this machine has it).
  auto repaired = managed_vesk::repair_managed_vesk_connectivity(std::nullopt);
  // Works on the real machine, which needs a usable 127.0.0.1.
  ASSERT_TRUE(repaired) << repaired.error();
  std::string text = steady(answer_text(*repaired));
  // Whether IPv6 works differs between machines, so its two places in the text are cut out of the
  // answer and put into the expected text unchanged.
  const auto v6_at = text.find(R"({"host":"::1")");
  ASSERT_NE(v6_at, std::string::npos) << text;
  // A probe holds no nested object, so the first closing brace ends it.
  const auto v6_end = text.find('}', v6_at);
  // The + 1 takes the brace along.
  const std::string v6_probe = text.substr(v6_at, v6_end + 1 - v6_at);
  const std::string ipv6_key = R"("loopbackIpv6Ok":)";
  const auto ipv6_at = text.find(ipv6_key);
  ASSERT_NE(ipv6_at, std::string::npos) << text;
  const auto ipv6_from = ipv6_at + ipv6_key.size();
  // Takes the value up to the next comma: from "loopbackIpv6Ok":true,"probes" it yields true, and
  // null or false in the same way.
  const std::string v6_ok = text.substr(ipv6_from, text.find(',', ipv6_from) - ipv6_from);
  // The IPv6 pieces equal themselves by construction, so this comparison checks everything else:
  // the order of keys, the IPv4 probe, and that nothing was changed or elevated.
  EXPECT_EQ(text,
            R"({"ok":true,"changed":false,"elevated":false,"message":"本机连接已经恢复，无需修复。",)"
            R"("diagnostics":{"platform":"linux-x86_64","checkedAt":"#",)"
            R"("targetProfileId":"linux-x64-llamacpp-vulkan","targetRuntimeLabel":"llama.cpp Vulkan",)"
            R"("targetBindHost":"127.0.0.1","targetLoopbackOk":true,"loopbackIpv4Ok":true,)"
            R"("loopbackIpv6Ok":)" + v6_ok + R"(,"probes":[)"
            R"({"host":"127.0.0.1","bindOk":true,"connectOk":true,"accepted":true,"latencyMs":#,"error":null},)" +
                v6_probe + "]," + working_tail + "}");
}

// Paths and log lines come from the disk and need not be UTF-8. The hand-built
// answers replaced bad bytes as nlohmann's dump does; the declared writer must
// replace them the same way, or a path shown before would change.
TEST(RuntimeAnswers, TextThatIsNotUtf8IsReplacedAsBefore) {
  // Each entry breaks UTF-8 in another way, since writers may differ in how many replacement
  // characters one bad sequence yields. The last entry adds control characters, a quote and a
  // backslash, so that escaping and replacing are tested together.
  const std::vector<std::string> texts = {
      "/home/j\xF6rg/data",       // a Latin-1 name
      "\xE6\x97",                 // a character cut at the end
      "\xE6\x97" "A",            // cut before a plain letter
      "\xED\xA0\x80",            // a surrogate
      "\xC0\x80",                 // an overlong form
      "\xF4\x90\x80\x80",       // beyond U+10FFFF
      "\xFF\xFE\x80 \x01\x1f\x7f\"\\",
  };
  for (const auto& text : texts) {
    // The expected side is made by nlohmann at run time instead of being written out. Its
    // arguments ask for compact output (-1), for characters beyond ASCII left unescaped (false),
    // and for bad bytes to be replaced. With its default handler, dump would throw on these texts.
    EXPECT_EQ(kestrin_common::strict_json::write_text(text, kestrin_common::strict_json::Form::Compact),
              nlohmann::ordered_json(text).dump(-1, ' ', false,
                                                nlohmann::ordered_json::error_handler_t::replace))
        << text;
  }
}

}  // namespace
