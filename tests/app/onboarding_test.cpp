// The onboarding decision over real files: the state file in its forms, the
// default runtime profile's model and the layout pack on disk, the size
// figures, the state's written form and its atomic write, and the clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/onboarding.h"
#include "common/atomic_file.h"
#include "common/clock.h"
#include "managed_pdf2zh/profile.h"
#include "managed_vesk/layout.h"
#include "managed_vesk/profile.h"
#include "support/app_harness.h"
#include "support/scoped_env.h"
#include "../managed_pdf2zh/pdf2zh_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace onboarding = kestrin_app::onboarding;
using kestrin_test::AppHarness;
using kestrin_test::read_file;
using kestrin_test::write_file;

// Taken from the profiles when the test program starts, so the totals in the table follow them.
// The pack size is optional in its profile and is dereferenced unchecked.
const std::uint64_t kModelSize = managed_vesk::profile::default_profile().modelSizeBytes;
const std::uint64_t kPackSize = *managed_pdf2zh::profile::current_profile().size_bytes;

fs::path local_dir(const AppHarness& h) { return *h.headless.app_local_data_dir(); }

// Sixteen bytes stand in for a model of about 500 MB, and the table still expects modelInstalled
// to be true: being at the layout's path counts, not the size.
void put_model(const AppHarness& h) {
  const auto layout = managed_vesk::layout::RuntimeLayout::resolve(
      local_dir(h), managed_vesk::profile::default_profile());
  write_file(layout.modelFile, "GGUF placeholder");
}

TEST(OnboardingDecision, TableOfStateModelAndPack) {
  // Pins the profile that the rows are built on, so a changed default shows up here and not as a
  // series of odd mismatches below.
  ASSERT_EQ(managed_vesk::profile::default_profile().id, "linux-x64-llamacpp-vulkan");
  ASSERT_EQ(kModelSize, 501498208u);
  // The pack profile's download size is that of the archive this build makes.
  ASSERT_GT(kPackSize, 0u);

  struct Case {
    const char* name;
    // Kept apart from an empty or broken text, which would be a file that exists but cannot be
    // read as a state.
    std::optional<std::string> state_file;  // none: no file
    bool model;
    bool pack;
    bool needs;
    bool returning;
    // What is still missing, regardless of the state file: both sizes on a bare machine, just the
    // pack size when the model is there, 0 when both are.
    std::uint64_t to_download;
  };
  // The two texts differ in the skip flag, and that decides whether a missing model matters:
  // skipped needs no onboarding, kept does.
  const std::string done_skipped = R"({"completed":true,"completedAt":null,"skippedLocalInstall":true})";
  const std::string done_kept = R"({"completed":true,"completedAt":"2024-02-29T23:59:59Z","skippedLocalInstall":false})";
  // A file that cannot be read strictly counts as no completion: cut-off or trailing text, a
  // missing or repeated key, a wrong type, an array of two. A missing completedAt is accepted. The
  // row with the model missing and nothing skipped shows that needing onboarding and being a
  // returning user can both be true.
  const std::vector<Case> cases = {
      {"fresh machine", std::nullopt, false, false, true, false, kModelSize + kPackSize},
      {"broken file", std::string("{\"completed\":tru"), false, false, true, false,
       kModelSize + kPackSize},
      {"trailing text", done_skipped + " x", false, true, true, false, kModelSize},
      {"missing skippedLocalInstall", std::string(R"({"completed":true})"), true, false, true,
       false, kPackSize},
      {"missing completed", std::string(R"({"skippedLocalInstall":true})"), false, false, true,
       false, kModelSize + kPackSize},
      {"completed twice", std::string(R"({"completed":true,"completed":true,"skippedLocalInstall":true})"),
       false, false, true, false, kModelSize + kPackSize},
      {"wrong type", std::string(R"({"completed":"yes","skippedLocalInstall":true})"), false,
       false, true, false, kModelSize + kPackSize},
      {"completed and skipped, nothing installed", done_skipped, false, false, false, true,
       kModelSize + kPackSize},
      {"completed, model missing, not skipped", done_kept, false, true, true, true, kModelSize},
      {"completed with the model", done_kept, true, false, false, true, kPackSize},
      {"completed, everything installed", done_kept, true, true, false, true, 0},
      {"array form", std::string(" [true, null, true]\n"), false, false, false, true,
       kModelSize + kPackSize},
      {"array of two", std::string("[true, null]"), true, true, true, false, 0},
      {"other keys ignored",
       std::string(R"({"x":[1],"completed":true,"skippedLocalInstall":true})"), true, true,
       false, true, 0},
      {"not completed, model present", std::string(R"({"completed":false,"skippedLocalInstall":true})"),
       true, true, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row, so neither files nor state carry over to the next.
    AppHarness h;
    if (c.state_file) write_file(local_dir(h) / "onboarding.json", *c.state_file);
    if (c.model) put_model(h);
    // The script handed to the fake pack just exits with 1, and the pack still counts as
    // installed: the rows that have it expect no pack size to download.
    if (c.pack) kestrin_test::install_fake_pack(local_dir(h), "exit 1\n");
    const auto d = onboarding::decide(h.app);
    EXPECT_EQ(d.needsOnboarding, c.needs);
    EXPECT_EQ(d.isReturningUser, c.returning);
    // A returning user is one whose stored state says completed, whether or not onboarding is
    // needed again.
    EXPECT_EQ(d.state.completed, c.returning);
    EXPECT_EQ(d.modelInstalled, c.model);
    EXPECT_EQ(d.modelSizeBytes, kModelSize);
    EXPECT_EQ(d.localInstallSizeBytes, c.to_download);
  }
}

TEST(OnboardingDecision, CompactFormWithStateAsRead) {
  AppHarness h;
  // The array holds completed, completedAt and skippedLocalInstall by position. The decision
  // writes them out again under their names, with the time unchanged.
  write_file(local_dir(h) / "onboarding.json", "[true, \"2024-03-01T00:00:00Z\", false]");
  const auto text = kestrin_common::strict_json::compact_text(onboarding::decide(h.app));
  EXPECT_EQ(text, fmt::format(R"({{"state":{{"completed":true,"completedAt":"2024-03-01T00:00:00Z",)"
                              R"("skippedLocalInstall":false}},"modelInstalled":false,)"
                              R"("needsOnboarding":true,"modelSizeBytes":{},)"
                              R"("localInstallSizeBytes":{},"isReturningUser":true}})",
                              kModelSize, kModelSize + kPackSize));
}

TEST(OnboardingState, WrittenFormAndReadBack) {
  onboarding::OnboardingState state{true, "2024-02-29T23:59:59Z", false};
  EXPECT_EQ(onboarding::state_text(state),
            "{\n  \"completed\": true,\n  \"completedAt\": \"2024-02-29T23:59:59Z\",\n"
            "  \"skippedLocalInstall\": false\n}");
  // Written text must read back to an equal state, otherwise a completed onboarding would be lost
  // at the next start.
  EXPECT_EQ(onboarding::parse_state(onboarding::state_text(state)), state);
  // An absent time is written as null; the key stays in the file.
  onboarding::OnboardingState none{false, std::nullopt, true};
  EXPECT_EQ(onboarding::state_text(none),
            "{\n  \"completed\": false,\n  \"completedAt\": null,\n  \"skippedLocalInstall\": true\n}");
}

TEST(OnboardingState, SaveReplacesTheFileWholeAndKeepsTheOldOneOnFailure) {
  AppHarness h;
  const fs::path file = local_dir(h) / "onboarding.json";
  // The directory must not exist yet, so that the save below shows it being created.
  ASSERT_FALSE(fs::exists(local_dir(h)));
  onboarding::OnboardingState first{true, "2024-02-29T23:59:59Z", true};
  ASSERT_TRUE(onboarding::save(h.app, first));
  EXPECT_EQ(read_file(file), onboarding::state_text(first));

  // A write that fails before its rename leaves the stored state as it was:
  // the new text never goes into the file itself.
  kestrin_common::atomic_file::set_fault_hook(
      [](kestrin_common::atomic_file::Step step, const fs::path&) {
        // The hook's result is an errno value for the step: 0 lets it go on, EIO makes the rename
        // fail after the new text has been written elsewhere.
        return step == kestrin_common::atomic_file::Step::Rename ? EIO : 0;
      });
  auto failed = onboarding::save(h.app, {false, std::nullopt, false});
  // The hook is global. It is cleared before the ASSERT, which could return early and leave later
  // saves in this process failing.
  kestrin_common::atomic_file::set_fault_hook({});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("无法写入 onboarding state: ")) << failed.error();
  EXPECT_EQ(read_file(file), onboarding::state_text(first));
  // Read through the decision as well, so the old state is not just present but still usable.
  EXPECT_EQ(onboarding::decide(h.app).state, first);

  // A file in place of the directory.
  AppHarness blocked;
  // A plain file takes the place of the application's data directory, so creating it fails. The
  // message names that step, unlike the write failure above.
  write_file(blocked.dir.path() / "com.kestrin.desktop", "not a directory");
  auto refused = onboarding::save(blocked.app, first);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("无法创建 app 数据目录: ")) << refused.error();
}

TEST(OnboardingClock, IsoNowFromTheFrozenClock) {
  // Chosen around leap days: the last second of 29 February 2024 and the second after it, 29
  // February in 2000, and the end of 28 February in 2100, which is no leap year. 0 is the epoch
  // itself.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {1709251199, "2024-02-29T23:59:59Z"},
      {1709251200, "2024-03-01T00:00:00Z"},
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
  };
  for (const auto& [seconds, text] : cases) {
    // The clock is frozen 999 ms into the second, and the text must still show that second:
    // 1709251199999 ms gives 23:59:59, so fractions are cut off, not rounded.
    kestrin_common::freeze_clock_at(seconds * 1000 + 999);
    EXPECT_EQ(onboarding::iso_now(), text);
  }
  // The frozen clock is shared by the whole process. The loop uses EXPECT alone, so this line is
  // reached even after a mismatch.
  kestrin_common::thaw_clock();
}

TEST(OnboardingCommands, WithoutDeclaredWindowsTheStateIsStillStored) {
  AppHarness h;  // a shell that declares no window
  kestrin_common::freeze_clock_at(1709251199000);
  auto answer = onboarding::complete_onboarding_and_open_main(h.app, {true});
  // Thawed before the ASSERT, so a failure cannot leave the clock frozen for other tests.
  kestrin_common::thaw_clock();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "主窗口未声明 (期望 label = 'main')。");
  // The error concerns the window alone. The state was saved before the window was looked for, so
  // the user's choice survives and is not asked for again.
  EXPECT_EQ(onboarding::decide(h.app).state,
            (onboarding::OnboardingState{true, "2024-02-29T23:59:59Z", true}));
  EXPECT_FALSE(onboarding::decide(h.app).needsOnboarding);

  // Reopening has a message of its own for its missing window; it changes no stored state.
  auto reopen = onboarding::reopen_onboarding_window(h.app);
  ASSERT_FALSE(reopen);
  EXPECT_EQ(reopen.error(), "onboarding 窗口未声明。");
}

}  // namespace
