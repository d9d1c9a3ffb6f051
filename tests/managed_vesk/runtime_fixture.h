// A test runtime under a temporary data directory: the fake model server
// copied in as the profile's server program (with its knobs in a file beside
// it), a placeholder model file, and helpers to look for processes that run
// that program.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_server.h"
#include "managed_vesk/layout.h"
#include "managed_vesk/profile.h"
#include "managed_vesk/registry.h"
#include "support/app_harness.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kestrin_test {

// Copies the fake server to `program` and writes its knobs beside it.
inline void install_fake_server(const std::filesystem::path& program, const std::string& knobs) {
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(fake_model_server_path(), program,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  write_file(program.string() + ".knobs", knobs);
}

// Process ids of the running processes whose executable is the file `program`.
inline std::vector<pid_t> processes_running(const std::filesystem::path& program) {
  std::vector<pid_t> found;
  struct stat wanted {};
  if (::stat(program.c_str(), &wanted) != 0) return found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat exe {};
    if (::stat(("/proc/" + name + "/exe").c_str(), &exe) != 0) continue;
    if (exe.st_dev != wanted.st_dev || exe.st_ino != wanted.st_ino) continue;
    // A zombie still names its executable; only living processes count.
    std::ifstream status("/proc/" + name + "/status");
    std::string line;
    bool zombie = false;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
    }
    if (!zombie) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  ::closedir(proc);
  return found;
}

// Whether the process `pid` is alive and still runs the file `program`: under
// load the system may hand a reaped server's pid to an unrelated process.
inline bool process_runs(pid_t pid, const std::filesystem::path& program) {
  const auto running = processes_running(program);
  return std::find(running.begin(), running.end(), pid) != running.end();
}

inline bool process_alive(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  return false;
}

// Waits (generously) for a condition that should come true.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

inline std::vector<std::string> proc_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return args;
}

// The application with a runtime registry, its data under a temporary folder,
// and the llama.cpp profile's runtime in place.
struct RuntimeFixture {
  RuntimeFixture() {
    (void)harness.states.manage(registry_owner);
    write_file(resources.path() / "placeholder", "");
  }

  const managed_vesk::RuntimeProfile& profile() const {
    return managed_vesk::profile::default_profile();
  }
  managed_vesk::layout::RuntimeLayout layout() const {
    return managed_vesk::layout::RuntimeLayout::resolve(*harness.headless.app_local_data_dir(),
                                                        profile());
  }
  std::filesystem::path server() const { return *layout().runtimeServer; }
  std::filesystem::path model() const { return layout().modelFile; }

  void install(const std::string& knobs = "") {
    install_fake_server(server(), knobs);
    write_file(model(), "GGUF placeholder");
  }
  void set_knobs(const std::string& knobs) { write_file(server().string() + ".knobs", knobs); }

  // The resource searches must not wander into the build tree.
  TempDir resources;
  ScopedEnv resource_env{"KESTRIN_RESOURCE_DIR", (resources.path() / "res").string()};
  AppHarness harness{4};
  std::shared_ptr<managed_vesk::ManagedVeskRuntimeRegistry> registry_owner =
      std::make_shared<managed_vesk::ManagedVeskRuntimeRegistry>();
  managed_vesk::ManagedVeskRuntimeRegistry& registry = *registry_owner;
  const kestrin_shell::AppHandle& app = harness.app;
};

}  // namespace kestrin_test
