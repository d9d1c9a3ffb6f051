// A stand-in model server for tests and test runtime packs. One program speaks
// the three protocols the translation engine client talks to:
//   batch chat:        GET /v1/batch/supported_batch_sizes, POST /v1/chat/roles,
//                      POST /v1/batch/chat
//   lightning:         POST /v1/batch/completions (JSON document or server-sent events)
//   llama.cpp:         POST /completion
//   readiness:         GET /health, GET /v1/models
// Its "translation" of a text is "[<target language name>] <text>": the target
// name comes from the chat roles for batch chat and from the prompt otherwise.
//
// It listens on 127.0.0.1 (or --host) on the given --port, 0 by default for an
// ephemeral one, and announces the port as the first line of standard output:
// {"port":N}. Knobs make it misbehave in the ways the clients must survive; see
// usage() below. Arguments it does not know are ignored, so that it can stand
// in for a real server program whose command line carries more.
//
// As the server program of a test runtime directory it is started with the
// real program's command line, which leaves no room for knobs: it then also
// reads knobs from a file named like itself plus ".knobs" (white-space
// separated, taken before the command line's own arguments).

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "prose_translation.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kChatPath = "/v1/batch/chat";
constexpr std::string_view kRolesPath = "/v1/chat/roles";
constexpr std::string_view kSizesPath = "/v1/batch/supported_batch_sizes";
constexpr std::string_view kCompletionsPath = "/v1/batch/completions";
constexpr std::string_view kLlamaPath = "/completion";

struct Knobs {
  std::string host = "127.0.0.1";
  int port = 0;
  int latency_ms = 0;
  std::optional<int> fail_status;
  std::optional<std::string> fail_path;
  std::string fail_body = R"({"error":{"message":"fake failure"}})";
  long fail_from = 1;
  long fail_count = -1;  // -1: every request from fail_from on
  bool hold = false;     // translation requests wait for POST /__fake/release
  bool hang = false;
  long hang_from = 1;  // the first request (counted per path) that hangs
  long hang_count = -1;  // -1: every request from hang_from on
  std::optional<std::string> hang_path;
  bool hang_body = false;
  long huge_answer_mb = 0;
  std::set<long> missing_indexes;
  std::set<long> duplicate_indexes;
  std::set<long> extra_indexes;
  std::set<long> empty_indexes;
  bool sse = false;
  bool truncated = false;
  bool stop_limit = false;
  bool chat_label = false;
  bool echo_request = false;
  long exit_after = 0;
  std::optional<std::string> token;
  std::optional<std::string> password;
  Json batch_sizes = Json::array({1, 4, 8, 16});
  int ready_delay_ms = 0;
  bool vulkan_error = false;
  std::optional<int> exit_at_start;
  bool vulkan_error_always = false;
  bool impostor = false;
  int exit_after_ms = 0;
  bool ignore_term = false;
  std::optional<std::string> worker_pid_file;
  std::optional<std::string> detached_worker_pid_file;
  std::optional<std::string> prose;
  // Settings of the real llama.cpp server's command line that the knobs react to.
  std::string gpu_layers = "auto";
  std::string device;
};

Knobs g_knobs;
// The impostor's copy tells the started process here that it has answered.
int g_impostor_answered_fd = -1;
const Clock::time_point g_started = Clock::now();
std::atomic<bool> g_stopping{false};

// --hold: translation requests wait here until the control endpoint releases
// them, all at once and for good.
std::mutex g_hold_mutex;
std::condition_variable g_hold_changed;
bool g_released = false;

std::mutex g_mutex;  // guards everything below
std::string g_user_role = "English";
std::string g_assistant_role = "Chinese";
long g_translation_requests = 0;            // per counted path, see counts_for()
std::map<std::string, long> g_path_counts;  // translation requests by path
Json g_requests = Json::array();

void usage() {
  std::cout << R"(fake_model_server [knobs]
  --host H              listen address (127.0.0.1)
  --port N              listen port (0: ephemeral); announced as {"port":N}
  --latency-ms N        wait before answering every translation request
  --fail-status N       answer translation requests with status N ...
  --fail-path P         ... only those to path P
  --fail-body B         ... with body B (default a JSON error object)
  --fail-from N         ... from the N-th counted request on (1-based; default 1)
  --fail-count N        ... for N requests only
  --hold                hold translation requests until POST /__fake/release
  --hang                never answer translation requests (or only --hang-path P)
  --hang-from N         like --hang, from the Nth request of a path on (earlier ones answer)
  --hang-count N        ... for N requests only (later ones answer again)
  --hang-body           send the answer's head, then stall in its body
  --huge-answer-mb N    answer translation requests with 200 and a body of N MiB
  --missing-index I     leave choice I out of batch answers
  --duplicate-index I   add a second choice I ("[duplicate] ...") after the first
  --extra-index I       add a choice with index I
  --empty-index I       give choice I blank content
  --sse                 answer batch completions as server-sent events
  --truncated           llama.cpp: "truncated":true; batch answers: body cut in half
  --stop-limit          llama.cpp: "stop_type":"limit"
  --prose F             translate into slices of the prose in file F (see prose_translation.h)
                        instead of "[<target>] <text>"
  --chat-label          batch chat content "<user role>: <text>\n<assistant role>: <translation>"
  --echo-request        put {"body","internalToken","basicAuth"} of the request into every answer
  --exit-after N        exit (status 3) on receiving the N-th translation request
  --token T             batch completions need X-Internal-Token T (else 401)
  --password P          batch completions need body password P (else 403)
  --batch-sizes L       supported batch sizes, comma separated ("" for none)
  --ready-delay-ms N    readiness endpoints answer 503 for N ms after start
  --list-devices        print the device list and exit
  --vulkan-error        unless started with --gpu-layers 0 or --device none, write a
                        Vulkan device error to standard error and exit (status 1)
  --exit-at-start N     exit with status N before listening
  --vulkan-error-always like --vulkan-error, even on the CPU settings
  --impostor            a separate process (forked at start) serves the port while this
                        one never listens: another program answering in its place; this
                        one exits (status 4) once the copy was asked GET /v1/models twice
  --exit-after-ms N     exit (status 4) N ms after start
  --ignore-term         ignore SIGTERM (only SIGKILL ends it)
  --worker-pid-file F   start a worker of its own (a sleep in this process group) and
                        write its pid to F (complete once F exists)
  --detached-worker-pid-file F
                        start a worker that leaves this process group and session
                        (setsid, then a sleep) and write its pid, as /proc names it, to
                        F before listening
)";
}

Knobs parse_args(int argc, char** argv) {
  Knobs k;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) {
      std::cerr << "[fake-model-server] missing value for " << argv[i] << "\n";
      std::exit(2);
    }
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      usage();
      std::exit(0);
    } else if (a == "--list-devices") {
      std::cout << "Available devices:\n  FakeDevice0: fake compute device (0 MiB, 0 MiB free)\n";
      std::exit(0);
    } else if (a == "--host") {
      k.host = value(i);
    } else if (a == "--port") {
      k.port = std::stoi(value(i));
    } else if (a == "--latency-ms") {
      k.latency_ms = std::stoi(value(i));
    } else if (a == "--fail-status") {
      k.fail_status = std::stoi(value(i));
    } else if (a == "--fail-path") {
      k.fail_path = value(i);
    } else if (a == "--fail-body") {
      k.fail_body = value(i);
    } else if (a == "--fail-from") {
      k.fail_from = std::stol(value(i));
    } else if (a == "--fail-count") {
      k.fail_count = std::stol(value(i));
    } else if (a == "--hold") {
      k.hold = true;
    } else if (a == "--hang") {
      k.hang = true;
    } else if (a == "--hang-from") {
      k.hang = true;
      k.hang_from = std::stol(value(i));
    } else if (a == "--hang-count") {
      k.hang = true;
      k.hang_count = std::stol(value(i));
    } else if (a == "--hang-path") {
      k.hang = true;
      k.hang_path = value(i);
    } else if (a == "--hang-body") {
      k.hang_body = true;
    } else if (a == "--huge-answer-mb") {
      k.huge_answer_mb = std::stol(value(i));
    } else if (a == "--missing-index") {
      k.missing_indexes.insert(std::stol(value(i)));
    } else if (a == "--duplicate-index") {
      k.duplicate_indexes.insert(std::stol(value(i)));
    } else if (a == "--extra-index") {
      k.extra_indexes.insert(std::stol(value(i)));
    } else if (a == "--empty-index") {
      k.empty_indexes.insert(std::stol(value(i)));
    } else if (a == "--sse") {
      k.sse = true;
    } else if (a == "--truncated") {
      k.truncated = true;
    } else if (a == "--stop-limit") {
      k.stop_limit = true;
    } else if (a == "--prose") {
      k.prose = value(i);
    } else if (a == "--chat-label") {
      k.chat_label = true;
    } else if (a == "--echo-request") {
      k.echo_request = true;
    } else if (a == "--exit-after") {
      k.exit_after = std::stol(value(i));
    } else if (a == "--token") {
      k.token = value(i);
    } else if (a == "--password") {
      k.password = value(i);
    } else if (a == "--ready-delay-ms") {
      k.ready_delay_ms = std::stoi(value(i));
    } else if (a == "--vulkan-error") {
      k.vulkan_error = true;
    } else if (a == "--exit-at-start") {
      k.exit_at_start = std::stoi(value(i));
    } else if (a == "--vulkan-error-always") {
      k.vulkan_error = true;
      k.vulkan_error_always = true;
    } else if (a == "--impostor") {
      k.impostor = true;
    } else if (a == "--exit-after-ms") {
      k.exit_after_ms = std::stoi(value(i));
    } else if (a == "--ignore-term") {
      k.ignore_term = true;
    } else if (a == "--detached-worker-pid-file") {
      k.detached_worker_pid_file = value(i);
    } else if (a == "--worker-pid-file") {
      k.worker_pid_file = value(i);
    } else if (a == "--gpu-layers") {
      k.gpu_layers = value(i);
    } else if (a == "--device") {
      k.device = value(i);
    } else if (a == "--batch-sizes") {
      const std::string list = value(i);
      k.batch_sizes = Json::array();
      std::size_t pos = 0;
      while (pos < list.size()) {
        const std::size_t comma = list.find(',', pos);
        const std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos
                                                                              : comma - pos);
        if (!item.empty()) k.batch_sizes.push_back(std::stoul(item));
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    }
    // Anything else is a setting of the real server program: ignored.
  }
  return k;
}

long us_since_start() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - g_started).count());
}

long ms_since_start() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_started).count());
}

void sleep_ms(int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!g_stopping && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Set from --prose before the server starts; read only after.
const kestrin_test::ProseTranslation* g_prose = nullptr;

// "[Chinese] text": the deterministic translation tests check for; with
// --prose, a slice of real prose.
std::string translate(std::string_view target, std::string_view text) {
  if (g_prose != nullptr) return g_prose->translate(text);
  return "[" + std::string(target) + "] " + std::string(text);
}

// Splits a prompt "<source>: <text>\n\n<target>:" into target name and text.
std::pair<std::string, std::string> split_prompt(const std::string& prompt) {
  const std::size_t colon = prompt.find(": ");
  const std::size_t blank = prompt.rfind("\n\n");
  if (colon == std::string::npos || blank == std::string::npos || blank < colon + 2 ||
      prompt.empty() || prompt.back() != ':') {
    return {"?", prompt};
  }
  std::string target = prompt.substr(blank + 2, prompt.size() - blank - 3);
  return {target, prompt.substr(colon + 2, blank - colon - 2)};
}

// The user information of a "Basic" Authorization header, decoded
// ("user:password"); empty without one.
std::string basic_credentials(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  if (!value.starts_with("Basic ")) return {};
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : value.substr(6)) {
    const auto at = kAlphabet.find(c);
    if (at == std::string::npos) break;
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// The echo of a request that --echo-request puts into answers, with the
// credentials of the base URL as the server read them (a server that repeats
// what it was sent).
Json echo_of(const httplib::Request& req) {
  Json echo = {{"body", req.body}, {"internalToken", nullptr}, {"basicAuth", nullptr}};
  if (req.has_header("X-Internal-Token")) echo["internalToken"] = req.get_header_value("X-Internal-Token");
  if (const auto credentials = basic_credentials(req); !credentials.empty()) {
    echo["basicAuth"] = credentials;
  }
  return echo;
}

std::string with_echo(Json answer, const httplib::Request& req) {
  if (g_knobs.echo_request && answer.is_object()) answer["echo"] = echo_of(req);
  return answer.dump();
}

// Cuts a body in half for --truncated (JSON answers become unreadable).
std::string maybe_truncate(std::string body) {
  if (g_knobs.truncated) body.resize(body.size() / 2);
  return body;
}

std::size_t record_request(const httplib::Request& req) {
  std::lock_guard lock(g_mutex);
  // The client's port tells its connections apart: requests that share one
  // came over a kept-alive connection.
  Json entry = {{"method", req.method},   {"path", req.path},
                {"body", req.body},       {"internalToken", nullptr},
                {"clientPort", req.remote_port},
                {"startedMs", ms_since_start()}, {"finishedMs", nullptr},
                {"startedUs", us_since_start()}, {"finishedUs", nullptr}};
  if (req.has_header("X-Internal-Token")) {
    entry["internalToken"] = req.get_header_value("X-Internal-Token");
  }
  g_requests.push_back(std::move(entry));
  return g_requests.size() - 1;
}

void finish_request(std::size_t index) {
  std::lock_guard lock(g_mutex);
  g_requests[index]["finishedMs"] = ms_since_start();
  g_requests[index]["finishedUs"] = us_since_start();
}

// Sends the head, then never finishes the body.
void stall_body(httplib::Response& res, std::string body, const char* type) {
  const std::size_t length = body.size();
  res.set_content_provider(
      length, type, [body = std::move(body)](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write(body.data(), body.size() / 2);
        sleep_ms(600000);
        return false;
      });
}

// Shared front of every translation endpoint: counting, early exit, hangs,
// latency and injected failures. Returns true when the answer is settled.
bool misbehave(const httplib::Request& req, httplib::Response& res) {
  long count = 0;
  long path_count = 0;
  {
    std::lock_guard lock(g_mutex);
    count = ++g_translation_requests;
    path_count = ++g_path_counts[req.path];
  }
  if (g_knobs.exit_after > 0 && count >= g_knobs.exit_after) {
    std::cerr << "[fake-model-server] exiting early on request " << count << "\n";
    std::fflush(stderr);
    std::_Exit(3);
  }
  if (g_knobs.hold) {
    std::unique_lock lock(g_hold_mutex);
    g_hold_changed.wait(lock, [] { return g_released; });
  }
  if (g_knobs.hang && (!g_knobs.hang_path || *g_knobs.hang_path == req.path) &&
      path_count >= g_knobs.hang_from &&
      (g_knobs.hang_count < 0 || path_count < g_knobs.hang_from + g_knobs.hang_count)) {
    sleep_ms(600000);
    res.status = 503;
    return true;
  }
  if (g_knobs.latency_ms > 0) sleep_ms(g_knobs.latency_ms);
  if (g_knobs.huge_answer_mb > 0) {
    // Streamed in pieces, so the fake itself stays small; a client that stops
    // reading ends the stream.
    const std::size_t total = static_cast<std::size_t>(g_knobs.huge_answer_mb) << 20;
    res.set_content_provider(total, "application/json",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               static const std::string piece(std::size_t{1} << 20, ' ');
                               const std::size_t n = std::min(length, piece.size());
                               (void)offset;
                               return sink.write(piece.data(), n);
                             });
    return true;
  }
  if (g_knobs.fail_status && (!g_knobs.fail_path || *g_knobs.fail_path == req.path)) {
    const long n = g_knobs.fail_path ? path_count : count;
    const bool in_range = n >= g_knobs.fail_from &&
                          (g_knobs.fail_count < 0 || n < g_knobs.fail_from + g_knobs.fail_count);
    if (in_range) {
      res.status = *g_knobs.fail_status;
      std::string body = g_knobs.fail_body;
      if (g_knobs.echo_request) {
        body = Json{{"error", {{"message", "fake failure"}}}, {"echo", echo_of(req)}}.dump();
      }
      res.set_content(body, "application/json");
      return true;
    }
  }
  return false;
}

void answer(httplib::Response& res, std::string body, const char* type) {
  if (g_knobs.hang_body) {
    stall_body(res, std::move(body), type);
  } else {
    res.set_content(std::move(body), type);
  }
}

// The choices of a batch answer, shaped by the index knobs. `make` gives the
// content for an index.
template <class Make>
Json choices_for(std::size_t count, Make make) {
  Json choices = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const long index = static_cast<long>(i);
    if (g_knobs.missing_indexes.contains(index)) continue;
    const std::string content = g_knobs.empty_indexes.contains(index) ? "   " : make(i);
    choices.push_back({{"index", i}, {"message", {{"role", "assistant"}, {"content", content}}}});
    if (g_knobs.duplicate_indexes.contains(index)) {
      choices.push_back(
          {{"index", i}, {"message", {{"role", "assistant"}, {"content", "[duplicate] " + make(i)}}}});
    }
  }
  for (long extra : g_knobs.extra_indexes) {
    choices.push_back({{"index", extra}, {"message", {{"role", "assistant"}, {"content", "extra"}}}});
  }
  return choices;
}

void bad_request(httplib::Response& res, const std::string& why) {
  res.status = 400;
  res.set_content(Json{{"error", {{"message", why}}}}.dump(), "application/json");
}

void handle_roles(const httplib::Request& req, httplib::Response& res) {
  if (misbehave(req, res)) return;
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("user_role") || !body.contains("assistant_role") ||
      !body["user_role"].is_string() || !body["assistant_role"].is_string()) {
    return bad_request(res, "expected user_role and assistant_role");
  }
  {
    std::lock_guard lock(g_mutex);
    g_user_role = body["user_role"].get<std::string>();
    g_assistant_role = body["assistant_role"].get<std::string>();
  }
  res.set_content(with_echo(Json{{"status", "ok"}}, req), "application/json");
}

void handle_batch_chat(const httplib::Request& req, httplib::Response& res) {
  if (misbehave(req, res)) return;
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("conversations") || !body["conversations"].is_array()) {
    return bad_request(res, "expected conversations");
  }
  std::string user, assistant;
  {
    // The roles in force when the batch is answered, as a real server would use them.
    std::lock_guard lock(g_mutex);
    user = g_user_role;
    assistant = g_assistant_role;
  }
  std::vector<std::string> texts;
  for (const auto& conversation : body["conversations"]) {
    const Json& messages = conversation.value("messages", Json::array());
    if (!messages.is_array() || messages.empty() || !messages.back().value("content", Json()).is_string()) {
      return bad_request(res, "expected messages with content");
    }
    texts.push_back(messages.back()["content"].get<std::string>());
  }
  Json choices = choices_for(texts.size(), [&](std::size_t i) {
    const std::string translation = translate(assistant, texts[i]);
    return g_knobs.chat_label ? user + ": " + texts[i] + "\n" + assistant + ": " + translation
                              : translation;
  });
  answer(res, maybe_truncate(with_echo(Json{{"choices", choices}}, req)), "application/json");
}

void handle_batch_completions(const httplib::Request& req, httplib::Response& res) {
  if (g_knobs.token && req.get_header_value("X-Internal-Token") != *g_knobs.token) {
    res.status = 401;
    res.set_content(with_echo(Json{{"error", "invalid internal token"}}, req), "application/json");
    return;
  }
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("contents") || !body["contents"].is_array()) {
    return bad_request(res, "expected contents");
  }
  if (g_knobs.password && body.value("password", Json()) != Json(*g_knobs.password)) {
    res.status = 403;
    res.set_content(with_echo(Json{{"error", "invalid password"}}, req), "application/json");
    return;
  }
  if (misbehave(req, res)) return;
  std::vector<std::string> translations;
  for (const auto& content : body["contents"]) {
    const auto [target, text] = split_prompt(content.is_string() ? content.get<std::string>() : "");
    translations.push_back(translate(target, text));
  }
  if (!g_knobs.sse) {
    Json choices = choices_for(translations.size(), [&](std::size_t i) { return translations[i]; });
    answer(res, maybe_truncate(with_echo(Json{{"choices", choices}}, req)), "application/json");
    return;
  }
  // A stream: each translation in two halves, the indexes interleaved, then [DONE].
  std::string stream;
  auto event = [&](const Json& chunk) { stream += "data: " + chunk.dump() + "\n\n"; };
  if (g_knobs.echo_request) stream += ": " + echo_of(req).dump() + "\n\n";
  for (int half = 0; half < 2; ++half) {
    for (std::size_t i = 0; i < translations.size(); ++i) {
      const long index = static_cast<long>(i);
      if (g_knobs.missing_indexes.contains(index)) continue;
      const std::string& t = g_knobs.empty_indexes.contains(index) ? std::string("  ") : translations[i];
      std::size_t cut = t.size() / 2;
      while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
      const std::string half_text = half == 0 ? t.substr(0, cut) : t.substr(cut);
      event({{"choices", Json::array({{{"index", i}, {"delta", {{"content", half_text}}}}})}});
    }
  }
  for (long extra : g_knobs.extra_indexes) {
    event({{"choices", Json::array({{{"index", extra}, {"delta", {{"content", "extra"}}}}})}});
  }
  if (!g_knobs.truncated) stream += "data: [DONE]\n\n";
  answer(res, std::move(stream), "text/event-stream");
}

void handle_llama_completion(const httplib::Request& req, httplib::Response& res) {
  if (misbehave(req, res)) return;
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("prompt") || !body["prompt"].is_string()) {
    return bad_request(res, "expected prompt");
  }
  const auto [target, text] = split_prompt(body["prompt"].get<std::string>());
  Json out = {{"content", " " + translate(target, text) + "\n"},
              {"stop", true},
              {"truncated", g_knobs.truncated},
              {"stop_type", g_knobs.stop_limit ? "limit" : "eos"},
              {"tokens_predicted", 8}};
  answer(res, with_echo(std::move(out), req), "application/json");
}

bool ready() { return ms_since_start() >= g_knobs.ready_delay_ms; }

}  // namespace

// The command line with the knobs of "<program>.knobs" put in front of its
// own arguments.
std::vector<std::string> arguments_with_knob_file(int argc, char** argv) {
  std::vector<std::string> args;
  args.emplace_back(argv[0]);
  std::ifstream knobs(std::string{argv[0]} + ".knobs");
  std::string word;
  while (knobs >> word) args.push_back(word);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

int main(int raw_argc, char** raw_argv) {
  std::vector<std::string> arg_storage = arguments_with_knob_file(raw_argc, raw_argv);
  std::vector<char*> arg_pointers;
  for (auto& a : arg_storage) arg_pointers.push_back(a.data());
  const int argc = static_cast<int>(arg_pointers.size());
  char** argv = arg_pointers.data();
  g_knobs = parse_args(argc, argv);
  std::optional<kestrin_test::ProseTranslation> prose;
  if (g_knobs.prose) {
    try {
      prose.emplace(*g_knobs.prose);
    } catch (const std::exception& e) {
      std::cerr << "[fake-model-server] " << e.what() << "\n";
      return 2;
    }
    g_prose = &*prose;
  }
  if (g_knobs.ignore_term) std::signal(SIGTERM, SIG_IGN);
  if (g_knobs.exit_after_ms > 0) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(g_knobs.exit_after_ms));
      std::cerr << "[fake-model-server] exiting after " << g_knobs.exit_after_ms << " ms as asked\n";
      std::_Exit(4);
    }).detach();
  }
  if (g_knobs.worker_pid_file) {
    // Like a server that runs its work in processes of its own.
    const pid_t worker = ::fork();
    if (worker == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    const std::string partial = *g_knobs.worker_pid_file + ".partial";
    std::ofstream(partial) << worker << "\n";
    std::rename(partial.c_str(), g_knobs.worker_pid_file->c_str());
  }
  if (g_knobs.detached_worker_pid_file) {
    // Like a server whose worker detaches itself, out of reach of a signal to
    // the server's group. The pid written is the one /proc gives the worker,
    // which is the starter's view of it even when this server runs in a PID
    // namespace of its own. The file is complete before the server listens:
    // the pipe closes when the worker has written it and runs the sleep.
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return 2;
    const pid_t worker = ::fork();
    if (worker == 0) {
      ::setsid();
      char self[32] = {};
      const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
      const std::string& file = *g_knobs.detached_worker_pid_file;
      const std::string partial = file + ".partial";
      std::ofstream(partial) << std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0) << "\n";
      std::rename(partial.c_str(), file.c_str());
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(done[1]);
    char byte = 0;
    while (::read(done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(done[0]);
  }
  if (g_knobs.impostor) {
    // The forked copy serves; this process only waits, so the listening socket
    // belongs to another process than the one that was started.
    // The started process exits only once its copy has been asked a second
    // readiness question (the copy says so at each): the starter asks again
    // only after it has read the first answer, so it always meets the foreign
    // listener first, however slowly either process runs, and even when the
    // copy ends with the started process (as in a PID namespace of its own).
    int answered[2];
    if (::pipe(answered) != 0) return 2;
    const pid_t server = ::fork();
    if (server > 0) {
      ::close(answered[1]);
      char bytes[2] = {};
      std::size_t got = 0;
      while (got < sizeof bytes) {
        const ssize_t n = ::read(answered[0], bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      std::cerr << "[fake-model-server] the copy has answered and been asked again: exiting\n";
      std::_Exit(4);
    }
    ::close(answered[0]);
    g_impostor_answered_fd = answered[1];
    g_knobs.exit_after_ms = 0;
  }
  if (g_knobs.exit_at_start) {
    std::cerr << "[fake-model-server] exiting at start as asked\n";
    return *g_knobs.exit_at_start;
  }
  if (g_knobs.vulkan_error &&
      (g_knobs.vulkan_error_always || (g_knobs.gpu_layers != "0" && g_knobs.device != "none"))) {
    std::cerr << "ggml_vulkan: Found 1 Vulkan devices:\n"
              << "ggml_vulkan: vk::PhysicalDevice::createDevice: ErrorFeatureNotPresent\n"
              << "llama_model_load: error loading model: vk::Device creation failed\n";
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  // Enough threads for hanging requests and a whole llama.cpp batch at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_read_timeout(600, 0);
  server.set_write_timeout(600, 0);
  // Like a real model server, it keeps a connection open for as many requests
  // as the client sends over it, and answers without waiting for the client's
  // acknowledgement of the head before sending the body.
  server.set_keep_alive_max_count(1000000);
  server.set_tcp_nodelay(true);
  // The library listens with a backlog of 5: a llama.cpp batch opens one
  // connection per text at once, the kernel drops the SYNs that overflow, and
  // the client only retries them a second later. The backlog is widened once
  // the socket listens.
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });

  // Every routed request is recorded, except the control endpoint.
  auto recorded = [](auto handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
      const std::size_t index = record_request(req);
      handler(req, res);
      finish_request(index);
      std::cerr << "[fake-model-server] " << req.method << " " << req.path << " -> "
                << (res.status == -1 ? 200 : res.status)
                << "\n";
    };
  };

  server.Get("/health", recorded([](const httplib::Request&, httplib::Response& res) {
    if (!ready()) {
      res.status = 503;
      res.set_content(R"({"status":"loading"})", "application/json");
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  }));
  server.Get("/v1/models", recorded([](const httplib::Request&, httplib::Response& res) {
    if (!ready()) {
      res.status = 503;
      res.set_content(R"({"error":{"message":"Loading model"}})", "application/json");
      return;
    }
    res.set_content(R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})",
                    "application/json");
    if (g_impostor_answered_fd >= 0) {
      const char byte = 1;
      (void)!::write(g_impostor_answered_fd, &byte, 1);
    }
  }));
  server.Get(std::string(kSizesPath), recorded([](const httplib::Request& req, httplib::Response& res) {
    // Only misbehaves when a knob names this path explicitly.
    const bool targeted = (g_knobs.fail_status && g_knobs.fail_path && *g_knobs.fail_path == req.path) ||
                          (g_knobs.hang_path && *g_knobs.hang_path == req.path);
    if (targeted && misbehave(req, res)) return;
    res.set_content(Json{{"supported_batch_sizes", g_knobs.batch_sizes}}.dump(), "application/json");
  }));
  server.Post(std::string(kRolesPath), recorded(handle_roles));
  server.Post(std::string(kChatPath), recorded(handle_batch_chat));
  server.Post(std::string(kCompletionsPath), recorded(handle_batch_completions));
  server.Post(std::string(kLlamaPath), recorded(handle_llama_completion));
  server.Post("/__fake/release", [](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(g_hold_mutex);
      g_released = true;
    }
    g_hold_changed.notify_all();
    res.set_content("{}", "application/json");
  });
  server.Get("/__fake/requests", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g_mutex);
    res.set_content(g_requests.dump(), "application/json");
  });

  const int port = g_knobs.port == 0 ? server.bind_to_any_port(g_knobs.host)
                                     : (server.bind_to_port(g_knobs.host, g_knobs.port)
                                            ? g_knobs.port
                                            : -1);
  if (port <= 0) {
    std::cerr << "[fake-model-server] cannot listen on " << g_knobs.host << "\n";
    return 1;
  }
  if (listen_fd >= 0) ::listen(listen_fd, 512);
  std::cout << Json{{"port", port}}.dump() << std::endl;
  std::cerr << "[fake-model-server] listening on " << g_knobs.host << ":" << port << std::endl;
  const bool ok = server.listen_after_bind();
  g_stopping = true;
  return ok ? 0 : 1;
}
