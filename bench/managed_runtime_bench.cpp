// Figures of the managed model runtime, with the fake model server as the
// llama.cpp server program of a runtime under a temporary data directory:
//   1. the time from start_managed_vesk_runtime to its ready answer, against
//      the server's own readiness delay (the ratio shows the health wait's
//      polling granularity and the start's fixed costs: stale-process scans,
//      spawn, first pause);
//   2. the cost of one get_managed_vesk_runtime_status call with a server
//      running (it rebuilds every candidate's install status each time);
//   3. how long a server outlives the application killed with SIGKILL.
//
// Run: managed_runtime_bench [trials]   (default 5)

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "managed_vesk/lifecycle.h"
#include "managed_vesk/runtime_fixture.h"
#include "managed_vesk/status.h"
#include "support/headless_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void start_to_ready(int trials) {
  fmt::print("start -> ready (median of {} starts)\n", trials);
  fmt::print("  {:>10}  {:>10}  {:>10}  {:>7}\n", "delay ms", "ready ms", "over ms", "ratio");
  for (int delay : {0, 250, 1000, 3000}) {
    kestrin_test::RuntimeFixture f;
    f.install(fmt::format("--ready-delay-ms {}", delay));
    std::vector<double> elapsed;
    for (int i = 0; i < trials; ++i) {
      const auto start = Clock::now();
      auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
      elapsed.push_back(ms_since(start));
      if (!started) {
        fmt::print(stderr, "start failed: {}\n", started.error().message);
        std::exit(1);
      }
      (void)managed_vesk::stop_managed_vesk_runtime(f.app, f.registry, std::nullopt);
    }
    const double m = median(elapsed);
    fmt::print("  {:>10}  {:>10.1f}  {:>10.1f}  {:>7}\n", delay, m, m - delay,
               delay > 0 ? fmt::format("{:.2f}", m / delay) : std::string("-"));
  }
}

void status_cost() {
  kestrin_test::RuntimeFixture f;
  f.install();
  if (!managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt)) std::exit(1);
  constexpr int kCalls = 300;
  std::vector<double> each;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    auto s = managed_vesk::get_managed_vesk_runtime_status(f.app, f.registry, std::nullopt);
    each.push_back(ms_since(start) * 1000.0);
    if (!s) std::exit(1);
  }
  (void)managed_vesk::stop_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  std::sort(each.begin(), each.end());
  fmt::print("get_managed_vesk_runtime_status with a server running ({} calls)\n", kCalls);
  fmt::print("  median {:.0f} us, p95 {:.0f} us, max {:.0f} us\n", each[each.size() / 2],
             each[each.size() * 95 / 100], each.back());
}

void server_after_app_kill(int trials) {
  std::vector<double> gone;
  for (int i = 0; i < trials; ++i) {
    kestrin_test::TempDir home;
    const auto layout = managed_vesk::layout::RuntimeLayout::resolve(
        home.path() / "xdg-data" / "com.kestrin.desktop", managed_vesk::profile::default_profile());
    kestrin_test::install_fake_server(*layout.runtimeServer, "");
    kestrin_test::write_file(layout.modelFile, "GGUF placeholder");
    kestrin_test::HeadlessDriver kestrin(home.path(),
                                         {{"KESTRIN_RESOURCE_DIR", (home.path() / "res").string()}});
    const auto started = kestrin.call("start_managed_vesk_runtime", nlohmann::json::object(),
                                      std::chrono::seconds(120));
    if (!started.contains("ok")) std::exit(1);
    const pid_t pid = started["ok"]["pid"].get<pid_t>();
    const auto killed = Clock::now();
    ::kill(kestrin.process().pid(), SIGKILL);
    kestrin_test::eventually([&] { return !kestrin_test::process_alive(pid); });
    gone.push_back(ms_since(killed));
    kestrin.wait_exit(std::chrono::seconds(30));
  }
  std::sort(gone.begin(), gone.end());
  fmt::print("server gone after the application was killed with SIGKILL ({} trials)\n", trials);
  fmt::print("  median {:.1f} ms, max {:.1f} ms\n", gone[gone.size() / 2], gone.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  start_to_ready(trials);
  status_cost();
  server_after_app_kill(trials);
  return 0;
}
