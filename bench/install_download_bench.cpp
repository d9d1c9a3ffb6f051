// The installer's two heavy steps beside the standard tools doing the same:
//   1. a download over loopback streamed into a file and hashed as it arrives
//      (the model download's transfer), against `curl -o` of the same file;
//   2. the SHA-256 of a 500 MB file (the re-hash of a partial download or a
//      present model), against `sha256sum`.
// Printed: seconds, MB/s and the ratio ours / tool for each, best of the runs.
//
// Run: install_download_bench [download MiB (default 256)] [hash MiB (default 500)] [runs (3)]

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/child_process.h"
#include "common/http_client.h"
#include "common/sha256.h"
#include "fakes/mirror_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace http = kestrin_common::http;
using Clock = std::chrono::steady_clock;

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 12345;
  for (auto& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

template <class F>
double best_seconds(int runs, F run) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

bool run_tool(const std::string& program, std::vector<std::string> args) {
  kestrin_common::ChildProcess::Options options;
  options.program = program;
  options.args = std::move(args);
  const auto output = kestrin_common::run_and_capture(options);
  return output && output->success();
}

void report(const char* what, double mib, double ours, double tool, const char* tool_name) {
  fmt::print("{}: ours {:.3f} s ({:.0f} MB/s), {} {:.3f} s ({:.0f} MB/s), ratio ours/{} {:.2f}\n",
             what, ours, mib / ours, tool_name, tool, mib / tool, tool_name, ours / tool);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t download_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t hash_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  kestrin_test::TempDir dir;

  {
    kestrin_test::MirrorServer server;
    kestrin_test::MirrorServer::File file{.body = pattern(download_mib << 20)};
    file.piece = 1 << 20;
    server.serve("/model.bin", std::move(file));
    const auto target = dir / "ours.part";
    const double ours = best_seconds(runs, [&] {
      fs::remove(target);
      kestrin_common::sha256::Hasher hasher;
      http::DownloadRequest request;
      request.url = server.url("/model.bin");
      request.file = target;
      request.proxy = http::Proxy::None;
      const auto done = http::download_to_file(request, hasher, kestrin_common::CancelFlag{});
      if (!done) std::abort();
      (void)hasher.hex_digest();
    });
    const double curl = best_seconds(runs, [&] {
      if (!run_tool("/usr/bin/curl", {"-s", "--noproxy", "*", "-o", (dir / "curl.bin").string(),
                                      server.url("/model.bin")})) {
        std::abort();
      }
    });
    report("download + hash over loopback", static_cast<double>(download_mib), ours, curl, "curl");
  }

  {
    const auto big = dir / "big.bin";
    {
      std::ofstream out(big, std::ios::binary);
      const auto block = pattern(1 << 20);
      for (std::size_t i = 0; i < hash_mib; ++i) out.write(block.data(), block.size());
    }
    const double ours = best_seconds(runs, [&] {
      if (!kestrin_common::sha256::hash_file(big)) std::abort();
    });
    const double tool = best_seconds(runs, [&] {
      if (!run_tool("/usr/bin/sha256sum", {big.string()})) std::abort();
    });
    report("SHA-256 of a file", static_cast<double>(hash_mib), ours, tool, "sha256sum");
  }
  return 0;
}
