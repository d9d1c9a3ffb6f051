// Command round trips through each shell that carries the interface, against
// the headless one, and the size of the embedded interface:
//   1. headless: one JSON line in, one answer line out, over pipes;
//   2. --serve-ui: one POST to <token>/invoke/<command> on a kept-alive
//      loopback connection (the page in a browser adds its own fetch costs:
//      bench/ui_page_bench.mjs measures them from inside Chromium);
//   3. the window: the page's own `postMessage` to the script message handler
//      and its reply, timed inside the real WebKitGTK window under a virtual
//      display (this program runs itself under xvfb-run for that);
// each as the mean of a batch of sequential calls, the median of the batches.
// The command is a cheap synchronous one, so the figures are the transports'.
//
// Run: transport_bench [calls-per-batch] [batches]   (default 500, 7)
// The window part needs xvfb-run; without it that line says so.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/build_variant.h"
#include "app/ui/ui_assets.h"
#include "common/child_process.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrin_common::ChildProcess;

// All three transports send this one command: as the headless driver's argument, as the last part
// of the POST path and as `cmd` in the page's message. The ratios compare like with like only as
// long as that holds.
constexpr const char* kCommand = "get_pdf2zh_prepare_cache_status";

// Takes its own copy, so sorting leaves the caller's order alone. It needs at least one value.
// With an even count it answers the upper of the middle two: 7 means give index 3, the fourth
// smallest, and 4 means give index 2, the third.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Mean microseconds per call of each batch.
template <typename Call>
double batches_median_us(int calls, int batches, Call&& call) {
  // Up to 50 untimed calls absorb first-use costs such as opening the connection. With 500 calls
  // per batch that is 50; with 20 it is 20.
  for (int i = 0; i < std::min(calls, 50); ++i) call();  // warm up
  std::vector<double> means;
  for (int b = 0; b < batches; ++b) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) call();
    // A batch is timed as a whole and divided by its calls, which keeps the clock reads out of the
    // single call: 500 calls in 50 ms count as 100 us.
    means.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                    calls);
  }
  return median(means);
}

double headless_us(int calls, int batches) {
  kestrin_test::TempDir home;
  kestrin_test::HeadlessDriver driver(home.path());
  // An answer without `ok` ends the whole program, during the warm-up too, so a failed call cannot
  // lower the figure by being quick.
  const double us = batches_median_us(calls, batches, [&] {
    auto answer = driver.call(kCommand);
    if (!answer.contains("ok")) {
      fmt::print(stderr, "headless call failed: {}\n", answer.dump());
      std::exit(1);
    }
  });
  driver.close_input();
  driver.wait_exit();
  return us;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe and lost to the next
// call. An empty result can mean a blank line, the end of the stream or a read error; callers that
// loop must tell these apart themselves.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

double serve_ui_us(int calls, int batches) {
  kestrin_test::TempDir home;
  ChildProcess::Options options;
  options.program = KESTRIN_BINARY;
  options.args = {"--serve-ui"};
  options.stdin_mode = ChildProcess::Stdio::Pipe;
  options.stdout_mode = ChildProcess::Stdio::Pipe;
  // Both variables point into the temporary directory, which keeps the benchmark apart from the
  // data of the user who runs it.
  options.env_overrides["HOME"] = home.path().string();
  options.env_overrides["XDG_DATA_HOME"] = (home.path() / "data").string();
  auto child = ChildProcess::spawn(options);
  if (!child) {
    fmt::print(stderr, "cannot start kestrin --serve-ui: {}\n", child.error());
    std::exit(1);
  }
  // http://127.0.0.1:<port>/<token>/
  const std::string address = read_line(child->stdout_fd());
  const auto port_at = address.find(':', std::strlen("http://"));
  const auto path_at = address.find('/', port_at);
  const int port = std::stoi(address.substr(port_at + 1, path_at - port_at - 1));
  const std::string path = address.substr(path_at) + "invoke/" + kCommand;
  // One client serves the warm-up and every batch; created inside the call, it would add a new
  // connection to each measurement.
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers do
  const double us = batches_median_us(calls, batches, [&] {
    auto response = client.Post(path, "{}", "application/json");
    if (!response || response->status != 200) {
      fmt::print(stderr, "serve-ui call failed: {}\n", response ? response->status : -1);
      std::exit(1);
    }
  });
  child->terminate();
  return us;
}

// --- The window, timed from inside its page --------------------------------

int g_calls = 0;
// The counts are globals because they must reach `ready_checked` through GLib and WebKit callbacks
// that are given no user data. `window_page_mode` sets them before the main loop starts.
int g_batches = 0;

// Depth-first search that stops at the first web view, or answers null when the tree has none.
// Only the list of children belongs to the caller and is freed; the widgets stay with their
// container.
WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = find_view(GTK_WIDGET(c->data));
  }
  g_list_free(children);
  return found;
}

WebKitWebView* main_view() {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* t = toplevels; t != nullptr && found == nullptr; t = t->next) {
    GtkWindow* window = GTK_WINDOW(t->data);
    const char* title = gtk_window_get_title(window);
    // A GTK window may have no title, so null is ruled out before the comparison. A window that
    // exists but is not yet shown does not count, and `poll_page` simply tries again.
    if (title != nullptr && std::strcmp(title, "Kestrin") == 0 &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = find_view(GTK_WIDGET(window));
    }
  }
  g_list_free(toplevels);
  return found;
}

// The page's side: batches of sequential invokes through the same bridge the
// interface uses, each batch timed as a whole (the page's clock is coarse).
constexpr const char* kPageTiming = R"JS(
  const bridge = window.webkit.messageHandlers.kestrin;
  const message = JSON.stringify({ cmd: command, args: {} });
  for (let i = 0; i < Math.min(calls, 50); i++) await bridge.postMessage(message);
  const means = [];
  for (let b = 0; b < batches; b++) {
    const start = performance.now();
    for (let i = 0; i < calls; i++) {
      const reply = JSON.parse(await bridge.postMessage(message));
      if (reply.err !== undefined) throw new Error(reply.err);
    }
    means.push(((performance.now() - start) * 1000) / calls);
  }
  means.sort((a, b) => a - b);
  return means[Math.floor(means.length / 2)];
)JS";

// Prints the one line that `window_us` waits for in the parent process. An exception in the page's
// script, including the one thrown for a reply with `err`, arrives here as a null value and
// becomes a `window-error` line.
void timing_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::printf("window-error %s\n", error != nullptr ? error->message : "unknown");
    g_clear_error(&error);
  } else {
    std::printf("window-us %.3f\n", jsc_value_to_double(value));
    g_object_unref(value);
  }
  // Stdout is a pipe here and therefore buffered; the line has to be flushed before the signal
  // ends the process.
  std::fflush(stdout);
  ::raise(SIGTERM);  // the application's orderly exit
}

// Declared ahead because `poll_page` and `ready_checked` start each other.
void ready_checked(GObject* view, GAsyncResult* result, gpointer);

gboolean poll_page(gpointer) {
  WebKitWebView* view = main_view();
  // Continuing keeps the 100 ms timer running until the window exists and its page has loaded.
  if (view == nullptr || webkit_web_view_is_loading(view)) return G_SOURCE_CONTINUE;
  const char* check = "return document.readyState === 'complete' && !!window.__kestrinEvent;";
  webkit_web_view_call_async_javascript_function(view, check, -1, nullptr, nullptr, nullptr,
                                                 nullptr, ready_checked, nullptr);
  // The timer stops while the page's answer is pending, and `ready_checked` starts it again if
  // needed. Left running, it could launch several checks and so several timings at once.
  return G_SOURCE_REMOVE;
}

void ready_checked(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  // A check that failed outright counts as not ready, just like one that answered false.
  const bool ready = value != nullptr && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  if (!ready) {
    g_timeout_add(100, poll_page, nullptr);
    return;
  }
  // The keys become the variables `command`, `calls` and `batches` inside `kPageTiming`, so the
  // names must match the script's.
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "command", "s", kCommand);
  g_variant_dict_insert(&arguments, "calls", "i", g_calls);
  g_variant_dict_insert(&arguments, "batches", "i", g_batches);
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view), kPageTiming, -1, g_variant_dict_end(&arguments), nullptr, nullptr,
      nullptr, timing_done, nullptr);
}

int window_page_mode(int calls, int batches) {
  g_calls = calls;
  g_batches = batches;
  // The timer can be added before the application starts: it waits in GLib's default context until
  // the main loop runs.
  g_timeout_add(100, poll_page, nullptr);
  // The application gets a bare program name, so it never sees `--window-page` and the counts.
  char name[] = "kestrin";
  char* argv[] = {name, nullptr};
  return kestrin_app::main_with(kestrin_app::shipped_variant(), 1, argv);
}

// Empty when xvfb-run cannot be started or the page delivered no figure; `main` then prints "not
// measured" instead of ending the program.
std::optional<double> window_us(int calls, int batches) {
  kestrin_test::TempDir home;
  // Onboarding done, so start-up shows the main window.
  kestrin_test::write_file(home.path() / "data/com.kestrin.desktop/onboarding.json",
                           R"({"completed":true,"completedAt":null,"skippedLocalInstall":true})");
  ChildProcess::Options options;
  options.program = "xvfb-run";
  options.search_path = true;
  // The link is resolved here, in this process. Passed on unresolved, /proc/self/exe would name
  // whichever program opened it.
  options.args = {"-a", "-s", "-screen 0 1280x800x24", fs::read_symlink("/proc/self/exe").string(),
                  "--window-page", std::to_string(calls), std::to_string(batches)};
  options.stdout_mode = ChildProcess::Stdio::Pipe;
  options.env_overrides["HOME"] = home.path().string();
  options.env_overrides["XDG_DATA_HOME"] = (home.path() / "data").string();
  options.env_overrides["NO_AT_BRIDGE"] = std::string("1");
  options.env_overrides["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  auto child = ChildProcess::spawn(options);
  if (!child) {
    fmt::print(stderr, "cannot start xvfb-run: {}\n", child.error());
    return std::nullopt;
  }
  std::optional<double> us;
  for (;;) {
    const std::string line = read_line(child->stdout_fd());
    // An empty line alone is no reason to stop, since the application may print blank ones; it
    // ends the loop only once the child is gone.
    if (line.empty() && !child->running()) break;
    // The prefix `window-us ` is 10 characters long, so the number starts at index 10.
    if (line.starts_with("window-us ")) us = std::stod(line.substr(10));
    if (line.starts_with("window-error ")) fmt::print(stderr, "{}\n", line);
    if (line.starts_with("window-")) break;
  }
  child->terminate(std::chrono::seconds(30));
  return us;
}

void interface_size() {
  std::size_t raw = 0;
  std::size_t compressed = 0;
  std::size_t files = 0;
  fmt::print("embedded interface\n");
  for (const auto& asset : kestrin_app::ui::embedded_assets()) {
    ++files;
    raw += asset.raw_size;
    compressed += asset.size;
    // Only scripts, style sheets and the index page get a line of their own; the totals count
    // every asset.
    if (asset.path.ends_with(".js") || asset.path.ends_with(".css") || asset.path == "/index.html") {
      fmt::print("  {:<40} {:>10} bytes, {:>9} brotli\n", asset.path, asset.raw_size, asset.size);
    }
  }
  fmt::print("  {:<40} {:>10} bytes, {:>9} brotli\n", fmt::format("all {} files", files), raw,
             compressed);
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the counts are parsed, because `atoi` would turn this option into 0 calls.
  if (argc >= 2 && std::strcmp(argv[1], "--window-page") == 0) {
    return window_page_mode(argc > 2 ? std::atoi(argv[2]) : 500, argc > 3 ? std::atoi(argv[3]) : 7);
  }
  const int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  const int batches = argc > 2 ? std::atoi(argv[2]) : 7;

  interface_size();
  fmt::print("\ncommand round trip of {} (median of {} batches of {} calls)\n", kCommand, batches,
             calls);
  // Measured first because its figure divides the others: 100 us here and 250 us over HTTP print a
  // ratio of 2.50.
  const double headless = headless_us(calls, batches);
  fmt::print("  {:<34} {:>9.1f} us  ratio {:>5.2f}\n", "headless JSON lines", headless, 1.0);
  const double http = serve_ui_us(calls, batches);
  fmt::print("  {:<34} {:>9.1f} us  ratio {:>5.2f}\n", "--serve-ui HTTP (keep-alive)", http,
             http / headless);
  if (auto window = window_us(calls, batches)) {
    fmt::print("  {:<34} {:>9.1f} us  ratio {:>5.2f}\n", "window message handler (page side)",
               *window, *window / headless);
  } else {
    fmt::print("  {:<34} not measured (needs xvfb-run)\n", "window message handler");
  }
  return 0;
}
