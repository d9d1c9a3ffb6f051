/*
 * Checks the building blocks of the managed runtime mostly one at a time: command lines, Vulkan
 * error detection, process listing and matching, log tails, dates, registry updates, install
 * status and loopback diagnosis. Pure functions are driven by tables of inputs and expected
 * results. Tests that need files or a server take a RuntimeFixture, whose app and registry are
 * handed to the public calls, and those answers are turned into JSON and compared as the interface
 * would see them. Where registry state matters, the tests fill the registry fields by hand and
 * then call the function that changes or reads them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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

namespace fs = std::filesystem;
namespace lifecycle = managed_vesk::lifecycle;
using managed_vesk::RuntimeProfile;
using Json = nlohmann::json;

// The lookup result is dereferenced unchecked, so callers must pass the id of a row that exists in
// the profile table.
const RuntimeProfile& row(std::string_view id) { return *managed_vesk::profile::profile_by_id(id); }

// An answer as the interface receives it, parsed.
template <class T>
Json json_of(const T& answer) {
  // Comparing parsed JSON makes key order and spacing irrelevant, while field names, nulls and
  // value types still count.
  return Json::parse(kestrin_test::answer_text(answer));
}

// The expected vectors fix the order as well as the content of the arguments. The last three
// numbers of each call are the context size, the slot count and the port.
TEST(ServerCommandLine, EachKindGetsItsArguments) {
  const auto batch = lifecycle::build_command_args(row("macos-arm64-mlx"), "/s/vesk-server",
                                                   fs::path("/r/vocab.txt"), "/m/dir", std::nullopt,
                                                   16384, 16, 4321);
  // The context size 16384 and the 16 slots were passed in but must not show up here, because this
  // backend's command line has no arguments for them. Only the port, 4321, does.
  EXPECT_EQ(batch, (std::vector<std::string>{"/s/vesk-server", "--model", "/m/dir", "--tokenizer",
                                              "/r/vocab.txt", "--backend", "mlx", "--host",
                                              "127.0.0.1", "--port", "4321", "--model-name",
                                              "vesk-translate"}));
  // An IPv6 bind host loses its brackets on the command line only.
  const auto lightning = lifecycle::build_command_args(
      row("windows-amd64-vesk-lightning-cuda"), "/s/l", fs::path("/r/v.txt"), "/m/f.pth",
      std::nullopt, 1, 1, 80);
  // This kind names its files with other options, --model-path and --vocab-path, and gets no model
  // name at all.
  EXPECT_EQ(lightning, (std::vector<std::string>{"/s/l", "--model-path", "/m/f.pth", "--vocab-path",
                                                  "/r/v.txt", "--host", "::1", "--port", "80"}));
  const auto llama = lifecycle::build_command_args(row("linux-x64-llamacpp-vulkan"), "/s/llama-server",
                                                   std::nullopt, "/m/x.gguf", std::string("0"), 2048,
                                                   4, 9);
  // A layer count of "0" means CPU only, so it adds "--device none" at the end as well as
  // "--gpu-layers 0". The null tokenizer leaves no option behind.
  EXPECT_EQ(llama, (std::vector<std::string>{"/s/llama-server", "--model", "/m/x.gguf", "--host",
                                              "127.0.0.1", "--port", "9", "--alias", "vesk-translate",
                                              "--ctx-size", "2048", "--gpu-layers", "0", "--parallel",
                                              "4", "--device", "none"}));
}

// Both variables have to be set before the start call, which is where the command line is built.
// The first value has blanks and a plus sign around its digits, and must come out as plain 4096.
TEST(ServerCommandLine, ContextAndSlotsComeFromTheEnvironment) {
  kestrin_test::RuntimeFixture f;
  f.install();
  kestrin_test::ScopedEnv ctx("KESTRIN_MANAGED_LLAMA_CPP_CTX_SIZE", " +4096 ");
  kestrin_test::ScopedEnv parallel("KESTRIN_MANAGED_LLAMA_CPP_PARALLEL", "0");  // 0 means the default
  auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const auto command = started->command;
  // Positions count from the program at 0: "--ctx-size" is at 9 with its value at 10,
  // "--gpu-layers" is at 11, and "--parallel" is at 13 with its value at 14. A new argument placed
  // before these would shift both indexes.
  EXPECT_EQ(command[10], "4096");
  EXPECT_EQ(command[14], "16");
  ASSERT_TRUE(managed_vesk::stop_managed_vesk_runtime(f.app, f.registry, std::nullopt));
}

// A match needs either one of the three error names somewhere in a line, or "error loading model"
// together with "vk::Device" in the same line. A plain load failure such as a missing file must
// stay false, since a true answer leads to a second launch on the CPU.
TEST(VulkanFailure, DetectionTable) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"ggml_vulkan: vk::PhysicalDevice::createDevice: ErrorFeatureNotPresent"}, true},
      {{"x", "ErrorExtensionNotPresent"}, true},
      {{"ErrorInitializationFailed"}, true},
      {{"llama_model_load: error loading model: vk::Device creation failed"}, true},
      {{"llama_model_load: error loading model: file not found"}, false},
      // The two halves on different lines do not count.
      {{"error loading model", "vk::Device"}, false},
      {{}, false},
  };
  for (const auto& [lines, expected] : cases) {
    // The empty case has no first line to print, so the label falls back to an empty text instead
    // of indexing into nothing.
    EXPECT_EQ(lifecycle::is_vulkan_device_error(lines), expected) << (lines.empty() ? "" : lines[0]);
  }
}

// A line is accepted when it holds optional blanks, an optional plus sign, digits that fit 32
// bits, then blanks and a command that is not empty. Blanks include the ideographic space.
// 4294967295 is the largest 32-bit value and passes; 4294967296 is refused rather than wrapped to
// 0. A number without a command, such as "99   ", is refused too.
TEST(ProcessList, LineParsingTable) {
  struct Case {
    std::string line;
    std::optional<std::uint32_t> pid;
    std::string command;
  };
  const Case cases[] = {
      {"  123 /usr/bin/llama-server --model x", 123, "/usr/bin/llama-server --model x"},
      {"+42\t\tcmd", 42, "cmd"},
      {"\u3000 7\u3000cmd with ideographic space", 7, "cmd with ideographic space"},
      {"4294967295 max", 4294967295u, "max"},
      {"4294967296 over", std::nullopt, ""},
      {"-5 negative", std::nullopt, ""},
      {"+ lone", std::nullopt, ""},
      {"12a cmd", std::nullopt, ""},
      {"PID COMMAND", std::nullopt, ""},
      {"99", std::nullopt, ""},
      {"99   ", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto parsed = lifecycle::parse_process_line(c.line);
    // Ending the test on a mismatch keeps the dereference of c.pid below valid: once a line has
    // parsed, the case is known to hold an expected pid.
    ASSERT_EQ(parsed.has_value(), c.pid.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->pid, *c.pid);
      EXPECT_EQ(parsed->command, c.command);
    }
  }
}

// The listing itself does not leave out the calling process. Excluding it is the job of the
// matching step, which the signature test checks.
TEST(ProcessList, TheRealListHoldsThisProcess) {
  auto listed = lifecycle::list_sidecar_processes();
  ASSERT_TRUE(listed) << listed.error();
  bool found = false;
  for (const auto& p : *listed) found = found || p.pid == static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(found);
}

// A command line counts as ours only when the program path, the model path and the options typical
// of the profile's kind are all found. The cases remove or change one part at a time to show that
// each is needed.
TEST(ProcessList, SignatureMatchingTable) {
  const std::string server = "/d/managed-vesk/runtimes/p/srv";
  const std::string model = "/d/managed-vesk/models/m/model.bin";
  const std::string tokenizer = "/d/tok.txt";
  struct Case {
    std::string profile;
    std::string command;
    bool with_tokenizer;
    bool matches;
  };
  // This signature needs no tokenizer, so the same text matches whether or not a tokenizer path is
  // given. Dropping "--gpu-layers" or starting from another program path breaks the match.
  const std::string llama = server + " --model " + model +
                            " --host 127.0.0.1 --port 1 --alias vesk-translate --ctx-size 1 --gpu-layers auto";
  // Here the tokenizer is part of the signature: without a known tokenizer path the match fails.
  // So does a command cut off before "--model-name", which one case builds with substr.
  const std::string mlx = server + " --model " + model + " --tokenizer " + tokenizer +
                          " --backend mlx --host 127.0.0.1 --port 1 --model-name vesk-translate";
  const std::string lightning = server + " --model-path " + model + " --vocab-path " + tokenizer;
  const Case cases[] = {
      {"linux-x64-llamacpp-vulkan", llama, false, true},
      {"linux-x64-llamacpp-vulkan", llama, true, true},
      {"linux-x64-llamacpp-vulkan", server + " --model " + model + " --alias vesk-translate --ctx-size 1",
       false, false},
      {"linux-x64-llamacpp-vulkan", "/other/srv --model " + model +
       " --alias vesk-translate --ctx-size 1 --gpu-layers 0", false, false},
      {"macos-arm64-mlx", mlx, true, true},
      {"macos-arm64-mlx", mlx, false, false},
      {"macos-arm64-mlx", mlx.substr(0, mlx.find(" --model-name")), true, false},
      {"linux-x64-vesk-lightning-cuda", lightning, true, true},
      {"linux-x64-vesk-lightning-cuda", lightning, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + ": " + c.command);
    // Pid 1 stands for some process other than this one, so the outcome depends on the command
    // text alone.
    const lifecycle::SidecarProcess process{1, c.command};
    std::optional<fs::path> tok;
    if (c.with_tokenizer) tok = tokenizer;
    EXPECT_EQ(lifecycle::is_matching_managed_sidecar(process, row(c.profile), server, tok, model),
              c.matches);
  }
  // The application's own process never matches.
  const lifecycle::SidecarProcess self{static_cast<std::uint32_t>(::getpid()), llama};
  // The command is the same text that matched in the first case; only the pid differs. That shows
  // the refusal comes from the pid check, which keeps a cleanup from signalling the application
  // itself.
  EXPECT_FALSE(lifecycle::is_matching_managed_sidecar(self, row("linux-x64-llamacpp-vulkan"), server,
                                                      std::nullopt, model));
}

// A process can end between being found and being signalled. The wanted result, that it is gone,
// then already holds, so termination has to report success.
TEST(ProcessList, TerminatingAVanishedProcessIsNoError) {
  kestrin_common::ChildProcess::Options options;
  options.program = "/bin/true";
  auto child = kestrin_common::ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  child->wait();  // reaped: the id names no process now
  EXPECT_TRUE(lifecycle::terminate_process(pid, "TERM"));
}

TEST(RuntimeLog, TailTable) {
  kestrin_test::TempDir dir;
  const fs::path log = dir.path() / "runtime.log";
  // A log that does not exist yet gives an empty list, not an error, and so does an existing file
  // of zero bytes.
  EXPECT_EQ(*lifecycle::read_log_tail(log), std::vector<std::string>{});

  kestrin_test::write_file(log, "");
  EXPECT_EQ(*lifecycle::read_log_tail(log), std::vector<std::string>{});

  kestrin_test::write_file(log, "one\r\ntwo\r\nthree without end");
  // Both characters of a CRLF ending are removed, and a last line without an ending is still
  // returned, as a server that dies while writing may leave one.
  EXPECT_EQ(*lifecycle::read_log_tail(log), (std::vector<std::string>{"one", "two", "three without end"}));

  // 20000 bytes in lines of 100: the last 8192 bytes hold 81 whole lines and
  // the last 92 bytes of the one before, which comes out cut.
  std::string big;
  // Three digits, a space, 95 letters and the newline make exactly 100 bytes a line, which the
  // arithmetic below relies on.
  for (int i = 0; i < 200; ++i) big += fmt::format("{:03} {}\n", i, std::string(95, 'x'));
  kestrin_test::write_file(log, big);
  const auto tail = *lifecycle::read_log_tail(log);
  ASSERT_EQ(tail.size(), 82u);
  // The 92 bytes left of the cut line include its newline, so 91 letters remain. With 81 whole
  // lines after it, the first whole one is number 200 - 81 = 119.
  EXPECT_EQ(tail.front(), std::string(91, 'x'));
  EXPECT_EQ(tail[1], "119 " + std::string(95, 'x'));
  EXPECT_EQ(tail.back(), "199 " + std::string(95, 'x'));

  // A cut inside a two-byte character shows as a replacement character.
  kestrin_test::write_file(log, "\xC3\xA9" + std::string(8190, 'a') + "\n");
  // The file is 2 + 8190 + 1 = 8193 bytes, one more than the tail takes. Reading therefore begins
  // at the second byte of the two-byte character, which is not valid UTF-8 by itself and would
  // otherwise end up in the JSON answer.
  const auto cut = *lifecycle::read_log_tail(log);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], "\xEF\xBF\xBD" + std::string(8190, 'a'));
}

// Reading the logs before the first start is an ordinary case: the call succeeds, gives the path
// where the log will be, and explains the empty list in its message.
TEST(RuntimeLog, SummaryOfAMissingAndAnEmptyLog) {
  kestrin_test::RuntimeFixture f;
  auto missing = managed_vesk::get_managed_vesk_runtime_logs_summary(f.app, std::nullopt);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(json_of(*missing),
            Json({{"logFile", f.layout().runtimeLog.string()},
                  {"logTail", Json::array()},
                  {"message", "运行时日志为空或尚未生成。"}}));
  kestrin_test::write_file(f.layout().runtimeLog, "a\nb\nc\n");
  // A profile id of blanks counts as no id and selects the default profile, whereas an id that is
  // not in the table is an error naming it.
  auto three = managed_vesk::get_managed_vesk_runtime_logs_summary(f.app, "  ");
  ASSERT_TRUE(three);
  EXPECT_EQ(json_of(*three)["message"], "已读取 3 行运行时日志。");
  auto unknown = managed_vesk::get_managed_vesk_runtime_logs_summary(f.app, "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown managed VESK runtime profile: x");
}

// The cases sit on the leap year rules: 2000 divides by 400 and has a 29 February, 2100 does not,
// so one second after 28 February 23:59:59 comes 1 March. For the time of day, 1781011845 is day
// 20613 plus 48645 seconds, which is 13:30:45.
TEST(IsoTime, CivilDatesTable) {
  EXPECT_EQ(managed_vesk::iso_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(managed_vesk::iso_utc(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(managed_vesk::iso_utc(1781011845), "2026-06-09T13:30:45Z");
  EXPECT_EQ(managed_vesk::iso_utc(4107542399), "2100-02-28T23:59:59Z");
  EXPECT_EQ(managed_vesk::iso_utc(4107542400), "2100-03-01T00:00:00Z");
}

// The false result says that no server was ended. Only the state changes: an earlier error, the
// port and the profile id stay readable in later status answers.
TEST(RegistryRules, StopWithNothingRegisteredOnlyMarksStopped) {
  managed_vesk::ManagedVeskRuntimeRegistry registry;
  registry.inner.profileId = "p";
  registry.inner.lastError = "earlier";
  registry.inner.port = 5;
  EXPECT_FALSE(lifecycle::stop_registered_sidecar(registry));
  EXPECT_EQ(registry.inner.state, managed_vesk::ManagedRuntimeState::Stopped);
  EXPECT_EQ(registry.inner.lastError, "earlier");
  EXPECT_EQ(registry.inner.port, 5);
  EXPECT_EQ(registry.inner.profileId, "p");
}

TEST(RegistryRules, ReapNotesAnExitWithItsStatus) {
  managed_vesk::ManagedVeskRuntimeRegistry registry;
  kestrin_common::ChildProcess::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", "exit 1"};
  auto child = kestrin_common::ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  auto& inner = registry.inner;
  // The pid is copied before the child is moved into the registry, because the local object should
  // not be asked for it afterwards.
  inner.pid = static_cast<std::uint32_t>(child->pid());
  inner.child = std::move(*child);
  inner.startedAt = "2026-01-01T00:00:00Z";
  inner.baseUrl = "http://127.0.0.1:1";
  inner.cpuFallback = true;
  inner.state = managed_vesk::ManagedRuntimeState::Ready;
  // The shell needs a moment to exit, and reaping before that must leave the entry as it is. So
  // the call is repeated until it has removed the child.
  ASSERT_TRUE(kestrin_test::eventually([&] {
    lifecycle::reap_exited_child(inner);
    return !inner.child.has_value();
  }));
  // An exit noticed this way counts as a failure even though nobody asked for a start or stop. Pid
  // and base URL are cleared because they no longer lead anywhere, while the start time and the
  // fallback flag stay as a record of the run that ended.
  EXPECT_EQ(inner.lastError, "Sidecar 进程已退出 (status=exit status: 1).");
  EXPECT_EQ(inner.state, managed_vesk::ManagedRuntimeState::Failed);
  EXPECT_FALSE(inner.pid);
  EXPECT_FALSE(inner.baseUrl);
  EXPECT_EQ(inner.startedAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(inner.cpuFallback);
}

// Asks the same fixture for its plan twice, before and after installing, so the two answers differ
// only through the files on disk.
TEST(InstallStatus, PlanOfTheLlamaCppRow) {
  kestrin_test::RuntimeFixture f;
  auto plan = managed_vesk::get_managed_vesk_install_plan(f.app, std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  // This text is pasted into raw JSON below, so the fixture's server path must not contain quotes
  // or backslashes.
  const std::string by_hand =
      "llama.cpp Vulkan 在 Linux 上没有可下载的运行包，Kestrin "
      "不会为它下载任何程序。请自行编译或下载 llama.cpp 的 llama-server "
      "程序（连同它需要的库），放到 " +
      f.layout().runtimeServer->string() + " 并设为可执行，然后再安装或启动。";
  EXPECT_EQ(
      json_of(*plan),
      Json::parse(
          R"({"ready":false,"items":[)"
          R"({"kind":"runtime","state":"missing","path":"","sizeBytes":null,"message":")" +
          by_hand +
          R"("},)"
          R"({"kind":"model","state":"missing","path":"","sizeBytes":null,"message":"翻译模型尚未下载 (VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf)。下次进入 Phase 4 后会从 UI 一键下载。"}],)"
          R"("message":"本地 VESK 运行时尚未就绪，请检查缺失项。"})"));
  f.install();
  auto ready = managed_vesk::get_managed_vesk_install_plan(f.app, std::nullopt);
  ASSERT_TRUE(ready);
  EXPECT_EQ(json_of(*ready)["ready"], true);
  EXPECT_EQ(json_of(*ready)["message"], "本地 VESK 运行时所需文件全部就绪。");
  // The runtime item points at the directory holding the server, while the model item points at
  // the model file itself.
  EXPECT_EQ(json_of(*ready)["items"][0]["path"], f.layout().runtimeDir->string());
  EXPECT_EQ(json_of(*ready)["items"][1]["path"], f.model().string());
  // The size is the real byte count of the model file, 16 for this placeholder text.
  EXPECT_EQ(json_of(*ready)["items"][1]["sizeBytes"], std::string("GGUF placeholder").size());
  EXPECT_EQ(json_of(*ready)["items"][1]["message"],
            "翻译模型 VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf 已就绪。");
}

TEST(InstallStatus, RuntimeStatusBeforeAnyStart) {
  kestrin_test::RuntimeFixture f;
  f.install();
  auto s = managed_vesk::get_managed_vesk_runtime_status(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(s) << s.error();
  const Json status = json_of(*s);
  // Installed files and no start yet read as "installed". After a server has run and been stopped,
  // the same call says "stopped".
  EXPECT_EQ(status["state"], "installed");
  EXPECT_EQ(status["message"], "Managed VESK runtime is installed and can be started.");
  EXPECT_EQ(status["profile"]["id"], "linux-x64-llamacpp-vulkan");
  ASSERT_EQ(status["candidateProfiles"].size(), 2u);
  ASSERT_EQ(status["profileStatuses"].size(), 2u);
  // Doubled braces are fmt's way to write literal JSON braces; the single pairs take the paths.
  // The tokenizer is null because this profile uses none.
  EXPECT_EQ(status["paths"], Json::parse(fmt::format(
                                 R"({{"sidecar":"{}","tokenizer":null,"modelFile":"{}","runtimeDir":"{}","logsDir":"{}"}})",
                                 f.server().string(), f.model().string(),
                                 f.layout().runtimeDir->string(), f.layout().logsDir.string())));
  EXPECT_EQ(status["process"],
            Json::parse(
                R"({"profileId":null,"pid":null,"port":null,"baseUrl":null,)"
                R"("startedAt":null,"lastError":null,"lastErrorCode":null,"cpuFallback":false})"));
  // The unsupported CUDA row as the requested profile: nulls and empty lists.
  auto cuda = managed_vesk::get_managed_vesk_runtime_status(f.app, f.registry, "linux-x64-vesk-lightning-cuda");
  ASSERT_TRUE(cuda);
  const Json c = json_of(*cuda);
  EXPECT_EQ(c["state"], "unsupported");
  EXPECT_EQ(c["profile"], nullptr);
  EXPECT_EQ(c["paths"], nullptr);
  EXPECT_EQ(c["installPlan"], nullptr);
  // An unsupported profile is not offered as a candidate, yet the per-profile list still covers
  // both rows of this platform, so the interface can show why one is unavailable.
  EXPECT_EQ(c["candidateProfiles"], Json::array());
  EXPECT_EQ(c["profileStatuses"].size(), 2u);
  EXPECT_EQ(c["hardware"]["supported"], false);
}

// Starts from an empty snapshot, which belongs to no profile. Once a profile id is set it decides
// alone: the pid is still 5 at the end, but another profile's id makes the answer false.
TEST(InstallStatus, SnapshotOwnershipRules) {
  managed_vesk::ManagedRuntimeProcessSnapshot snapshot;
  const auto& llama = row("linux-x64-llamacpp-vulkan");
  EXPECT_FALSE(managed_vesk::status::snapshot_belongs_to(snapshot, llama));
  snapshot.pid = 5;  // no profile id but a process: belongs to every profile
  EXPECT_TRUE(managed_vesk::status::snapshot_belongs_to(snapshot, llama));
  snapshot.profileId = "linux-x64-vesk-lightning-cuda";
  EXPECT_FALSE(managed_vesk::status::snapshot_belongs_to(snapshot, llama));
}

using managed_vesk::diagnostics::LoopbackProbe;
using managed_vesk::diagnostics::NetworkProfile;

// Latency and error text keep their defaults, so the verdicts in these tests rest on the three
// flags.
LoopbackProbe probe(std::string host, bool bind, bool connect, bool accepted) {
  LoopbackProbe p;
  p.host = std::move(host);
  p.bindOk = bind;
  p.connectOk = connect;
  p.accepted = accepted;
  return p;
}

// The verdict on the target uses the probe of the address family the row binds to. A working IPv4
// loopback does not help a row bound to "[::1]", and a working IPv6 one does not help an IPv4 row.
TEST(LoopbackDiagnostics, TargetFollowsTheBindHost) {
  const auto& v4_row = row("linux-x64-llamacpp-vulkan");
  const auto& v6_row = row("windows-amd64-vesk-lightning-cuda");  // "[::1]"
  // No IPv6 on loopback: the IPv6 flag is absent and an IPv6 target fails.
  auto no_v6 = managed_vesk::diagnostics::evaluate(v6_row, probe("127.0.0.1", true, true, true),
                                                   probe("::1", false, false, false));
  EXPECT_TRUE(no_v6.ipv4Ok);
  EXPECT_FALSE(no_v6.ipv6Ok.has_value());
  EXPECT_FALSE(no_v6.targetLoopbackOk);
  auto both = managed_vesk::diagnostics::evaluate(v6_row, probe("127.0.0.1", true, true, true),
                                                  probe("::1", true, true, true));
  EXPECT_TRUE(both.targetLoopbackOk);
  // Connected but never accepted: not working.
  auto unaccepted = managed_vesk::diagnostics::evaluate(v4_row, probe("127.0.0.1", true, true, false),
                                                        probe("::1", true, true, true));
  EXPECT_FALSE(unaccepted.targetLoopbackOk);
}

TEST(LoopbackDiagnostics, DiagnosisCasesAndHint) {
  const auto& p = row("linux-x64-llamacpp-vulkan");
  // Binding works but connecting does not, on both families. That reads as blocked traffic, unlike
  // a failed IPv6 bind, which reads as a missing address family.
  auto failing = [&] {
    return managed_vesk::diagnostics::evaluate(p, probe("127.0.0.1", true, false, false),
                                               probe("::1", true, false, false));
  };
  NetworkProfile no_alias;
  no_alias.networkCategory = "PUBLIC";
  NetworkProfile quoted;
  quoted.networkCategory = "Public";
  quoted.interfaceAlias = R"(Wi-Fi "Home")";
  NetworkProfile private_net;
  private_net.networkCategory = "Private";
  private_net.interfaceAlias = "Ethernet";

  // The private network comes first and is passed over; the public one behind it decides the
  // issue, even though the row is a Linux one.
  const auto with_hint = json_of(managed_vesk::diagnostics::build_diagnostics(p, failing(), {private_net, quoted}, {}));
  EXPECT_EQ(with_hint["suspectedIssue"], "windows-public-network-loopback-filtering");
  // Inside a double-quoted PowerShell string a quote is escaped with a backtick. Without that, the
  // alias would end the string early and the pasted command would break.
  EXPECT_EQ(with_hint["powershellHint"],
            R"(Set-NetConnectionProfile -InterfaceAlias "Wi-Fi `"Home`"" -NetworkCategory Private)");
  EXPECT_EQ(with_hint["recommendedActions"].size(), 4u);
  EXPECT_EQ(with_hint["recommendedActions"][0],
            "先把当前 Wi-Fi/以太网网络从 Public 改为 Private，然后重启 Kestrin 再试。");
  // The first public profile has no alias: no hint, and no P0 action.
  const auto first_without = json_of(managed_vesk::diagnostics::build_diagnostics(p, failing(), {no_alias, quoted}, {}));
  // The second profile has a usable alias, but the hint is not taken from it. This also shows that
  // "PUBLIC" is recognised regardless of case: otherwise the second profile would have been the
  // first public one and given a hint.
  EXPECT_EQ(first_without["powershellHint"], nullptr);
  EXPECT_EQ(first_without["recommendedActions"].size(), 3u);
  const auto blocked = json_of(managed_vesk::diagnostics::build_diagnostics(p, failing(), {}, {}));
  // A Linux row speaks of Linux: the loopback interface and the firewall rules.
  EXPECT_EQ(blocked["suspectedIssue"], "linux-loopback-tcp-blocked");
  EXPECT_EQ(blocked["message"],
            "Linux 无法连接 127.0.0.1。这低于 HTTP "
            "层，常见原因是防火墙规则（nftables/iptables）拦截了回环接口 lo，或回环接口没有启用。");
  ASSERT_EQ(blocked["recommendedActions"].size(), 3u);
  EXPECT_EQ(blocked["recommendedActions"][0],
            "确认回环接口已启用：ip addr show lo 应显示 UP 和 127.0.0.1。");
  for (const auto& action : blocked["recommendedActions"]) {
    EXPECT_EQ(action.get<std::string>().find("Windows"), std::string::npos) << action;
  }
  const auto& windows = row("windows-amd64-llamacpp-vulkan");
  // The same probe results on a Windows row, with no network profiles in either call, so the
  // differing issue and message come from the row's platform.
  const auto windows_blocked = json_of(managed_vesk::diagnostics::build_diagnostics(
      windows,
      managed_vesk::diagnostics::evaluate(windows, probe("127.0.0.1", true, false, false),
                                          probe("::1", true, false, false)),
      {}, {}));
  EXPECT_EQ(windows_blocked["suspectedIssue"], "windows-loopback-tcp-blocked");
  EXPECT_EQ(windows_blocked["message"],
            "Windows 无法连接 127.0.0.1。这低于 HTTP "
            "层，常见原因是防火墙、公用网络策略、安全软件或 WFP/TUN 网络过滤驱动。");
  EXPECT_EQ(blocked["probes"].size(), 2u);
  EXPECT_EQ(blocked["platform"], "linux-x86_64");
}

TEST(LoopbackDiagnostics, ThisMachinesLoopbackWorks) {
  auto diagnosis = managed_vesk::diagnose_managed_vesk_connectivity(std::nullopt);
  ASSERT_TRUE(diagnosis);
  const Json d = json_of(*diagnosis);
  EXPECT_EQ(d["targetProfileId"], "linux-x64-llamacpp-vulkan");
  EXPECT_EQ(d["targetLoopbackOk"], true);
  // The measured latency varies from run to run, so it is copied from the answer into the expected
  // object; the other fields are compared exactly.
  EXPECT_EQ(d["probes"][0], Json::parse(fmt::format(
                                R"({{"host":"127.0.0.1","bindOk":true,"connectOk":true,"accepted":true,)"
                                R"("latencyMs":{},"error":null}})",
                                d["probes"][0]["latencyMs"].get<std::uint64_t>())));
  // Only the host of the IPv6 probe is checked, because a test machine may have no IPv6 loopback.
  EXPECT_EQ(d["probes"][1]["host"], "::1");
  EXPECT_EQ(d["suspectedIssue"], nullptr);
  EXPECT_EQ(d["recommendedActions"].size(), 2u);
  EXPECT_EQ(d["networkProfiles"], Json::array());
  EXPECT_FALSE(managed_vesk::diagnostics::runtime_loopback_failure_hint(row("linux-x64-llamacpp-vulkan")));
  auto repaired = managed_vesk::repair_managed_vesk_connectivity(std::nullopt);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(json_of(*repaired)["ok"], true);
  // Repairing a working connection succeeds without changing anything, so it can be called when no
  // fault is present.
  EXPECT_EQ(json_of(*repaired)["changed"], false);
  EXPECT_EQ(json_of(*repaired)["message"], "本机连接已经恢复，无需修复。");
  EXPECT_FALSE(managed_vesk::diagnose_managed_vesk_connectivity("nope"));
}

TEST(LoopbackDiagnostics, AProbeOfAnAddressThatCannotBindSaysSo) {
  // 192.0.2.1 (a documentation address) is not on this machine.
  const auto p = managed_vesk::diagnostics::probe_tcp_loopback("test", "192.0.2.1");
  EXPECT_FALSE(p.bindOk);
  EXPECT_FALSE(p.latencyMs);
  ASSERT_TRUE(p.error);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
  // the system's reason after it may vary.
  EXPECT_EQ(p.error->rfind("bind failed: ", 0), 0u) << *p.error;
}

}  // namespace

// What the files say against what the registry knows of the server: a stopped
// server never hides a missing file, the other server states always show.
TEST(ReportedState, RegistryStateAgainstTheFiles) {
  using S = managed_vesk::ManagedRuntimeState;
  struct Case {
    S on_disk;
    S registry;
    bool applies;
  };
  // Compare the pairs by file state. NotInstalled gives way to Failed, Starting and Ready but not
  // to Stopped, as a stopped server is no reason to hide a missing file. Unsupported keeps its own
  // state even against Ready.
  const Case cases[] = {
      {S::NotInstalled, S::Stopped, false}, {S::Installed, S::Stopped, true},
      {S::NotInstalled, S::Failed, true},   {S::NotInstalled, S::Starting, true},
      {S::NotInstalled, S::Ready, true},    {S::Unsupported, S::Ready, false},
      {S::Unsupported, S::Stopped, false},  {S::Installed, S::Ready, true},
  };
  for (const auto& c : cases) {
    // The enum values are printed as numbers, since a scoped enum has no stream output of its own.
    EXPECT_EQ(managed_vesk::status::registry_state_applies(c.on_disk, c.registry), c.applies)
        << static_cast<int>(c.on_disk) << " " << static_cast<int>(c.registry);
  }
}
