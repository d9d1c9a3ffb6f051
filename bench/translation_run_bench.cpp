// How close a translation run comes to the time its model server needs.
//
// For each protocol, a job of 2,000 segments is translated by the run command
// against the fake model server, which answers every translation request after
// a fixed latency (100 ms unless KESTRIN_BENCH_LATENCY_MS says otherwise). The
// run's wall time is set against two yardsticks:
// - minimal client: the very requests the run sent (taken from the fake's log)
//   replayed, right after the run and against the same fake, by a small client
//   that keeps its connections alive and does nothing else: the same requests
//   one after another, or a llama.cpp batch's requests at the same time. What
//   the run needs beyond it is what the client adds per batch (planning,
//   marking, saving the translation file after every step, registry updates,
//   HTTP handling);
// - ideal: the number of server calls the run must make one after another,
//   given its batching and concurrency, times the latency. The minimal
//   client's own distance to it is what the fake adds (its 5 ms sleep steps,
//   JSON work) and the loopback costs.
// Also printed: the time during which the server was busy with at least one of
// the run's requests, from the fake's own log, and the CPU time of the
// benchmark process (user + system, all its threads; the fake server is a
// separate process) per segment.
//
// Run: translation_run_bench 2>/dev/null   (the fake server logs every request)
//      KESTRIN_BENCH_LATENCY_MS=500 translation_run_bench --benchmark_filter=lightning 2>/dev/null

#include <benchmark/benchmark.h>
#include <curl/curl.h>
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
#include "store/path.h"
#include "store/store.h"
#include "store/translation_files.h"
#include "support/app_harness.h"
#include "vesk_api/translation_runs.h"

namespace {

namespace model = kestrin_store::model;

constexpr std::size_t kSegments = 2000;
// The fake's latency per request; KESTRIN_BENCH_LATENCY_MS overrides it.
const int kLatencyMs = [] {
  const char* value = std::getenv("KESTRIN_BENCH_LATENCY_MS");
  return value != nullptr ? std::atoi(value) : 100;
}();
constexpr std::uint64_t kLightningBatch = 100;  // what the interface passes
constexpr std::uint64_t kLocalBatch = 16;       // batch chat and llama.cpp

const std::string kJob = "job-1-bench";
const std::string kLang = "zh-CN";

// A job whose segments are sentences of ordinary length (60-odd characters).
std::pair<std::string, std::vector<std::string>> write_job(const kestrin_test::AppHarness& h) {
  const auto root = *kestrin_store::path::jobs_root(h.app);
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
  (void)kestrin_store::store::write_json(job_dir / "segments.json", segments);
  const auto file =
      kestrin_store::translation_files::build_translation_file("file-1", kLang, translations);
  (void)kestrin_store::store::write_translation_files(job_dir, {file});
  (void)kestrin_store::translation_files::write_translation_segments(job_dir, file.id, translations);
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

// A small client that keeps its connections alive: one libcurl easy handle
// per request slot, reused for every group of requests (so each slot keeps its
// connection), on one multi handle that sleeps until a socket is ready.
class MinimalClient {
 public:
  using Json = nlohmann::json;

  MinimalClient() : multi_(curl_multi_init()) {}
  ~MinimalClient() {
    for (auto& slot : slots_) {
      curl_easy_cleanup(slot.easy);
      curl_slist_free_all(slot.headers);
    }
    curl_multi_cleanup(multi_);
  }
  MinimalClient(const MinimalClient&) = delete;
  MinimalClient& operator=(const MinimalClient&) = delete;

  // Sends the logged requests of one group at once and waits for all their
  // answers. False when one of them did not get status 200.
  bool send_group(const std::string& base_url, const std::vector<const Json*>& group) {
    while (slots_.size() < group.size()) slots_.push_back(Slot{curl_easy_init(), nullptr, {}, {}});
    for (std::size_t i = 0; i < group.size(); ++i) {
      Slot& slot = slots_[i];
      const Json& request = *group[i];
      slot.body = request.at("body").get<std::string>();
      slot.answer.clear();
      curl_slist_free_all(slot.headers);
      slot.headers = curl_slist_append(nullptr, "Content-Type: application/json");
      slot.headers = curl_slist_append(slot.headers, "Expect:");
      if (request.at("internalToken").is_string()) {
        slot.headers = curl_slist_append(
            slot.headers,
            ("X-Internal-Token: " + request.at("internalToken").get<std::string>()).c_str());
      }
      const std::string url = base_url + request.at("path").get<std::string>();
      CURL* e = slot.easy;
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, slot.headers);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &MinimalClient::on_body);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &slot.answer);
      if (request.at("method") == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(slot.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, slot.body.c_str());
      }
      curl_multi_add_handle(multi_, e);
    }
    int running = 1;
    while (running > 0) {
      curl_multi_perform(multi_, &running);
      if (running > 0) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    bool ok = true;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      long status = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      ok = ok && msg->data.result == CURLE_OK && status == 200;
    }
    for (std::size_t i = 0; i < group.size(); ++i) curl_multi_remove_handle(multi_, slots_[i].easy);
    return ok;
  }

 private:
  struct Slot {
    CURL* easy;
    curl_slist* headers;
    std::string body;
    std::string answer;
  };

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  CURLM* multi_;
  std::vector<Slot> slots_;
};

// The logged requests in groups that went out together: a request joins the
// current group when it started before every request of the group had
// finished (a llama.cpp batch), otherwise it opens the next one.
std::vector<std::vector<const nlohmann::json*>> request_groups(const nlohmann::json& log,
                                                              std::size_t from, std::size_t to) {
  std::vector<std::vector<const nlohmann::json*>> groups;
  long group_end = -1;
  for (std::size_t i = from; i < to; ++i) {
    const auto& request = log.at(i);
    const long started = request.at("startedUs").get<long>();
    const long finished = request.at("finishedUs").get<long>();
    if (groups.empty() || started >= group_end) {
      groups.emplace_back();
      group_end = finished;
    }
    groups.back().push_back(&log.at(i));
    group_end = std::max(group_end, finished);
  }
  return groups;
}

// Where a client's time went, from the fake's log of its requests: the time
// from the first request's arrival to the last answer, and the mean gap
// between the last answer of one group and the first arrival of the next (the
// client's own work per batch, plus the loopback).
struct Trail {
  double span_s = 0;
  double gap_ms = 0;
};

Trail trail_of(const std::vector<std::vector<const nlohmann::json*>>& groups) {
  Trail trail;
  if (groups.empty()) return trail;
  long first = groups.front().front()->at("startedUs").get<long>();
  long last = 0;
  long gaps = 0;
  long previous_end = -1;
  for (const auto& group : groups) {
    long start = group.front()->at("startedUs").get<long>();
    long end = 0;
    for (const auto* request : group) {
      start = std::min(start, request->at("startedUs").get<long>());
      end = std::max(end, request->at("finishedUs").get<long>());
    }
    if (previous_end >= 0) gaps += start - previous_end;
    previous_end = end;
    first = std::min(first, start);
    last = std::max(last, end);
  }
  trail.span_s = static_cast<double>(last - first) / 1e6;
  if (groups.size() > 1) {
    trail.gap_ms = static_cast<double>(gaps) / 1e3 / static_cast<double>(groups.size() - 1);
  }
  return trail;
}

struct Replay {
  double wall_s = -1;  // negative when a request failed
  Trail run;
  Trail minimal;
};

// Replays the run's requests with the minimal client and reads both trails.
Replay replay_minimal(const kestrin_test::FakeModelServer& server) {
  Replay replay;
  const nlohmann::json before = server.requests();
  const std::size_t count = before.size();
  const auto groups = request_groups(before, 0, count);
  replay.run = trail_of(groups);
  MinimalClient client;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& group : groups) {
    if (!client.send_group(server.base_url(), group)) return replay;
  }
  replay.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const nlohmann::json after = server.requests();
  replay.minimal = trail_of(request_groups(after, count, after.size()));
  return replay;
}

struct Figures {
  std::string name;
  std::size_t requests = 0;
  double wall_s = 0;
  double minimal_s = 0;
  Trail run_trail;
  Trail minimal_trail;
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
        // The roles once at the start (the fake delays a roles request like a
        // translation), then one request per batch.
        const std::size_t batches = (kSegments + batch_size - 1) / batch_size;
        sequential_calls = 1 + batches;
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
    f.requests = server.requests().size();
    f.wall_s = wall;
    const Replay replay = replay_minimal(server);
    f.minimal_s = replay.wall_s;
    f.run_trail = replay.run;
    f.minimal_trail = replay.minimal;
    f.ideal_s = static_cast<double>(sequential_calls) * kLatencyMs / 1000.0;
    f.cpu_us_per_segment = cpu * 1e6 / static_cast<double>(kSegments);
    f.state = status ? std::string(vesk_api::run_state_word(status->state)) : status.error();
    state.counters["wall_s"] = f.wall_s;
    state.counters["ideal_s"] = f.ideal_s;
    state.counters["ratio"] = f.wall_s / f.ideal_s;
    state.counters["minimal_s"] = f.minimal_s;
    state.counters["ratio_minimal"] = f.wall_s / f.minimal_s;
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
  std::printf("%-15s %8s %8s %9s %7s %8s %7s %9s %7s %10s  %s\n", "protocol/batch", "requests",
              "run s", "minimal s", "ratio", "ideal s", "ratio", "minimal/", "busy s",
              "CPU us/seg", "final state");
  std::printf("%-15s %8s %8s %9s %7s %8s %7s %9s %7s %10s\n", "", "", "", "", "run/min", "",
              "run/id", "ideal", "", "");
  for (const auto& f : g_figures) {
    std::printf("%-15s %8zu %8.3f %9.3f %7.3f %8.3f %7.3f %9.3f %7.3f %10.1f  %s\n",
                f.name.c_str(), f.requests, f.wall_s, f.minimal_s, f.wall_s / f.minimal_s,
                f.ideal_s, f.wall_s / f.ideal_s, f.minimal_s / f.ideal_s, f.measured_s,
                f.cpu_us_per_segment, f.state.c_str());
  }
  std::printf("\nWhere the time goes: the mean gap the server saw between one batch's last\n"
              "answer and the next batch's first request, and the time outside the first\n"
              "request and the last answer (the run's start and end: reading the job, the\n"
              "first and the last save).\n");
  std::printf("%-15s %12s %12s %12s %12s\n", "protocol/batch", "run gap ms", "minimal gap",
              "run start+end", "minimal s+e");
  for (const auto& f : g_figures) {
    std::printf("%-15s %12.2f %12.2f %12.3f %12.3f\n", f.name.c_str(), f.run_trail.gap_ms,
                f.minimal_trail.gap_ms, f.wall_s - f.run_trail.span_s,
                f.minimal_s - f.minimal_trail.span_s);
  }
  return 0;
}
