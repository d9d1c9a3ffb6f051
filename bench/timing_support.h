// Timing for the benchmarks that print medians of wall and CPU time.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace kestrin_bench {

// The calling thread's CPU time, in milliseconds.
inline double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall time and the calling thread's CPU time of one call, in milliseconds.
// The machines these run on are shared, so the CPU time is the steadier figure.
struct Sample {
  double wall = 0;
  double cpu = 0;
};

template <class F>
Sample time_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_ms();
  f();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
          thread_cpu_ms() - cpu_start};
}

// The median of one of the two figures over the samples.
inline double median(const std::vector<Sample>& samples, double Sample::*field) {
  std::vector<double> values;
  for (const auto& s : samples) values.push_back(s.*field);
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The whole of a file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A "Vm…" line of /proc/<pid>/status, in MB.
inline double status_mb(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Reads a headless process's answer lines from `fd` into `out` until the one
// of `id`; false on a time-out of `timeout_ms` without output, or the end.
// Lines are looked at once, as they complete: a listing's line runs to
// megabytes.
inline bool await_answer(int fd, std::string& out, int id, int timeout_ms) {
  const std::string tag = "{\"id\":" + std::to_string(id) + ",";
  char buffer[65536];
  std::size_t line_start = 0;
  for (;;) {
    for (std::size_t end; (end = out.find('\n', line_start)) != std::string::npos;) {
      const bool found = out.compare(line_start, tag.size(), tag) == 0;
      line_start = end + 1;
      if (found) return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace kestrin_bench
