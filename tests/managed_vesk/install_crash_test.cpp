// The application killed with SIGKILL in the middle of a repair: the installed
// model was never touched, and the next install resumes and succeeds.
#include <csignal>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "fakes/mirror_server.h"
#include "install_fixture.h"
#include "managed_vesk/download.h"

namespace kestrin_test {
namespace {

namespace fs = std::filesystem;

TEST(InstallCrashTest, KilledInstallLeavesTheOldModelAndTheNextOneResumes) {
  MirrorServer server;
  InstallHarness h;
  TestProfile profile;

  // The installed model, version 1.
  const auto v1 = pattern_bytes(200000, 1);
  server.serve("/m/model.gguf", {.body = v1});
  profile.modelUrls = {server.url("/m/model.gguf")};
  profile.modelSizeBytes = v1.size();
  profile.modelSha256 = sha256_hex(v1);
  const auto layout = h.layout(profile.row());
  ASSERT_TRUE(h.install(profile.row()).has_value());
  const auto manifest_v1 = read_file(layout.modelManifest);

  // Version 2 is served, and the answer stalls halfway.
  const auto v2 = pattern_bytes(1500000, 2);
  MirrorServer::File stalled{.body = v2};
  stalled.stall_after = 600000;
  server.serve("/m/model.gguf", stalled);

  kestrin_common::ChildProcess::Options options;
  options.program = KESTRIN_INSTALL_DRIVER;
  options.args = {(h.dir / "data").string(), server.url("/m/model.gguf"), sha256_hex(v2),
                  std::to_string(v2.size()), "repair"};
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Null;
  options.stderr_mode = kestrin_common::ChildProcess::Stdio::Null;
  auto child = kestrin_common::ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto partial = managed_vesk::install::with_suffix(layout.modelFile, ".part");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (fs::file_size(partial, ec) != 600000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(fs::file_size(partial, ec), 600000u);
  child->signal_group(SIGKILL);
  child->wait();

  EXPECT_EQ(read_file(layout.modelFile), v1);
  EXPECT_EQ(read_file(layout.modelManifest), manifest_v1);

  // The next install (a new application) picks up where the killed one was.
  server.serve("/m/model.gguf", {.body = v2});
  profile.modelSizeBytes = v2.size();
  profile.modelSha256 = sha256_hex(v2);
  const auto result = h.install(profile.row(), {.repair = false});
  // Without repair the present model is checked first: version 1 fails the
  // version 2 digest, is moved aside, and the download resumes.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(layout.modelFile), v2);
  const auto gets = server.requests("GET", "/m/model.gguf");
  EXPECT_EQ(gets.back().range, "bytes=600000-");
  EXPECT_EQ(nlohmann::json::parse(read_file(layout.modelManifest))["sha256"], sha256_hex(v2));
}

}  // namespace
}  // namespace kestrin_test
