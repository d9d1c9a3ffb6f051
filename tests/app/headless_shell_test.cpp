// The headless shell in-process, over pipes: dialogs and their answers, and
// what end of input does to a dialog nobody can answer any more.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "app/headless_shell.h"

namespace {

namespace shell = kestrin_shell;
using nlohmann::json;

class Pipes {
 public:
  Pipes() {
    EXPECT_EQ(::pipe(to_shell_), 0);
    EXPECT_EQ(::pipe(from_shell_), 0);
  }
  ~Pipes() {
    close_input();
    ::close(to_shell_[0]);
    ::close(from_shell_[0]);
    ::close(from_shell_[1]);
  }
  void send(const std::string& line) {
    const std::string out = line + "\n";
    ASSERT_EQ(::write(to_shell_[1], out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }
  void close_input() {
    if (to_shell_[1] >= 0) ::close(to_shell_[1]);
    to_shell_[1] = -1;
  }
  json next_line() {
    const std::string line = next_raw_line();
    return line.empty() ? json(nullptr) : json::parse(line);
  }
  // The next output line as written, or "" when none comes within `wait_ms`.
  std::string next_raw_line(int wait_ms = 5000) {
    while (buffer_.find('\n') == std::string::npos) {
      pollfd fd{from_shell_[0], POLLIN, 0};
      if (::poll(&fd, 1, wait_ms) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(from_shell_[0], chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto nl = buffer_.find('\n');
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return line;
  }
  int shell_input() const { return to_shell_[0]; }
  int shell_input_writer() const { return to_shell_[1]; }
  int shell_output() const { return from_shell_[1]; }
  // The options of a shell that reads and writes these pipes.
  kestrin_app::HeadlessShell::Options shell_options() const {
    kestrin_app::HeadlessShell::Options options;
    options.input_fd = shell_input();
    options.output_fd = shell_output();
    return options;
  }

 private:
  int to_shell_[2];
  int from_shell_[2];
  std::string buffer_;
};

// A shell whose one command, "pick", opens a save dialog and answers the path.
struct DialogHarness {
  Pipes pipes;
  kestrin_app::HeadlessShell headless{[&] {
    auto options = pipes.shell_options();
    options.windows = {{"main", "Kestrin", 1280, 780, 960, 640}};
    return options;
  }()};
  std::future<int> exit_code;

  DialogHarness() {
    shell::Handlers handlers;
    handlers.command = [this](shell::Invocation& invocation) {
      if (invocation.command != "pick") return false;
      shell::DialogRequest request{shell::DialogKind::Save, "导出", shell::DialogFilter{"Markdown", {"md"}},
                                   "notes.md"};
      headless.open_dialog(request, [respond = invocation.respond](std::optional<std::string> path) {
        respond(shell::JsonText{path ? json(*path).dump() : "null"});
      });
      return true;
    };
    exit_code = std::async(std::launch::async, [this, handlers] { return headless.run(handlers); });
  }
};

TEST(HeadlessShell, DialogIsAnnouncedAndItsAnswerResolvesTheCommand) {
  DialogHarness h;
  h.pipes.send(R"({"id":1,"cmd":"pick","args":{}})");
  const json dialog = h.pipes.next_line();
  ASSERT_TRUE(dialog.contains("dialog")) << dialog;
  EXPECT_EQ(dialog["dialog"]["kind"], "save");
  EXPECT_EQ(dialog["dialog"]["title"], "导出");
  EXPECT_EQ(dialog["dialog"]["defaultPath"], "notes.md");
  EXPECT_EQ(dialog["dialog"]["filters"], json::parse(R"([{"name":"Markdown","extensions":["md"]}])"));

  h.pipes.send(json{{"shell", "dialog-answer"}, {"dialog", dialog["dialog"]["id"]},
                    {"path", "/tmp/out/notes.md"}}
                   .dump());
  EXPECT_EQ(h.pipes.next_line(), json::parse(R"({"id":1,"ok":"/tmp/out/notes.md"})"));

  // A cancelled dialog answers null; an answer to no open dialog is an error.
  h.pipes.send(R"({"id":2,"cmd":"pick","args":{}})");
  const json second = h.pipes.next_line();
  h.pipes.send(json{{"shell", "dialog-answer"}, {"dialog", second["dialog"]["id"]}, {"path", nullptr}}
                   .dump());
  EXPECT_EQ(h.pipes.next_line(), json::parse(R"({"id":2,"ok":null})"));
  h.pipes.send(R"({"id":3,"shell":"dialog-answer","dialog":99,"path":"/x"})");
  EXPECT_TRUE(h.pipes.next_line().contains("err"));

  h.pipes.send(R"({"id":4,"shell":"exit","code":7})");
  EXPECT_EQ(h.pipes.next_line(), json::parse(R"({"id":4,"ok":null})"));
  ASSERT_EQ(h.exit_code.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(h.exit_code.get(), 7);
}

TEST(HeadlessShell, EndOfInputCancelsOpenDialogsAndExits) {
  DialogHarness h;
  h.pipes.send(R"({"id":1,"cmd":"pick","args":{}})");
  ASSERT_TRUE(h.pipes.next_line().contains("dialog"));
  h.pipes.close_input();
  EXPECT_EQ(h.pipes.next_line(), json::parse(R"({"id":1,"ok":null})"));
  ASSERT_EQ(h.exit_code.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(h.exit_code.get(), 0);
}

TEST(HeadlessShell, IdsAreEchoedExactlyAsTheyArrived) {
  DialogHarness h;
  // Numbers beyond 64-bit integers and decimals that a double would round come
  // back with the same text; other ids come back as the same JSON.
  for (const std::string id :
       {"18446744073709551617", "-9223372036854775809", "9007199254740993",
        "0.1000000000000000055511151231257827", "1e-400", "\"x\"", "[1,{\"a\":null}]", "null"}) {
    h.pipes.send(R"({"id":)" + id + R"(,"shell":"windows"})");
    EXPECT_TRUE(h.pipes.next_raw_line().starts_with(R"({"id":)" + id + R"(,"ok":{)")) << id;
    h.pipes.send(R"({"id":)" + id + R"(,"cmd":"unknown"})");
    EXPECT_EQ(h.pipes.next_raw_line(),
              R"({"id":)" + id + R"(,"err":"command unknown not found","code":"not-found"})");
  }
  h.pipes.send(R"({"shell":"windows"})");
  EXPECT_TRUE(h.pipes.next_raw_line().starts_with(R"({"id":null,"ok":{)"));
  h.pipes.close_input();
  ASSERT_EQ(h.exit_code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(HeadlessShell, CommandsAfterAnAcknowledgedExitDoNotRun) {
  Pipes pipes;
  kestrin_app::HeadlessShell headless{pipes.shell_options()};
  std::atomic<int> runs = 0;
  std::atomic<int> exit_requests = 0;
  shell::Handlers handlers;
  handlers.command = [&](shell::Invocation& invocation) {
    ++runs;
    invocation.respond(shell::JsonText{"null"});
    return true;
  };
  // Like the application, the first exit request is held back while it cleans up.
  handlers.run_event = [&](shell::Shell&, shell::RunEvent& event) {
    if (auto* exit = std::get_if<shell::ExitRequested>(&event)) {
      exit->prevent_exit = exit_requests++ == 0;
    }
  };
  auto code = std::async(std::launch::async, [&] { return headless.run(handlers); });

  pipes.send(R"({"id":1,"cmd":"anything"})");
  EXPECT_EQ(pipes.next_line(), json::parse(R"({"id":1,"ok":null})"));
  pipes.send(R"({"id":2,"shell":"exit","code":4})");
  EXPECT_EQ(pipes.next_line(), json::parse(R"({"id":2,"ok":null})"));
  pipes.send(R"({"id":3,"cmd":"anything"})");
  EXPECT_EQ(pipes.next_line(),
            json::parse(R"({"id":3,"err":"the application is exiting","code":"internal"})"));
  EXPECT_EQ(runs, 1);

  headless.request_exit(4);  // the clean-up's own request
  ASSERT_EQ(code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(code.get(), 4);
}

// The start of a run: a failed setup ends it with 101 before Ready; a setup
// that passes is followed by one Ready, and an exit request without a code
// ends the run with 0.
TEST(HeadlessShell, ReadyFollowsOnlyASetupThatPassed) {
  for (const bool setup_passes : {false, true}) {
    SCOPED_TRACE(setup_passes);
    Pipes pipes;
    kestrin_app::HeadlessShell headless{pipes.shell_options()};
    int setups = 0;
    int readies = 0;
    shell::Handlers handlers;
    handlers.setup = [&](shell::Shell&) -> std::expected<void, std::string> {
      ++setups;
      if (!setup_passes) return std::unexpected(std::string("no data directory"));
      return {};
    };
    handlers.run_event = [&](shell::Shell& s, shell::RunEvent& event) {
      if (std::holds_alternative<shell::Ready>(event)) {
        ++readies;
        s.request_exit(std::nullopt);
      }
    };
    EXPECT_EQ(headless.run(handlers), setup_passes ? 0 : 101);
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(readies, setup_passes ? 1 : 0);
  }
}

}  // namespace

TEST(HeadlessShell, ALineOverTheBoundIsRefusedBeforeItEndsAndTheNextLineIsRead) {
  DialogHarness h;
  // Reading tens of megabytes takes seconds under the sanitizers on a busy
  // machine: each answer is awaited as long as it may reasonably take.
  constexpr int kLongLineWaitMs = 120'000;
  const auto write_raw = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(h.pipes.shell_input_writer(), bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  const std::string refusal = R"("err":"invalid request line: longer than )" +
                              std::to_string(kestrin_app::kMaxRequestLineBytes) +
                              R"( bytes","code":"invalid-input"})";
  // A line under the bound is read as usual.
  write_raw(R"({"id":1,"shell":"windows","pad":")");
  write_raw(std::string(kestrin_app::kMaxRequestLineBytes - 100, 'a'));
  write_raw("\"}\n");
  EXPECT_TRUE(h.pipes.next_raw_line(kLongLineWaitMs).starts_with(R"({"id":1,"ok":{)"));

  // A longer one is answered, under its id, before its end has been sent.
  write_raw(R"({"id":2,"cmd":"pick","args":{"pad":")");
  write_raw(std::string(kestrin_app::kMaxRequestLineBytes + 1024, 'a'));
  EXPECT_EQ(h.pipes.next_raw_line(kLongLineWaitMs), R"({"id":2,)" + refusal);
  write_raw(std::string(10 << 20, 'a') + "\"}}\n");
  // A line that does not start with an id is refused under none.
  write_raw(std::string(kestrin_app::kMaxRequestLineBytes + 1, 'x') + "\n");
  EXPECT_EQ(h.pipes.next_raw_line(kLongLineWaitMs), R"({"id":null,)" + refusal);
  // The rest of the long lines is dropped; the next line is a request again.
  h.pipes.send(R"({"id":3,"shell":"windows"})");
  EXPECT_TRUE(h.pipes.next_raw_line(kLongLineWaitMs).starts_with(R"({"id":3,"ok":{)"));
  h.pipes.close_input();
  ASSERT_EQ(h.exit_code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}
