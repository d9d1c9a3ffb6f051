// Mirror ranking against the loopback file server, the Content-Length reader,
// the system proxy from the environment and proxy credentials kept out of
// every log line, event and message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/mirror_server.h"
#include "install_fixture.h"
#include "managed_vesk/mirrors.h"
#include "support/scoped_env.h"

namespace kestrin_test {
namespace {

using managed_vesk::install::RankedUrl;
using namespace managed_vesk::install;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(MirrorRankingTest, SortKeepsProfileOrderWithinPassingAndFailing) {
  const std::vector<std::string> urls = {"a", "b", "c", "d"};
  EXPECT_THAT(sort_ranked_urls({{"a", 0, false}, {"b", 1, true}, {"c", 2, false}, {"d", 3, true}},
                               urls),
              ElementsAre("b", "d", "a", "c"));
  // None passed: the input list, including a URL whose probe was dropped.
  EXPECT_THAT(sort_ranked_urls({{"a", 0, false}, {"c", 2, false}}, urls),
              ElementsAre("a", "b", "c", "d"));
  EXPECT_TRUE(sort_ranked_urls({}, {}).empty());
}

TEST(MirrorRankingTest, ContentLengthReading) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"123", 123},
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_content_length(text), expected) << text;
  }
}

TEST(MirrorRankingTest, ProbesAgainstTheFileServer) {
  MirrorServer server;
  const std::string body(1000, 'x');
  server.serve("/missing", {.head_status = 404});
  server.serve("/wrong-length", {.body = body, .head_length = 999});
  server.serve("/no-length", {.body = body, .head_omits_length = true});
  server.serve("/moved", {.redirect_to = "/good"});
  server.serve("/good", {.body = body});
  const std::vector<std::string> urls = {server.url("/missing"), server.url("/wrong-length"),
                                         server.url("/no-length"), server.url("/moved"),
                                         server.url("/good")};
  EXPECT_THAT(ranked_download_urls(1000, urls, InstallProxy{}),
              ElementsAre(urls[2], urls[3], urls[4], urls[0], urls[1]));
  // Without an expected size any length passes.
  EXPECT_THAT(ranked_download_urls(std::nullopt, urls, InstallProxy{}),
              ElementsAre(urls[1], urls[2], urls[3], urls[4], urls[0]));
}

TEST(MirrorRankingTest, AnUnusableProxyFailsEveryUrlWithoutARequest) {
  MirrorServer server;
  server.serve("/good", {.body = "x"});
  const std::vector<std::string> urls = {server.url("/good"), server.url("/other")};
  EXPECT_THAT(ranked_download_urls(1, urls, InstallProxy{"ftp://user:pw@127.0.0.1:1"}),
              ElementsAre(urls[0], urls[1]));
  EXPECT_TRUE(server.requests().empty());
}

TEST(SystemProxyTest, EnvironmentVariablesInOrderOfPreference) {
  ScopedEnv a("https_proxy", std::nullopt), b("HTTPS_PROXY", std::nullopt),
      c("http_proxy", std::nullopt), d("HTTP_PROXY", std::nullopt), e("all_proxy", std::nullopt),
      f("ALL_PROXY", std::nullopt);
  EXPECT_EQ(detect_system_proxy(), std::nullopt);
  {
    ScopedEnv all("ALL_PROXY", "socks5://s:1080");
    EXPECT_EQ(detect_system_proxy(), "socks5://s:1080");
    ScopedEnv http("HTTP_PROXY", "http://h:3128");
    EXPECT_EQ(detect_system_proxy(), "http://h:3128");
    ScopedEnv empty("https_proxy", "");
    EXPECT_EQ(detect_system_proxy(), "http://h:3128");
    ScopedEnv https("HTTPS_PROXY", "http://s:8443");
    EXPECT_EQ(detect_system_proxy(), "http://s:8443");
  }
}

TEST(SystemProxyTest, CredentialsAreRedacted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:secret@proxy:3128", "http://<redacted>@proxy:3128"},
      {"socks5://secret@proxy:1080/x", "socks5://<redacted>@proxy:1080/x"},
      {"user:p@ss@proxy:3128", "<redacted>@proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"http://proxy:3128", "http://proxy:3128"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_proxy_url(url), shown) << url;
}

TEST(SystemProxyTest, NoProxyListsNameHostsAndDomains) {
  struct Case {
    std::string list;
    std::string url;
    bool bypass;
  };
  const std::vector<Case> cases = {
      {"", "http://a.example/x", false},
      {"*", "http://a.example/x", true},
      {"a.example", "http://a.example:8080/x", true},
      {"example", "http://a.example/x", true},
      {".example", "http://a.example/x", true},
      {"ample", "http://a.example/x", false},
      {"localhost, 127.0.0.1", "http://127.0.0.1:5/x", true},
      {"localhost,127.0.0.1", "http://user:pw@LOCALHOST/x", true},
      {"::1", "http://[::1]:80/", true},
      {"b.example", "http://a.example/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.url), c.bypass) << c.list << " / " << c.url;
  }
  const InstallProxy from_env{"http://proxy:1", true, "127.0.0.1"};
  EXPECT_EQ(from_env.for_url("http://127.0.0.1:9/m"), std::nullopt);
  EXPECT_EQ(from_env.for_url("http://mirror.example/m"), "http://proxy:1");
  // A proxy the user configured applies to every host.
  const InstallProxy configured{"http://proxy:1", false, "127.0.0.1"};
  EXPECT_EQ(configured.for_url("http://127.0.0.1:9/m"), "http://proxy:1");
}

// An install whose traffic goes through a proxy with credentials: the
// download arrives through it, and the password shows up nowhere.
TEST(SystemProxyTest, InstallThroughAProxyNeverShowsItsPassword) {
  MirrorServer proxy;
  const auto body = pattern_bytes(50000, 3);
  proxy.serve("/files/model.gguf", {.body = body});
  const auto proxy_url = "http://kestrin:s3cr3t-pw@127.0.0.1:" + std::to_string(proxy.port());

  for (const bool from_environment : {false, true}) {
    SCOPED_TRACE(from_environment);
    InstallHarness h;
    TestProfile profile;
    profile.modelSizeBytes = body.size();
    profile.modelSha256 = sha256_hex(body);
    // A host name that exists nowhere: only the proxy can answer for it.
    profile.modelUrls = {"http://mirror.invalid/files/model.gguf"};
    InstallOptions options;
    ScopedEnv env("http_proxy", from_environment ? std::optional<std::string>(proxy_url)
                                                 : std::nullopt);
    ScopedEnv env2("HTTPS_PROXY", std::nullopt), env3("https_proxy", std::nullopt),
        env4("no_proxy", "localhost,127.0.0.1"), env5("NO_PROXY", std::nullopt);
    if (!from_environment) options.proxyUrl = "  " + proxy_url + "  ";
    testing::internal::CaptureStderr();
    const auto result = h.install(profile.row(), options);
    const auto log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.has_value()) << result.error() << "\n" << log;
    EXPECT_THAT(log, HasSubstr("http://<redacted>@127.0.0.1:"));
    EXPECT_THAT(log, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(nlohmann::json(h.shell.progress_events()).dump(), Not(HasSubstr("s3cr3t")));
    const auto via = proxy.requests("GET", "/files/model.gguf");
    ASSERT_FALSE(via.empty());
    EXPECT_TRUE(via.back().via_proxy);
    EXPECT_EQ(via.back().proxy_host, "mirror.invalid");
  }

  // An unusable proxy URL is refused with a message that hides its password.
  InstallHarness h;
  TestProfile profile;
  profile.modelSizeBytes = 1;
  profile.modelSha256 = sha256_hex("x");
  profile.modelUrls = {"http://mirror.invalid/files/model.gguf"};
  InstallOptions options;
  options.proxyUrl = "ftp://kestrin:s3cr3t-pw@127.0.0.1:1";
  testing::internal::CaptureStderr();
  const auto result = h.install(profile.row(), options);
  const auto log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message, HasSubstr("代理 URL 无效（ftp://<redacted>@127.0.0.1:1）: "));
  EXPECT_THAT(result.error().message + log, Not(HasSubstr("s3cr3t")));
}

}  // namespace
}  // namespace kestrin_test
