/*
 * Keeps the start-up arguments and a restart flag, and replaces the running process through execv.
 * The arguments must be remembered before `exec` reads them; only the flag is atomic, so the list
 * must not be written while another thread uses it.
 */
#include "app/restart.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/instance_lock.h"

namespace kestrin_app::restart {

namespace {

std::vector<std::string> g_arguments;
std::atomic<bool> g_requested{false};

}  // namespace

void remember_arguments(int argc, char** argv) {
  g_arguments.clear();
  for (int i = 1; i < argc; ++i) g_arguments.emplace_back(argv[i]);
}

void request() { g_requested.store(true); }

bool requested() { return g_requested.load(); }

std::string exec(const std::filesystem::path& executable) {
  release_instance_lock();
  std::fprintf(stderr, "[app] restarting into %s\n", executable.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // The log is standard error, redirected into its file: on disk before the
  // new process rotates it.
  ::fdatasync(STDERR_FILENO);

  std::vector<std::string> args;
  args.push_back(executable.string());
  args.insert(args.end(), g_arguments.begin(), g_arguments.end());
  // These pointers borrow from the strings in `args`, so they are taken once it is complete:
  // growing it later could move them.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  // Taken before the next print, which may change errno.
  const std::string reason = std::strerror(errno);
  std::fprintf(stderr, "[app] cannot start %s again: %s\n", executable.c_str(), reason.c_str());
  std::fflush(stderr);
  return reason;
}

}  // namespace kestrin_app::restart
