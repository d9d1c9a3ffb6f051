// A whole PDF translation run against the page windows of the pipeline alone.
//
// Installs the built layout pack into a temporary data directory, starts a
// fake model server (batch chat) that answers with real prose of the target
// language (bench/fixtures/zh-prose.txt for Chinese, fr-prose.txt for French)
// and measures, by default on 50 pages of real PDFs (the GNU Libtasn1 manual and
// the first 14 pages of the Shared MIME-info reference, from the test
// fixtures, joined with qpdf), or on the PDF given:
// - the run in process: `translate_kestrin_pdf_pages` on an imported job, all
//   pages, in its windows of 10 pages, with every page installed, recorded and
//   reported: on as many layout workers as the machine allows, and on one;
//   pages per second and the time from the call to the first committed page;
// - the run through the command: a fresh `kestrin --headless` process on its
//   own data, the import and then the translation command, timed from the
//   command to its answer;
// - the pipeline alone: the same windows through `invoke_pdf2zh`, one after
//   the other on the shared worker, with a commit callback that only counts.
// With a model latency, the model's own time is the number of its requests
// times the latency (what the requests take one after the other), and the run
// in process is laid beside the server's own record of its requests: how long
// the server waited for the first request, how long the run went on after the
// last answer, how long it sat idle in between, and how much of its time the
// chat roles took (the fake answers them after the same latency). Every
// measurement works on a fresh job, so no window is served from a cache of an
// earlier one. Run on one core with `taskset -c 0`.
//
// Run: pdf_run_bench [rounds] [pdf, "" for the default] [model latency ms]
//                    [languages, comma separated: zh-CN,fr by default]
//                    ["run": only the run in process on as many workers, for
//                     long documents with a slow model].
// The data lives under $TMPDIR (default /tmp): TMPDIR=/dev/shm takes the
// disk's flushes out of the measurements.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/headless_shell.h"
#include "common/child_process.h"
#include "common/http_client.h"
#include "common/thread_pool.h"
#include "common/write_all.h"
#include "fakes/fake_server.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "kestrin_jobs/pdf_run.h"
#include "layout_pack_bench_support.h"
#include "managed_pdf2zh/worker.h"
#include "managed_pdf2zh/worker_state.h"
#include "pdf/pdf2zh_invoke.h"
#include "shell/app_handle.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pipeline = kestrin_pdf::pdf2zh_invoke;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kJoinedPages = 50;
constexpr std::uint32_t kWindow = 10;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One `kestrin --headless` process on a data folder of its own: commands in,
// answers out (events are read past).
class HeadlessKestrin {
 public:
  explicit HeadlessKestrin(const fs::path& home) {
    kestrin_common::ChildProcess::Options options;
    options.program = fs::path(KESTRIN_RESOURCE_DIR) / "kestrin";
    options.args = {"--headless"};
    options.env_overrides = {{"HOME", home.string()},
                             {"XDG_DATA_HOME", (home / "xdg-data").string()},
                             {"XDG_STATE_HOME", (home / "xdg-state").string()}};
    options.stdin_mode = kestrin_common::ChildProcess::Stdio::Pipe;
    options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
    options.stderr_mode = kestrin_common::ChildProcess::Stdio::Null;
    options.die_with_parent = true;
    auto child = kestrin_common::ChildProcess::spawn(options);
    if (!child) {
      fmt::print(stderr, "kestrin failed to start: {}\n", child.error());
      std::exit(1);
    }
    child_.emplace(std::move(*child));
  }
  ~HeadlessKestrin() {
    ::close(child_->stdin_fd());
    if (!child_->wait_for(std::chrono::seconds(30))) child_->signal_group(SIGKILL);
  }

  nlohmann::json call(const std::string& command, const nlohmann::json& args) {
    const int id = ++next_id_;
    const std::string line =
        nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
    (void)kestrin_common::write_all(child_->stdin_fd(), line);
    for (;;) {
      const auto got = read_line();
      if (!got) {
        fmt::print(stderr, "kestrin ended before answering {}\n", command);
        std::exit(1);
      }
      auto reply = nlohmann::json::parse(*got, nullptr, false);
      if (reply.is_object() && reply.contains("id") && reply["id"] == id) return reply;
    }
  }

 private:
  std::optional<std::string> read_line() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::optional<kestrin_common::ChildProcess> child_;
  std::string buffer_;
  int next_id_ = 0;
};

struct Language {
  std::string code;
  fs::path prose;
};

// A moment of the bench's clock as the fake server's clock names it, through a
// request the server records (the readiness check), timed on both sides: the
// two clocks are steady, so one mark relates every later moment.
struct ServerMark {
  Clock::time_point bench;
  double server_ms = 0;
};

ServerMark mark_server(const kestrin_test::FakeModelServer& server) {
  kestrin_common::http::Request request;
  request.method = "GET";
  request.url = server.base_url() + "/health";
  request.keep_connection = false;
  const auto before = Clock::now();
  (void)kestrin_common::http::perform(request);
  const auto after = Clock::now();
  const auto requests = server.requests_to("/health");
  return {before + (after - before) / 2, requests.back()["startedUs"].get<double>() / 1000.0};
}

// Where the server's time went between two moments of its clock: the translation requests
// and the chat roles, the time before the first of them and after the last,
// and the time between with none of them in flight.
struct ServerTimeline {
  std::size_t chats = 0;
  std::size_t roles = 0;
  double roles_ms = 0;
  double before_first_ms = 0;
  double after_last_ms = 0;
  double idle_between_ms = 0;
};

ServerTimeline server_timeline(const kestrin_test::FakeModelServer& server, double from_ms,
                               double to_ms) {
  std::vector<std::pair<double, double>> busy;
  ServerTimeline out;
  for (const auto& request : server.requests()) {
    const std::string path = request["path"];
    if (path != "/v1/batch/chat" && path != "/v1/chat/roles") continue;
    if (request["finishedUs"].is_null()) continue;
    const double start = request["startedUs"].get<double>() / 1000.0;
    const double end = request["finishedUs"].get<double>() / 1000.0;
    if (start < from_ms || end > to_ms) continue;
    busy.emplace_back(start, end);
    if (path == "/v1/chat/roles") {
      ++out.roles;
      out.roles_ms += end - start;
    } else {
      ++out.chats;
    }
  }
  if (busy.empty()) return out;
  std::sort(busy.begin(), busy.end());
  double reach = busy.front().first;
  for (const auto& [start, end] : busy) {
    if (start > reach) out.idle_between_ms += start - reach;
    reach = std::max(reach, end);
  }
  out.before_first_ms = busy.front().first - from_ms;
  out.after_last_ms = to_ms - reach;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int latency_ms = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
  const fs::path source_dir(KESTRIN_SOURCE_DIR);
  const fs::path fixtures = source_dir / "tests" / "managed_pdf2zh" / "fixtures";
  ::setenv("KESTRIN_RESOURCE_DIR", KESTRIN_RESOURCE_DIR, 1);
  // The run's background compression would compete with the next measurement.
  ::setenv("KESTRIN_PDF_PAGE_ARTIFACT_COMPRESSION", "off", 1);
  kestrin_test::TempDir dir;

  fs::path pdf = dir.path() / "fifty.pdf";
  if (argc > 2 && argv[2][0] != '\0') {
    pdf = argv[2];
  } else {
    kestrin_bench::run("/usr/bin/qpdf",
                       {"--empty", "--pages", (fixtures / "libtasn1.pdf").string(),
                        (fixtures / "shared-mime-info.pdf").string(), "1-14", "--", pdf.string()});
  }
  const auto pages_text = kestrin_bench::run("/usr/bin/qpdf", {"--show-npages", pdf.string()});
  const auto page_count = static_cast<std::uint32_t>(std::stoul(pages_text));

  std::atomic<bool> timing{false};
  std::atomic<bool> first_seen{false};
  Clock::time_point run_start;
  std::atomic<double> first_page_ms{0};
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  kestrin_app::HeadlessShell::Options shell_options;
  shell_options.output_fd = null_fd;
  shell_options.data_dir_override = dir.path() / "data";
  shell_options.on_event = [&](const std::string& event, const nlohmann::json& payload) {
    if (!timing || event != "kestrin-pdf-page-progress" || payload["status"] != "translated") {
      return;
    }
    if (!first_seen.exchange(true)) first_page_ms = ms_since(run_start);
  };
  kestrin_app::HeadlessShell shell(shell_options);
  kestrin_shell::StateRegistry states;
  kestrin_common::ThreadPool pool(4);
  kestrin_shell::AppHandle app(shell, states, pool);
  auto worker_state = std::make_shared<managed_pdf2zh::WorkerState>();
  (void)states.manage(worker_state);
  kestrin_jobs::PdfTranslationCancelState runs;

  kestrin_bench::install_built_layout_pack(*shell.app_local_data_dir(), KESTRIN_LAYOUT_PACK_ARCHIVE);
  if (auto warm = managed_pdf2zh::worker::prewarm_worker(app); !warm || !*warm) {
    fmt::print(stderr, "worker start failed\n");
    return 1;
  }
  const std::size_t lanes = managed_pdf2zh::worker::worker_lane_capacity(*worker_state);
  fmt::print(
      "{} pages of {} in windows of {}, fake model server (batch chat, real prose, "
      "latency {} ms), {} rounds, up to {} layout workers\n",
      page_count, pdf.filename().string(), kWindow, latency_ms, rounds, lanes);

  const fs::path jobs_root = *shell.app_data_dir() / "jobs";
  fs::create_directories(jobs_root);
  kestrin_common::CancelFlag never;
  const std::string wanted = argc > 4 ? argv[4] : "zh-CN,fr";
  const bool run_only = argc > 5 && std::string(argv[5]) == "run";
  const std::vector<Language> languages = {
      {"zh-CN", source_dir / "bench" / "fixtures" / "zh-prose.txt"},
      {"fr", source_dir / "bench" / "fixtures" / "fr-prose.txt"}};
  for (const auto& language : languages) {
    if (("," + wanted + ",").find("," + language.code + ",") == std::string::npos) continue;
    std::vector<std::string> flags = {"--prose", language.prose.string()};
    if (latency_ms > 0) {
      flags.push_back("--latency-ms");
      flags.push_back(std::to_string(latency_ms));
    }
    kestrin_test::FakeModelServer server(flags);
    std::vector<double> run_ms, one_ms, command_ms, first_ms, windows_ms, bare_first_ms;
    double model_ms = 0;
    ServerTimeline timeline;

    auto translate_request = [&](const std::string& job_id) {
      kestrin_jobs::TranslatePdfPagesRequest request;
      request.job_id = job_id;
      request.page_selection = fmt::format("1-{}", page_count);
      request.target_lang = language.code;
      request.vesk_base_url = server.base_url();
      request.provider_id = "vesk-mobile-batch-chat";
      return request;
    };
    auto timed_run = [&](std::optional<std::size_t> workers) {
      worker_state->max_workers = workers;
      auto bundle = kestrin_jobs::import::import_kestrin_document_from_path(jobs_root, pdf.string());
      if (!bundle) {
        fmt::print(stderr, "import failed: {}\n", bundle.error().message);
        std::exit(1);
      }
      const auto request = translate_request(bundle->job.id);
      const std::size_t requests_before = server.requests_to("/v1/batch/chat").size();
      const ServerMark before = mark_server(server);
      first_seen = false;
      run_start = Clock::now();
      timing = true;
      auto done = kestrin_jobs::translate_kestrin_pdf_pages(app, request, runs);
      const double total = ms_since(run_start);
      timing = false;
      if (latency_ms > 0 && !workers) {
        // The run's start and end on the server's clock.
        const auto on_server = [&](Clock::time_point t) {
          return before.server_ms +
                 std::chrono::duration<double, std::milli>(t - before.bench).count();
        };
        timeline = server_timeline(server, on_server(run_start), on_server(run_start) + total);
      }
      if (!done) {
        fmt::print(stderr, "run failed: {}\n", done.error().message);
        std::exit(1);
      }
      worker_state->max_workers.reset();
      model_ms = static_cast<double>(latency_ms) *
                 static_cast<double>(server.requests_to("/v1/batch/chat").size() - requests_before);
      return total;
    };

    for (int round = 0; round < rounds; ++round) {
      run_ms.push_back(timed_run(std::nullopt));
      first_ms.push_back(first_page_ms);
      if (run_only) continue;
      one_ms.push_back(timed_run(1));

      // Through the command, in a fresh process on data of its own.
      {
        kestrin_test::TempDir home;
        kestrin_bench::install_built_layout_pack(home.path() / "xdg-data" / "com.kestrin.desktop",
                                                 KESTRIN_LAYOUT_PACK_ARCHIVE);
        HeadlessKestrin kestrin(home.path());
        auto imported = kestrin.call("import_kestrin_document_from_path", {{"path", pdf.string()}});
        if (!imported.contains("ok")) {
          fmt::print(stderr, "import failed: {}\n", imported.dump());
          return 1;
        }
        const std::string job_id = imported["ok"]["job"]["id"];
        const auto start = Clock::now();
        auto done = kestrin.call("translate_kestrin_pdf_pages",
                                 {{"jobId", job_id},
                                  {"pageSelection", fmt::format("1-{}", page_count)},
                                  {"targetLang", language.code},
                                  {"veskBaseUrl", server.base_url()},
                                  {"providerId", "vesk-mobile-batch-chat"}});
        command_ms.push_back(ms_since(start));
        if (!done.contains("ok")) {
          fmt::print(stderr, "run through the command failed: {}\n", done.dump());
          return 1;
        }
      }

      // The same windows through the pipeline alone, one after the other, on
      // another import of the same PDF (its own folder, source metadata and
      // layout cache).
      auto bare = kestrin_jobs::import::import_kestrin_document_from_path(jobs_root, pdf.string());
      if (!bare) {
        fmt::print(stderr, "import failed: {}\n", bare.error().message);
        return 1;
      }
      const fs::path job = jobs_root / bare->job.id;
      std::size_t committed = 0;
      std::optional<double> first_bare;
      const auto start = Clock::now();
      for (std::uint32_t first = 1; first <= page_count; first += kWindow) {
        std::vector<std::uint32_t> pages;
        for (std::uint32_t p = first; p < first + kWindow && p <= page_count; ++p) {
          pages.push_back(p);
        }
        // The windows share the chat roles, as the run's do.
        pipeline::Pdf2zhInvokeOptions options{
            bare->job.id, "en", language.code, pages,
            pipeline::MobileBatchChatProvider{server.base_url(), 120000}};
        options.chat_roles_set_since = start;
        auto output = pipeline::invoke_pdf2zh(
            app, job / "source.pdf", job / fmt::format("out-{}", first), never,
            [&](managed_pdf2zh::protocol::PdfPageResult) {
              if (!first_bare) first_bare = ms_since(start);
              ++committed;
            },
            options,
            pipeline::PdfWindowProgress{first - 1, static_cast<std::uint32_t>(pages.size()),
                                        page_count});
        if (!output) {
          fmt::print(stderr, "window failed: {}\n", output.error().user_message());
          return 1;
        }
      }
      windows_ms.push_back(ms_since(start));
      bare_first_ms.push_back(first_bare.value_or(0));
      if (committed != page_count) {
        fmt::print(stderr, "the windows rendered {} pages\n", committed);
        return 1;
      }
    }

    auto rate = [&](double ms) { return 1000.0 * page_count / ms; };
    fmt::print("{}:\n", language.code);
    fmt::print("  run, {} workers, in process:   median {:.0f} ms, {:.2f} pages/s\n", lanes,
               median(run_ms), rate(median(run_ms)));
    if (!run_only) {
      fmt::print(
          "  run, {} workers, command:      median {:.0f} ms, {:.2f} pages/s "
          "(fresh process)\n",
          lanes, median(command_ms), rate(median(command_ms)));
      fmt::print("  run, 1 worker, in process:     median {:.0f} ms, {:.2f} pages/s\n",
                 median(one_ms), rate(median(one_ms)));
      fmt::print("  pipeline windows, 1 worker:    median {:.0f} ms, {:.2f} pages/s\n",
                 median(windows_ms), rate(median(windows_ms)));
      fmt::print("  ratio (1-worker run / windows alone): {:.3f}\n",
                 median(one_ms) / median(windows_ms));
      fmt::print(
          "  time to the first committed page: run median {:.0f} ms, windows alone {:.0f} ms\n",
          median(first_ms), median(bare_first_ms));
    }
    if (latency_ms > 0) {
      fmt::print(
          "  model's own time (requests x latency, last run): {:.0f} ms; "
          "run / model: {:.3f}\n",
          model_ms, median(run_ms) / model_ms);
      fmt::print(
          "  server's time in the last run in process: {} requests, {} chat roles taking "
          "{:.0f} ms; {:.0f} ms before the first, {:.0f} ms idle between, {:.0f} ms after the "
          "last answer\n",
          timeline.chats, timeline.roles, timeline.roles_ms, timeline.before_first_ms,
          timeline.idle_between_ms, timeline.after_last_ms);
    }
  }
  managed_pdf2zh::shutdown_worker(app);
  ::close(null_fd);
  return 0;
}
