#include "app/run.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "app/commands.h"
#include "app/context.h"
#include "app/credentials.h"
#include "app/instance_lock.h"
#include "app/lifecycle.h"
#include "app/serve_ui.h"
#include "app/shell_functions.h"
#include "app/app_log.h"
#include "app/headless_shell.h"
#include "common/thread_pool.h"
#include "kestrin_jobs/formats/pdf/png_cache.h"
#include "kestrin_jobs/store/pdf_cancel_state.h"
#include "managed_pdf2zh/worker_state.h"
#include "managed_vesk/registry.h"
#include "vesk_providers/debug_log.h"
#include "vesk_api/run_registry.h"

namespace kestrin_app {

namespace {

// Threads kept for asynchronous commands and background work. Commands that
// wait on a dialog or a server get further threads of their own (see ThreadPool),
// so no number of waiting commands holds the others back.
constexpr std::size_t kPoolThreads = 4;

void register_shared_states(kestrin_shell::StateRegistry& states) {
  (void)states.manage(std::make_shared<vesk_api::VeskTranslationRunRegistry>());
  (void)states.manage(std::make_shared<managed_vesk::ManagedVeskRuntimeRegistry>());
  (void)states.manage(std::make_shared<managed_vesk::InstallRegistry>());
  (void)states.manage(std::make_shared<managed_pdf2zh::Pdf2zhInstallRegistry>());
  (void)states.manage(std::make_shared<managed_pdf2zh::WorkerState>());
  (void)states.manage(std::make_shared<kestrin_jobs::PdfTranslationCancelState>());
  (void)states.manage(std::make_shared<kestrin_jobs::formats::pdf::PngCache>(64));
}

// SIGINT and SIGTERM become exit requests; a second one passes like any second
// request. The signals are blocked in every thread and taken by this one.
void watch_signals(kestrin_shell::Shell& shell, sigset_t signals) {
  std::thread([&shell, signals] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      std::fprintf(stderr, "[app] signal %d: exit requested\n", signal);
      std::fflush(stderr);
      shell.request_exit(std::nullopt);
    }
  }).detach();
}

// What every shell's start-up shares: signals, logs, shared states and the
// compiled-in context.
struct Startup {
  sigset_t exit_signals;
  kestrin_shell::StateRegistry states;
  AppContext context;
};

std::optional<int> start_up(Startup& startup) {
  // Block the exit signals before any thread starts so that every thread
  // inherits the mask and only the watcher receives them.
  sigemptyset(&startup.exit_signals);
  sigaddset(&startup.exit_signals, SIGINT);
  sigaddset(&startup.exit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &startup.exit_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  app_log::init();
  vesk_providers::vesk_io_debug::init();
  vesk_providers::vesk_perf_debug::init();

  register_shared_states(startup.states);

  auto context = build_context_on_large_stack();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    std::fflush(stderr);
    return 101;
  }
  startup.context = std::move(*context);
  return std::nullopt;
}

// Takes the data directory for this process before anything touches it: a
// second process on the same directory leaves at once instead of overwriting
// the first one's jobs. Answers the exit status when it must leave.
std::optional<int> claim_data_dir(const HeadlessShell& shell) {
  auto data_dir = shell.app_data_dir();
  if (!data_dir) return std::nullopt;  // the commands report the missing directory
  if (auto locked = hold_instance_lock(*data_dir); !locked) {
    std::fprintf(stderr, "[app] %s\n", locked.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  return std::nullopt;
}

// Leaves at once: tasks still running on the pool may be waiting on servers or
// dialogs that will never answer.
[[noreturn]] void leave(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

int run_headless() {
  Startup startup;
  if (auto failed = start_up(startup)) return *failed;

  // The headless shell has its dialogs built in; it has no self-updater, and
  // exit requests reach it as run events.
  HeadlessShell::Options options;
  options.input_fd = STDIN_FILENO;
  options.output_fd = STDOUT_FILENO;
  options.windows = startup.context.windows;
  options.identifier = startup.context.identifier;
  HeadlessShell shell(std::move(options));
  if (auto taken = claim_data_dir(shell)) return *taken;

  kestrin_common::ThreadPool pool(kPoolThreads);
  kestrin_shell::AppHandle app(shell, startup.states, pool);
  Lifecycle lifecycle(app, default_lifecycle_hooks(app));
  const bridge::Bridge bridge(command_table());

  watch_signals(shell, startup.exit_signals);
  leave(shell.run(lifecycle.handlers(bridge)));
}

int run_serve_ui() {
  Startup startup;
  if (auto failed = start_up(startup)) return *failed;

  // The headless shell carries the main thread, the windows' state, dialogs
  // (answered on standard input) and control lines; the loopback server adds
  // the interface and its events.
  LoopbackUiServer* server = nullptr;
  HeadlessShell::Options options;
  options.input_fd = STDIN_FILENO;
  options.output_fd = STDOUT_FILENO;
  options.windows = startup.context.windows;
  options.identifier = startup.context.identifier;
  options.write_events = false;
  options.exit_on_input_end = false;
  options.on_event = [&server](const std::string& event, const nlohmann::json& payload) {
    if (server != nullptr) server->broadcast(event, payload);
  };
  HeadlessShell shell(std::move(options));
  if (auto taken = claim_data_dir(shell)) return *taken;

  kestrin_common::ThreadPool pool(kPoolThreads);
  kestrin_shell::AppHandle app(shell, startup.states, pool);
  Lifecycle lifecycle(app, default_lifecycle_hooks(app));
  const bridge::Bridge bridge(command_table());

  // Secrets typed into the page stay in this process's memory.
  MemoryCredentialStore credentials;
  ShellFunctionContext functions{shell, credentials, startup.context.version, {}};
  // A page in a browser tab has no window to move or resize: the window
  // functions succeed without effect.
  functions.window = [](const std::string&, std::string_view command,
                        const nlohmann::json&) -> std::optional<kestrin_shell::InvokeResult> {
    const bool is_query = command == "is_maximized";
    return kestrin_shell::InvokeSuccess{kestrin_shell::JsonText{is_query ? "false" : "null"}};
  };
  LoopbackUiServer loopback(
      [&shell](kestrin_shell::Invocation invocation) { shell.invoke(std::move(invocation)); },
      functions);
  if (auto started = loopback.start(); !started) {
    std::fprintf(stderr, "[serve-ui] %s\n", started.error().c_str());
    return 1;
  }
  server = &loopback;
  const std::string line = loopback.url() + "\n";
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, line.data(), line.size());
  std::fprintf(stderr, "[serve-ui] open %s in a browser on this machine\n",
               loopback.url().c_str());
  std::fflush(stderr);

  watch_signals(shell, startup.exit_signals);
  const int code = shell.run(lifecycle.handlers(bridge));
  loopback.stop();
  leave(code);
}

}  // namespace kestrin_app
