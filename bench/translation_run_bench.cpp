// How close a translation run comes to the time its model server needs.
//
// For each protocol, a job of 2,000 segments is translated by the run command
// against the fake model server, which answers every translation request after
// a fixed latency (100 ms unless KESTRIN_BENCH_LATENCY_MS says otherwise). The
// run's wall time is set against two yardsticks:
// - minimal client: the very requests the run sent (taken from the fake's log)
//   replayed against the same fake by a small client that keeps its
//   connections alive and does nothing else: the same requests one after
//   another, or a llama.cpp batch's requests at the same time. What the run
//   needs beyond it is what the client adds per batch (planning, marking,
//   journaling every step and writing the translation file whole at the end,
//   registry updates, HTTP handling);
// - ideal: the number of server calls the run must make one after another,
//   given its batching and concurrency, times the latency. The minimal
//   client's own distance to it is what the fake adds (its 5 ms sleep steps,
//   JSON work) and the loopback costs.
// The machines this runs on are shared, and their load changes from one second
// to the next: each protocol is measured over several rounds (5 unless
// KESTRIN_BENCH_ROUNDS says otherwise), each with a fresh job and fake, the run
// and the minimal client taking turns at going first; every figure is printed
// as its median and its range over the rounds. Also printed: the run's start
// (from the call to its first request) and end (from its last answer to the
// call's return), read on the fake's clock set against ours; the time during
// which the server was busy with at least one of the run's requests; and the
// CPU time of the benchmark process (user + system, all its threads; the fake
// server is a separate process) per segment while the run ran.
//
// Run: translation_run_bench 2>/dev/null   (the fake server logs every request)
//      KESTRIN_BENCH_ROUNDS=9 translation_run_bench --benchmark_filter=lightning 2>/dev/null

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

#include "common/http_client.h"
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
double server_busy_seconds(const nlohmann::json& log) {
  std::vector<std::pair<long, long>> spans;
  for (const auto& request : log) {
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

// Microseconds on this process's steady clock.
long now_us() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

// The fake's clock in terms of ours: requests that the fake does not delay are
// sent, and the fake's time of arrival of the quickest is set against the
// middle of the time it took (half its round trip is the error). Answers what
// to subtract from a fake time to get ours.
long fake_clock_offset_us(const kestrin_test::FakeModelServer& server) {
  kestrin_common::http::Request marker;
  marker.method = "GET";
  marker.url = server.base_url() + "/health";
  std::vector<std::pair<long, long>> sent;  // (before, after)
  for (int i = 0; i < 5; ++i) {
    const long before = now_us();
    (void)kestrin_common::http::perform(marker);
    sent.emplace_back(before, now_us());
  }
  const auto log = server.requests_to("/health");
  std::size_t quickest = 0;
  for (std::size_t i = 1; i < sent.size(); ++i) {
    if (sent[i].second - sent[i].first < sent[quickest].second - sent[quickest].first) quickest = i;
  }
  const std::size_t at = log.size() - sent.size() + quickest;
  return log.at(at).at("startedUs").get<long>() -
         (sent[quickest].first + sent[quickest].second) / 2;
}

// The logged requests from `from` on, without the clock markers.
nlohmann::json run_requests(const nlohmann::json& log, std::size_t from) {
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = from; i < log.size(); ++i) {
    if (log[i].at("path") != "/health") out.push_back(log[i]);
  }
  return out;
}

// One round of a protocol: the run and the minimal client against one fake.
struct Round {
  double run_s = 0;
  double minimal_s = -1;  // negative when a request of the replay failed
  double cpu_us_per_segment = 0;
  double start_s = 0;  // from the call to the run's first request
  double end_s = 0;    // from the run's last answer to the call's return
  Trail run_trail;
  Trail minimal_trail;
  double busy_s = 0;
  std::size_t requests = 0;
  std::size_t sequential_calls = 0;
  std::string state;
  nlohmann::json sent;  // the run's requests, for the next round's replay
};

struct Timed {
  double wall_s = -1;
  Trail trail;
};

// Replays `sent` with the minimal client against `server`.
Timed replay_minimal(const kestrin_test::FakeModelServer& server, const nlohmann::json& sent) {
  Timed timed;
  const auto groups = request_groups(sent, 0, sent.size());
  const std::size_t before = server.requests().size();
  MinimalClient client;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& group : groups) {
    if (!client.send_group(server.base_url(), group)) return timed;
  }
  timed.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const nlohmann::json replayed = run_requests(server.requests(), before);
  timed.trail = trail_of(request_groups(replayed, 0, replayed.size()));
  return timed;
}

// A round whose minimal client goes first replays the requests of the round
// before (a run of the same job sends the same requests); the first round and
// every other one runs first and replays its own.
Round run_round(Protocol protocol, std::uint64_t batch_size, const nlohmann::json* earlier_sent) {
  Round round;
  kestrin_test::AppHarness h(1);
  auto [file_id, ids] = write_job(h);
  kestrin_test::FakeModelServer server({"--latency-ms", std::to_string(kLatencyMs)});
  vesk_api::VeskTranslationRunRegistry registry;
  const long offset = fake_clock_offset_us(server);
  Timed minimal_first;
  if (earlier_sent != nullptr) minimal_first = replay_minimal(server, *earlier_sent);

  const std::size_t log_before = server.requests().size();
  const long started = now_us();
  const double cpu_before = cpu_seconds();
  std::expected<vesk_api::VeskTranslationRunStatus, std::string> status;
  switch (protocol) {
    case Protocol::Lightning: {
      vesk_api::VeskTranslationRunStartRequest r{
          "run-bench", kJob,  file_id, ids,   server.base_url(), "/v1/batch/completions", "token",
          "password",  60000, "en",    kLang, batch_size};
      status = vesk_api::start_vesk_translation_run(r, h.app, registry);
      round.sequential_calls = (kSegments + batch_size - 1) / batch_size;
      break;
    }
    case Protocol::BatchChat: {
      vesk_api::VeskMobileBatchChatRunStartRequest r{
          "run-bench", kJob, file_id, ids, server.base_url(), 60000, "en", kLang, batch_size};
      status = vesk_api::start_vesk_mobile_batch_chat_run(r, h.app, registry);
      // The roles once at the start (the fake delays a roles request like a
      // translation), then one request per batch.
      round.sequential_calls = 1 + (kSegments + batch_size - 1) / batch_size;
      break;
    }
    case Protocol::LlamaCpp: {
      vesk_api::VeskLlamaCppChatRunStartRequest r{
          "run-bench", kJob, file_id, ids, server.base_url(), 60000, "en", kLang, batch_size};
      status = vesk_api::start_vesk_llama_cpp_chat_run(r, h.app, registry);
      // The texts of a batch go out at the same time.
      round.sequential_calls = (kSegments + batch_size - 1) / batch_size;
      break;
    }
  }
  const double cpu = cpu_seconds() - cpu_before;
  const long ended = now_us();
  round.run_s = static_cast<double>(ended - started) / 1e6;
  round.cpu_us_per_segment = cpu * 1e6 / static_cast<double>(kSegments);
  round.state = status ? std::string(vesk_api::run_state_word(status->state)) : status.error();

  round.sent = run_requests(server.requests(), log_before);
  round.requests = round.sent.size();
  round.busy_s = server_busy_seconds(round.sent);
  round.run_trail = trail_of(request_groups(round.sent, 0, round.sent.size()));
  if (!round.sent.empty()) {
    long first = round.sent.front().at("startedUs").get<long>();
    long last = 0;
    for (const auto& request : round.sent) {
      first = std::min(first, request.at("startedUs").get<long>());
      if (request.at("finishedUs").is_number()) {
        last = std::max(last, request.at("finishedUs").get<long>());
      }
    }
    round.start_s = static_cast<double>(first - offset - started) / 1e6;
    round.end_s = static_cast<double>(ended - (last - offset)) / 1e6;
  }

  const Timed minimal =
      earlier_sent != nullptr ? minimal_first : replay_minimal(server, round.sent);
  round.minimal_s = minimal.wall_s;
  round.minimal_trail = minimal.trail;
  return round;
}

// The rounds of each protocol; KESTRIN_BENCH_ROUNDS overrides their number.
const int kRounds = [] {
  const char* value = std::getenv("KESTRIN_BENCH_ROUNDS");
  return value != nullptr ? std::max(1, std::atoi(value)) : 5;
}();

// The median and the range of one figure over the rounds.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

template <class F>
Spread spread_of(const std::vector<Round>& rounds, F&& figure) {
  std::vector<double> values;
  for (const auto& round : rounds) values.push_back(figure(round));
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

struct Figures {
  std::string name;
  std::vector<Round> rounds;
};

std::vector<Figures> g_figures;

void run_protocol(benchmark::State& state, Protocol protocol, std::uint64_t batch_size) {
  const char* name = protocol == Protocol::Lightning   ? "lightning"
                     : protocol == Protocol::BatchChat ? "batch chat"
                                                       : "llama.cpp";
  for (auto _ : state) {
    Figures f;
    f.name = fmt::format("{} /{}", name, batch_size);
    // Run and minimal client take turns at going first, so that a change of
    // the machine's load during a round weighs on both alike.
    for (int i = 0; i < kRounds; ++i) {
      const nlohmann::json* earlier = i % 2 == 1 ? &f.rounds.back().sent : nullptr;
      f.rounds.push_back(run_round(protocol, batch_size, earlier));
    }
    const auto ratio = spread_of(f.rounds, [](const Round& r) { return r.run_s / r.minimal_s; });
    const auto cpu = spread_of(f.rounds, [](const Round& r) { return r.cpu_us_per_segment; });
    state.counters["ratio_minimal"] = ratio.median;
    state.counters["cpu_us_per_segment"] = cpu.median;
    g_figures.push_back(std::move(f));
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

// "median [low, high]"
std::string shown(const Spread& s, int decimals) {
  return fmt::format("{:.{}f} [{:.{}f}, {:.{}f}]", s.median, decimals, s.low, decimals, s.high,
                     decimals);
}

double load_average() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  const double load_before = load_average();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%zu segments, fake server latency %d ms per request, %d rounds per protocol\n",
              kSegments, kLatencyMs, kRounds);
  std::printf("load average (1 min) %.2f before, %.2f after\n", load_before, load_average());
  std::printf("Each figure: median [lowest, highest] over the rounds.\n\n");
  for (const auto& f : g_figures) {
    const auto& rounds = f.rounds;
    const auto& last = rounds.back();
    std::printf("%s: %zu requests, final state %s\n", f.name.c_str(), last.requests,
                last.state.c_str());
    const double ideal_s = static_cast<double>(last.sequential_calls) * kLatencyMs / 1000.0;
    std::printf("  run s            %s   (ideal %.3f)\n",
                shown(spread_of(rounds, [](const Round& r) { return r.run_s; }), 3).c_str(),
                ideal_s);
    std::printf("  minimal s        %s\n",
                shown(spread_of(rounds, [](const Round& r) { return r.minimal_s; }), 3).c_str());
    std::printf(
        "  run/minimal      %s\n",
        shown(spread_of(rounds, [](const Round& r) { return r.run_s / r.minimal_s; }), 4).c_str());
    std::printf(
        "  run/ideal        %s\n",
        shown(spread_of(rounds, [&](const Round& r) { return r.run_s / ideal_s; }), 4).c_str());
    std::printf(
        "  CPU us/segment   %s\n",
        shown(spread_of(rounds, [](const Round& r) { return r.cpu_us_per_segment; }), 1).c_str());
    std::printf(
        "  start ms         %s   (call to first request)\n",
        shown(spread_of(rounds, [](const Round& r) { return r.start_s * 1e3; }), 1).c_str());
    std::printf("  end ms           %s   (last answer to return)\n",
                shown(spread_of(rounds, [](const Round& r) { return r.end_s * 1e3; }), 1).c_str());
    std::printf(
        "  gap ms run       %s   (last answer of a batch to the next request)\n",
        shown(spread_of(rounds, [](const Round& r) { return r.run_trail.gap_ms; }), 2).c_str());
    std::printf(
        "  gap ms minimal   %s\n",
        shown(spread_of(rounds, [](const Round& r) { return r.minimal_trail.gap_ms; }), 2).c_str());
    std::printf("  busy s           %s   (the fake serving at least one request)\n",
                shown(spread_of(rounds, [](const Round& r) { return r.busy_s; }), 3).c_str());
  }
  return 0;
}
