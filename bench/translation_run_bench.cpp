// How close a translation run comes to the time its model server needs.
//
// For each protocol, a job of 2,000 segments is translated by the run command
// against the fake model server, which answers every translation request after
// a fixed latency. Two ideals are printed:
// - nominal: the number of server calls the run must make one after another,
//   given its batching and concurrency, times that latency;
// - measured: the time during which the server was busy with at least one of
//   the run's requests, from the fake's own log of every request (this takes
//   in what the fake adds to the latency: its 5 ms sleep steps, JSON work).
// The ratio of the run's wall time to them shows what the client adds
// (planning, marking, saving the translation file after every step, registry
// updates, HTTP). CPU time is the benchmark process's own (user + system, all
// its threads), the fake server being a separate process.
//
// Run: translation_run_bench 2>/dev/null   (the fake server logs every request)
//      KESTRIN_BENCH_LATENCY_MS=500 translation_run_bench --benchmark_filter=lightning 2>/dev/null

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "kestrin_jobs/store/path.h"
#include "kestrin_jobs/store/store.h"
#include "kestrin_jobs/store/translation_files.h"
#include "support/app_harness.h"
#include "vesk_api/translation_runs.h"

namespace {

namespace model = kestrin_jobs::model;

constexpr std::size_t kSegments = 2000;
// The fake's latency per request; KESTRIN_BENCH_LATENCY_MS overrides it.
const int kLatencyMs = [] {
  const char* value = std::getenv("KESTRIN_BENCH_LATENCY_MS");
  return value != nullptr ? std::atoi(value) : 40;
}();
constexpr std::uint64_t kLightningBatch = 100;  // what the interface passes
constexpr std::uint64_t kLocalBatch = 16;       // batch chat and llama.cpp

const std::string kJob = "job-1-bench";
const std::string kLang = "zh-CN";

// A job whose segments are sentences of ordinary length (60-odd characters).
std::pair<std::string, std::vector<std::string>> write_job(const kestrin_test::AppHarness& h) {
  const auto root = *kestrin_jobs::path::jobs_root(h.app);
  const auto job_dir = root / kJob;
  std::filesystem::create_directories(job_dir);
  std::vector<model::Segment> segments;
  std::vector<model::TranslationSegment> translations;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kSegments; ++i) {
    model::Segment s;
    s.id = "document-1-block-" + std::to_string(i + 1) + "-segment-1";
    s.block_id = "document-1-block-" + std::to_string(i + 1);
    s.file_id = "file-1";
    s.order = i;
    s.source_text =
        "This is sentence number " + std::to_string(i) + " of a long benchmark document.";
    s.target_lang = kLang;
    s.kind = "paragraph";
    s.status = "pending";
    model::TranslationSegment t;
    t.source_segment_id = s.id;
    t.target_lang = kLang;
    t.status = "pending";
    ids.push_back(s.id);
    segments.push_back(std::move(s));
    translations.push_back(std::move(t));
  }
  (void)kestrin_jobs::store::write_json(job_dir / "segments.json", segments);
  const auto file =
      kestrin_jobs::translation_files::build_translation_file("file-1", kLang, translations);
  (void)kestrin_jobs::store::write_translation_files(job_dir, {file});
  (void)kestrin_jobs::translation_files::write_translation_segments(job_dir, file.id, translations);
  return {file.id, ids};
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

enum class Protocol { Lightning, BatchChat, LlamaCpp };

// Seconds during which the fake served at least one request.
double server_busy_seconds(const kestrin_test::FakeModelServer& server) {
  std::vector<std::pair<long, long>> spans;
  for (const auto& request : server.requests()) {
    if (request["finishedMs"].is_null()) continue;
    spans.emplace_back(request["startedMs"].get<long>(), request["finishedMs"].get<long>());
  }
  std::sort(spans.begin(), spans.end());
  long busy = 0;
  long covered_to = -1;
  for (const auto& [from, to] : spans) {
    const long start = std::max(from, covered_to);
    if (to > start) busy += to - start;
    covered_to = std::max(covered_to, to);
  }
  return static_cast<double>(busy) / 1000.0;
}

struct Figures {
  std::string name;
  double wall_s = 0;
  double ideal_s = 0;
  double measured_s = 0;
  double cpu_us_per_segment = 0;
  std::string state;
};

std::vector<Figures> g_figures;

void run_protocol(benchmark::State& state, Protocol protocol, std::uint64_t batch_size) {
  for (auto _ : state) {
    kestrin_test::AppHarness h(1);
    auto [file_id, ids] = write_job(h);
    kestrin_test::FakeModelServer server({"--latency-ms", std::to_string(kLatencyMs)});
    vesk_api::VeskTranslationRunRegistry registry;

    // Server calls the run makes one after another.
    std::size_t sequential_calls = 0;
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::expected<vesk_api::VeskTranslationRunStatus, std::string> status;
    const char* name = "";
    switch (protocol) {
      case Protocol::Lightning: {
        name = "lightning";
        vesk_api::VeskTranslationRunStartRequest r{
            "run-bench", kJob,  file_id, ids,   server.base_url(), "/v1/batch/completions", "token",
            "password",  60000, "en",    kLang, batch_size};
        status = vesk_api::start_vesk_translation_run(r, h.app, registry);
        sequential_calls = (kSegments + batch_size - 1) / batch_size;
        break;
      }
      case Protocol::BatchChat: {
        name = "batch chat";
        vesk_api::VeskMobileBatchChatRunStartRequest r{
            "run-bench", kJob, file_id, ids, server.base_url(), 60000, "en", kLang, batch_size};
        status = vesk_api::start_vesk_mobile_batch_chat_run(r, h.app, registry);
        // The roles once at the start, then roles and batch for every batch
        // (the fake delays a roles request like a translation).
        const std::size_t batches = (kSegments + batch_size - 1) / batch_size;
        sequential_calls = 1 + 2 * batches;
        break;
      }
      case Protocol::LlamaCpp: {
        name = "llama.cpp";
        vesk_api::VeskLlamaCppChatRunStartRequest r{
            "run-bench", kJob, file_id, ids, server.base_url(), 60000, "en", kLang, batch_size};
        status = vesk_api::start_vesk_llama_cpp_chat_run(r, h.app, registry);
        // The texts of a batch go out at the same time.
        sequential_calls = (kSegments + batch_size - 1) / batch_size;
        break;
      }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    Figures f;
    f.name = fmt::format("{} /{}", name, batch_size);
    f.measured_s = server_busy_seconds(server);
    f.wall_s = wall;
    f.ideal_s = static_cast<double>(sequential_calls) * kLatencyMs / 1000.0;
    f.cpu_us_per_segment = cpu * 1e6 / static_cast<double>(kSegments);
    f.state = status ? std::string(vesk_api::run_state_word(status->state)) : status.error();
    state.counters["wall_s"] = f.wall_s;
    state.counters["ideal_s"] = f.ideal_s;
    state.counters["ratio"] = f.wall_s / f.ideal_s;
    state.counters["measured_s"] = f.measured_s;
    state.counters["cpu_us_per_segment"] = f.cpu_us_per_segment;
    g_figures.push_back(f);
  }
}

BENCHMARK_CAPTURE(run_protocol, lightning, Protocol::Lightning, kLightningBatch)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(run_protocol, batch_chat, Protocol::BatchChat, kLocalBatch)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(run_protocol, llama_cpp, Protocol::LlamaCpp, kLocalBatch)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
// Batches of 4 make four times as many steps, so the client's own share of
// each step (marking, saving, registry updates) shows more.
BENCHMARK_CAPTURE(run_protocol, llama_cpp_4, Protocol::LlamaCpp, 4)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%zu segments, fake server latency %d ms per request\n", kSegments, kLatencyMs);
  std::printf("%-15s %8s %8s %7s %10s %7s %12s  %s\n", "protocol/batch", "wall s", "ideal s",
              "ratio", "measured s", "ratio", "CPU us/seg", "final state");
  for (const auto& f : g_figures) {
    std::printf("%-15s %8.3f %8.3f %7.3f %10.3f %7.3f %12.1f  %s\n", f.name.c_str(), f.wall_s,
                f.ideal_s, f.wall_s / f.ideal_s, f.measured_s, f.wall_s / f.measured_s,
                f.cpu_us_per_segment, f.state.c_str());
  }
  return 0;
}
