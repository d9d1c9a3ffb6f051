#include "app/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/core.h>

#include "app/build_variant.h"
#include "app/commands.h"
#include "app/context.h"
#include "app/credentials.h"
#include "app/instance_lock.h"
#include "app/lifecycle.h"
#include "app/serve_ui.h"
#include "app/restart.h"
#include "app/shell_functions.h"
#include "app/updater.h"
#include "app/window_module.h"
#include "app/app_log.h"
#include "app/headless_shell.h"
#include "store/path.h"
#include "store/store.h"
#include "common/atomic_file.h"
#include "common/thread_pool.h"
#include "common/write_all.h"
#include "pdf/png_cache.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "managed_pdf2zh/install_registry.h"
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
  (void)states.manage(std::make_shared<kestrin_pdf::PngCache>(64));
}

// SIGINT and SIGTERM become exit requests; a second one passes like any second
// request. The handler only writes the signal's number to a pipe that the
// watcher reads: libraries of the window start threads of their own before
// main(), so no signal mask set here could cover every thread.
int g_signal_pipe[2] = {-1, -1};

extern "C" void forward_exit_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void install_exit_signal_handlers() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "[app] cannot create the signal pipe\n");
    std::abort();
  }
  struct sigaction action {};
  action.sa_handler = forward_exit_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// How long an exit may take from its request to the end of the process. The
// orderly exit stops the model servers and the PDF worker, each bounded well
// below this; whatever else still runs then (a command waiting on a silent
// server, a stuck main thread) must not keep the process alive: the user asked
// it to end.
constexpr auto kExitGrace = std::chrono::seconds(10);

std::atomic<bool> g_exit_deadline_armed{false};

// Ends the process kExitGrace after the first exit request unless it ended
// first. Armed from the signal watcher as well as from the run event, so a
// main thread that never comes back cannot hold it off.
void arm_exit_deadline(int code) {
  if (g_exit_deadline_armed.exchange(true)) return;
  std::thread([code] {
    std::this_thread::sleep_for(kExitGrace);
    std::fprintf(stderr, "[app] the exit did not finish within %lld s: leaving now\n",
                 static_cast<long long>(kExitGrace.count()));
    std::fflush(stderr);
    ::_exit(code);
  }).detach();
}

// What an exit request does at once, before the orderly clean-up: it cancels
// what the clean-up would otherwise wait on (an update download) and arms the
// deadline. Called on any thread, perhaps more than once.
using ExitStarted = std::function<void(int code)>;

ExitStarted exit_started(updater::Updater* updates) {
  return [updates](int code) {
    if (updates != nullptr) updates->cancel();
    arm_exit_deadline(code);
  };
}

// The life cycle's handlers, with every exit request first passed to
// `started`.
kestrin_shell::Handlers on_exit_request(kestrin_shell::Handlers handlers, ExitStarted started) {
  handlers.run_event = [inner = std::move(handlers.run_event), started = std::move(started)](
                           kestrin_shell::Shell& shell, kestrin_shell::RunEvent& event) {
    if (const auto* exit = std::get_if<kestrin_shell::ExitRequested>(&event)) {
      started(exit->code.value_or(0));
    }
    if (inner) inner(shell, event);
  };
  return handlers;
}

void watch_signals(kestrin_shell::Shell& shell, ExitStarted started) {
  std::thread([&shell, started = std::move(started)] {
    for (;;) {
      unsigned char signal = 0;
      const ssize_t n = ::read(g_signal_pipe[0], &signal, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      std::fprintf(stderr, "[app] signal %d: exit requested\n", static_cast<int>(signal));
      std::fflush(stderr);
      started(0);
      shell.request_exit(std::nullopt);
    }
  }).detach();
}

// What every shell's start-up shares: signals, logs, shared states, the
// compiled-in context and where this copy is installed.
struct Startup {
  kestrin_shell::StateRegistry states;
  AppContext context;
  std::optional<updater::InstallLocation> location;
};

std::optional<int> start_up(Startup& startup, const BuildVariant& variant) {
  install_exit_signal_handlers();
  signal(SIGPIPE, SIG_IGN);

  app_log::init();
  vesk_providers::vesk_io_debug::init();
  vesk_providers::vesk_perf_debug::init();

  register_shared_states(startup.states);

  auto context = build_context_on_large_stack(variant.version, variant.updater);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    std::fflush(stderr);
    return 101;
  }
  startup.context = std::move(*context);
  if (auto location = updater::current_install_location()) {
    startup.location = std::move(*location);
  } else {
    std::fprintf(stderr, "[app] %s\n", location.error().c_str());
  }
  return std::nullopt;
}

// Takes the data directory for this process before anything touches it: a
// second process on the same directory leaves at once instead of overwriting
// the first one's jobs. The error is why this process must leave (exit status 1).
std::expected<void, std::string> claim_data_dir(const kestrin_shell::Shell& shell,
                                                const Startup& startup) {
  auto data_dir = shell.app_data_dir();
  if (!data_dir) return {};  // the commands report the missing directory
  if (auto locked = hold_instance_lock(*data_dir); !locked) {
    // Standard error is the log by now: whoever started this process must
    // learn why it leaves at once.
    app_log::tell_starter(fmt::format("[app] {}", locked.error()));
    return std::unexpected(locked.error());
  }
  // What imports cut short by a crash left behind.
  if (auto jobs = kestrin_store::path::jobs_root_in(*data_dir)) {
    kestrin_store::store::remove_unfinished_new_job_dirs(*jobs);
  }
  // This version has started: the one an update replaced can go.
  if (startup.location) updater::remove_previous_version(*startup.location);
  // And what an update cut short left: its download and its staging folder.
  updater::remove_update_leftovers(startup.location);
  return {};
}

// A --serve-ui process whose data folder cannot be used: the page the user
// opens says why (a terminal line alone goes unseen by whoever only looks at
// the browser), until SIGINT or SIGTERM ends the process with status 1.
[[noreturn]] void serve_start_failure(const std::string& reason, kestrin_shell::Shell& shell) {
  MemoryCredentialStore credentials;
  ShellFunctionContext functions{shell, credentials, {}, {}, nullptr, {}};
  LoopbackUiServer::Options options;
  options.start_failure = reason;
  LoopbackUiServer loopback([](kestrin_shell::Invocation) {}, functions, std::move(options));
  if (auto started = loopback.start(); !started) {
    std::fprintf(stderr, "[serve-ui] %s\n", started.error().c_str());
    std::fflush(stderr);
    ::_exit(1);
  }
  (void)kestrin_common::write_all(STDOUT_FILENO, loopback.url() + "\n");
  std::fprintf(stderr, "[serve-ui] serving the reason start-up failed on 127.0.0.1:%d\n",
               loopback.port());
  std::fflush(stderr);
  for (;;) {
    unsigned char signal = 0;
    const ssize_t n = ::read(g_signal_pipe[0], &signal, 1);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

// Leaves at once: tasks still running on the pool may be waiting on servers or
// dialogs that will never answer. After a restart request the exit clean-up has
// run; the install's executable takes this process's place instead.
[[noreturn]] void leave(int code, const Startup& startup,
                        const std::function<void()>& before_exec = {}) {
  if (restart::requested() && startup.location) {
    if (before_exec) before_exec();
    (void)restart::exec(startup.location->dir / startup.location->executable);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// The restart request of a shell function: an exit request whose clean-up
// ends in leave() above.
std::function<void()> restart_by_exit(kestrin_shell::Shell& shell) {
  return [&shell] {
    restart::request();
    shell.request_exit(0);
  };
}

// The address of a --serve-ui process that restarts: the new process serves
// the same port and token, so the open page reconnects to it.
constexpr const char* kServeUiResume = "KESTRIN_SERVE_UI_RESUME";

std::optional<LoopbackUiServer::Resume> take_serve_ui_resume() {
  const char* value = std::getenv(kServeUiResume);
  if (value == nullptr) return std::nullopt;
  const std::string text(value);
  ::unsetenv(kServeUiResume);
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  LoopbackUiServer::Resume resume;
  try {
    resume.port = std::stoi(text.substr(0, colon));
  } catch (...) {
    return std::nullopt;
  }
  resume.token = text.substr(colon + 1);
  return resume;
}

// The port of the data folder's last --serve-ui process, kept beside its data
// (one process serves a data folder at a time): the next launch asks for it
// first, so the page's origin and its stored settings stay. The port is no
// secret; the launch token is never stored.
constexpr const char* kServeUiPortFile = "serve-ui-port";

int remembered_serve_ui_port(const kestrin_shell::Shell& shell) {
  auto dir = shell.app_local_data_dir();
  if (!dir) return 0;
  std::FILE* file = std::fopen((*dir / kServeUiPortFile).c_str(), "re");
  if (file == nullptr) return 0;
  int port = 0;
  if (std::fscanf(file, "%d", &port) != 1 || port <= 0 || port >= 65536) port = 0;
  std::fclose(file);
  return port;
}

void remember_serve_ui_port(const kestrin_shell::Shell& shell, int port) {
  auto dir = shell.app_local_data_dir();
  if (!dir) return;
  if (auto written = kestrin_common::atomic_file::write_atomic(*dir / kServeUiPortFile,
                                                               fmt::format("{}\n", port));
      !written) {
    std::fprintf(stderr, "[serve-ui] the port is not kept for the next launch: %s\n",
                 written.error().c_str());
  }
}

// A page in a browser tab has no window to move, resize or theme. The queries
// answer as for a plain window; the rest say what they cannot do.
std::optional<kestrin_shell::InvokeResult> browser_window_function(const std::string&,
                                                                   std::string_view command,
                                                                   const nlohmann::json&) {
  using kestrin_shell::InvokeSuccess;
  using kestrin_shell::JsonText;
  if (command == "is_maximized") return InvokeSuccess{JsonText{"false"}};
  // The page sets its own title and theme; the tab has nothing more to change.
  if (command == "set_theme" || command == "set_title") return InvokeSuccess{JsonText{"null"}};
  return kestrin_shell::InvokeResult(
      std::unexpected(fmt::format("浏览器页面没有可操作的窗口（{}）。", command)));
}

}  // namespace

int run_headless(const BuildVariant& variant) {
  Startup startup;
  if (auto failed = start_up(startup, variant)) return *failed;

  // The headless shell has its dialogs built in; it has no self-updater, and
  // exit requests reach it as run events.
  HeadlessShell::Options options;
  options.input_fd = STDIN_FILENO;
  options.output_fd = STDOUT_FILENO;
  options.windows = startup.context.windows;
  options.identifier = startup.context.identifier;
  HeadlessShell shell(std::move(options));
  if (!claim_data_dir(shell, startup)) return 1;

  kestrin_common::ThreadPool pool(kPoolThreads);
  kestrin_shell::AppHandle app(shell, startup.states, pool);
  Lifecycle lifecycle(app, default_lifecycle_hooks(app));
  const bridge::Bridge bridge(command_table());

  watch_signals(shell, exit_started(nullptr));
  leave(shell.run(on_exit_request(lifecycle.handlers(bridge), exit_started(nullptr))), startup);
}

int run_serve_ui(const BuildVariant& variant) {
  const auto resume = take_serve_ui_resume();
  Startup startup;
  if (auto failed = start_up(startup, variant)) return *failed;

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
  // The page answers dialogs with a chooser of its own; standard input still can.
  options.page_answers_dialogs = true;
  options.on_event = [&server](const std::string& event, const nlohmann::json& payload) {
    if (server != nullptr) server->broadcast(event, payload);
  };
  HeadlessShell shell(std::move(options));
  if (auto claimed = claim_data_dir(shell, startup); !claimed) {
    serve_start_failure(claimed.error(), shell);
  }

  kestrin_common::ThreadPool pool(kPoolThreads);
  kestrin_shell::AppHandle app(shell, startup.states, pool);
  Lifecycle lifecycle(app, default_lifecycle_hooks(app));
  const bridge::Bridge bridge(command_table());

  // Secrets typed into the page stay in this process's memory.
  MemoryCredentialStore credentials;
  updater::Updater updates(startup.context.updater, startup.context.version, startup.location);
  ShellFunctionContext functions{shell, credentials, startup.context.version, {}, nullptr, {}};
  // A tab asks whether its window is up, to show what the window would.
  functions.window = [&shell](
                         const std::string& label, std::string_view command,
                         const nlohmann::json& args) -> std::optional<kestrin_shell::InvokeResult> {
    if (command == "is_visible") {
      const auto state = shell.window_state(label);
      return kestrin_shell::InvokeSuccess{
          kestrin_shell::JsonText{state && state->visible ? "true" : "false"}};
    }
    return browser_window_function(label, command, args);
  };
  functions.updater = &updates;
  functions.restart = restart_by_exit(shell);
  LoopbackUiServer::Options serve_options;
  serve_options.resume = resume;
  serve_options.preferred_port = remembered_serve_ui_port(shell);
  serve_options.dialogs = &shell;
  LoopbackUiServer loopback(
      [&shell](kestrin_shell::Invocation invocation) { shell.invoke(std::move(invocation)); },
      functions, std::move(serve_options));
  if (auto started = loopback.start(); !started) {
    std::fprintf(stderr, "[serve-ui] %s\n", started.error().c_str());
    return 1;
  }
  server = &loopback;
  remember_serve_ui_port(shell, loopback.port());
  const std::string line = loopback.url() + "\n";
  // Whoever started us reads the address from this line: it goes out whole.
  (void)kestrin_common::write_all(STDOUT_FILENO, line);
  // The address carries the launch token, the transport's one secret: it goes
  // to standard output for the user alone, and the log names the port only.
  std::fprintf(stderr, "[serve-ui] serving the interface on 127.0.0.1:%d\n", loopback.port());
  std::fflush(stderr);

  watch_signals(shell, exit_started(&updates));
  const int code = shell.run(on_exit_request(lifecycle.handlers(bridge), exit_started(&updates)));
  const LoopbackUiServer::Resume address{loopback.port(), loopback.token()};
  loopback.stop();
  leave(code, startup, [&address] {
    const std::string value = std::to_string(address.port) + ":" + address.token;
    ::setenv(kServeUiResume, value.c_str(), 1);
  });
}

int run_desktop(const BuildVariant& variant) {
  // The window's libraries are loaded here, and only here.
  auto module = load_window_module();
  if (!module) {
    std::fprintf(stderr, "kestrin: %s\n", module.error().c_str());
    return 1;
  }
  Startup startup;
  if (auto failed = start_up(startup, variant)) return *failed;

  // The model-server secrets go to the desktop session's Secret Service.
  std::unique_ptr<CredentialStore> credentials =
      (*module)->make_secret_service_store(startup.context.identifier);

  updater::Updater updates(startup.context.updater, startup.context.version, startup.location);
  WindowShellOptions options;
  options.windows = startup.context.windows;
  options.identifier = startup.context.identifier;
  options.version = startup.context.version;
  options.credentials = credentials.get();
  options.updater = &updates;
  // Claimed once this process knows it is the one instance that opens windows:
  // a second launch only asks the first to come forward.
  WindowShell* self = nullptr;
  options.claim_data_dir = [&self, &startup]() { return claim_data_dir(*self, startup); };
  std::unique_ptr<WindowShell> owned = (*module)->make_window_shell(std::move(options));
  WindowShell& shell = *owned;
  self = &shell;
  shell.set_restart(restart_by_exit(shell));

  kestrin_common::ThreadPool pool(kPoolThreads);
  kestrin_shell::AppHandle app(shell, startup.states, pool);
  Lifecycle lifecycle(app, default_lifecycle_hooks(app));
  const bridge::Bridge bridge(command_table());

  watch_signals(shell, exit_started(&updates));
  const int code = shell.run(on_exit_request(lifecycle.handlers(bridge), exit_started(&updates)));
  leave(code, startup, [&shell] { shell.release_single_instance(); });
}

int main_with(const BuildVariant& variant, int argc, char** argv) {
  enum class Mode { Desktop, Headless, ServeUi } mode = Mode::Desktop;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      mode = Mode::Headless;
    } else if (std::strcmp(argv[i], "--serve-ui") == 0) {
      mode = Mode::ServeUi;
    } else {
      std::fprintf(stderr,
                   "kestrin: unknown argument %s\n"
                   "usage: kestrin             open the window\n"
                   "       kestrin --serve-ui  serve the interface to a browser on 127.0.0.1\n"
                   "       kestrin --headless  JSON lines on standard input and output\n",
                   argv[i]);
      return 2;
    }
  }
  restart::remember_arguments(argc, argv);
  switch (mode) {
    case Mode::Headless: return run_headless(variant);
    case Mode::ServeUi: return run_serve_ui(variant);
    case Mode::Desktop: break;
  }
  return run_desktop(variant);
}

}  // namespace kestrin_app
