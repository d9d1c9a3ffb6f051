// Start-up of `kestrin --headless` to its first answer.
//
// Each round starts the built executable with a fresh home (onboarding done,
// no jobs), sends `list_kestrin_jobs` at once and waits for the answer line;
// the time from the start of the process to that line is the figure, the
// median of the rounds. Beside it: the shared libraries the process has
// mapped by then (from /proc/<pid>/maps).
//
// Run: headless_start_bench [rounds] [other kestrin executable]   (default 15)
// With a second executable (an earlier build), both are started in turns and
// both figures printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "common/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t mapped_libraries(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libraries;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libraries.insert(path);
  }
  return libraries.size();
}

// Starts `program --headless`, sends one command and waits for its answer
// line: the milliseconds from the start to the answer, and the libraries the
// process has mapped by then.
std::pair<double, std::size_t> one_start(const std::string& program) {
  kestrin_test::TempDir home;
  kestrin_test::write_file(home.path() / "data/com.kestrin.desktop/onboarding.json",
                           R"({"completed":true,"completedAt":null,"skippedLocalInstall":true})");
  kestrin_common::ChildProcess::Options options;
  options.program = program;
  options.args = {"--headless"};
  options.stdin_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.env_overrides["HOME"] = home.path().string();
  options.env_overrides["XDG_DATA_HOME"] = (home.path() / "data").string();
  const auto start = Clock::now();
  auto child = kestrin_common::ChildProcess::spawn(options);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), child.error().c_str());
    std::exit(1);
  }
  const std::string line = "{\"id\":1,\"cmd\":\"list_kestrin_jobs\",\"args\":{}}\n";
  (void)::write(child->stdin_fd(), line.data(), line.size());
  std::string out;
  char buffer[4096];
  while (out.find("\"id\":1") == std::string::npos || out.find('\n') == std::string::npos) {
    pollfd fd{child->stdout_fd(), POLLIN, 0};
    if (::poll(&fd, 1, 30000) <= 0) break;
    const ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (out.find("\"ok\"") == std::string::npos) {
    std::fprintf(stderr, "unexpected answer from %s: %s\n", program.c_str(), out.c_str());
    std::exit(1);
  }
  const std::size_t libraries = mapped_libraries(child->pid());
  child->close_stdin();
  (void)child->wait_for(std::chrono::seconds(30));
  return {ms, libraries};
}

void report(const std::string& program, std::vector<double> ms, std::size_t libraries) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s --headless, start to first answer: %.1f ms median of %zu (min %.1f, max %.1f); "
              "%zu shared libraries mapped\n",
              program.c_str(), ms[ms.size() / 2], ms.size(), ms.front(), ms.back(), libraries);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::vector<std::string> programs{KESTRIN_BINARY};
  if (argc > 2) programs.emplace_back(argv[2]);
  std::vector<std::vector<double>> ms(programs.size());
  std::vector<std::size_t> libraries(programs.size());
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      const auto [took, mapped] = one_start(programs[p]);
      ms[p].push_back(took);
      libraries[p] = mapped;
    }
  }
  for (std::size_t p = 0; p < programs.size(); ++p) report(programs[p], ms[p], libraries[p]);
  return 0;
}
