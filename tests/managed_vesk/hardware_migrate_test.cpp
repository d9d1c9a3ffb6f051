/*
 * Checks two things done on the user's machine: deciding whether its GPU can run a profile, and
 * deleting model files that are no longer used. The GPU half first feeds listing text straight to
 * the parser, then runs the whole inspection against a shell script placed on a PATH narrowed to
 * one temporary directory. The migration half builds a legacy directory, or a link in its place,
 * under a temporary root and compares the returned byte count, the text on stderr and what remains
 * on disk. Each test sets up its own state, and a stderr capture has to be closed before the next
 * one is opened.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "managed_vesk/hardware.h"
#include "managed_vesk/migrate.h"
#include "managed_vesk/profile.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/answer_text.h"

namespace {

namespace fs = std::filesystem;
using managed_vesk::hardware::judge_gpu_listing;

// The GPU and capability are empty only when no line could be parsed. A GPU that is too old still
// fills both, because the message names it.
struct ListingCase {
  std::string name;
  std::string output;
  bool supported;
  std::optional<std::string> gpu;
  std::optional<std::string> capability;
  std::string message;
};

const std::string kNoGpu =
    "未检测到可用的 NVIDIA CUDA GPU。VESK Lightning 仅支持 SM75 或更新的 NVIDIA GPU。";

TEST(HardwareCheck, GpuListingTable) {
  // The name ends at the last comma, so "NVIDIA A100, PCIe, 80GB, 8.0" keeps its two inner commas.
  // Major and minor are compared as numbers: 12.0 passes, although as text it would sort before
  // 7.5. The SM label is the capability with its dot removed, so 8.6 gives SM86 and +8.+6 gives
  // SM+8+6. Lines without a comma or a dot, with a negative or non-numeric part, or with a number
  // as large as 99999999999 are skipped and do not end the search.
  const ListingCase cases[] = {
      {"exactly SM75", "Tesla T4, 7.5\n", true, "Tesla T4", "7.5", "已检测到 Tesla T4（SM75）。"},
      {"second GPU qualifies", "GeForce GTX 1080, 6.1\r\nRTX A4000, 8.6\n", true, "RTX A4000",
       "8.6", "已检测到 RTX A4000（SM86）。"},
      {"two-digit major", "Big GPU, 12.0", true, "Big GPU", "12.0", "已检测到 Big GPU（SM120）。"},
      {"too old", "GeForce GTX 1080, 6.1\n", false, "GeForce GTX 1080", "6.1",
       "检测到 GeForce GTX 1080（计算能力 6.1），但 VESK Lightning 需要 SM75 或更新的 NVIDIA GPU。"},
      {"7.4 is below 7.5", "Old, 7.4\n", false, "Old", "7.4",
       "检测到 Old（计算能力 7.4），但 VESK Lightning 需要 SM75 或更新的 NVIDIA GPU。"},
      {"commas inside the name", "NVIDIA A100, PCIe, 80GB, 8.0\n", true, "NVIDIA A100, PCIe, 80GB",
       "8.0", "已检测到 NVIDIA A100, PCIe, 80GB（SM80）。"},
      {"plus signs are digits' sign", "G, +8.+6\n", true, "G", "+8.+6", "已检测到 G（SM+8+6）。"},
      {"unusable lines only", "\n  \nno comma here\nG, 86\nG, 8.x\nG, -8.6\nG, 99999999999.0\n",
       false, std::nullopt, std::nullopt, kNoGpu},
      {"unusable lines before a good one", "garbage\nG, x.1\nT4, 7.5\n", true, "T4", "7.5",
       "已检测到 T4（SM75）。"},
      {"empty output", "", false, std::nullopt, std::nullopt, kNoGpu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = judge_gpu_listing(c.output);
    EXPECT_EQ(r.supported, c.supported);
    EXPECT_EQ(r.gpuName, c.gpu);
    EXPECT_EQ(r.computeCapability, c.capability);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(HardwareCheck, NonCudaRowsPassWithoutRunningAnything) {
  // With no usable directory on PATH the tool cannot be found, so a supported answer shows that
  // the default profile does not depend on it.
  kestrin_test::ScopedEnv path("PATH", "/nonexistent");
  const auto r = managed_vesk::get_managed_vesk_hardware_support();
  EXPECT_TRUE(r.supported);
  EXPECT_EQ(r.message, "Vulkan-capable GPU or CPU fallback");
  // Empty optionals have to appear as null and not be left out, and the comparison is on text, so
  // the field order counts too.
  EXPECT_EQ(kestrin_test::answer_text(r),
            R"({"supported":true,"gpuName":null,"computeCapability":null,)"
            R"("message":"Vulkan-capable GPU or CPU fallback"})");
}

// A stand-in for NVIDIA's tool on PATH that checks its two arguments.
void install_tool(const fs::path& dir, const std::string& body) {
  // The script exits with 9 unless it gets exactly these two arguments, so a changed command line
  // shows up as a failing tool and not as a passing test.
  kestrin_test::write_file(dir / "nvidia-smi",
                           "#!/bin/sh\n"
                           "[ \"$1\" = --query-gpu=name,compute_cap ] || exit 9\n"
                           "[ \"$2\" = --format=csv,noheader,nounits ] || exit 9\n"
                           "[ $# -eq 2 ] || exit 9\n" +
                               body);
  // Without the execute bit the script could not be started, which would look the same as a
  // missing tool.
  fs::permissions(dir / "nvidia-smi", fs::perms::owner_all);
}

TEST(HardwareCheck, CudaRowRunsTheToolFromPath) {
  const auto& cuda = *managed_vesk::profile::profile_by_id("linux-x64-vesk-lightning-cuda");
  kestrin_test::TempDir dir;
  // PATH holds nothing but this directory, so a real tool on the machine cannot answer. The script
  // still runs, since /bin/sh is named by its full path and the shell has echo and [ built in.
  kestrin_test::ScopedEnv path("PATH", dir.path().string());

  // Not installed: it cannot be started.
  EXPECT_EQ(managed_vesk::hardware::inspect(cuda).message,
            "无法读取 NVIDIA GPU 信息。请确认显卡驱动已正确安装。");

  install_tool(dir.path(), "echo 'NVIDIA GeForce RTX 3060, 8.6'\n");
  // The same profile failed a moment ago, so the earlier failure must not be remembered between
  // calls.
  auto ok = managed_vesk::hardware::inspect(cuda);
  EXPECT_TRUE(ok.supported);
  EXPECT_EQ(ok.gpuName, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(ok.message, "已检测到 NVIDIA GeForce RTX 3060（SM86）。");

  // A failing tool gives the driver message even though it printed a GPU.
  install_tool(dir.path(), "echo 'NVIDIA GeForce RTX 3060, 8.6'\nexit 4\n");
  auto failed = managed_vesk::hardware::inspect(cuda);
  EXPECT_FALSE(failed.supported);
  // The printed line would parse as a good GPU, yet the exit status of 4 outweighs it and no name
  // is passed on.
  EXPECT_FALSE(failed.gpuName);
  EXPECT_EQ(failed.message, "NVIDIA 驱动未能返回 GPU 信息。请更新驱动后重试。");
}

TEST(Migration, NothingToDoPrintsNothing) {
  kestrin_test::TempDir dir;
  testing::internal::CaptureStderr();
  EXPECT_EQ(managed_vesk::migrate::run_migrations_in(dir.path()), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Migration, RemovesTheLegacyDirectoryAndCountsItsFiles) {
  kestrin_test::TempDir dir;
  const fs::path legacy = dir.path() / "managed-vesk" / "models" / "vesk-translate-1.5b-nf4";
  // The files add up to 1153444 bytes. Divided by 1048576 that is 1.1, as the message says, while
  // a division by one million would round to 1.2.
  kestrin_test::write_file(legacy / "model.prefab", std::string(1048576 + 104858, 'm'));
  kestrin_test::write_file(legacy / "sub" / "vocab.txt", std::string(10, 'v'));
  // A link inside points outside the tree: neither followed nor counted.
  kestrin_test::write_file(dir.path() / "keep" / "big", std::string(5000000, 'k'));
  // The 5000000 bytes behind this link would change both the count and the message if it were
  // followed.
  fs::create_directory_symlink(dir.path() / "keep", legacy / "link");
  const std::uint64_t expected = 1048576 + 104858 + 10;

  testing::internal::CaptureStderr();
  EXPECT_EQ(managed_vesk::migrate::run_migrations_in(dir.path()), expected);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "[vesk-migrate] removed " + legacy.string() +
                      " (WebVESK 1.5B 模型（已被 MLX 0.4B 取代，beta.8 起不再使用）) — 1.1 MB "
                      "reclaimed\n[vesk-migrate] reclaimed 1.1 MB total from legacy artifacts\n");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(dir.path() / "keep" / "big"));
  // Idempotent: the next start finds nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(managed_vesk::migrate::run_migrations_in(dir.path()), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A return value of 0 does not mean that nothing was removed: the empty directory goes and gets
// its line, but with no bytes reclaimed the closing total is left out.
TEST(Migration, EmptyDirectoryGivesTheRemovedLineOnly) {
  kestrin_test::TempDir dir;
  const fs::path legacy = dir.path() / "managed-vesk" / "models" / "vesk-translate-1.5b-nf4";
  fs::create_directories(legacy);
  testing::internal::CaptureStderr();
  EXPECT_EQ(managed_vesk::migrate::run_migrations_in(dir.path()), 0u);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("— 0.0 MB reclaimed\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("total"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(legacy));
}

TEST(Migration, ALinkRemovesOnlyTheLinkAndCountsItsOwnSize) {
  kestrin_test::TempDir dir;
  const fs::path models = dir.path() / "managed-vesk" / "models";
  kestrin_test::write_file(dir.path() / "elsewhere" / "model.prefab", std::string(4096, 'm'));
  fs::create_directories(models);
  const fs::path target_text = dir.path() / "elsewhere";
  // Here the legacy path is itself a link, unlike the earlier test where a link lay inside the
  // directory and added nothing to the count.
  fs::create_directory_symlink(target_text, models / "vesk-translate-1.5b-nf4");
  testing::internal::CaptureStderr();
  // The link's own size is the length of the path it holds.
  EXPECT_EQ(managed_vesk::migrate::run_migrations_in(dir.path()), target_text.string().size());
  // The text is not needed, but the call must stay: it ends the capture, and only one can be open
  // at a time.
  testing::internal::GetCapturedStderr();
  // symlink_status looks at the link itself. A plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(models / "vesk-translate-1.5b-nf4")));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "model.prefab"));
}

// A link whose target is missing counts as nothing to migrate: zero bytes, no output, and the link
// stays.
TEST(Migration, ADanglingLinkIsLeftAlone) {
  kestrin_test::TempDir dir;
  const fs::path models = dir.path() / "managed-vesk" / "models";
  fs::create_directories(models);
  fs::create_directory_symlink(dir.path() / "gone", models / "vesk-translate-1.5b-nf4");
  testing::internal::CaptureStderr();
  EXPECT_EQ(managed_vesk::migrate::run_migrations_in(dir.path()), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // exists would be false for a dangling link as well as for a removed one, so only is_symlink can
  // tell that it is still there.
  EXPECT_TRUE(fs::is_symlink(models / "vesk-translate-1.5b-nf4"));
}

}  // namespace
