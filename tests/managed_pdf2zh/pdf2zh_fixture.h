// Shared set-up of the layout pack and worker tests: an application with a
// recorded event stream, the built pack installed the way the installer would
// install it, fake packs whose interpreter misbehaves on purpose, and small
// PDFs made with PyMuPDF.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/app_handle.h"
#include "app/headless_shell.h"
#include "common/child_process.h"
#include "common/thread_pool.h"
#include "managed_pdf2zh/install.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/profile.h"
#include "managed_pdf2zh/worker_state.h"
#include "support/temp_dir.h"

namespace kestrin_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline const fs::path kPackArchive = KESTRIN_LAYOUT_PACK_ARCHIVE;
inline const fs::path kFixtures = fs::path(KESTRIN_TEST_DATA) / "fixtures";

// Runs a tool to its end; fails the test when it does not succeed.
inline std::string run_tool(const fs::path& program, std::vector<std::string> args) {
  kestrin_common::ChildProcess::Options options;
  options.program = program;
  options.args = std::move(args);
  auto out = kestrin_common::run_and_capture(options);
  EXPECT_TRUE(out.has_value()) << program;
  if (!out) return {};
  EXPECT_TRUE(out->success()) << program << ": " << out->err;
  return out->out;
}

// The pack profile's own archive identity, as the installer records it.
inline managed_pdf2zh::install::Pdf2zhPackManifest profile_manifest() {
  const auto& profile = managed_pdf2zh::profile::current_profile();
  managed_pdf2zh::install::Pdf2zhPackManifest m;
  m.profile_id = std::string(profile.id);
  m.pack_filename = std::string(profile.pack_filename);
  m.sha256 = std::string(*profile.sha256);
  m.size_bytes = profile.size_bytes;
  m.unpacked_size_bytes = profile.unpacked_size_bytes.value_or(0);
  m.file_count = profile.file_count.value_or(0);
  m.source_url = "file://" + kPackArchive.string();
  m.installed_at = "1785369600000";
  m.engine_capability_schema_version = 1;
  m.engine_contract_version = 2;
  m.engine_revision = 1;
  m.capabilities = {"authoritative-render-slots", "durable-layout-cache",
                    "partial-page-accounting", "reusable-prepared-run"};
  return m;
}

inline void write_manifest(const managed_pdf2zh::layout::Pdf2zhLayout& layout,
                           const managed_pdf2zh::install::Pdf2zhPackManifest& manifest) {
  write_file(layout.manifest_path, managed_pdf2zh::install::manifest_text(manifest));
}

// The current profile with its download addresses replaced, for installs from
// the built archive or a loopback server with the profile's own identity.
// `urls` must outlive the copy.
inline managed_pdf2zh::profile::Pdf2zhProfile profile_with_urls(
    const std::array<std::string, 2>& urls) {
  auto profile = managed_pdf2zh::profile::current_profile();
  profile.urls = {urls[0], urls[1]};
  return profile;
}

// Installs the built archive into a local data directory through the pack
// installer, as the profile's own pack: copied from its file:// URL, checked
// against the profile's digest, sizes and file count, unpacked and activated.
// Beside a running `kestrin --headless`, call it only once the application
// has answered a command: its start-up repairs what it takes for an install
// interrupted in that directory.
inline managed_pdf2zh::layout::Pdf2zhLayout install_built_pack(const fs::path& local_data_dir) {
  const std::array<std::string, 2> urls{"file://" + kPackArchive.string(), ""};
  const auto profile = profile_with_urls(urls);
  const auto layout = managed_pdf2zh::layout::Pdf2zhLayout::resolve(local_data_dir, profile);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  kestrin_app::HeadlessShell::Options options;
  options.output_fd = null_fd;
  options.data_dir_override = local_data_dir.parent_path();
  options.identifier = local_data_dir.filename().string();
  kestrin_app::HeadlessShell shell(options);
  kestrin_shell::StateRegistry states;
  kestrin_common::ThreadPool pool(1);
  kestrin_shell::AppHandle app(shell, states, pool);
  managed_pdf2zh::Pdf2zhInstallRegistry registry;
  const kestrin_common::CancelFlag cancel;
  managed_pdf2zh::install::Pdf2zhInstallOptions install_options;
  install_options.repair = true;
  auto installed = managed_pdf2zh::install::install_inner(app, registry, profile, layout,
                                                          install_options, cancel);
  EXPECT_TRUE(installed.has_value()) << installed.error();
  ::close(null_fd);
  return layout;
}

// A pack that passes every readiness check but whose interpreter is the given
// shell script, for starts that must go wrong.
inline managed_pdf2zh::layout::Pdf2zhLayout install_fake_pack(const fs::path& local_data_dir,
                                                              const std::string& interpreter) {
  const auto& profile = managed_pdf2zh::profile::current_profile();
  const auto layout = managed_pdf2zh::layout::Pdf2zhLayout::resolve(local_data_dir, profile);
  write_file(layout.pack_dir / std::string(profile.entry), "#!/bin/sh\n");
  write_file(layout.model_path(), "model");
  for (const char* font : managed_pdf2zh::layout::kRequiredFonts) {
    write_file(layout.babeldoc_cache_dir() / "fonts" / font, "font");
  }
  write_file(layout.pack_dir / "engine-capabilities.json", "{}");
  const fs::path python = layout.python_path(profile);
  write_file(python, "#!/bin/sh\n" + interpreter);
  fs::permissions(python, fs::perms::owner_all);
  write_manifest(layout, profile_manifest());
  return layout;
}

// Makes a PDF with PyMuPDF from a short description (see fixtures/make_pdf.py).
inline fs::path make_pdf(const fs::path& out, const std::string& kind, int pages = 2) {
  fs::create_directories(out.parent_path());
  run_tool("/usr/bin/python3",
           {(kFixtures / "make_pdf.py").string(), kind, std::to_string(pages), out.string()});
  return out;
}

// Text of one page as another reader (poppler's pdftotext) sees it.
inline std::string pdf_text(const fs::path& pdf) {
  return run_tool("/usr/bin/pdftotext", {"-layout", pdf.string(), "-"});
}

// An application whose events are recorded: the headless shell writes them
// to a pipe that a reader thread collects.
class RecordedApp {
 public:
  RecordedApp() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    kestrin_app::HeadlessShell::Options options;
    options.output_fd = write_fd_;
    options.data_dir_override = dir.path() / "data";
    options.on_event = [this](const std::string& event, const Json& payload) {
      Listener listener;
      {
        std::lock_guard lock(listener_mutex_);
        listener = listener_;
      }
      if (listener) listener(event, payload);
    };
    shell = std::make_unique<kestrin_app::HeadlessShell>(options);
    pool = std::make_unique<kestrin_common::ThreadPool>(4);
    app = std::make_unique<kestrin_shell::AppHandle>(*shell, states, *pool);
    auto worker_state = std::make_shared<managed_pdf2zh::WorkerState>();
    // A test never waits five minutes for a start that cannot succeed.
    worker_state->ready_timeout = std::chrono::seconds(60);
    state = worker_state.get();
    (void)states.manage(worker_state);
    reader_ = std::thread([this] { read_events(); });
  }

  ~RecordedApp() {
    // The worker goes first; `exiting` then turns every queued re-warm into a
    // no-op, and the pool finishes them before the event pipe closes.
    managed_pdf2zh::shutdown_worker(*app);
    pool.reset();
    ::close(write_fd_);
    reader_.join();
    ::close(read_fd_);
  }

  fs::path local_data_dir() const { return *shell->app_local_data_dir(); }
  fs::path jobs_root() const { return *shell->app_data_dir() / "jobs"; }

  // Events named `name` so far.
  std::vector<Json> events(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_) {
      if (e.value("event", "") == name) out.push_back(e["payload"]);
    }
    return out;
  }

  // Waits (generously) until `done` holds for the recorded events.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (true) {
      lock.unlock();
      const bool ok = done();
      lock.lock();
      if (ok) return true;
      if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                           std::chrono::milliseconds(100))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        lock.unlock();
        return done();
      }
    }
  }

  std::string worker_state_name() { return state->status_snapshot().state; }

  // Called on the emitting thread for every event, before the event is
  // recorded; an empty one removes it.
  using Listener = std::function<void(const std::string& event, const Json& payload)>;
  void set_listener(Listener listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
  }

  TempDir dir;
  kestrin_shell::StateRegistry states;
  std::unique_ptr<kestrin_common::ThreadPool> pool;
  std::unique_ptr<kestrin_app::HeadlessShell> shell;
  std::unique_ptr<kestrin_shell::AppHandle> app;
  managed_pdf2zh::WorkerState* state = nullptr;

 private:
  void read_events() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = pending.find('\n')) != std::string::npos) {
        auto line = pending.substr(0, pos);
        pending.erase(0, pos + 1);
        {
          std::lock_guard lock(mutex_);
          events_.push_back(Json::parse(line, nullptr, false));
        }
        changed_.notify_all();
      }
    }
  }

  std::mutex listener_mutex_;
  Listener listener_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  std::thread reader_;
};

}  // namespace kestrin_test
