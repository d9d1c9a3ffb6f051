// The browser transport facing clients that do not play by the rules: each
// test opens real loopback connections to a LoopbackUiServer whose commands
// are answered (or left waiting) by the test itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/credentials.h"
#include "app/dialog_chooser.h"
#include "app/headless_shell.h"
#include "app/serve_ui.h"
#include "app/shell_functions.h"
#include "app/ui/ui_assets.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// How long a client waits for the server to do something before the test
// calls it a hang. Generous: it only bounds a failing test.
constexpr int kPatienceMs = 20'000;

// One raw TCP connection to the server.
class RawClient {
 public:
  // A failed connect does not throw; it closes the descriptor and leaves `fd_` at -1, which the
  // destructor checks so that nothing is closed twice.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes `fd_`, so a copy would close the same descriptor a second time. Tests
  // that need many clients therefore keep them behind unique_ptr.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // False once the server has shut the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take just part of the bytes, hence the loop over what is left. Without
      // MSG_NOSIGNAL, writing to a connection the server has shut would raise SIGPIPE and end the
      // whole test process instead of returning an error.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits up to `ms` for bytes; answers what arrived, "" when the server shut
  // the connection, nullopt when nothing came in time.
  std::optional<std::string> receive(int ms = kPatienceMs) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms);
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // An orderly close gives 0 and a reset gives a negative count; both come back as the empty
    // string, so callers treat a reset as a shut connection too.
    if (n <= 0) return std::string();
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Reads one whole answer with a Content-Length body. The status, or 0 when
  // the server shut the connection first, -1 when it never answered.
  int read_response(std::string* body = nullptr) {
    std::string data;
    for (;;) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // The code starts at offset 9, just past the nine characters of "HTTP/1.1 ", and atoi
        // stops at the space after it.
        const int status = std::atoi(data.c_str() + 9);
        std::size_t length = 0;
        // The header name is matched with this exact spelling, and 16 is the length of
        // "Content-Length: ". A match beyond `head_end` lies in the body and is ignored, which
        // leaves the length at 0.
        const auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
        // The 4 covers the blank line's "\r\n\r\n". With the head ending at 100 and a length of 7,
        // the answer is whole at 111 bytes. Whatever arrived beyond that is dropped with `data`,
        // so a caller must read one answer before sending the next request on the same connection.
        if (data.size() >= head_end + 4 + length) {
          if (body != nullptr) *body = data.substr(head_end + 4, length);
          return status;
        }
      }
      auto got = receive();
      if (!got) return -1;
      // A connection shut partway through the body still yields the status already received, and
      // `body` is left untouched. A 0 from an empty `data` means the server closed without a byte.
      if (got->empty()) return data.empty() ? 0 : std::atoi(data.c_str() + 9);
      data += *got;
    }
  }

  // True once the server has shut the connection (reading and dropping what
  // it still sends), false when it stayed open for the whole patience.
  bool closed_by_server() {
    for (;;) {
      auto got = receive();
      if (!got) return false;
      if (got->empty()) return true;
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A LoopbackUiServer whose commands the test answers: "echo" answers its
// arguments at once, "wait" is kept until the test lets it go.
class ServeUiTest : public ::testing::Test {
 protected:
  // Builds the shell, then the function context, then the server, since each is made from the one
  // before. `options` is taken by value so that the shell can be set as its dialog source while a
  // test's limits are kept.
  void start(kestrin_app::LoopbackUiServer::Options options = {}) {
    kestrin_app::HeadlessShell::Options shell_options;
    shell_options.output_fd = -1;
    shell_options.data_dir_override = "/nonexistent";
    shell_ = std::make_unique<kestrin_app::HeadlessShell>(std::move(shell_options));
    options.dialogs = shell_.get();
    functions_ = std::make_unique<kestrin_app::ShellFunctionContext>(
        kestrin_app::ShellFunctionContext{*shell_, credentials_, "1.0.0", {}, nullptr, {}});
    server_ = std::make_unique<kestrin_app::LoopbackUiServer>(
        [this](kestrin_shell::Invocation invocation) {
          if (invocation.command == "wait") {
            // The invocation is kept with its responder and no answer is given, so the client
            // stays waiting. The lock pairs with the test thread, which counts, answers and clears
            // `waiting_` under the same mutex.
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(invocation));
            waiting_changed_.notify_all();
            return;
          }
          // Anything other than "wait" ends up here, whatever its name. The arguments are parsed
          // and written out again, so the answer shows them as the server understood them and not
          // as raw bytes.
          const json& args = std::get<json>(invocation.payload);
          invocation.respond(kestrin_shell::InvokeSuccess{kestrin_shell::JsonText{args.dump()}});
        },
        *functions_, options);
    ASSERT_TRUE(server_->start());
    const std::string url = server_->url();
    // The URL ends in the 64-character token plus one closing character, so the token starts 65
    // from the end and that last character is left out.
    token_ = url.substr(url.size() - 65, 64);
  }

  void TearDown() override {
    // The server must stop before the fixture's members are destroyed: its handler uses `mutex_`
    // and `waiting_`, which are declared after `server_` and so go first. The null check covers a
    // test that has already reset the server.
    if (server_) server_->stop();
    std::lock_guard lock(mutex_);
    // Invocations still held are answered with an error. A test that has answered some itself has
    // to take them out of `waiting_`, or they would be answered twice here.
    for (auto& invocation : waiting_) invocation.respond(std::unexpected(std::string("gone")));
  }

  int port() const { return server_->port(); }
  // The Host line carries the port the server is really listening on, so it can be built only
  // after start(). Chooser requests under another host name are refused.
  std::string host() const { return fmt::format("Host: 127.0.0.1:{}\r\n", port()); }

  // `command` goes into the path as it stands, so a name with reserved characters has to come in
  // percent-encoded. The length is the body's size in bytes.
  std::string invoke_request(const std::string& command, const std::string& body = "{}") {
    return fmt::format("POST /{}/invoke/{} HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", token_,
                       command, host(), body.size(), body);
  }

  // One "echo" command on a fresh connection; its status.
  int echo_status() {
    // Tests call this after misusing the server, to see that a well-behaved newcomer is still
    // served. It gives 200 when all is well, 0 when the connection was shut and -1 when no answer
    // came.
    RawClient client(port());
    if (!client.send(invoke_request("echo", R"({"n":1})"))) return 0;
    return client.read_response();
  }

  kestrin_app::MemoryCredentialStore credentials_;
  // Members are destroyed in reverse order, so the server goes before the function context and the
  // shell it was built from. Keep these three in this order.
  std::unique_ptr<kestrin_app::HeadlessShell> shell_;
  std::unique_ptr<kestrin_app::ShellFunctionContext> functions_;
  std::unique_ptr<kestrin_app::LoopbackUiServer> server_;
  std::string token_;
  std::mutex mutex_;
  std::condition_variable waiting_changed_;
  std::deque<kestrin_shell::Invocation> waiting_;
};

TEST_F(ServeUiTest, AWrongTokenIsRefusedOnTheRequestLineBeforeAnyHeaderIsRead) {
  start();
  std::string wrong = token_;
  // Changes the first character to a different one whatever it was, so the wrong token keeps the
  // right length and differs in one place.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // The three targets cover a wrong token of the right length, no token, and the right token with
  // one character too many, which must not pass as a prefix match.
  for (const std::string& target : {"/" + wrong + "/", std::string("/"), "/" + token_ + "x/"}) {
    RawClient client(port());
    // Only the request line: a client that goes on to stream header lines
    // must be answered and shut without them.
    ASSERT_TRUE(client.send(fmt::format("GET {} HTTP/1.1\r\n", target)));
    EXPECT_EQ(client.read_response(), 403) << target;
    // A send can succeed just because the kernel buffered the bytes, so its result proves little;
    // the loop stops early once a send fails, and the check below it decides whether the server
    // really shut the connection.
    for (int i = 0; i < 10'000 && client.send("X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n"); ++i) {
    }
    EXPECT_TRUE(client.closed_by_server()) << target;
  }
  EXPECT_EQ(echo_status(), 200);
}

TEST_F(ServeUiTest, AnAddressWithoutTheTokenGetsAPageThatSaysWhereToGo) {
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send(fmt::format("GET / HTTP/1.1\r\n{}\r\n", host())));
  std::string body;
  EXPECT_EQ(client.read_response(&body), 403);
  // The expected text refers the reader to the address line that Kestrin printed in the terminal
  // when it started.
  EXPECT_NE(body.find("Kestrin 启动时在终端打印的那一行地址"), std::string::npos) << body;
  // The page names no token, neither this launch's nor a made-up one.
  EXPECT_EQ(body.find(token_), std::string::npos);
}

// Reads one answer whose body has a Content-Length; its head and body.
std::pair<std::string, std::string> read_whole(RawClient& client) {
  std::string data;
  for (;;) {
    const auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // When the header is missing, `at` is npos and the comparison is false, so the length
      // becomes 0 and the answer counts as whole at the end of its head.
      const auto at = data.find("Content-Length: ");
      const std::size_t length = at < head_end ? std::stoul(data.substr(at + 16)) : 0;
      if (data.size() >= head_end + 4 + length) {
        // Two extra characters keep the last header's own line end in the returned head, so a
        // search for "Name: value\r\n" also finds the header that happens to come last.
        return {data.substr(0, head_end + 2), data.substr(head_end + 4, length)};
      }
    }
    auto got = client.receive();
    // On a time-out or a shut connection, what has arrived comes back as the head with an empty
    // body, and the caller's checks then fail with that text printed.
    if (!got || got->empty()) return {data, {}};
    data += *got;
  }
}

TEST_F(ServeUiTest, InterfaceFilesGoOutAsStoredToBrowsersThatReadBrotliAndCacheByName) {
  start();
  const auto page = kestrin_app::ui::find_asset("/");
  ASSERT_TRUE(page);
  std::string script_path;
  // The script's file name is looked up and not written down here, so the test does not depend on
  // it. With several scripts the last one listed is used; any would do.
  for (const auto& asset : kestrin_app::ui::embedded_assets()) {
    if (asset.path.starts_with("/assets/") && asset.path.ends_with(".js")) {
      script_path = std::string(asset.path);
    }
  }
  ASSERT_FALSE(script_path.empty());
  // find_embedded gives the bytes as stored, which a brotli answer must match exactly, while
  // find_asset gives the plain content expected by clients that do not take brotli.
  const auto* script = kestrin_app::ui::find_embedded(script_path);
  const auto script_raw = kestrin_app::ui::find_asset(script_path);

  struct Case {
    std::string path;
    std::string accept;
    bool brotli;
    std::string cache;
  };
  // The last row names br but with q=0, which in HTTP means not acceptable, so searching the
  // header for "br" would not be enough. The page must be checked again on each use, while the
  // script may be kept for 31536000 seconds, which is 365 days.
  const Case cases[] = {
      {"/", "gzip, deflate, br, zstd", true, "no-cache"},
      {"/", "", false, "no-cache"},
      {script_path, "gzip, deflate, br", true, "private, max-age=31536000, immutable"},
      {script_path, "gzip, br;q=0", false, "private, max-age=31536000, immutable"},
  };
  for (const Case& c : cases) {
    RawClient client(port());
    // An empty `accept` leaves the header out altogether, which is a different case from sending
    // it with an empty value.
    std::string accept = c.accept.empty() ? "" : "Accept-Encoding: " + c.accept + "\r\n";
    ASSERT_TRUE(client.send(
        fmt::format("GET /{}{} HTTP/1.1\r\n{}{}\r\n", token_, c.path, host(), accept)));
    const auto [head, body] = read_whole(client);
    SCOPED_TRACE(c.path + " / " + c.accept);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("Cache-Control: " + c.cache + "\r\n"), std::string::npos) << head;
    // Vary is expected on plain answers as well: without it a cache could hand a stored brotli
    // copy to a client that cannot read it, or the reverse.
    EXPECT_NE(head.find("Vary: Accept-Encoding\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Encoding: br") != std::string::npos, c.brotli) << head;
    const bool is_page = c.path == "/";
    if (c.brotli) {
      const auto* stored = is_page ? kestrin_app::ui::find_embedded("/") : script;
      // The size is passed explicitly because compressed data may contain zero bytes, where a
      // string built from the pointer alone would end early.
      EXPECT_EQ(body, std::string(reinterpret_cast<const char*>(stored->data), stored->size));
    } else {
      EXPECT_EQ(body, is_page ? page->body : script_raw->body);
    }
  }
}

// The chooser's requests carry the page's JSON; `headers` replaces the Host
// line and adds whatever else a case needs.
std::string chooser_request(const std::string& target, const json& body, const std::string& headers) {
  // The body is serialised once, so the length counts the very bytes sent; Chinese text takes more
  // bytes than characters. `headers` must end its lines with "\r\n", as the next header follows
  // directly.
  const std::string text = body.dump();
  return fmt::format("POST {} HTTP/1.1\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     target, headers, text.size(), text);
}

// Adds a real folder tree and dialogs to the running server. open() puts a question to the shell,
// call() answers it over HTTP as the page would, and the shell's callback records the outcome in
// `answers_`, so a test sees both the reply the page got and what the asking command received.
class ChooserTest : public ServeUiTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder.
    // Clearing it first removes what an aborted run may have left, so the listings hold exactly
    // the entries made here.
    folder_ = std::filesystem::temp_directory_path() /
              fmt::format("kestrin-chooser-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "sub");
    std::filesystem::create_directories(folder_ / ".secret");
    // One name for each listing rule: a plain match, an extension in capitals, a type outside the
    // usual filter, and a hidden file that would otherwise match.
    for (const char* name : {"a.txt", "B.MD", "c.pdf", ".hidden.txt"}) {
      std::ofstream(folder_ / name) << "x";
    }
    std::filesystem::create_directory_symlink(folder_ / "sub", folder_ / "linked");
    // The target does not exist, so this name fits a txt filter while there is nothing behind it
    // to open.
    std::filesystem::create_symlink(folder_ / "gone.txt", folder_ / "broken.txt");
    start();
  }
  void TearDown() override {
    // The server is stopped before the tree is removed, so no request is still reading the folder
    // while it disappears.
    ServeUiTest::TearDown();
    std::filesystem::remove_all(folder_);
  }

  // Opens a dialog in the shell as a command would; the answer lands in `answers_`.
  std::uint64_t open(kestrin_shell::DialogKind kind, std::optional<kestrin_shell::DialogFilter> filter = {}) {
    kestrin_shell::DialogRequest request;
    request.kind = kind;
    request.title = "选择";
    request.filter = std::move(filter);
    // The callback runs when the dialog is answered, not here. It takes the lock because the
    // answer comes in through the server, and a missing path, which means a cancelled dialog, is
    // recorded as "<cancelled>".
    shell_->open_dialog(std::move(request), [this](std::optional<std::string> path) {
      std::lock_guard lock(mutex_);
      answers_.push_back(path.value_or("<cancelled>"));
    });
    // The dialog just opened is the last in the shell's list, so its id is read from the back.
    return shell_->open_dialogs().back().id;
  }

  // One chooser request from the page; its status and body.
  std::pair<int, json> call(const std::string& what, const json& body, std::string headers = {}) {
    // Without headers of its own, a call looks like one from the served page: the right Host and
    // an Origin naming the same address and port.
    if (headers.empty()) headers = host() + fmt::format("Origin: http://127.0.0.1:{}\r\n", port());
    RawClient client(port());
    client.send(chooser_request("/" + token_ + what, body, headers));
    std::string text;
    const int status = client.read_response(&text);
    // Parsing with exceptions turned off gives a discarded value for a body that is not JSON, so
    // the status can still be checked.
    return {status, json::parse(text, nullptr, false)};
  }

  // Folders get a trailing slash and the listing's order is kept, so one comparison checks names,
  // kinds and sorting together.
  std::vector<std::string> names(const json& listing) {
    std::vector<std::string> out;
    for (const auto& entry : listing.at("entries")) {
      out.push_back(entry.at("name").get<std::string>() + (entry.at("folder").get<bool>() ? "/" : ""));
    }
    return out;
  }

  std::filesystem::path folder_;
  std::vector<std::string> answers_;
};

TEST_F(ChooserTest, AnOpenDialogListsFoldersAndTheFilesOfItsFilterOnly) {
  const auto id = open(kestrin_shell::DialogKind::Open, kestrin_shell::DialogFilter{"文档", {"txt", "md"}});
  auto [status, answer] = call("/dialog/list", {{"dialog", id}, {"dir", folder_.string()}});
  ASSERT_EQ(status, 200) << answer.dump();
  // Folders come first, and a link to a folder counts as one. B.MD matches the filter's "md" in
  // spite of its case and sorts after a.txt, where plain byte order would put the capital first.
  // The pdf, the hidden entries and the broken link are left out.
  EXPECT_EQ(names(answer.at("ok")), (std::vector<std::string>{"linked/", "sub/", "a.txt", "B.MD"}));
  EXPECT_EQ(answer.at("ok").at("parent"), folder_.parent_path().string());

  const auto folder = open(kestrin_shell::DialogKind::Folder);
  // The path goes down into sub and back up with a slash at the end; the `dir` in the answer must
  // come back as the plain folder path.
  std::tie(status, answer) = call("/dialog/list", {{"dialog", folder}, {"dir", folder_.string() + "/sub/../"}});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(names(answer.at("ok")), (std::vector<std::string>{"linked/", "sub/"}));
  EXPECT_EQ(answer.at("ok").at("dir"), folder_.string());

  std::tie(status, answer) = call("/dialogs", json::object());
  ASSERT_EQ(status, 200);
  // Listing a folder does not answer a dialog: both are still open, and they are reported in the
  // order they were opened.
  ASSERT_EQ(answer.at("ok").size(), 2u);
  EXPECT_EQ(answer.at("ok")[0].at("kind"), "open");
  EXPECT_EQ(answer.at("ok")[1].at("kind"), "folder");
}

TEST_F(ChooserTest, RequestsAreRefusedWithoutTheTokenFromAnotherOriginAndOutsideWhatTheDialogAsked) {
  const auto id = open(kestrin_shell::DialogKind::Open, kestrin_shell::DialogFilter{"文档", {"txt", "md"}});
  const auto folder = open(kestrin_shell::DialogKind::Folder);
  const auto save = open(kestrin_shell::DialogKind::Save);
  const std::string dir = folder_.string();
  const std::string good_origin = host() + fmt::format("Origin: http://127.0.0.1:{}\r\n", port());

  // Without the token or from another page, nothing is even read.
  for (const auto& [target, headers] : std::vector<std::pair<std::string, std::string>>{
           {"/dialog/list", good_origin},
           {"/" + std::string(64, 'a') + "/dialog/list", good_origin},
           {"/" + token_ + "/dialog/list", host() + "Origin: http://evil.example\r\n"},
           {"/" + token_ + "/dialog/list", "Host: evil.example\r\n"},
       }) {
    RawClient client(port());
    // The dialog and folder are valid ones, so the token, the Host or the Origin is the sole
    // reason for the refusal.
    client.send(chooser_request(target, {{"dialog", id}, {"dir", dir}}, headers));
    std::string body;
    EXPECT_EQ(client.read_response(&body), 403) << target << " " << headers;
    EXPECT_EQ(body.find("a.txt"), std::string::npos);
  }

  struct Case {
    const char* what;
    std::string route;
    json body;
    int status;
  };
  // A path that does not suit the dialog gives 400, and a dialog that is not open gives 409. `save
  // + 100` is an id far beyond the last one handed out.
  const Case cases[] = {
      {"a file outside the filter", "/dialog/answer", {{"dialog", id}, {"path", dir + "/c.pdf"}}, 400},
      {"a hidden folder for a file", "/dialog/answer", {{"dialog", id}, {"path", dir + "/.secret"}}, 400},
      {"a folder for a file", "/dialog/answer", {{"dialog", id}, {"path", dir + "/sub"}}, 400},
      {"a relative path", "/dialog/answer", {{"dialog", id}, {"path", "a.txt"}}, 400},
      {"a broken link", "/dialog/answer", {{"dialog", id}, {"path", dir + "/broken.txt"}}, 400},
      {"a file for a folder", "/dialog/answer", {{"dialog", folder}, {"path", dir + "/a.txt"}}, 400},
      {"a save into a missing folder", "/dialog/answer", {{"dialog", save}, {"path", dir + "/no/x.md"}}, 400},
      {"a save over a folder", "/dialog/answer", {{"dialog", save}, {"path", dir + "/sub"}}, 400},
      {"a listing of a file", "/dialog/list", {{"dialog", id}, {"dir", dir + "/a.txt"}}, 400},
      {"a relative listing", "/dialog/list", {{"dialog", id}, {"dir", "sub"}}, 400},
      {"a dialog never opened", "/dialog/list", {{"dialog", save + 100}, {"dir", dir}}, 409},
      {"no dialog id", "/dialog/list", {{"dir", dir}}, 400},
  };
  for (const Case& c : cases) {
    const auto [status, answer] = call(c.route, c.body);
    EXPECT_EQ(status, c.status) << c.what << ": " << answer.dump();
  }
  {
    // A refusal must not run the dialog's callback or use the dialog up; the good answers below go
    // to these same three dialogs.
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(answers_.empty());
  }

  // Good answers go through once; the dialog is closed afterwards.
  EXPECT_EQ(call("/dialog/answer", {{"dialog", id}, {"path", dir + "/sub/../a.txt"}}).first, 200);
  EXPECT_EQ(call("/dialog/answer", {{"dialog", folder}, {"path", dir + "/linked"}}).first, 200);
  // A null path is how the page cancels, and it counts as a valid answer.
  EXPECT_EQ(call("/dialog/answer", {{"dialog", save}, {"path", nullptr}}).first, 200);
  for (const auto& route : {"/dialog/list", "/dialog/answer"}) {
    // The body carries both `dir` and `path`, so it is complete for either route and the closed
    // dialog is what causes the 409.
    EXPECT_EQ(call(route, {{"dialog", id}, {"dir", dir}, {"path", dir + "/a.txt"}}).first, 409) << route;
  }
  std::lock_guard lock(mutex_);
  // The path through sub/.. arrives tidied as a.txt, while the link keeps its own name and is not
  // replaced by its target.
  EXPECT_EQ(answers_, (std::vector<std::string>{dir + "/a.txt", dir + "/linked", "<cancelled>"}));
}

TEST_F(ChooserTest, HiddenPlacesStayHiddenLinksCountAsTheirTargetsAndRefusalsTellNothing) {
  const std::string dir = folder_.string();
  std::ofstream(folder_ / ".secret" / "key.txt") << "k";
  std::ofstream(folder_ / "sub" / "real.txt") << "r";
  namespace fs = std::filesystem;
  // Visible names lending themselves to what the page may not see.
  fs::create_symlink("/etc/passwd", folder_ / "shadow.txt");
  // The name fits the filter, but the target lies in a hidden folder. It tests that hiding goes by
  // where a link leads and not just by the name shown.
  fs::create_symlink(folder_ / ".secret" / "key.txt", folder_ / "key.txt");
  fs::create_directory_symlink(folder_ / ".secret", folder_ / "stash");
  fs::create_symlink(folder_ / "sub" / "real.txt", folder_ / "fine.txt");
  // The reverse case: the target fits the filter but the link's own name does not, so it is
  // missing from the listing below. Name and target both have to fit.
  fs::create_symlink(folder_ / "sub" / "real.txt", folder_ / "renamed.bin");
  const auto id =
      open(kestrin_shell::DialogKind::Open, kestrin_shell::DialogFilter{"文本", {"txt"}});
  const auto folder = open(kestrin_shell::DialogKind::Folder);
  const auto save = open(kestrin_shell::DialogKind::Save);

  auto [status, answer] = call("/dialog/list", {{"dialog", id}, {"dir", dir}});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(names(answer.at("ok")),
            (std::vector<std::string>{"linked/", "sub/", "a.txt", "fine.txt"}));

  // Each refusal reads the same whether the path exists or not.
  struct Case {
    const char* what;
    std::string route;
    std::uint64_t dialog;
    std::string path;
    std::string message;
  };
  // The messages say that the folder cannot be opened, the file or folder cannot be chosen, or the
  // place cannot be saved to, followed by the path as it was asked for. Hidden and missing places
  // share the same wording. The filter's message differs, naming the filter's label, because it is
  // decided from the name alone.
  const std::vector<Case> cases{
      {"a hidden folder typed by path", "/dialog/list", id, dir + "/.secret",
       "无法打开这个文件夹：" + dir + "/.secret"},
      {"a missing folder", "/dialog/list", id, dir + "/nothing",
       "无法打开这个文件夹：" + dir + "/nothing"},
      {"a link to a hidden folder", "/dialog/list", id, dir + "/stash",
       "无法打开这个文件夹：" + dir + "/stash"},
      {"a file in a hidden folder", "/dialog/answer", id, dir + "/.secret/key.txt",
       "无法选择这个文件：" + dir + "/.secret/key.txt"},
      {"a hidden file", "/dialog/answer", id, dir + "/.hidden.txt",
       "无法选择这个文件：" + dir + "/.hidden.txt"},
      {"a missing file", "/dialog/answer", id, dir + "/none.txt",
       "无法选择这个文件：" + dir + "/none.txt"},
      {"a link to the system's password file", "/dialog/answer", id, dir + "/shadow.txt",
       "无法选择这个文件：" + dir + "/shadow.txt"},
      {"a link to a hidden file", "/dialog/answer", id, dir + "/key.txt",
       "无法选择这个文件：" + dir + "/key.txt"},
      {"a name outside the filter, before any look at the disk", "/dialog/answer", id,
       "/etc/passwd", "请选择文本：/etc/passwd"},
      {"a link to a hidden folder for a folder", "/dialog/answer", folder, dir + "/stash",
       "无法选择这个文件夹：" + dir + "/stash"},
      {"a save into a hidden folder", "/dialog/answer", save, dir + "/.secret/new.md",
       "不能保存到这里：" + dir + "/.secret/new.md"},
      {"a save through a link to a hidden file", "/dialog/answer", save, dir + "/key.txt",
       "不能保存到这里：" + dir + "/key.txt"},
      {"a save into a missing folder", "/dialog/answer", save, dir + "/none/new.md",
       "不能保存到这里：" + dir + "/none/new.md"},
  };
  for (const Case& c : cases) {
    // A listing takes its path as `dir` and an answer as `path`; sending the wrong key would give
    // a 400 for the wrong reason.
    const json body = c.route == "/dialog/list" ? json{{"dialog", c.dialog}, {"dir", c.path}}
                                                : json{{"dialog", c.dialog}, {"path", c.path}};
    std::tie(status, answer) = call(c.route, body);
    EXPECT_EQ(status, 400) << c.what;
    // A missing `err` reads as an empty string, which matches none of the messages and fails the
    // row.
    EXPECT_EQ(answer.value("err", ""), c.message) << c.what;
  }
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(answers_.empty());
  }
  // A link whose target is visible and fits is taken, under its own name.
  EXPECT_EQ(call("/dialog/answer", {{"dialog", id}, {"path", dir + "/fine.txt"}}).first, 200);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(answers_, (std::vector<std::string>{dir + "/fine.txt"}));
}

TEST_F(ChooserTest, FilesTheUserCannotReadAreNotListed) {
  // Permission bits do not hold root back, so the files locked below would be listed and the
  // expectations would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::ofstream(folder_ / "locked.txt") << "x";
  std::filesystem::permissions(folder_ / "locked.txt", std::filesystem::perms::none);
  std::filesystem::create_directories(folder_ / "closed");
  std::filesystem::permissions(folder_ / "closed", std::filesystem::perms::none);
  const auto id =
      open(kestrin_shell::DialogKind::Open, kestrin_shell::DialogFilter{"文本", {"txt"}});
  const auto [status, answer] = call("/dialog/list", {{"dialog", id}, {"dir", folder_.string()}});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(names(answer.at("ok")), (std::vector<std::string>{"linked/", "sub/", "a.txt"}));
  EXPECT_EQ(
      call("/dialog/answer", {{"dialog", id}, {"path", (folder_ / "locked.txt").string()}}).first,
      400);
  // remove_all has to open the folder to delete it, so its rights are given back before TearDown.
  // locked.txt can stay as it is, since deleting a file depends on the rights of the folder around
  // it.
  std::filesystem::permissions(folder_ / "closed", std::filesystem::perms::owner_all);
}

TEST(DialogChooser, AListingReadsABoundedPartOfAHugeFolder) {
  kestrin_test::TempDir huge;
  // Creates f00000.txt to f24999.txt, five times as many files as the 5000 entries a listing may
  // hold, so the cut and its `truncated` mark must both show.
  for (int i = 0; i < 25'000; ++i) std::ofstream(huge.path() / fmt::format("f{:05}.txt", i));
  kestrin_shell::DialogRequest request;
  request.kind = kestrin_shell::DialogKind::Open;
  const auto listed = kestrin_app::dialog_chooser::list_folder(request, huge.path().string());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->at("entries").size(), 5000u);
  EXPECT_EQ(listed->at("truncated"), true);
}

TEST_F(ServeUiTest, OversizedRequestHeadsAreRefused) {
  start();
  std::string many_headers;
  // These 200 lines come to just 2090 bytes, so it is their number and not their size that has to
  // trip the limit. The single 64 KiB header below tests the opposite.
  for (int i = 0; i < 200; ++i) many_headers += fmt::format("X-H{}: v\r\n", i);
  const std::string huge_header = "X-Big: " + std::string(64 * 1024, 'a') + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"too many header lines", fmt::format("GET /{}/ HTTP/1.1\r\n{}{}\r\n", token_, host(), many_headers), 431},
      {"one header too large", fmt::format("GET /{}/ HTTP/1.1\r\n{}{}\r\n", token_, host(), huge_header), 431},
      {"request line too long", fmt::format("GET /{}/{} HTTP/1.1\r\n{}\r\n", token_, std::string(16 * 1024, 'a'), host()), 414},
      {"header line without a colon", fmt::format("GET /{}/ HTTP/1.1\r\n{}bogus\r\n\r\n", token_, host()), 400},
  };
  for (const auto& c : cases) {
    RawClient client(port());
    // The result of send is ignored on purpose: the server may answer and shut the connection
    // before it has taken the whole request.
    client.send(c.request);
    EXPECT_EQ(client.read_response(), c.status) << c.what;
    EXPECT_TRUE(client.closed_by_server()) << c.what;
  }
  EXPECT_EQ(echo_status(), 200);
}

TEST_F(ServeUiTest, ARequestThatTricklesInIsCutAtItsDeadline) {
  kestrin_app::LoopbackUiServer::Options options;
  options.limits.request_deadline = 300ms;
  start(options);
  RawClient client(port());
  // One byte of a valid request at a time, each well inside any per-read
  // time-out: only a deadline on the whole request ends it.
  const std::string request = fmt::format("GET /{}/ HTTP/1.1\r\n{}", token_, host()) +
                              std::string(400, 'X');
  bool cut = false;
  // Each byte is followed by a wait of up to 50 ms, so the 300 ms deadline falls after about six
  // bytes. The request is over 400 bytes long and has no closing blank line, so it can neither
  // finish in time nor be answered as complete.
  for (std::size_t i = 0; i < request.size() && !cut; ++i) {
    if (!client.send(request.substr(i, 1))) {
      cut = true;
      break;
    }
    auto got = client.receive(50);
    // Bytes from the server, such as an error answer, do not count as the cut; the loop goes on
    // until the connection itself is shut.
    if (got && got->empty()) cut = true;
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(echo_status(), 200);
}

TEST_F(ServeUiTest, CommandsAreAnsweredWhileManyClientsHoldConnectionsStreamsAndWaits) {
  start();
  // Clients that never finish their request, with and without the token.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<RawClient>(port()));
    // Half the clients stop inside the request line, before the server can judge a token, and half
    // show the right token but leave their headers unfinished.
    idle.back()->send(i % 2 == 0 ? "GET /" : fmt::format("GET /{}/ HTTP/1.1\r\nX-A: 1\r\n", token_));
  }
  // Pages following the events.
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(std::make_unique<RawClient>(port()));
    streams.back()->send(fmt::format("GET /{}/events HTTP/1.1\r\n{}\r\n", token_, host()));
    // Reading the 200 first makes sure the server has taken up the stream before the broadcast
    // below, which might otherwise go out without it.
    auto head = streams.back()->receive();
    ASSERT_TRUE(head && head->starts_with("HTTP/1.1 200")) << i;
  }
  // Commands waiting on something that does not come (a dialog, a server).
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port()));
    waiting.back()->send(invoke_request("wait"));
  }
  {
    std::unique_lock lock(mutex_);
    // The predicate also covers commands that arrived before the wait began. Reaching 40 shows
    // that the server passes them on together and does not wait for one to be answered before the
    // next.
    waiting_changed_.wait(lock, [&] { return waiting_.size() == 40; });
  }

  EXPECT_EQ(echo_status(), 200);
  server_->broadcast("kestrin-menu-event", "open-file");
  for (auto& stream : streams) {
    auto got = stream->receive();
    ASSERT_TRUE(got);
    EXPECT_NE(got->find(R"(data: {"event":"kestrin-menu-event","payload":"open-file"})"),
              std::string::npos);
  }

  // The waiting commands are answered on their own connections when they end.
  {
    std::lock_guard lock(mutex_);
    for (auto& invocation : waiting_) {
      invocation.respond(kestrin_shell::InvokeSuccess{kestrin_shell::JsonText{"7"}});
    }
    // Answered invocations are removed so that TearDown does not answer them again.
    waiting_.clear();
  }
  for (auto& client : waiting) {
    std::string body;
    EXPECT_EQ(client->read_response(&body), 200);
    EXPECT_EQ(body, R"({"ok":7})");
  }
}

// An exit or a restart is answered and then the server stops at once: the
// answer must still reach the page, which otherwise reports a failure for what
// was done. Several rounds, as the stop can come before the loop's next turn.
TEST_F(ServeUiTest, AnAnswerGivenJustBeforeTheStopStillGoesOut) {
  for (int round = 0; round < 20; ++round) {
    start();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<RawClient>(port()));
      ASSERT_TRUE(clients.back()->send(invoke_request("wait")));
    }
    {
      std::unique_lock lock(mutex_);
      // The three commands must have reached the handler before the stop, or there would be no
      // answer to lose.
      waiting_changed_.wait(lock, [&] { return waiting_.size() == 3; });
      // Two are answered; the third never is.
      for (int i = 0; i < 2; ++i) {
        waiting_.front().respond(kestrin_shell::InvokeSuccess{kestrin_shell::JsonText{"null"}});
        waiting_.pop_front();
      }
    }
    server_->stop();
    for (int i = 0; i < 2; ++i) {
      std::string body;
      ASSERT_EQ(clients[static_cast<std::size_t>(i)]->read_response(&body), 200) << round;
      EXPECT_EQ(body, R"({"ok":null})");
    }
    // 0 means shut without a byte. A client left hanging would give -1 instead, after the full
    // patience.
    EXPECT_EQ(clients[2]->read_response(), 0) << "the unanswered one is shut, round " << round;
    // TearDown answers the third command with an error now that its client is gone. The server is
    // then dropped before start() replaces the shell and function context it was built from, and
    // the list is emptied so that the next round counts from zero and nothing is answered twice.
    TearDown();
    server_.reset();
    std::lock_guard lock(mutex_);
    waiting_.clear();
  }
}

TEST_F(ServeUiTest, ConnectionsThatNeverProveThemselvesAreCappedPerClient) {
  kestrin_app::LoopbackUiServer::Options options;
  options.limits.max_unproven_per_peer = 8;
  start(options);
  std::vector<std::unique_ptr<RawClient>> silent;
  // These clients share the loopback address, so they count as one peer. With 300 connections and
  // a cap of 8, the first 292 have to go.
  for (int i = 0; i < 300; ++i) silent.push_back(std::make_unique<RawClient>(port()));
  // The oldest silent ones are shut to make room: only the newest eight stay,
  // and they are served once they speak, as is a newcomer.
  for (std::size_t i = 0; i + 8 < silent.size(); ++i) {
    EXPECT_TRUE(silent[i]->closed_by_server()) << i;
  }
  for (std::size_t i = silent.size() - 8; i < silent.size(); ++i) {
    // The request carries the token, which is what a connection needs to show to stop counting as
    // unproven.
    ASSERT_TRUE(silent[i]->send(invoke_request("echo", "[1]"))) << i;
    EXPECT_EQ(silent[i]->read_response(), 200) << i;
  }
  EXPECT_EQ(echo_status(), 200);
}

TEST_F(ServeUiTest, RequestBodiesAreCapped) {
  kestrin_app::LoopbackUiServer::Options options;
  options.limits.max_body_bytes = 1024 * 1024;
  start(options);
  {
    // A declared length over the limit is refused before a byte of it is read.
    RawClient client(port());
    // The declared length is 1.5 GiB against a limit of 1 MiB, and no body follows, so a server
    // that waited for it would not answer.
    client.send(fmt::format("POST /{}/invoke/echo HTTP/1.1\r\n{}Content-Length: 1610612736\r\n\r\n",
                            token_, host()));
    EXPECT_EQ(client.read_response(), 413);
  }
  {
    // A chunked body is counted as it arrives.
    RawClient client(port());
    client.send(fmt::format("POST /{}/invoke/echo HTTP/1.1\r\n{}Transfer-Encoding: chunked\r\n\r\n",
                            token_, host()));
    // A chunk starts with its size in hexadecimal, here 96000 for 614400 bytes. One chunk fits
    // within the limit of 1048576, but two make 1228800, so the count has to run across chunks.
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 600 * 1024, std::string(600 * 1024, ' '));
    client.send(chunk);
    client.send(chunk);
    EXPECT_EQ(client.read_response(), 413);
  }
  {
    // Bodies within the limit arrive whole, with a length or in chunks.
    RawClient client(port());
    // The doubled braces are fmt's escape for single ones. The chunks of 4 and 3 bytes join to
    // {"a":1}, and the chunk of size 0 ends the body.
    client.send(fmt::format(
        "POST /{}/invoke/echo HTTP/1.1\r\n{}Transfer-Encoding: chunked\r\n\r\n4\r\n{{\"a\"\r\n3\r\n:1}}\r\n0\r\n\r\n",
        token_, host()));
    std::string body;
    EXPECT_EQ(client.read_response(&body), 200);
    EXPECT_EQ(body, R"({"ok":{"a":1}})");
    // The same connection serves the next request.
    client.send(invoke_request("echo", R"([2])"));
    // This works only if the first body was consumed to the end of its closing chunk; leftover
    // bytes would be taken for the start of this request.
    EXPECT_EQ(client.read_response(&body), 200);
    EXPECT_EQ(body, R"({"ok":[2]})");
  }
}

TEST_F(ServeUiTest, AShellFunctionWithAWrongOptionAnswersWhy) {
  start();
  RawClient client(port());
  // %3A and %7C stand for ":" and "|", and the error below shows the decoded name. The test's own
  // handler would have echoed the arguments with a 200, so the 500 also shows that this command
  // goes to the shell functions.
  client.send(invoke_request("plugin%3Adialog%7Copen", R"({"directory":"yes"})"));
  std::string body;
  EXPECT_EQ(client.read_response(&body), 500);
  const json answer = json::parse(body);
  EXPECT_EQ(answer.at("err").get<std::string>(),
            "invalid args `directory` for command `plugin:dialog|open`: invalid type: string "
            "\"yes\", expected a boolean")
      << body;
}

}  // namespace
