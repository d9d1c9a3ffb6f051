// What the two layout-worker benchmarks share: running a helper program and
// installing the built layout pack where the application looks for it.
#pragma once

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "managed_pdf2zh/install.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/profile.h"
#include "support/temp_dir.h"

namespace kestrin_bench {

// Runs a program to its end and answers its standard output; a failure ends
// the benchmark.
inline std::string run(const std::filesystem::path& program, std::vector<std::string> args) {
  kestrin_common::ChildProcess::Options options;
  options.program = program;
  options.args = std::move(args);
  auto out = kestrin_common::run_and_capture(options);
  if (!out || !out->success()) {
    fmt::print(stderr, "{} failed: {}\n", program.string(), out ? out->err : out.error());
    std::exit(1);
  }
  return out->out;
}

// Unpacks the built pack under `local_data_dir` and writes its manifest, as
// the installer leaves it, without timing or checking the install itself, and
// answers where it went.
inline managed_pdf2zh::layout::Pdf2zhLayout install_built_layout_pack(const std::filesystem::path& local_data_dir,
                                      const std::filesystem::path& archive) {
  const auto& profile = managed_pdf2zh::profile::current_profile();
  const auto layout = managed_pdf2zh::layout::Pdf2zhLayout::resolve(local_data_dir, profile);
  std::filesystem::create_directories(layout.pack_dir.parent_path());
  run("/usr/bin/tar", {"-xzf", archive.string(), "-C", layout.pack_dir.parent_path().string()});
  managed_pdf2zh::install::Pdf2zhPackManifest manifest;
  manifest.profile_id = std::string(profile.id);
  manifest.pack_filename = std::string(profile.pack_filename);
  manifest.sha256 = std::string(*profile.sha256);
  manifest.size_bytes = profile.size_bytes;
  manifest.unpacked_size_bytes = *profile.unpacked_size_bytes;
  manifest.file_count = *profile.file_count;
  manifest.engine_capability_schema_version = 1;
  manifest.engine_contract_version = 2;
  manifest.engine_revision = 1;
  manifest.capabilities = {"authoritative-render-slots", "durable-layout-cache",
                           "partial-page-accounting", "reusable-prepared-run"};
  kestrin_test::write_file(layout.manifest_path, managed_pdf2zh::install::manifest_text(manifest));
  return layout;
}

}  // namespace kestrin_bench
