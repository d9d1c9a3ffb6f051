#include "app/run.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "app/commands.h"
#include "app/context.h"
#include "app/lifecycle.h"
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

// Threads for asynchronous commands and background work. Commands may block on
// a dialog or a server, so there are more threads than cores.
constexpr std::size_t kPoolThreads = 16;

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

}  // namespace

int run_headless() {
  // Block the exit signals before any thread starts so that every thread
  // inherits the mask and only the watcher receives them.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGINT);
  sigaddset(&exit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  app_log::init();
  vesk_providers::vesk_io_debug::init();
  vesk_providers::vesk_perf_debug::init();

  kestrin_shell::StateRegistry states;
  register_shared_states(states);

  // The headless shell has its dialogs built in; it has no self-updater, and
  // exit requests reach it as run events.
  auto context = build_context_on_large_stack();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    std::fflush(stderr);
    return 101;
  }

  HeadlessShell::Options options;
  options.input_fd = STDIN_FILENO;
  options.output_fd = STDOUT_FILENO;
  options.windows = context->windows;
  options.identifier = context->identifier;
  HeadlessShell shell(std::move(options));

  kestrin_common::ThreadPool pool(kPoolThreads);
  kestrin_shell::AppHandle app(shell, states, pool);
  Lifecycle lifecycle(app, default_lifecycle_hooks(app));
  const bridge::Bridge bridge(command_table());

  watch_signals(shell, exit_signals);
  const int code = shell.run(lifecycle.handlers(bridge));

  // Leave at once: tasks still running on the pool may be waiting on servers or
  // dialogs that will never answer.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace kestrin_app
