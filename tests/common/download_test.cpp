// Downloads to a file against a loopback mirror: whole files, resumed ones,
// mirrors that ignore ranges, cut and stalled bodies, redirects and statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <httplib.h>

#include "common/http_client.h"
#include "common/sha256.h"
#include "fakes/mirror_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace http = kestrin_common::http;
namespace sha256 = kestrin_common::sha256;
using kestrin_test::MirrorServer;
using kestrin_test::read_file;
using kestrin_test::TempDir;
using kestrin_test::write_file;

// A body of `size` bytes that is not the same byte repeated, so a misplaced
// range shows in the content.
std::string pattern(std::size_t size) {
  // Neighbouring bytes differ by 7 letters, and the i / 251 term adds one more at each multiple of
  // 251, which breaks the plain 26-byte cycle. Byte 250 is 'i' (1750 % 26 = 8) and byte 251 is 'q'
  // (1758 % 26 = 16), where 'p' would follow without the extra step. The sequence repeats after
  // 3263 bytes, so a shift by a multiple of that would not show.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// The Range header of every GET of `path` so far, in order ("" for none).
std::vector<std::string> ranges_asked(const MirrorServer& server, const std::string& path) {
  // A GET without a Range header still takes a slot, so comparing the whole vector checks the
  // number of requests as well as their ranges.
  std::vector<std::string> out;
  for (const auto& r : server.requests("GET", path)) out.push_back(r.range.value_or(""));
  return out;
}

// Hashes the bytes in one go, as the reference for hashers that download_to_file fed piece by
// piece.
std::string digest_of(const std::string& bytes) {
  sha256::Hasher hasher;
  hasher.update(bytes);
  return hasher.hex_digest();
}

// With the default offset of 0 the whole file is asked for. A caller that passes another offset
// has to put that many bytes in the file, and through the hasher, first.
http::DownloadRequest request_for(const MirrorServer& server, const std::string& path,
                                  const fs::path& file, std::uint64_t offset = 0) {
  http::DownloadRequest request;
  request.url = server.url(path);
  request.file = file;
  request.resume_offset = offset;
  // Keeps the loopback request off any proxy the environment names.
  request.proxy = http::Proxy::None;
  request.connect_timeout = std::chrono::seconds(20);
  return request;
}

TEST(Download, WholeFileIsWrittenAndHashedAsItArrives) {
  MirrorServer server;
  // The 17 extra bytes make the size odd, so no power-of-two block divides it and the last block
  // is a short one.
  const std::string body = pattern(3 * 1024 * 1024 + 17);
  server.serve("/model.bin", {.body = body});
  TempDir dir;
  sha256::Hasher hasher;
  std::uint64_t last_offset = 0;
  bool offsets_grow = true;
  http::DownloadObserver observer;
  // The observer is given the running end of the file, not the size of a piece. Each call must
  // therefore exceed the one before, and the last must equal the body's size.
  observer.received = [&](std::uint64_t offset) {
    if (offset <= last_offset) offsets_grow = false;
    last_offset = offset;
  };
  auto done = http::download_to_file(request_for(server, "/model.bin", dir / "model.bin.part"),
                                     hasher, std::nullopt, observer);
  ASSERT_TRUE(done.has_value()) << done.error().detail;
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->offset, body.size());
  EXPECT_FALSE(done->restarted);
  EXPECT_TRUE(offsets_grow);
  EXPECT_EQ(last_offset, body.size());
  EXPECT_EQ(read_file(dir / "model.bin.part"), body);
  EXPECT_EQ(hasher.hex_digest(), digest_of(body));
  // One entry, and an empty one: a fresh download takes a single GET and sends no Range header.
  EXPECT_EQ(ranges_asked(server, "/model.bin"), std::vector<std::string>{""});
}

TEST(Download, ResumeAsksForTheRestAndAppendsIt) {
  MirrorServer server;
  const std::string body = pattern(200000);
  server.serve("/pack.tar.gz", {.body = body});
  TempDir dir;
  const std::string head = body.substr(0, 70000);
  write_file(dir / "pack.part", head);
  sha256::Hasher hasher;
  // The hasher must already hold the 70000 bytes on disk, because only the other 130000 arrive
  // over the network. Without this the final digest would cover the tail alone.
  hasher.update(head);
  auto request = request_for(server, "/pack.tar.gz", dir / "pack.part", head.size());
  request.expected_size = body.size();
  auto done = http::download_to_file(request, hasher);
  ASSERT_TRUE(done.has_value()) << done.error().detail;
  EXPECT_EQ(done->status, 206);
  EXPECT_FALSE(done->restarted);
  EXPECT_EQ(done->offset, body.size());
  EXPECT_EQ(read_file(dir / "pack.part"), body);
  EXPECT_EQ(hasher.hex_digest(), digest_of(body));
  // Offsets count from zero, so with 70000 bytes present the first missing one is byte 70000. The
  // range is left open at its end.
  EXPECT_EQ(ranges_asked(server, "/pack.tar.gz"), std::vector<std::string>{"bytes=70000-"});
}

TEST(Download, AMirrorWithoutRangesStartsTheFileOver) {
  MirrorServer server;
  const std::string body = pattern(150000);
  // The mirror answers a range request with 200 and the full body instead of 206, and appending
  // that to the partial file would corrupt it.
  server.serve("/pack.tar.gz", {.body = body, .honour_range = false});
  TempDir dir;
  // The partial file holds bytes that differ from the mirror's: a restart must
  // not keep any of them, in the file or in the hash.
  write_file(dir / "pack.part", std::string(5000, '#'));
  // The caller's hasher is passed by reference and is restarted along with the file, so the caller
  // need not replace it after a restart.
  sha256::Hasher hasher;
  hasher.update(std::string(5000, '#'));
  int restarts = 0;
  http::DownloadObserver observer;
  // Counts calls, since a restart has to be announced exactly once and not for each piece that
  // follows.
  observer.restarted = [&] { ++restarts; };
  auto done = http::download_to_file(request_for(server, "/pack.tar.gz", dir / "pack.part", 5000),
                                     hasher, std::nullopt, observer);
  ASSERT_TRUE(done.has_value()) << done.error().detail;
  EXPECT_EQ(done->status, 200);
  EXPECT_TRUE(done->restarted);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(read_file(dir / "pack.part"), body);
  EXPECT_EQ(hasher.hex_digest(), digest_of(body));
}

TEST(Download, AFileAlreadyCompleteIsNotAskedForARangeBeyondItsEnd) {
  MirrorServer server;
  const std::string body = pattern(1000);
  server.serve("/f", {.body = body});
  TempDir dir;
  write_file(dir / "f.part", body);
  sha256::Hasher hasher;
  hasher.update(body);
  // The offset equals the expected size. A range of "bytes=1000-" would begin after the last byte,
  // number 999, and HTTP lets a server refuse that with 416. The file is fetched again without a
  // range instead and reported as restarted, and the hasher ends with one copy of the body, not
  // two.
  auto request = request_for(server, "/f", dir / "f.part", body.size());
  request.expected_size = body.size();
  auto done = http::download_to_file(request, hasher);
  ASSERT_TRUE(done.has_value()) << done.error().detail;
  EXPECT_TRUE(done->restarted);
  EXPECT_EQ(read_file(dir / "f.part"), body);
  EXPECT_EQ(hasher.hex_digest(), digest_of(body));
  EXPECT_EQ(ranges_asked(server, "/f"), std::vector<std::string>{""});
}

TEST(Download, ACutBodyFailsAsAStreamErrorAndKeepsWhatArrivedForAResume) {
  MirrorServer server;
  const std::string body = pattern(300000);
  // The head still announces success, so the failure below carries status 200 although the
  // transfer broke after 120000 bytes.
  server.serve("/cut", {.body = body, .cut_after = 120000});
  TempDir dir;
  sha256::Hasher hasher;
  auto failed = http::download_to_file(request_for(server, "/cut", dir / "cut.part"), hasher);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().fault, http::DownloadFault::Stream);
  EXPECT_EQ(failed.error().status, 200);
  // The offset is the resume point and has to match the file's length. The hasher has taken in the
  // same 120000 bytes, which is why the second attempt can go on with it unchanged.
  EXPECT_EQ(failed.error().offset, 120000u);
  EXPECT_EQ(read_file(dir / "cut.part"), body.substr(0, 120000));

  // The next attempt resumes from there against a mirror that now delivers.
  server.serve("/cut", {.body = body});
  auto request = request_for(server, "/cut", dir / "cut.part", failed.error().offset);
  request.expected_size = body.size();
  auto done = http::download_to_file(request, hasher);
  ASSERT_TRUE(done.has_value()) << done.error().detail;
  EXPECT_EQ(read_file(dir / "cut.part"), body);
  EXPECT_EQ(hasher.hex_digest(), digest_of(body));
}

TEST(Download, AStalledMirrorIsLeftAsSoonAsTheFlagIsSet) {
  MirrorServer server;
  server.serve("/stall", {.body = pattern(500000), .stall_after = 65536});
  TempDir dir;
  sha256::Hasher hasher;
  kestrin_common::CancelFlag cancel;
  // Lets the test thread wait until body bytes have arrived, so that the cancel falls in the
  // middle of the body and not before the connection is made.
  std::promise<void> first_bytes;
  bool announced = false;
  http::DownloadObserver observer;
  observer.received = [&](std::uint64_t) {
    // A promise throws if it is set twice, and the observer may run for many pieces, so only the
    // first call sets it.
    if (!announced) first_bytes.set_value();
    announced = true;
  };
  // The call blocks on the stalled mirror, so it needs a thread of its own. The lambda refers to
  // locals of the test, which stay alive because attempt.get() below waits for it to end.
  auto attempt = std::async(std::launch::async, [&] {
    return http::download_to_file(request_for(server, "/stall", dir / "stall.part"), hasher,
                                  cancel, observer);
  });
  first_bytes.get_future().wait();
  // Taken before the flag is set, so the measured time includes the whole delay in noticing it.
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel.cancel();
  auto failed = attempt.get();
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().fault, http::DownloadFault::Cancelled);
  // Compared with the reported offset and not with 65536, since the cancel may come before all the
  // bytes sent ahead of the stall have been received.
  EXPECT_EQ(read_file(dir / "stall.part").size(), failed.error().offset);
  // The server never sends again, so only the flag can have ended the call;
  // the bound is generous for a loaded machine.
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(Download, AnErrorStatusWritesNothing) {
  MirrorServer server;
  // The 404 comes with a 10-byte body. If it reached the file, a later attempt could take the
  // error page for the start of the download.
  server.serve("/missing", {.body = pattern(10), .get_status = 404});
  TempDir dir;
  sha256::Hasher hasher;
  auto failed = http::download_to_file(request_for(server, "/missing", dir / "m.part"), hasher);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().fault, http::DownloadFault::Status);
  EXPECT_EQ(failed.error().status, 404);
  EXPECT_FALSE(fs::exists(dir / "m.part"));
}

TEST(Download, RedirectsAreFollowedToTheFile) {
  MirrorServer server;
  const std::string body = pattern(4096);
  server.serve("/real", {.body = body});
  server.serve("/mirror", {.redirect_to = "/real"});
  TempDir dir;
  sha256::Hasher hasher;
  // Redirects need no setting here, unlike in http::Request, where follow_redirects asks for them.
  auto done = http::download_to_file(request_for(server, "/mirror", dir / "r.part"), hasher);
  ASSERT_TRUE(done.has_value()) << done.error().detail;
  EXPECT_EQ(read_file(dir / "r.part"), body);
}

TEST(Download, AnUnwritableFileIsReportedAsSuch) {
  MirrorServer server;
  server.serve("/f", {.body = pattern(100)});
  TempDir dir;
  sha256::Hasher hasher;
  // The parent directory does not exist and is not created for the caller. The failure is told
  // apart from a network one by its fault.
  auto failed =
      http::download_to_file(request_for(server, "/f", dir / "no-such-dir" / "f.part"), hasher);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().fault, http::DownloadFault::OpenFile);
  EXPECT_FALSE(failed.error().detail.empty());
}

TEST(Download, AnInvalidProxyIsRefusedBeforeAnythingIsSent) {
  MirrorServer server;
  server.serve("/f", {.body = pattern(100)});
  TempDir dir;
  EXPECT_FALSE(http::check_proxy_url("ftp://proxy.example:21").has_value());
  // A scheme without a host is refused as well as an unsupported scheme.
  EXPECT_FALSE(http::check_proxy_url("http://").has_value());
  EXPECT_TRUE(http::check_proxy_url("http://127.0.0.1:3128").has_value());
  EXPECT_TRUE(http::check_proxy_url("socks5h://proxy.example:1080").has_value());
  sha256::Hasher hasher;
  auto request = request_for(server, "/f", dir / "f.part");
  // The URL is checked even though request_for chose Proxy::None, and a bad one ends the call with
  // the Build fault.
  request.proxy_url = "ftp://proxy.example:21";
  auto failed = http::download_to_file(request, hasher);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().fault, http::DownloadFault::Build);
  EXPECT_EQ(ranges_asked(server, "/f").size(), 0u);
}

TEST(HttpClient, ARequestTakesNoSettingOverFromTheOneBefore) {
  // One thread's exchanges one after another: each would go wrong if a
  // setting of the exchange before it stayed with the next.
  MirrorServer server;
  server.serve("/file", {.body = pattern(3000)});
  server.serve("/moved", {.redirect_to = "/file"});
  // The calls below depend on their order: the one that follows redirects comes before the one
  // that must not, and the HEAD before the GET that needs a body.
  auto request = [&](const std::string& method, const std::string& path, bool follow) {
    http::Request r;
    r.method = method;
    r.url = server.url(path);
    r.follow_redirects = follow;
    return http::perform(r);
  };
  auto followed = request("GET", "/moved", true);
  ASSERT_TRUE(followed.has_value()) << followed.error().detail;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, pattern(3000));
  auto not_followed = request("GET", "/moved", false);
  ASSERT_TRUE(not_followed.has_value()) << not_followed.error().detail;
  EXPECT_EQ(not_followed->status, 302) << "the redirect was followed without being asked to";
  auto head = request("HEAD", "/file", false);
  ASSERT_TRUE(head.has_value()) << head.error().detail;
  EXPECT_TRUE(head->body.empty());
  auto get = request("GET", "/file", false);
  ASSERT_TRUE(get.has_value()) << get.error().detail;
  EXPECT_EQ(get->body, pattern(3000)) << "the HEAD's answer without a body stayed";
}

TEST(HttpHead, ReportsTheAnnouncedLengthWithoutABody) {
  MirrorServer server;
  // The announced length differs from the 5000-byte body on purpose, so 123456 can only have come
  // from the header.
  server.serve("/model.bin", {.body = pattern(5000), .head_length = 123456});
  http::Request head;
  head.method = "HEAD";
  head.url = server.url("/model.bin");
  head.timeout = std::chrono::seconds(15);
  head.follow_redirects = true;
  auto answer = http::perform(head);
  ASSERT_TRUE(answer.has_value()) << answer.error().detail;
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body.empty());
  // The two spellings show that header names are matched without regard to case.
  ASSERT_TRUE(answer->header("content-length").has_value());
  EXPECT_EQ(*answer->header("Content-Length"), "123456");
  EXPECT_FALSE(answer->header("X-Nothing").has_value());
}

}  // namespace

namespace {

// An HTTPS server on 127.0.0.1 with a certificate made for the test.
struct TlsServer {
  // Declared first because cert's initializer reads it, and so destroyed last, after the server
  // that was given files inside it.
  TempDir dir;
  fs::path cert = dir.path() / "cert.pem";
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  explicit TlsServer(std::string body) {
    const auto key = dir.path() / "key.pem";
    // The certificate is self-signed, so the client can be given the same file as its CA. The
    // subjectAltName entry is needed because the URL names an IP address, and -nodes leaves the
    // key without a passphrase.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout " +
                                key.string() + " -out " + cert.string() +
                                " -days 1 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                                "2>/dev/null";
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_EQ(std::system(command.c_str()), 0);
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    // The body is captured by value, since the handler runs long after the constructor's parameter
    // is gone.
    server->Get("/file", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port is known without racing the listener.
    // The wait below then holds the constructor until the server is running.
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::yield();
  }
  ~TlsServer() {
    // listen_after_bind returns only once the server is stopped, so joining first would hang.
    // Leaving the thread unjoined would terminate the program.
    server->stop();
    thread.join();
  }
};

}  // namespace

// Through a proxy, an HTTPS download goes through a CONNECT tunnel; the
// proxy's own answer to CONNECT is not the server's response head.
TEST(Download, AnHttpsFileThroughAProxyTunnel) {
  const std::string body = pattern(300 * 1024);
  TlsServer tls(body);
  MirrorServer proxy;
  proxy.allow_tunnels(true);
  TempDir dir;
  http::DownloadRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(tls.port) + "/file";
  request.file = dir.path() / "file.part";
  request.proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The test's certificate is in no system store, so verification can succeed only with it named
  // here.
  request.ca_file = tls.cert;
  request.https_only = true;
  // Keeps the later plain exchange from travelling over this download's connection; it has to open
  // a tunnel of its own.
  request.keep_connection = false;
  std::optional<std::uint16_t> head_status;
  http::DownloadObserver observer;
  // Each head offered overwrites the last, and returning true lets the body follow. If none were
  // offered, the optional would stay empty and fail the comparison with 200.
  observer.accept_head = [&](std::uint16_t status, const std::vector<http::Header>&) {
    head_status = status;
    return true;
  };
  sha256::Hasher hasher;
  const auto done = http::download_to_file(request, hasher, std::nullopt, observer);
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(read_file(request.file), body);
  EXPECT_EQ(hasher.hex_digest(), digest_of(body));
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().front().method, "CONNECT");

  // A plain exchange through the same tunnel answers the server's status.
  http::Request get;
  get.method = "GET";
  get.url = request.url;
  get.proxy_url = request.proxy_url;
  get.ca_file = tls.cert;
  get.keep_connection = false;
  const auto answered = http::perform(get);
  ASSERT_TRUE(answered) << answered.error().detail;
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, body);
}
