// How soon an exchange with a model server ends once its cancel flag is set.
//
// The fake model server hangs every request; the flag is set a random time
// after the exchange starts (while the request waits for its answer), and the
// time from setting the flag to the exchange returning is recorded. Printed:
// median, 95th percentile and maximum over the trials, for one request and
// for a llama.cpp-sized batch of 16 requests in flight together.
//
// Run: cancel_latency_bench [trials]   (default 40)

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel_flag.h"
#include "fakes/fake_server.h"
#include "common/http_client.h"

namespace {

namespace http = kestrin_common::http;
using Clock = std::chrono::steady_clock;

http::Request hanging_request(const std::string& base_url) {
  http::Request r;
  r.url = base_url + "/completion";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"prompt":"English: Hi\n\nChinese:"})";
  r.timeout = std::chrono::seconds(60);
  return r;
}

// Milliseconds from setting the flag to the exchange's return, one per trial.
std::vector<double> measure(const std::string& base_url, std::size_t in_flight,
                            std::size_t trials) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> delay_ms(60, 160);
  std::vector<double> latencies;
  for (std::size_t i = 0; i < trials; ++i) {
    kestrin_common::CancelFlag flag;
    Clock::time_point cancelled_at;
    std::jthread canceller([&, delay = std::chrono::milliseconds(delay_ms(random))] {
      std::this_thread::sleep_for(delay);
      cancelled_at = Clock::now();
      flag.cancel();
    });
    const std::vector<http::Request> requests(in_flight, hanging_request(base_url));
    (void)http::perform_all(requests, flag);
    const auto returned = Clock::now();
    canceller.join();
    latencies.push_back(std::chrono::duration<double, std::milli>(returned - cancelled_at).count());
  }
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

void print(const char* what, const std::vector<double>& sorted) {
  const auto at = [&](double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
  };
  fmt::print("{:<22} {:>9.1f} {:>9.1f} {:>9.1f}\n", what, at(0.5), at(0.95), sorted.back());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t trials = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
  if (trials == 0) {
    fmt::print(stderr, "usage: cancel_latency_bench [trials]\n");
    return 2;
  }
  kestrin_test::FakeModelServer server({"--hang"});
  const auto single = measure(server.base_url(), 1, trials);
  const auto batch = measure(server.base_url(), 16, trials);
  fmt::print("cancel to return, ms ({} trials; the flag is polled every {} ms)\n", trials,
             http::kCancelPoll.count());
  fmt::print("{:<22} {:>9} {:>9} {:>9}\n", "exchange", "median", "p95", "max");
  print("one request", single);
  print("16 requests together", batch);
  return 0;
}
