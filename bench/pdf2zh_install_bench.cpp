// The layout pack installer on the pack this build makes, from its file://
// URL, split into its steps:
//   copy        the archive copied into the downloads directory
//   hash        its SHA-256, read back from disk
//   extraction  both passes of the checked extraction into staging, and the
//               checks of the unpacked pack
//   activation  the swap into place, the bytecode scrub, the manifest and the
//               commit (removal of the previous pack included on a replacement)
// against `sha256sum` + `tar -xzf` of the same archive (and `cp` for the copy),
// for a first install and for a replacement of an installed pack. Also the
// time from a cancel request to the end of a download stalled by its server.
// Printed: best of the runs, in seconds, and the ratios.
//
// Run: pdf2zh_install_bench [runs (default 5)]

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "app/headless_shell.h"
#include "common/child_process.h"
#include "common/thread_pool.h"
#include "fakes/mirror_server.h"
#include "managed_pdf2zh/install.h"
#include "managed_pdf2zh/pack_activation.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace install = managed_pdf2zh::install;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// False covers both a program that could not be run and one that ended without success; its output
// is captured and dropped, so nothing mixes with the printed figures.
bool run_tool(const std::string& program, std::vector<std::string> args) {
  kestrin_common::ChildProcess::Options options;
  options.program = program;
  options.args = std::move(args);
  const auto output = kestrin_common::run_and_capture(options);
  return output && output->success();
}

// Seconds spent in each step of one install. The steps follow one another without a gap, so
// total() is the time from the first "downloading" event to the first "done" event.
struct Split {
  double copy = 0, hash = 0, extraction = 0, activation = 0;
  double total() const { return copy + hash + extraction + activation; }
};

// An application in this process whose events are timed as they are emitted.
class Rig {
 public:
  // The shell takes the data directory in two parts, the parent of `local` and its last component,
  // while local_ keeps the whole path for resolving the pack layout. Both must name the same
  // place.
  explicit Rig(const fs::path& local) : local_(local) {
    // The shell needs somewhere to write; /dev/null keeps its output out of the benchmark's own.
    null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    kestrin_app::HeadlessShell::Options options;
    options.output_fd = null_fd_;
    options.data_dir_override = local.parent_path();
    options.identifier = local.filename().string();
    options.on_event = [this](const std::string& event, const nlohmann::json& payload) {
      if (event != install::kProgressEvent.name) return;
      std::lock_guard lock(mutex_);
      const std::string phase = payload["phase"];
      // A phase may report progress many times; keeping only its first event makes each mark the
      // moment the phase began.
      if (!marks_.contains(phase)) marks_[phase] = Clock::now();
    };
    shell_ = std::make_unique<kestrin_app::HeadlessShell>(options);
    // Built from a reference to the shell, which therefore has to exist first.
    app_ = std::make_unique<kestrin_shell::AppHandle>(*shell_, states_, pool_);
  }
  ~Rig() { ::close(null_fd_); }

  // Runs one install to its end and derives the split from the event marks and the activation
  // hook. A second call on the same Rig works on the same local_, which makes it a replacement of
  // the pack the first call installed. A failed install ends the benchmark.
  Split install(const std::string& url) {
    {
      // Held only while clearing: the event callback takes the same non-recursive mutex, so
      // keeping it through the install would deadlock on an event emitted from this thread.
      std::lock_guard lock(mutex_);
      marks_.clear();
    }
    // The default value, the clock's epoch, stands for "activation not reached yet".
    Clock::time_point activation_start{};
    // No progress phase marks the end of extraction, so the hook does. Whichever of MoveAside and
    // MoveIn comes first sets the time, and the later one leaves it alone.
    install::set_activation_hook([&](install::ActivationStep step) {
      if ((step == install::ActivationStep::MoveAside || step == install::ActivationStep::MoveIn) &&
          activation_start == Clock::time_point{}) {
        activation_start = Clock::now();
      }
      return 0;
    });
    const auto& profile = managed_pdf2zh::profile::current_profile();
    install::Pdf2zhInstallOptions options;
    options.repair = true;
    options.pack_url = url;
    options.pack_sha256 = std::string(*profile.sha256);
    managed_pdf2zh::Pdf2zhInstallRegistry registry;
    const kestrin_common::CancelFlag cancel;
    auto done = install::install_inner(
        *app_, registry, profile, managed_pdf2zh::layout::Pdf2zhLayout::resolve(local_, profile),
        options, cancel);
    // The hook refers to activation_start, a local of this call, so it is removed before any way
    // out, the failure below included.
    install::set_activation_hook(nullptr);
    if (!done) {
      fmt::print(stderr, "install failed: {}\n", done.error());
      std::exit(1);
    }
    std::lock_guard lock(mutex_);
    // Each step ends where the next begins. With marks at 0.0, 0.4 and 0.9 s, activation from 5.9
    // s and "done" at 6.4 s, this gives copy 0.4, hash 0.5, extraction 5.0 and activation 0.5. All
    // four phases must have been reported, since operator[] would insert the epoch for an absent
    // one.
    Split split;
    split.copy = seconds(marks_["downloading"], marks_["verifying"]);
    split.hash = seconds(marks_["verifying"], marks_["extracting"]);
    split.extraction = seconds(marks_["extracting"], activation_start);
    split.activation = seconds(activation_start, marks_["done"]);
    return split;
  }

  // Returns only when install_pack does; the caller supplies the second thread. The registry comes
  // from outside so that the caller can cancel through the same one.
  std::expected<install::Pdf2zhInstallResult, kestrin_common::Error> install_async(
      managed_pdf2zh::Pdf2zhInstallRegistry& registry,
      const install::Pdf2zhInstallOptions& options) {
    const auto& profile = managed_pdf2zh::profile::current_profile();
    return install::install_pack(*app_, registry, profile,
                                 managed_pdf2zh::layout::Pdf2zhLayout::resolve(local_, profile),
                                 options);
  }

 private:
  fs::path local_;
  int null_fd_ = -1;
  kestrin_shell::StateRegistry states_;
  kestrin_common::ThreadPool pool_{1};
  std::unique_ptr<kestrin_app::HeadlessShell> shell_;
  // Declared after the states, the pool and the shell it is built from, so it is destroyed before
  // them.
  std::unique_ptr<kestrin_shell::AppHandle> app_;
  std::mutex mutex_;
  // First time each phase was seen in the current install, guarded by mutex_.
  std::map<std::string, Clock::time_point> marks_;
};

// Takes the minimum of each step on its own, so the result may match no single run: copy/hash of
// 0.4/0.6 and 0.5/0.5 give 0.4/0.5. Needs at least one split.
Split best(const std::vector<Split>& splits) {
  Split out = splits.front();
  for (const auto& s : splits) {
    out.copy = std::min(out.copy, s.copy);
    out.hash = std::min(out.hash, s.hash);
    out.extraction = std::min(out.extraction, s.extraction);
    out.activation = std::min(out.activation, s.activation);
  }
  return out;
}

template <class F>
double best_seconds(int runs, F run) {
  double result = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    result = std::min(result, seconds(start, Clock::now()));
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; raising it to 1 keeps the lists below from being
  // empty, as best() and the median require.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path archive = KESTRIN_LAYOUT_PACK_ARCHIVE;
  const auto& profile = managed_pdf2zh::profile::current_profile();
  const double mib = static_cast<double>(*profile.size_bytes) / 1048576.0;
  const double unpacked_mib = static_cast<double>(*profile.unpacked_size_bytes) / 1048576.0;
  fmt::print("pack: {:.1f} MiB archive, {:.1f} MiB in {} files unpacked; best of {} runs\n", mib,
             unpacked_mib, *profile.file_count, runs);

  kestrin_test::TempDir dir;
  std::vector<Split> first;
  std::vector<Split> replacement;
  for (int i = 0; i < runs; ++i) {
    // A new directory per run, so the first install finds no earlier pack and the second finds
    // exactly that one.
    const fs::path local = dir / fmt::format("run{}", i) / "com.kestrin.desktop";
    Rig rig(local);
    first.push_back(rig.install("file://" + archive.string()));
    replacement.push_back(rig.install("file://" + archive.string()));
    fs::remove_all(local.parent_path());
  }

  const double cp = best_seconds(runs, [&] {
    // Aborting keeps a tool that failed early from counting as the fastest run.
    if (!run_tool("/usr/bin/cp", {archive.string(), (dir / "copy.tar.gz").string()})) std::abort();
  });
  const double sha = best_seconds(runs, [&] {
    if (!run_tool("/usr/bin/sha256sum", {archive.string()})) std::abort();
  });
  const double tar = best_seconds(runs, [&] {
    // Each run unpacks into an empty directory, not over the files of the run before.
    fs::remove_all(dir / "tar");
    fs::create_directories(dir / "tar");
    if (!run_tool("/usr/bin/tar", {"-xzf", archive.string(), "-C", (dir / "tar").string()})) {
      std::abort();
    }
  });
  const double tools = sha + tar;
  // A ratio above 1 means the installer took longer than the plain tools: a hash of 0.5 s against
  // 0.25 s for sha256sum prints 2.00.
  for (const auto& [name, split] :
       {std::pair{"first install", best(first)}, std::pair{"replacement", best(replacement)}}) {
    fmt::print("{}: copy {:.3f} s, hash {:.3f} s, extraction {:.3f} s, activation {:.3f} s, "
               "total {:.3f} s\n",
               name, split.copy, split.hash, split.extraction, split.activation, split.total());
    fmt::print("  against cp {:.3f} s, sha256sum {:.3f} s, tar -xzf {:.3f} s: "
               "hash/sha256sum {:.2f}, extraction/tar {:.2f}, "
               "(hash + extraction + activation)/(sha256sum + tar) {:.2f}, total/(cp + sha256sum + "
               "tar) {:.2f}\n",
               cp, sha, tar, split.hash / sha, split.extraction / tar,
               (split.hash + split.extraction + split.activation) / tools,
               split.total() / (cp + tools));
  }

  // Cancellation of a download whose server has stopped sending.
  {
    kestrin_test::MirrorServer server;
    std::ifstream in(archive, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The server goes silent after 1 << 20 = 1,048,576 bytes, the size the polling loop below
    // waits for.
    server.serve("/pack.tar.gz", {.body = std::move(body), .stall_after = 1 << 20});
    std::vector<double> waits;
    for (int i = 0; i < runs; ++i) {
      const fs::path local = dir / fmt::format("stall{}", i) / "com.kestrin.desktop";
      Rig rig(local);
      managed_pdf2zh::Pdf2zhInstallRegistry registry;
      install::Pdf2zhInstallOptions options;
      options.pack_url = server.url("/pack.tar.gz");
      options.pack_sha256 = std::string(*profile.sha256);
      // launch::async is required: a deferred task would not start before get(), and the loop
      // below would wait for a file nobody writes.
      auto running = std::async(std::launch::async, [&] { return rig.install_async(registry, options); });
      const fs::path partial = local / "pdf2zh-sidecar/downloads/kestrin-pdf2zh-linux-x64.tar.gz.part";
      std::error_code ec;
      // While the file does not exist, the error_code overload returns the largest uintmax_t
      // instead of throwing, so polling simply goes on.
      while (fs::file_size(partial, ec) != (1u << 20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // Let the stall settle: the client is now waiting on a silent socket.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The wait runs from just before the request until get() returns, that is, until the install
      // has wound down and not merely until the request was accepted.
      const auto asked = Clock::now();
      (void)managed_pdf2zh::cancel_pdf2zh_install(registry);
      (void)running.get();
      waits.push_back(seconds(asked, Clock::now()));
    }
    // Sorted for the median and the worst; with an even count the median is the upper middle
    // value, the third of four.
    std::sort(waits.begin(), waits.end());
    fmt::print("cancel of a stalled download: median {:.1f} ms, worst {:.1f} ms over {} runs\n",
               waits[waits.size() / 2] * 1000, waits.back() * 1000, waits.size());
  }
  return 0;
}
