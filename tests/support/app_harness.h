// The application as command functions see it: a headless shell that is never
// run, the shared states and a pool, with the data directory in a temporary
// folder. Enough for every command, which only needs the states, the pool and
// the directories.
#pragma once

#include <cstddef>
#include <filesystem>

#include "shell/app_handle.h"
#include "app/headless_shell.h"
#include "common/thread_pool.h"
#include "support/temp_dir.h"

namespace kestrin_test {

struct AppHarness {
  explicit AppHarness(std::size_t pool_threads = 2) : pool(pool_threads) {}

  TempDir dir;
  kestrin_app::HeadlessShell headless{[&] {
    kestrin_app::HeadlessShell::Options options;
    options.data_dir_override = dir.path();
    options.output_fd = -1;  // nothing here reads protocol lines
    return options;
  }()};
  kestrin_shell::StateRegistry states;
  kestrin_common::ThreadPool pool;
  kestrin_shell::AppHandle app{headless, states, pool};

  std::filesystem::path jobs_root() const { return *headless.app_data_dir() / "jobs"; }
};

}  // namespace kestrin_test
