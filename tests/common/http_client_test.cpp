// The shared HTTP client: phases of failures, time-outs, cancellation, proxy
// bypass and refusal of unsafe input.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/cancel_flag.h"
#include "fakes/fake_server.h"
#include "support/scoped_env.h"
#include "common/http_client.h"

namespace {

using namespace std::chrono_literals;
namespace http = kestrin_common::http;
using Clock = std::chrono::steady_clock;

http::Request post(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"prompt":"English: Hi\n\nChinese:"})";
  r.timeout = timeout;
  return r;
}

// How long a cancelled exchange may take to end in these tests: far less than
// the fake's hang or the request's time-out, far more than the 50 ms poll, so
// that a loaded machine cannot fail it. bench/cancel_latency_bench measures
// the latency itself.
constexpr auto kCancelBound = 2s;

// Cancels `flag` after `delay` from another thread.
std::jthread cancel_after(kestrin_common::CancelFlag flag, std::chrono::milliseconds delay) {
  return std::jthread([flag, delay] {
    std::this_thread::sleep_for(delay);
    flag.cancel();
  });
}

TEST(HttpClient, ReadsStatusAndBody) {
  kestrin_test::FakeModelServer server;
  auto outcome = http::perform(post(server.base_url() + "/completion"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
  EXPECT_EQ(outcome->status, 200);
  EXPECT_NE(outcome->body.find("[Chinese] Hi"), std::string::npos);
}

TEST(HttpClient, ErrorStatusIsAnAnswerNotAFailure) {
  kestrin_test::FakeModelServer server({"--fail-status", "503", "--fail-body", "busy"});
  auto outcome = http::perform(post(server.base_url() + "/completion"));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 503);
  EXPECT_EQ(outcome->body, "busy");
}

TEST(HttpClient, CancelWhileWaitingForTheHeadAbortsTheExchange) {
  kestrin_test::FakeModelServer server({"--hang"});
  kestrin_common::CancelFlag flag;
  auto canceller = cancel_after(flag, 300ms);
  const auto start = Clock::now();
  auto outcome = http::perform(post(server.base_url() + "/completion", 30s), flag);
  const auto late = Clock::now() - start - 300ms;
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().cancelled);
  EXPECT_EQ(outcome.error().phase, http::Phase::Send);
  EXPECT_FALSE(outcome.error().status.has_value());
  EXPECT_LT(late, kCancelBound);
}

TEST(HttpClient, CancelWhileReadingTheBodyKeepsTheStatus) {
  kestrin_test::FakeModelServer server({"--hang-body"});
  kestrin_common::CancelFlag flag;
  auto canceller = cancel_after(flag, 500ms);
  const auto start = Clock::now();
  auto outcome = http::perform(post(server.base_url() + "/completion", 30s), flag);
  const auto late = Clock::now() - start - 500ms;
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().cancelled);
  EXPECT_EQ(outcome.error().phase, http::Phase::Read);
  EXPECT_EQ(outcome.error().status, 200);
  EXPECT_LT(late, kCancelBound);
}

TEST(HttpClient, CancelEndsEveryExchangeOfABatch) {
  kestrin_test::FakeModelServer server({"--hang"});
  kestrin_common::CancelFlag flag;
  auto canceller = cancel_after(flag, 200ms);
  const std::vector<http::Request> requests(4, post(server.base_url() + "/completion", 30s));
  const auto start = Clock::now();
  const auto outcomes = http::perform_all(requests, flag);
  EXPECT_LT(Clock::now() - start, 200ms + kCancelBound);
  ASSERT_EQ(outcomes.size(), 4u);
  for (const auto& o : outcomes) {
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(o.error().cancelled);
  }
}

TEST(HttpClient, TimeOutBoundsTheWholeExchange) {
  kestrin_test::FakeModelServer server({"--hang-body"});
  const auto start = Clock::now();
  auto outcome = http::perform(post(server.base_url() + "/completion", 300ms));
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_FALSE(outcome.error().cancelled);
  EXPECT_EQ(outcome.error().phase, http::Phase::Read);  // the head had arrived
  EXPECT_EQ(outcome.error().status, 200);
}

TEST(HttpClient, RefusesUrlsWithoutSchemeAndOtherSchemes) {
  kestrin_test::FakeModelServer server;
  for (const std::string& url : {"127.0.0.1:" + std::to_string(server.port()) + "/completion",
                                std::string("file:///etc/passwd"), std::string("")}) {
    auto outcome = http::perform(post(url));
    ASSERT_FALSE(outcome.has_value()) << url;
    EXPECT_EQ(outcome.error().phase, http::Phase::Send) << url;
    EXPECT_FALSE(outcome.error().detail.empty());
  }
  EXPECT_TRUE(server.requests_to("/completion").empty());
}

TEST(HttpClient, RefusesHeaderValuesThatWouldInjectHeaders) {
  kestrin_test::FakeModelServer server;
  auto request = post(server.base_url() + "/completion");
  request.headers.emplace_back("X-Internal-Token", "abc\r\nX-Evil: 1");
  auto outcome = http::perform(request);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().phase, http::Phase::Send);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, UnreachableServerFailsInTheSendPhase) {
  const auto port = kestrin_test::unused_loopback_port();
  auto outcome = http::perform(post("http://127.0.0.1:" + std::to_string(port) + "/completion"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().phase, http::Phase::Send);
  EXPECT_FALSE(outcome.error().cancelled);
}

// Local model servers must be reached directly even when the environment
// names a proxy; with the system setting the proxy is used.
TEST(HttpClient, NoProxyIgnoresTheEnvironmentsProxy) {
  kestrin_test::FakeModelServer server;
  const auto dead = "http://127.0.0.1:" + std::to_string(kestrin_test::unused_loopback_port());
  const kestrin_test::ScopedEnv proxy("http_proxy", dead);
  const kestrin_test::ScopedEnv no_proxy("no_proxy", "");
  auto direct = post(server.base_url() + "/completion");
  direct.proxy = http::Proxy::None;
  auto proxied = direct;
  proxied.proxy = http::Proxy::System;
  const auto direct_outcome = http::perform(direct);
  const auto proxied_outcome = http::perform(proxied);
  ASSERT_TRUE(direct_outcome.has_value()) << direct_outcome.error().detail;
  EXPECT_EQ(direct_outcome->status, 200);
  EXPECT_FALSE(proxied_outcome.has_value());
}

}  // namespace
