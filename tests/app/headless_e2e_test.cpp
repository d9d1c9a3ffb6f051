// Drives the real `kestrin --headless` as a child process over its JSON-lines
// protocol, with a temporary HOME and XDG_DATA_HOME.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

using kestrin_test::HeadlessDriver;
using kestrin_test::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// Holds for the default place below HOME only; a test that sets an absolute XDG_STATE_HOME has to
// build its own path.
fs::path logs_dir(const TempDir& home) {
  return kestrin_test::logs_dir_under(home.path());
}

TEST(HeadlessE2E, WindowsStartWithMainShownAndCloseHidesReopenShows) {
  TempDir home;
  // Onboarding done: start-up shows the main window.
  kestrin_test::write_file(home.path() / "xdg-data/com.kestrin.desktop/onboarding.json",
                           R"({"completed":true,"completedAt":null,"skippedLocalInstall":true})");
  HeadlessDriver kestrin(home.path());

  // Both windows are listed whether shown or not, so the checks look at "visible" and not at
  // whether an entry exists.
  auto windows = kestrin.shell("windows");
  ASSERT_TRUE(windows.contains("ok")) << windows;
  EXPECT_EQ(windows["ok"]["main"]["visible"], true);
  EXPECT_EQ(windows["ok"]["main"]["focused"], true);
  EXPECT_EQ(windows["ok"]["main"]["width"], 1280);
  EXPECT_EQ(windows["ok"]["onboarding"]["visible"], false);
  EXPECT_EQ(windows["ok"]["onboarding"]["title"], "Welcome to Kestrin");

  EXPECT_EQ(kestrin.shell("close", {{"window", "main"}})["ok"], nullptr);
  windows = kestrin.shell("windows");
  EXPECT_EQ(windows["ok"]["main"]["visible"], false) << "closing hides; the window still exists";
  EXPECT_EQ(windows["ok"]["onboarding"]["visible"], false);

  kestrin.shell("reopen");
  windows = kestrin.shell("windows");
  EXPECT_EQ(windows["ok"]["main"]["visible"], true);
  EXPECT_EQ(windows["ok"]["main"]["focused"], true);

  // The application keeps running with no visible window and still answers.
  kestrin.shell("close", {{"window", "main"}});
  // The empty arguments are enough here: a refusal naming the missing key proves that requests are
  // still handled, without needing a job.
  EXPECT_EQ(kestrin.call("load_kestrin_job", json::object())["err"],
            "invalid args `jobId` for command `load_kestrin_job`: command load_kestrin_job "
            "missing required key jobId");
}

TEST(HeadlessE2E, MenuClicksUnknownNamesAndPluginCommands) {
  TempDir home;
  HeadlessDriver kestrin(home.path());

  EXPECT_EQ(kestrin.shell("menu", {{"item", "toggle-sidebar"}})["ok"], nullptr);
  // A menu click has two results: the null answer to the shell request, and this separate notice
  // whose payload is the item's own id.
  const auto event = kestrin.next_notice();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (json{{"event", "kestrin-menu-event"}, {"payload", "toggle-sidebar"}}));
  EXPECT_TRUE(kestrin.shell("menu", {{"item", "not-in-the-menu"}}).contains("err"));

  // One letter more than the real load_kestrin_job: a name has to match as a whole.
  EXPECT_EQ(kestrin.call("load_kestrin_jobs")["err"], "command load_kestrin_jobs not found");
  EXPECT_TRUE(kestrin.call("plugin:event|listen").contains("err"));

  // There is no job "j" in this fresh home, yet the answer is about pageIndex: arguments are
  // checked against their types before the job is looked for.
  const auto bad = kestrin.call("render_kestrin_pdf_page_as_png",
                                {{"jobId", "j"}, {"kind", "source"}, {"pageIndex", -1},
                                 {"targetWidth", 100}});
  EXPECT_EQ(bad["err"],
            "invalid args `pageIndex` for command `render_kestrin_pdf_page_as_png`: invalid value: "
            "integer `-1`, expected u32");

  // A line that is not JSON gets an answer, and the next request still works.
  kestrin.send_line("this is not json");
  // No id can be taken from a line that does not parse, so its answer carries a null id and is
  // waited for by that.
  const auto garbage = kestrin.wait_answer(nullptr);
  ASSERT_TRUE(garbage);
  EXPECT_TRUE(garbage->contains("err"));
  EXPECT_TRUE(kestrin.shell("windows").contains("ok"));

  // Lines nested deeper than any request needs are refused like any malformed
  // line, wherever the nesting is, and the application goes on.
  const std::string deep_open(100000, '['), deep_close(100000, ']');
  // The nesting sits in the id, in an argument and in a member no request has. The last two lines
  // put a readable id first, but the answer still comes with a null id, because the line is
  // refused as a whole.
  for (const std::string& line :
       {R"({"id":)" + deep_open + deep_close + R"(,"shell":"windows"})",
        R"({"id":1,"cmd":"load_kestrin_job","args":{"jobId":)" + deep_open + deep_close + "}}",
        R"({"id":2,"shell":"windows","x":)" + deep_open + deep_close + "}"}) {
    kestrin.send_line(line);
    const auto refused = kestrin.wait_answer(nullptr);
    ASSERT_TRUE(refused) << "no answer to a deeply nested line";
    EXPECT_TRUE(refused->value("err", "").starts_with("invalid request line: recursion limit"))
        << *refused;
  }
  EXPECT_TRUE(kestrin.shell("windows").contains("ok"));

  // So does a request whose fields have the wrong types.
  EXPECT_TRUE(kestrin.shell("close", {{"window", 5}}).contains("err"));
  EXPECT_TRUE(kestrin.shell("exit", {{"code", "soon"}}).contains("err"));
  // Exit codes outside the signed 32-bit range are refused, not wrapped.
  for (const json& code : {json(std::uint64_t{18446744073709551615u}), json(std::int64_t{2147483648}),
                          json(std::int64_t{-2147483649}), json(1.5)}) {
    // 2147483648 and -2147483649 lie one step outside the range at either end.
    // 18446744073709551615 cut to 32 signed bits would be -1, and 1.5 would lose its fraction. Had
    // one of them been accepted, the process would end and the request after the loop would get no
    // answer.
    EXPECT_TRUE(kestrin.shell("exit", {{"code", code}}).contains("err")) << code;
  }
  EXPECT_TRUE(kestrin.shell("windows").contains("ok"));
}

TEST(HeadlessE2E, UnansweredDialogsDoNotHoldBackOtherAsyncCommands) {
  TempDir home;
  HeadlessDriver kestrin(home.path());
  // If each open dialog held a worker thread, a pool of up to 40 threads would have none left for
  // the delete below.
  constexpr int kDialogs = 40;
  for (int i = 0; i < kDialogs; ++i) {
    // Sent as a bare line because call() waits for the answer, which does not come until the
    // dialog is closed. The ids 1000 to 1039 let the answers be collected at the end.
    kestrin.send_line(json{{"id", 1000 + i}, {"cmd", "pick_kestrin_import_path"}}.dump());
  }
  std::vector<json> dialogs;
  for (int i = 0; i < kDialogs; ++i) {
    const auto notice = kestrin.next_notice(std::chrono::seconds(30));
    ASSERT_TRUE(notice && notice->contains("dialog")) << "dialog " << i << " was not opened";
    // This is the dialog's own id, which is what dialog-answer needs; it is not the id of the
    // request that opened it.
    dialogs.push_back((*notice)["dialog"]["id"]);
  }
  // An async command still runs while every dialog waits for the user.
  const auto deleted =
      kestrin.call("delete_kestrin_job", {{"jobId", "no-such-job"}}, std::chrono::seconds(60));
  // Whether deleting an unknown job succeeds is not the point here, only that it is answered while
  // the dialogs are open.
  EXPECT_TRUE(deleted.contains("ok") || deleted.contains("err")) << deleted;
  for (const auto& dialog : dialogs) {
    // A null path is a cancelled dialog, and each waiting command then answers with a null result,
    // not an error.
    kestrin.shell("dialog-answer", {{"dialog", dialog}, {"path", nullptr}});
  }
  for (int i = 0; i < kDialogs; ++i) {
    const auto answer = kestrin.wait_answer(1000 + i);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], nullptr);
  }
}

TEST(HeadlessE2E, ExitWithACodeEndsTheProcessWithThatCode) {
  TempDir home;
  HeadlessDriver kestrin(home.path());
  // The request is answered before the process ends, so the caller learns that the exit was
  // accepted.
  EXPECT_EQ(kestrin.shell("exit", {{"code", 3}})["ok"], nullptr);
  EXPECT_EQ(kestrin.wait_exit(std::chrono::seconds(10)), std::optional<int>(3));
}

TEST(HeadlessE2E, EndOfInputAndSigtermAreExitRequestsWithoutACode) {
  {
    TempDir home;
    HeadlessDriver kestrin(home.path());
    // The answer proves that the application is up and reading before its input is closed.
    kestrin.shell("windows");
    kestrin.close_input();
    EXPECT_EQ(kestrin.wait_exit(std::chrono::seconds(10)), std::optional<int>(0));
  }
  {
    TempDir home;
    HeadlessDriver kestrin(home.path());
    // Waiting for an answer first matters more here: a SIGTERM that came before the application
    // had set up its handling would kill it, and there would be no exit code 0.
    kestrin.shell("windows");
    ::kill(kestrin.process().pid(), SIGTERM);
    EXPECT_EQ(kestrin.wait_exit(std::chrono::seconds(10)), std::optional<int>(0));
  }
}

TEST(HeadlessE2E, LogKeepsExactlyOnePreviousGeneration) {
  TempDir home;
  const auto log = logs_dir(home) / "kestrin.log";
  const auto prev = logs_dir(home) / "kestrin.prev.log";
  // One complete run: the log is final when this returns, because the process has ended by then.
  // The ASSERT inside leaves only the lambda, so the test itself goes on after a failure.
  auto run_once = [&](bool by_signal) {
    HeadlessDriver kestrin(home.path());
    kestrin.shell("windows");
    if (by_signal) {
      ::kill(kestrin.process().pid(), SIGTERM);
    } else {
      kestrin.close_input();
    }
    ASSERT_TRUE(kestrin.wait_exit(std::chrono::seconds(10)));
  };

  run_once(false);
  ASSERT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(prev));
  // Kept in memory because the next start renames this file and the one after that drops it.
  const auto first = kestrin_test::read_file(log);
  EXPECT_TRUE(first.starts_with("=== Kestrin log started ===\n  log: " + log.string() +
                                "\n  time: "))
      << first;
  EXPECT_NE(first.find("\n  os: linux\n  arch: "), std::string::npos) << first;

  run_once(true);  // the second run's log says it was stopped by a signal
  // After the second run the previous log is the first run's, byte for byte. After the third it is
  // the second run's, and the first run's text is gone.
  EXPECT_EQ(kestrin_test::read_file(prev), first);
  const auto second = kestrin_test::read_file(log);
  // 15 is the number of SIGTERM on Linux.
  EXPECT_NE(second.find("[app] signal 15: exit requested"), std::string::npos) << second;

  run_once(false);
  EXPECT_EQ(kestrin_test::read_file(prev), second);
  EXPECT_EQ(kestrin_test::read_file(log).find("signal"), std::string::npos);
  // Counts whatever is in the folder, so a third generation would be noticed under any name.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(logs_dir(home))) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(HeadlessE2E, WithoutHomeThereIsNoLogAndTheAppStillRuns) {
  TempDir home;
  HeadlessDriver kestrin(home.path(), {{"HOME", std::nullopt}});
  EXPECT_TRUE(kestrin.shell("windows").contains("ok"));
  kestrin.close_input();
  EXPECT_EQ(kestrin.wait_exit(std::chrono::seconds(10)), std::optional<int>(0));
  // The default state folder lies in .local below the home directory, so finding one here would
  // mean that a log was opened after all.
  EXPECT_FALSE(fs::exists(home.path() / ".local"));
}

TEST(HeadlessE2E, ASecondProcessOnTheSameDataDirectoryExitsAndLeavesTheFirstAlone) {
  TempDir home;
  HeadlessDriver first(home.path());
  // The answer shows that the first process is running with its data directory in use before the
  // second one is started.
  ASSERT_TRUE(first.call("list_kestrin_jobs").contains("ok"));

  // Spawned directly and not through the driver, because this process is expected to end on its
  // own without answering a request.
  kestrin_common::ChildProcess::Options options;
  options.program = KESTRIN_BINARY;
  options.args = {"--headless"};
  options.stdin_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  // Both directories are the first process's own. Sharing the data directory causes the refusal,
  // and sharing HOME puts both logs in the same folder.
  options.env_overrides = {{"HOME", home.path().string()},
                           {"XDG_DATA_HOME", first.data_dir().string()}};
  auto second = kestrin_common::ChildProcess::spawn(options);
  ASSERT_TRUE(second);
  const auto status = second->wait_for(std::chrono::seconds(60));
  // wait_for() gives no value when the time is up. The process is then stopped, so that reading
  // its output to the end below cannot wait forever.
  if (!status) second->terminate();
  EXPECT_EQ(status, std::optional<int>(1)) << "the second process kept running";
  // Its diagnostics went to the log, which the second process opened anew.
  const auto said = kestrin_test::read_file(logs_dir(home) / "kestrin.log");
  EXPECT_NE(said.find("another Kestrin process is already using the data directory"),
            std::string::npos)
      << said;
  // Standard output is reserved for the protocol, so a refused start must leave it empty.
  EXPECT_EQ(kestrin_common::read_all(second->stdout_fd()), "");

  // The first one goes on; once it has ended the directory is free again.
  EXPECT_TRUE(first.call("list_kestrin_jobs").contains("ok"));
  first.close_input();
  // The third process may start only after this exit is confirmed, since the directory stays taken
  // while the first one lives.
  ASSERT_EQ(first.wait_exit(), std::optional<int>(0));
  HeadlessDriver third(home.path());
  EXPECT_TRUE(third.call("list_kestrin_jobs").contains("ok"));
}

TEST(HeadlessE2E, WithoutADisplayTheWindowPointsToTheBrowserTransportAndFails) {
  TempDir home;
  kestrin_common::ChildProcess::Options options;
  // No arguments are given, so the application takes its normal way and tries to open a window.
  options.program = KESTRIN_BINARY;
  options.stderr_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  // Without HOME the log stays off and diagnostics stay on standard error.
  options.env_overrides = {{"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"HOME", std::nullopt},
                           {"XDG_DATA_HOME", home.path().string()}};
  auto child = kestrin_common::ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  // Read to the end before waiting: a child blocked on a full pipe would never exit.
  const auto said = kestrin_common::read_all(child->stderr_fd());
  EXPECT_NE(child->wait(), 0);
  EXPECT_NE(said.find("kestrin --serve-ui"), std::string::npos) << said;
}

}  // namespace

namespace {

// Keeps the nine permission bits for owner, group and others and drops the rest, so results
// compare with plain octal modes. A path that does not exist gives 0777, which fails the checks
// for 0600 and 0700.
unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

TEST(HeadlessE2E, TheBrowserAddressStaysOutOfTheLogAndTheLogsAndDataAreTheUsersAlone) {
  TempDir home;
  const fs::path data = home.path() / "xdg-data" / "com.kestrin.desktop";
  // A data folder left world-readable by an earlier version is narrowed.
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0755));

  kestrin_common::ChildProcess::Options options;
  options.program = KESTRIN_BINARY;
  options.args = {"--serve-ui"};
  options.stdin_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.env_overrides = {{"HOME", home.path().string()},
                           {"XDG_DATA_HOME", (home.path() / "xdg-data").string()}};
  auto child = kestrin_common::ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  std::string first_line;
  // One byte at a time, so that nothing after the first line is taken out of the pipe. The newline
  // itself is not kept.
  char c = 0;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') first_line.push_back(c);
  ASSERT_TRUE(first_line.starts_with("http://127.0.0.1:")) << first_line;
  // The address ends in a token of 64 characters and a slash. In a line of 90 characters this
  // takes positions 25 to 88 and leaves out the slash at 89.
  const std::string token = first_line.substr(first_line.size() - 65, 64);

  // The shell requests work over standard input in this mode too. The newline is needed because
  // requests are read line by line.
  const std::string exit_line = R"({"id":1,"shell":"exit","code":0})" "\n";
  ASSERT_EQ(::write(child->stdin_fd(), exit_line.data(), exit_line.size()),
            static_cast<ssize_t>(exit_line.size()));
  // The log is read only after the process has ended, so a token written late during shutdown
  // would be found as well.
  EXPECT_EQ(child->wait(), 0);

  const std::string log = kestrin_test::read_file(logs_dir(home) / "kestrin.log");
  EXPECT_NE(log.find("[serve-ui] serving the interface on 127.0.0.1:"), std::string::npos) << log;
  // The log may name the host and port, but the token is what grants access to the interface.
  EXPECT_EQ(log.find(token), std::string::npos) << log;

  EXPECT_EQ(mode_of(logs_dir(home) / "kestrin.log"), 0600u);
  EXPECT_EQ(mode_of(logs_dir(home)), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
}

TEST(ServeUiE2E, ADataFolderThatCannotBeUsedIsExplainedOnThePage) {
  TempDir home;
  // The lock file's place is taken by a folder: it cannot be opened, whoever
  // runs the test (a read-only folder would not stop root).
  const fs::path data = home.path() / "xdg-data";
  fs::create_directories(data / "com.kestrin.desktop" / "kestrin.lock");
  kestrin_common::ChildProcess::Options options;
  options.program = KESTRIN_BINARY;
  options.args = {"--serve-ui"};
  options.stdin_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.env_overrides = {{"HOME", home.path().string()}, {"XDG_DATA_HOME", data.string()}};
  auto app = kestrin_common::ChildProcess::spawn(options);
  ASSERT_TRUE(app) << app.error();
  std::string line;
  char c = 0;
  while (::read(app->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
  const auto slash = line.find('/', 17);
  const int port = std::stoi(line.substr(17, slash - 17));
  // Keeps the leading slash and drops the trailing one, so that paths beginning with a slash can
  // be appended.
  const std::string prefix = line.substr(slash, line.size() - slash - 1);

  httplib::Client client("127.0.0.1", port);
  auto page = client.Get(prefix + "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 503);
  EXPECT_NE(page->body.find("Kestrin 无法启动"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("cannot open the lock file " +
                            (data / "com.kestrin.desktop" / "kestrin.lock").string() +
                            ": Is a directory"),
            std::string::npos)
      << page->body;
  // Commands fail with the same status and reason as the page, so a page that is already open
  // learns it too.
  auto call = client.Post(prefix + "/invoke/list_kestrin_jobs", "{}", "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 503);
  EXPECT_NE(call->body.find("cannot open the lock file"), std::string::npos) << call->body;
  // Without the token, nothing is said.
  auto stranger = client.Get("/");
  ASSERT_TRUE(stranger);
  // Only the text is checked; which status a request without the token gets is left open.
  EXPECT_EQ(stranger->body.find("lock file"), std::string::npos);

  // The process stays up to show its explanation until it is told to stop. The exit code is then 1
  // for the failed start, where the same signal gives 0 after a good one.
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  EXPECT_EQ(app->wait_for(std::chrono::seconds(30)), std::optional<int>(1));
}

}  // namespace

namespace {

// Three folders lie between the home and "logs". The tests expect those left empty by the move to
// be removed as well, up to Library.
fs::path old_logs_dir(const TempDir& home) {
  return home.path() / "Library/Application Support/com.kestrin.desktop/logs";
}

// Starts the application once in `home` and answers its log once it has ended.
std::string start_once(const TempDir& home,
                       std::map<std::string, std::optional<std::string>> env = {}) {
  HeadlessDriver kestrin(home.path(), std::move(env));
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(kestrin.shell("windows").contains("ok"));
  kestrin.close_input();
  EXPECT_EQ(kestrin.wait_exit(std::chrono::seconds(10)), std::optional<int>(0));
  // Reads from the default place, so `env` must not send the logs elsewhere with an absolute
  // XDG_STATE_HOME.
  return kestrin_test::read_file(logs_dir(home) / "kestrin.log");
}

// The logs of an earlier version, with the modes it left them.
void leave_old_logs(const TempDir& home) {
  const auto old = old_logs_dir(home);
  kestrin_test::write_file(old / "kestrin.log", "the last run of the old version\n");
  kestrin_test::write_file(old / "kestrin.prev.log", "the run before it\n");
  kestrin_test::write_file(old / "vesk-io-debug.jsonl", "{\"provider\":\"x\"}\n");
  // The modes are set by hand so that the umask of the test run does not decide them. They have to
  // be wider than 0600 and 0700, or the checks after the move would show nothing.
  for (const auto& entry : fs::directory_iterator(old)) {
    fs::permissions(entry.path(), fs::perms(0644));
  }
  fs::permissions(old, fs::perms(0755));
}

TEST(HeadlessE2E, LogsLeftAtTheOldPlaceMoveOnceAndKeepTheirGenerations) {
  TempDir home;
  leave_old_logs(home);

  const auto log = start_once(home);
  // Moved, then rotated as usual: the old version's last log is the run before.
  EXPECT_NE(log.find("[app-log] moved the logs from " + old_logs_dir(home).string() + " to " +
                     logs_dir(home).string()),
            std::string::npos)
      << log;
  // The move brings kestrin.log and kestrin.prev.log over, and the rotation then renames the first
  // over the second. The text "the run before it" is therefore gone, as it would be after any
  // start.
  EXPECT_EQ(kestrin_test::read_file(logs_dir(home) / "kestrin.prev.log"),
            "the last run of the old version\n");
  EXPECT_EQ(kestrin_test::read_file(logs_dir(home) / "vesk-io-debug.jsonl"),
            "{\"provider\":\"x\"}\n");
  EXPECT_EQ(mode_of(logs_dir(home)), 0700u);
  for (const auto& entry : fs::directory_iterator(logs_dir(home))) {
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
  }
  // Nothing is left at the old place: the folders that held only the logs are gone.
  EXPECT_FALSE(fs::exists(home.path() / "Library"));

  // Once: the next start finds nothing to move and rotates as before.
  const auto next = start_once(home);
  EXPECT_EQ(next.find("moved the logs"), std::string::npos) << next;
  // The log of the first start has become the previous one, so the second start did a plain
  // rotation.
  EXPECT_EQ(kestrin_test::read_file(logs_dir(home) / "kestrin.prev.log"), log);
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

TEST(HeadlessE2E, WithoutOldLogsNothingIsMovedOrCreatedAtTheOldPlace) {
  TempDir home;
  // Something else of the user's in Library stays as it is.
  kestrin_test::write_file(home.path() / "Library/Application Support/other/keep", "mine");
  const auto log = start_once(home);
  EXPECT_EQ(log.find("[app-log] moved"), std::string::npos) << log;
  // Having nothing to move is the normal case and must not be logged as a failure either.
  EXPECT_EQ(log.find("[app-log] cannot"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(home.path() / "Library/Application Support/com.kestrin.desktop"));
  EXPECT_EQ(kestrin_test::read_file(home.path() / "Library/Application Support/other/keep"),
            "mine");
  EXPECT_EQ(mode_of(logs_dir(home) / "kestrin.log"), 0600u);
}

TEST(HeadlessE2E, OldLogsMoveIntoAFolderAlreadyThereUnderNamesOfTheirOwn) {
  TempDir home;
  leave_old_logs(home);
  // With a log already at the new place, the old folder cannot simply take its place, and both
  // kestrin.log files have to survive.
  kestrin_test::write_file(logs_dir(home) / "kestrin.log", "this version's last run\n");

  const auto log = start_once(home);
  EXPECT_NE(log.find("[app-log] moved the logs from"), std::string::npos) << log;
  // This version's own logs are newer and rotate as usual; the old version's
  // are kept beside them, out of the rotation.
  EXPECT_EQ(kestrin_test::read_file(logs_dir(home) / "kestrin.prev.log"),
            "this version's last run\n");
  // All three files get the prefix, even vesk-io-debug.jsonl, whose name was still free at the new
  // place.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"old-kestrin.log", "the last run of the old version\n"},
      {"old-kestrin.prev.log", "the run before it\n"},
      {"old-vesk-io-debug.jsonl", "{\"provider\":\"x\"}\n"}};
  for (const auto& [name, contents] : kept) {
    EXPECT_EQ(kestrin_test::read_file(logs_dir(home) / name), contents) << name;
    EXPECT_EQ(mode_of(logs_dir(home) / name), 0600u) << name;
  }
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

// Makes a directory unchangeable, even for root, while it lives (the file
// system's immutable flag); `held` is false where the file system or the
// process's rights do not allow it.
class Immutable {
 public:
  explicit Immutable(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    long flags = 0;
    // Leaves `held` false. The descriptor, if there is one, is still closed by the destructor.
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    // The flags are read first and added to, because setting them replaces the whole set.
    flags |= FS_IMMUTABLE_FL;
    held = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~Immutable() {
    long flags = 0;
    // Takes back only what the constructor set. This has to happen before the temporary home is
    // removed, as entries of an immutable folder cannot be deleted.
    if (held && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~static_cast<long>(FS_IMMUTABLE_FL);
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool held = false;

 private:
  // Stays open for the object's whole life, since the destructor clears the flag through it.
  int fd_;
};

TEST(HeadlessE2E, OldLogsThatCannotBeMovedStayAndTheApplicationStillLogs) {
  TempDir home;
  leave_old_logs(home);
  const auto before = kestrin_test::read_file(old_logs_dir(home) / "kestrin.log");
  {
    // The block ends the object's life before the later start, which needs the folder to be
    // changeable again.
    Immutable stuck(old_logs_dir(home));
    // Skipping returns from the test here, and the destructors still run.
    if (!stuck.held) GTEST_SKIP() << "this file system cannot make a folder unchangeable here";
    const auto log = start_once(home);
    // An immutable folder refuses with this error even for root, whereas plain permission bits
    // would not stop root at all.
    EXPECT_NE(log.find("[app-log] cannot move the logs from " + old_logs_dir(home).string() +
                       ": Operation not permitted"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(kestrin_test::read_file(old_logs_dir(home) / "kestrin.log"), before);
  EXPECT_TRUE(fs::exists(old_logs_dir(home) / "vesk-io-debug.jsonl"));
  // The failed move left nothing at the new place to rotate, so that start wrote a first log
  // without a previous one.
  EXPECT_FALSE(fs::exists(logs_dir(home) / "kestrin.prev.log"));

  // Once it can be, a later start moves it beside the logs written meanwhile.
  const auto log = start_once(home);
  EXPECT_NE(log.find("[app-log] moved the logs from"), std::string::npos) << log;
  // The start in between has left a kestrin.log at the new place, so the old one arrives under its
  // prefixed name.
  EXPECT_EQ(kestrin_test::read_file(logs_dir(home) / "old-kestrin.log"), before);
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

TEST(HeadlessE2E, LogsGoBelowAnAbsoluteXdgStateHome) {
  TempDir home;
  const auto state = home.path() / "state";
  HeadlessDriver kestrin(home.path(), {{"XDG_STATE_HOME", state.string()}});
  EXPECT_TRUE(kestrin.shell("windows").contains("ok"));
  kestrin.close_input();
  EXPECT_EQ(kestrin.wait_exit(std::chrono::seconds(10)), std::optional<int>(0));
  EXPECT_TRUE(fs::exists(state / "com.kestrin.desktop/logs/kestrin.log"));
  // The application's own folder is closed to others too, not just the logs folder in it.
  EXPECT_EQ(mode_of(state / "com.kestrin.desktop"), 0700u);
  EXPECT_FALSE(fs::exists(logs_dir(home)));

  // A relative one is not a place: the default below HOME is.
  EXPECT_TRUE(start_once(home, {{"XDG_STATE_HOME", "relative/state"}})
                  .starts_with("=== Kestrin log started ==="));
}

TEST(HeadlessE2E, OldLogsStayWhenTheNewPlaceCannotBeMade) {
  TempDir home;
  leave_old_logs(home);
  // A file where the state folder would be: no folder can be made below it.
  kestrin_test::write_file(home.path() / "state", "not a folder");
  // start_once() is not used because it reads a log from the default place, and this run is
  // pointed elsewhere.
  HeadlessDriver kestrin(home.path(), {{"XDG_STATE_HOME", (home.path() / "state").string()}});
  EXPECT_TRUE(kestrin.shell("windows").contains("ok"));
  kestrin.close_input();
  EXPECT_EQ(kestrin.wait_exit(std::chrono::seconds(10)), std::optional<int>(0));
  // Both files keep their place, names and contents: the old logs are not touched unless the new
  // folder can be made.
  EXPECT_EQ(kestrin_test::read_file(old_logs_dir(home) / "kestrin.log"),
            "the last run of the old version\n");
  EXPECT_EQ(kestrin_test::read_file(old_logs_dir(home) / "kestrin.prev.log"),
            "the run before it\n");
  // The file in the way belongs to the user and must be neither replaced nor written to.
  EXPECT_EQ(kestrin_test::read_file(home.path() / "state"), "not a folder");
}

}  // namespace
