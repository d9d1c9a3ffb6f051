#include <algorithm>
// The shared HTTP client: phases of failures, time-outs, cancellation, proxy
// bypass and refusal of unsafe input.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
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
  // Long enough for the head to arrive on a loaded machine; the body never
  // comes, so only the time-out ends the exchange (the bound below catches a
  // hang, it times nothing).
  auto outcome = http::perform(post(server.base_url() + "/completion", 2000ms));
  EXPECT_LT(Clock::now() - start, 30s);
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

// The ports of the connections the server saw requests to `path` come over,
// in arrival order.
std::vector<int> client_ports(const kestrin_test::FakeModelServer& server,
                              const std::string& path) {
  std::vector<int> ports;
  for (const auto& entry : server.requests_to(path)) ports.push_back(entry["clientPort"].get<int>());
  return ports;
}

TEST(HttpClient, KeepsConnectionsAliveBetweenCallsOfOneThread) {
  kestrin_test::FakeModelServer server;
  const auto url = server.base_url() + "/completion";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(http::perform(post(url)).has_value());
  const std::vector<http::Request> batch(4, post(url));
  for (int round = 0; round < 2; ++round) {
    for (const auto& outcome : http::perform_all(batch)) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
      EXPECT_EQ(outcome->status, 200);
    }
  }
  const auto ports = client_ports(server, "/completion");
  ASSERT_EQ(ports.size(), 11u);
  // One connection for the three single calls, reused by the first batch; the
  // second batch goes over connections the first batch left open. (How many
  // each batch opens depends on timing: a transfer that ends before another
  // starts hands its connection on.)
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
  const std::set<int> first(ports.begin() + 3, ports.begin() + 7);
  const std::set<int> second(ports.begin() + 7, ports.end());
  EXPECT_TRUE(first.contains(ports[0]));
  std::vector<int> shared;
  std::set_intersection(first.begin(), first.end(), second.begin(), second.end(),
                        std::back_inserter(shared));
  EXPECT_FALSE(shared.empty());
}

// A connection whose exchange was cut short would deliver the rest of the old
// answer to the next request: it must be closed, not kept.
TEST(HttpClient, ACancelledOrTimedOutExchangeLeavesNoConnectionBehind) {
  kestrin_test::FakeModelServer server({"--hang-from", "2", "--hang-count", "2"});
  const auto url = server.base_url() + "/completion";
  ASSERT_TRUE(http::perform(post(url)).has_value());
  kestrin_common::CancelFlag flag;
  auto canceller = cancel_after(flag, 200ms);
  auto cancelled = http::perform(post(url, 30s), flag);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().cancelled);
  auto timed_out = http::perform(post(url, 300ms));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_FALSE(timed_out.error().cancelled);
  auto next = http::perform(post(url));
  ASSERT_TRUE(next.has_value()) << next.error().detail;
  EXPECT_EQ(next->status, 200);
  EXPECT_NE(next->body.find("[Chinese] Hi"), std::string::npos);

  const auto ports = client_ports(server, "/completion");
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0], ports[1]);  // the cancelled one still reused the first's
  EXPECT_NE(ports[2], ports[1]);
  EXPECT_NE(ports[3], ports[2]);
}

// A server restarted on the same port: the connection kept to the old one is
// dead, and the next call must not fail on it.
TEST(HttpClient, AServerRestartedOnTheSamePortIsReachedAgain) {
  const auto port = std::to_string(kestrin_test::unused_loopback_port());
  std::string url;
  {
    kestrin_test::FakeModelServer first({"--port", port});
    url = first.base_url() + "/completion";
    ASSERT_TRUE(http::perform(post(url)).has_value());
    first.kill();
  }
  kestrin_test::FakeModelServer second({"--port", port});
  ASSERT_EQ(second.base_url() + "/completion", url);
  auto outcome = http::perform(post(url));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(second.requests_to("/completion").size(), 1u);
}

}  // namespace
