// Start-up of `kestrin --headless` to its first answer.
//
// Each round starts the built executable with a fresh home (onboarding done,
// no jobs), sends `list_kestrin_jobs` at once and waits for the answer line;
// the time from the start of the process to that line is the figure, the
// median of the rounds. Beside it: the shared libraries the process has
// mapped by then (from /proc/<pid>/maps).
//
// Run: headless_start_bench [rounds]   (default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/headless_driver.h"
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::vector<double> ms;
  std::size_t libraries = 0;
  for (int i = 0; i < rounds; ++i) {
    kestrin_test::TempDir home;
    kestrin_test::write_file(home.path() / "data/com.kestrin.desktop/onboarding.json",
                             R"({"completed":true,"completedAt":null,"skippedLocalInstall":true})");
    const auto start = Clock::now();
    kestrin_test::HeadlessDriver driver(home.path());
    const auto answer = driver.call("list_kestrin_jobs");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!answer.contains("ok")) {
      std::fprintf(stderr, "unexpected answer: %s\n", answer.dump().c_str());
      return 1;
    }
    libraries = mapped_libraries(driver.process().pid());
    driver.close_input();
    (void)driver.wait_exit();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("kestrin --headless, start to first answer: %.1f ms median of %d (min %.1f, max %.1f)\n",
              ms[ms.size() / 2], rounds, ms.front(), ms.back());
  std::printf("shared libraries mapped at the first answer: %zu\n", libraries);
  return 0;
}
