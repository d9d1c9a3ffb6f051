// The application killed with SIGKILL at each step of a pack replacement: the
// next start finds either the previous pack or the new one, whole and ready,
// never a mixture and never no pack at all.
#include <signal.h>

#include <gtest/gtest.h>

#include "install_support.h"
#include "support/headless_driver.h"

namespace kestrin_test {
namespace {

TEST(Pdf2zhInstallCrash, AKilledReplacementLeavesTheOldOrTheNewPackWhole) {
  TempDir shared;
  const auto v2 = derived_pack(shared / "v2", shared / "v2.tar.gz", [](const fs::path& pack) {
    write_file(pack / "VERSION-2", "two");
    // A pack that ships its own record: the install's record replaces it.
    write_file(pack / "manifest.json", "{}");
    fs::remove_all(pack / "assets" / "babeldoc" / "fonts" / "GoNotoKurrent-Regular.ttf");
    write_file(pack / "assets" / "babeldoc" / "fonts" / "GoNotoKurrent-Regular.ttf", "v2 font");
  });
  const auto v2_listing = tree_listing(shared / "v2" / "linux-x64");

  // Steps before the commit of the swap give back the old pack; from the
  // commit on, the new one stays.
  const std::vector<std::pair<std::string, bool>> steps = {
      {"move-aside", false},      {"move-in", false},       {"manifest-temp", false},
      {"manifest-replace", false}, {"commit-pack", false},  {"remove-backup", true},
      {"commit-manifest", true}};
  for (const auto& [step, expect_new] : steps) {
    SCOPED_TRACE(step);
    TempDir home;
    const fs::path local = home / "xdg-data" / "com.kestrin.desktop";
    const auto layout = install_built_pack(local);
    const auto v1_listing = tree_listing(layout.pack_dir);
    const auto v1_manifest = read_file(layout.manifest_path);
    ASSERT_NE(v1_listing, v2_listing);

    kestrin_common::ChildProcess::Options options;
    options.program = KESTRIN_PDF2ZH_INSTALL_DRIVER;
    options.args = {local.string(), (shared / "v2.tar.gz").string(), step};
    options.stdout_mode = kestrin_common::ChildProcess::Stdio::Null;
    options.stderr_mode = kestrin_common::ChildProcess::Stdio::Null;
    auto child = kestrin_common::ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    child->wait();
    ASSERT_TRUE(child->wait_status().has_value());
    ASSERT_TRUE(WIFSIGNALED(*child->wait_status()));
    ASSERT_EQ(WTERMSIG(*child->wait_status()), SIGKILL);

    // The next start of the application.
    HeadlessDriver driver(home.path());
    ASSERT_EQ(driver.data_dir() / "com.kestrin.desktop", local);
    const auto status = driver.call("get_pdf2zh_status")["ok"];
    EXPECT_EQ(status["state"], "installed") << status;
    if (expect_new) {
      EXPECT_EQ(tree_listing(layout.pack_dir), v2_listing);
      EXPECT_EQ(Json::parse(read_file(layout.manifest_path))["customPack"], true);
    } else {
      EXPECT_EQ(tree_listing(layout.pack_dir), v1_listing);
      EXPECT_EQ(read_file(layout.manifest_path), v1_manifest);
    }
    EXPECT_TRUE(leftovers(layout).empty()) << testing::PrintToString(leftovers(layout));
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace kestrin_test
