// The headless shell in-process, over pipes: dialogs and their answers, and
// what end of input does to a dialog nobody can answer any more.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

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
    while (buffer_.find('\n') == std::string::npos) {
      pollfd fd{from_shell_[0], POLLIN, 0};
      if (::poll(&fd, 1, 5000) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t n = ::read(from_shell_[0], chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto nl = buffer_.find('\n');
    json line = json::parse(buffer_.substr(0, nl));
    buffer_.erase(0, nl + 1);
    return line;
  }
  int shell_input() const { return to_shell_[0]; }
  int shell_output() const { return from_shell_[1]; }

 private:
  int to_shell_[2];
  int from_shell_[2];
  std::string buffer_;
};

// A shell whose one command, "pick", opens a save dialog and answers the path.
struct DialogHarness {
  Pipes pipes;
  kestrin_app::HeadlessShell headless{[&] {
    kestrin_app::HeadlessShell::Options options;
    options.input_fd = pipes.shell_input();
    options.output_fd = pipes.shell_output();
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

}  // namespace
