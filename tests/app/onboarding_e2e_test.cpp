// Start-up, dock re-open and the onboarding, reset and PDF cancel commands over
// the real `kestrin --headless`, watched through its "windows" control.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "managed_pdf2zh/profile.h"
#include "managed_vesk/profile.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrin_test::HeadlessDriver;
using kestrin_test::read_file;
using kestrin_test::TempDir;
using kestrin_test::write_file;
using nlohmann::json;

// The application's data directory inside the test's home; state is planted and inspected here
// directly, past the running process.
fs::path app_dir(const TempDir& home) { return home.path() / "xdg-data/com.kestrin.desktop"; }

// {"main": visible, "onboarding": visible}
std::pair<bool, bool> visible(HeadlessDriver& kestrin) {
  // Main first, onboarding second. The comparisons below depend on this order: (true, false) means
  // that only main is showing.
  const json windows = kestrin.shell("windows")["ok"];
  return {windows["main"]["visible"].get<bool>(), windows["onboarding"]["visible"].get<bool>()};
}

TEST(OnboardingE2E, FirstStartShowsOnboardingAndCompletingSwitchesToMain) {
  TempDir home;
  HeadlessDriver kestrin(home.path());
  json windows = kestrin.shell("windows")["ok"];
  EXPECT_EQ(windows["onboarding"]["visible"], true);
  EXPECT_EQ(windows["onboarding"]["focused"], true);
  EXPECT_EQ(windows["main"]["visible"], false);

  // Read from the profiles so that the expected text follows them. Nothing is installed in a fresh
  // home, so the local install size is the sum of both.
  const std::uint64_t model = managed_vesk::profile::default_profile().modelSizeBytes;
  const std::uint64_t pack = *managed_pdf2zh::profile::current_profile().size_bytes;
  // Doubled braces are literal ones for fmt; the two single pairs take the model size and the
  // total. Both sides are compared as parsed JSON, so key order plays no part.
  EXPECT_EQ(kestrin.call("get_onboarding_decision")["ok"],
            json::parse(fmt::format(
                R"({{"state":{{"completed":false,"completedAt":null,"skippedLocalInstall":false}},)"
                R"("modelInstalled":false,"needsOnboarding":true,"modelSizeBytes":{},)"
                R"("localInstallSizeBytes":{},"isReturningUser":false}})",
                model, model + pack)));

  const json missing = kestrin.call("complete_onboarding_and_open_main", {{"request", json::object()}});
  EXPECT_EQ(missing["err"],
            "invalid args `request` for command `complete_onboarding_and_open_main`: missing "
            "field `skippedLocalInstall`");
  // The arguments are rejected before anything is stored, so a bad call cannot complete the
  // onboarding.
  EXPECT_FALSE(fs::exists(app_dir(home) / "onboarding.json"));

  // The unknown key `other` is sent along to show that it does not cause a refusal as the missing
  // field did.
  const json done = kestrin.call("complete_onboarding_and_open_main",
                                 {{"request", {{"skippedLocalInstall", true}, {"other", 1}}}});
  ASSERT_TRUE(done.contains("ok")) << done;
  // The model is still missing, but the user chose to skip the local install, and that is enough.
  EXPECT_EQ(done["ok"]["needsOnboarding"], false);
  EXPECT_EQ(done["ok"]["isReturningUser"], true);
  EXPECT_EQ(done["ok"]["state"]["skippedLocalInstall"], true);
  // Other announcements (worker status and the like) may come first.
  std::optional<json> event;
  // Discards notices until the wanted one arrives, or until next_notice gives none; the empty
  // optional then fails the ASSERT below.
  while ((event = kestrin.next_notice()) && (*event)["event"] != "kestrin-onboarding-completed") {
  }
  ASSERT_TRUE(event) << "no kestrin-onboarding-completed event";
  EXPECT_EQ((*event)["payload"], nullptr);
  windows = kestrin.shell("windows")["ok"];
  EXPECT_EQ(windows["main"]["visible"], true);
  EXPECT_EQ(windows["main"]["focused"], true);
  EXPECT_EQ(windows["onboarding"]["visible"], false);

  const std::string stored = read_file(app_dir(home) / "onboarding.json");
  // The answer and the file must carry the same time, so the clock may not be read separately for
  // each.
  EXPECT_EQ(json::parse(stored)["completedAt"], done["ok"]["state"]["completedAt"]);
  EXPECT_TRUE(stored.starts_with("{\n  \"completed\": true,\n  \"completedAt\": \"")) << stored;

  // Bringing the wizard back leaves the main window and the stored state alone.
  const json reopened = kestrin.call("reopen_onboarding_window");
  ASSERT_TRUE(reopened.contains("ok")) << reopened;
  EXPECT_EQ(reopened["ok"], nullptr);
  EXPECT_EQ(visible(kestrin), std::make_pair(true, true));
  // Compared byte for byte with the text read before: reopening does not rewrite the file.
  EXPECT_EQ(read_file(app_dir(home) / "onboarding.json"), stored);

  // Closing both and clicking the dock icon shows main: onboarding is done.
  kestrin.shell("close", {{"window", "main"}});
  kestrin.shell("close", {{"window", "onboarding"}});
  EXPECT_EQ(visible(kestrin), std::make_pair(false, false));
  kestrin.shell("reopen");
  // Reopening picks the window from the decision, not from what was visible last. Both were
  // closed, and the skipped install makes main the right one.
  EXPECT_EQ(visible(kestrin), std::make_pair(true, false));
}

// The counterpart to the skipped case: completing opens main straight away, yet without the model
// the decision still asks for onboarding, and the next reopen acts on that.
TEST(OnboardingE2E, CompletingWithoutTheModelBringsTheWizardBackOnReopen) {
  TempDir home;
  HeadlessDriver kestrin(home.path());
  const json done = kestrin.call("complete_onboarding_and_open_main",
                                 {{"request", {{"skippedLocalInstall", false}}}});
  ASSERT_TRUE(done.contains("ok")) << done;
  EXPECT_EQ(done["ok"]["needsOnboarding"], true) << "the model is still missing";
  // The window switch follows the completion itself, although needsOnboarding is still true in the
  // same answer.
  EXPECT_EQ(visible(kestrin), std::make_pair(true, false));

  kestrin.shell("close", {{"window", "main"}});
  kestrin.shell("reopen");
  EXPECT_EQ(visible(kestrin), std::make_pair(false, true));
}

// State and model are put on disk before the process is launched, because the first window is
// chosen at start-up.
TEST(OnboardingE2E, StartUpFollowsTheStoredState) {
  struct Case {
    const char* name;
    std::string state;
    bool model;
    // The onboarding window is expected to be the exact opposite, so one flag describes both.
    bool main_shown;
  };
  // The rows vary both inputs: a skipped install needs no model, an unskipped one does, and the
  // array form of the state is read like the object form. The broken row has the model in place,
  // so it is the unreadable state alone that brings up onboarding.
  const std::vector<Case> cases = {
      {"skipped", R"({"completed":true,"completedAt":null,"skippedLocalInstall":true})", false,
       true},
      {"not skipped, no model", R"({"completed":true,"skippedLocalInstall":false})", false, false},
      {"not skipped, model present", R"([true, null, false])", true, true},
      {"broken", "{", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    write_file(app_dir(home) / "onboarding.json", c.state);
    if (c.model) {
      // The path is put together by hand, which is why the decision is asked below whether it
      // finds the model there. If the layout moved, that check would fail instead of the less
      // telling window check.
      write_file(app_dir(home) / "managed-vesk/models" /
                     std::string(managed_vesk::profile::default_profile().modelId) /
                     std::string(managed_vesk::profile::default_profile().modelFilename),
                 "GGUF");
    }
    HeadlessDriver kestrin(home.path());
    if (c.model) {
      ASSERT_EQ(kestrin.call("get_onboarding_decision")["ok"]["modelInstalled"], true)
          << "the model file is where the runtime layout puts it";
    }
    EXPECT_EQ(visible(kestrin), std::make_pair(c.main_shown, !c.main_shown));
  }
}

TEST(LocalDataResetE2E, ResetOverTheBridgeBringsOnboardingBack) {
  TempDir home;
  HeadlessDriver kestrin(home.path());
  // Nothing stored yet but the empty job store that start-up lays out: it is
  // removed, and reported as nothing deleted.
  const json fresh =
      kestrin.call("clear_kestrin_local_data", json::object(), std::chrono::seconds(120));
  ASSERT_TRUE(fresh.contains("ok")) << fresh;
  const std::string dir = app_dir(home).string();
  EXPECT_FALSE(std::filesystem::exists(app_dir(home) / "jobs"));
  // The whole answer is compared, so an added or missing key fails too. stoppedRuntime and
  // cancelledPdfTranslation are true although the test started neither a runtime nor a PDF run, so
  // a caller cannot read them as proof that something had been running.
  EXPECT_EQ(
      fresh["ok"],
      (json{{"items",
             {{{"label", "任务历史与缓存"}, {"path", dir + "/jobs"}, {"deleted", false}},
              {{"label", "本地模型"}, {"path", dir + "/managed-vesk"}, {"deleted", false}},
              {{"label", "PDF 处理组件"}, {"path", dir + "/pdf2zh-sidecar"}, {"deleted", false}},
              {{"label", "初始设置状态"}, {"path", dir + "/onboarding.json"}, {"deleted", false}}}},
            {"stoppedRuntime", true},
            {"cancelledVeskInstall", false},
            {"cancelledPdf2zhInstall", false},
            {"cancelledPdfTranslation", true},
            {"runtimeStopError", nullptr}}));

  // Puts a document into the job store, and the next call writes the onboarding state. The second
  // reset thus has something to delete in items 0 and 3.
  ASSERT_TRUE(kestrin.call("create_welcome_document").contains("ok"));
  ASSERT_TRUE(kestrin.call("complete_onboarding_and_open_main",
                           {{"request", {{"skippedLocalInstall", true}}}})
                  .contains("ok"));
  EXPECT_EQ(kestrin.call("get_onboarding_decision")["ok"]["needsOnboarding"], false);

  const json cleared = kestrin.call("clear_kestrin_local_data", json::object(),
                                    std::chrono::seconds(120));
  ASSERT_TRUE(cleared.contains("ok")) << cleared;
  EXPECT_EQ(cleared["ok"]["items"][0]["deleted"], true);
  EXPECT_EQ(cleared["ok"]["items"][3]["deleted"], true);
  EXPECT_FALSE(fs::exists(app_dir(home) / "jobs"));
  EXPECT_FALSE(fs::exists(app_dir(home) / "onboarding.json"));
  // The log is not one of the targets.
  EXPECT_TRUE(fs::exists(kestrin_test::logs_dir_under(home.path()) / "kestrin.log"));
  // The same running process must see the deletion: a state remembered from before the reset would
  // still say that no onboarding is needed.
  EXPECT_EQ(kestrin.call("get_onboarding_decision")["ok"]["needsOnboarding"], true);
  // The jobs folder is gone at this point, and listing has to give an empty array, not an error.
  EXPECT_EQ(kestrin.call("list_kestrin_jobs")["ok"], json::array());

  kestrin.shell("close", {{"window", "main"}});
  // Completion had hidden the onboarding window and main has just been closed, so what appears now
  // is chosen from the state after the reset.
  kestrin.shell("reopen");
  EXPECT_EQ(visible(kestrin), std::make_pair(false, true));
}

TEST(PdfServiceE2E, CancelWithoutARunAnswersNull) {
  TempDir home;
  HeadlessDriver kestrin(home.path());
  EXPECT_EQ(kestrin.call("cancel_kestrin_translated_pdf")["ok"], nullptr);
  EXPECT_EQ(kestrin.call("cancel_kestrin_translated_pdf", {{"unused", 1}})["ok"], nullptr);
}

}  // namespace
