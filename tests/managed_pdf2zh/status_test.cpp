/*
 * Checks how the state of the PDF layout pack is worked out from files on disk and environment
 * variables, and what the status command answers. The tests set up a pack in a temporary data
 * directory, change files or variables and compare the messages, codes and paths.
 * build_static_status gives the verdict, which the command's answer repeats under installPlan
 * beside a state and message of its own. The last tests cover the directory layout per platform
 * and the match between the built archive and its profile.
 */
#include <gtest/gtest.h>

#include "managed_pdf2zh/status.h"
#include "pdf2zh_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace kestrin_test;
namespace layout = managed_pdf2zh::layout;
namespace status = managed_pdf2zh::status;

constexpr const char* kMissingPack =
    "尚未安装 PDF 版面处理组件。请先在设置中安装，或点击 PDF 翻译时自动准备。";
constexpr const char* kMissingModel =
    "PDF 版面处理组件需要更新：缺少内置版面模型 models/"
    "doclayout_yolo_docstructbench_imgsz1024.onnx。请重新安装 PDF 组件。";
constexpr const char* kFontsOrVersion =
    "PDF 版面处理组件需要更新：当前组件版本或内置字体与此版本不匹配。请在设置中重新安装 PDF 组件。";

// Writes the answer as text and parses it again, so the tests see the key names that go out and
// not the C++ members.
Json command_status(RecordedApp& app) {
  auto answer = status::get_pdf2zh_status(*app.app);
  EXPECT_TRUE(answer.has_value());
  return Json::parse(kestrin_common::strict_json::write_text(
      *answer, kestrin_common::strict_json::Form::Compact));
}

// Each row breaks one piece of a complete installed pack.
struct Case {
  const char* name;
  std::function<void(const layout::Pdf2zhLayout&)> damage;
  bool ready;
  std::string message;
  // What keeps the pack from being ready; null when it is.
  const char* code = nullptr;
};

// Removing the entry program is the one damage here that counts as no pack at all; the other
// failing rows find a pack that needs an update. A row starts from a complete pack and damages one
// piece, so its message can be put down to that check.
TEST(StaticStatus, MissingPiecesOfAnInstalledPack) {
  const auto& profile = managed_pdf2zh::profile::current_profile();
  const std::vector<Case> cases = {
      {"complete", [](const auto&) {}, true, "PDF 版面处理可用。"},
      {"no entry program",
       [&](const auto& l) { fs::remove(l.pack_dir / std::string(profile.entry)); }, false,
       kMissingPack, "pack-missing"},
      {"no model", [](const auto& l) { fs::remove(l.model_path()); }, false, kMissingModel,
       "pack-needs-update"},
      {"no latin font",
       [](const auto& l) {
         fs::remove(l.babeldoc_cache_dir() / "fonts" / "GoNotoKurrent-Regular.ttf");
       },
       false, kFontsOrVersion, "pack-needs-update"},
      {"directory in place of a font",
       [](const auto& l) {
         // The name still exists afterwards, so a plain existence test would accept it; a font has
         // to be a file.
         const auto font = l.babeldoc_cache_dir() / "fonts" / "SourceHanSansCN-Bold.ttf";
         fs::remove(font);
         fs::create_directory(font);
       },
       false, kFontsOrVersion, "pack-needs-update"},
      {"font as a symbolic link to a file",
       [](const auto& l) {
         const auto fonts = l.babeldoc_cache_dir() / "fonts";
         // A relative link target is resolved from the link's own directory, so the bare name
         // real.ttf is enough. The row stays ready because the check follows links.
         fs::rename(fonts / "GoNotoKurrent-Regular.ttf", fonts / "real.ttf");
         fs::create_symlink("real.ttf", fonts / "GoNotoKurrent-Regular.ttf");
       },
       true, "PDF 版面处理可用。"},
      {"no manifest", [](const auto& l) { fs::remove(l.manifest_path); }, false,
       "PDF 版面处理组件需要更新：组件缺少安装记录。请在设置中重新安装 PDF 组件。",
       "pack-needs-update"},
      {"manifest of another profile",
       [](const auto& l) {
         auto m = profile_manifest();
         m.profile_id = "macos-arm64-pdf2zh";
         write_manifest(l, m);
       },
       false,
       "PDF 版面处理组件需要更新：组件平台或文件身份与当前 profile 不匹配。请在设置中重新安装 "
       "PDF 组件。",
       "pack-needs-update"},
      {"manifest of another archive",
       [](const auto& l) {
         auto m = profile_manifest();
         // This has the length of a SHA-256 in hex, so the length alone gives no ground for
         // refusal and the digests themselves must be compared.
         m.sha256 = std::string(64, 'a');
         write_manifest(l, m);
       },
       false,
       "PDF 版面处理组件需要更新：组件 SHA-256 与当前 profile 不匹配。请在设置中重新安装 PDF "
       "组件。",
       "pack-needs-update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedApp app;
    // The interpreter would exit with 1, yet the complete row is ready: the static status does not
    // depend on the interpreter working.
    const auto installed = install_fake_pack(app.local_data_dir(), "exit 1\n");
    c.damage(installed);
    auto computed = status::build_static_status(*app.app);
    ASSERT_TRUE(computed.has_value());
    EXPECT_EQ(computed->ready, c.ready);
    EXPECT_EQ(computed->message, c.message);
    const Json answer = command_status(app);
    EXPECT_EQ(answer["state"], c.ready ? "installed" : "not-installed");
    // A ready pack has two texts: the command puts its own at the top, while installPlan keeps the
    // static one. A pack that is not ready shows the same text in both.
    EXPECT_EQ(answer["message"], c.ready ? "PDF 版面处理已就绪。" : c.message);
    EXPECT_EQ(answer["code"], c.code == nullptr ? Json() : Json(c.code));
    EXPECT_EQ(answer["installPlan"]["message"], c.message);
    EXPECT_EQ(answer["installPlan"]["ready"], c.ready);
  }
}

TEST(StaticStatus, NothingInstalledAnswersTheFullRecord) {
  RecordedApp app;
  const Json answer = command_status(app);
  const auto base = app.local_data_dir() / "pdf2zh-sidecar";
  // Comparing dumps of the whole record also catches an extra or missing key. The expected text
  // goes through Json::parse so that its keys are sorted like those of the answer.
  EXPECT_EQ(
      answer.dump(),
      Json::parse(
          R"({"state":"not-installed","message":")" + std::string(kMissingPack) +
          R"(","code":"pack-missing","profile":{"id":"linux-x64-pdf2zh","platformOs":"linux",)"
          R"("platformArch":"x86_64","packDirectoryName":"linux-x64"},)"
          R"("paths":{"bin":null,"packDir":")" +
          (base / "pack" / "linux-x64").string() + R"(","logsDir":")" + (base / "logs").string() +
          R"("},"installPlan":{"ready":false,)"
          R"("message":")" +
          kMissingPack + R"("}})")
          .dump());
  // Keys in the order the interface reads them.
  const auto text = kestrin_common::strict_json::write_text(
      *status::get_pdf2zh_status(*app.app), kestrin_common::strict_json::Form::Compact);
  // Json sorts its keys, so the order can only be checked in the raw text.
  EXPECT_LT(text.find("\"state\""), text.find("\"message\""));
  EXPECT_LT(text.find("\"paths\""), text.find("\"installPlan\""));
}

TEST(StaticStatus, OverrideVariablesSkipThePackChecks) {
  RecordedApp app;
  const auto installed = install_fake_pack(app.local_data_dir(), "exit 1\n");
  fs::remove(installed.babeldoc_cache_dir() / "fonts" / "SourceHanSansCN-Regular.ttf");
  const auto model = app.dir.path() / "model.onnx";
  const auto bin = app.dir.path() / "pdf2zh";
  write_file(model, "m");
  write_file(bin, "b");
  {
    // Present but empty: override mode, so the pack's own files suffice and
    // the missing font does not matter.
    ScopedEnv empty_bin("KESTRIN_PDF2ZH_BIN", "");
    auto s = status::build_static_status(*app.app);
    EXPECT_TRUE(s->ready);
    // An empty variable names no program, so the pack's own one is reported.
    EXPECT_EQ(*s->bin, installed.pack_dir / "bin" / "pdf2zh");
  }
  // From here on there is no pack, so a program or model must come from the variables.
  fs::remove_all(installed.root);
  {
    // A model alone is no entry program.
    ScopedEnv only_model("KESTRIN_DOCLAYOUT_MODEL", model.string());
    auto s = status::build_static_status(*app.app);
    EXPECT_FALSE(s->ready);
    EXPECT_EQ(s->message, kMissingPack);
  }
  {
    ScopedEnv with_model("KESTRIN_DOCLAYOUT_MODEL", model.string());
    ScopedEnv with_bin("KESTRIN_PDF2ZH_BIN", bin.string());
    const Json answer = command_status(app);
    EXPECT_EQ(answer["state"], "installed");
    EXPECT_EQ(answer["paths"]["bin"], bin.string());
  }
}

TEST(PackLayout, PathsDirectoriesAndPythonPerPlatform) {
  TempDir dir;
  const auto& rows = managed_pdf2zh::profile::pdf2zh_profiles();
  const auto mac = layout::Pdf2zhLayout::resolve(dir.path(), rows[0]);
  EXPECT_EQ(mac.manifest_path,
            dir.path() / "pdf2zh-sidecar" / "pack" / "macos-arm64" / "manifest.json");
  const auto windows = layout::Pdf2zhLayout::resolve(dir.path(), rows[1]);
  // On Windows the interpreter is itself the profile's entry program; on Linux it lies under
  // python/bin.
  EXPECT_EQ(windows.python_path(rows[1]), windows.pack_dir / std::string(rows[1].entry));
  EXPECT_EQ(windows.python_path(rows[1]), windows.pack_dir / "python" / "python.exe");
  const auto linux = layout::Pdf2zhLayout::resolve(dir.path(), rows[2]);
  EXPECT_EQ(linux.python_path(rows[2]), linux.pack_dir / "python" / "bin" / "python");
  // Compares addresses: current_profile() refers to the table row itself and is not a copy. It
  // also ties this test to the Linux profile.
  EXPECT_EQ(&managed_pdf2zh::profile::current_profile(), &rows[2]);

  ASSERT_TRUE(linux.ensure_dirs().has_value());
  EXPECT_TRUE(fs::is_directory(linux.logs_dir));
  EXPECT_TRUE(fs::is_directory(linux.downloads_dir));
  EXPECT_FALSE(fs::exists(linux.root / "pack"));

  // A file where a directory belongs fails with the path and the system's reason.
  TempDir blocked;
  write_file(blocked.path() / "pdf2zh-sidecar", "x");
  auto failed = layout::Pdf2zhLayout::resolve(blocked.path(), rows[2]).ensure_dirs();
  ASSERT_FALSE(failed.has_value());
  // rfind from position 0 acts as a starts-with test; the system's reason after the colon is left
  // open because its wording can vary.
  EXPECT_EQ(failed.error().rfind("无法创建 " + (blocked.path() / "pdf2zh-sidecar").string() + ": ", 0),
            0u)
      << failed.error();
}

TEST(PackLayout, CustomPackUrlNeedsNonBlankText) {
  {
    ScopedEnv blank("KESTRIN_PDF2ZH_PACK_URL", "  \t ");
    EXPECT_FALSE(layout::has_custom_pack_url_env());
  }
  {
    ScopedEnv letter("KESTRIN_PDF2ZH_PACK_URL", "x");
    EXPECT_TRUE(layout::has_custom_pack_url_env());
  }
  ScopedEnv unset("KESTRIN_PDF2ZH_PACK_URL", std::nullopt);
  EXPECT_FALSE(layout::has_custom_pack_url_env());
}

TEST(PackLayout, BuiltArchiveMatchesTheCompiledProfile) {
  // The profile's identity is the archive this build made; installing it as
  // the installer would gives a ready pack.
  const auto& profile = managed_pdf2zh::profile::current_profile();
  EXPECT_EQ(fs::file_size(kPackArchive), *profile.size_bytes);
  const std::string digest = run_tool("/usr/bin/sha256sum", {kPackArchive.string()});
  // sha256sum prints the digest before the file name; 256 bits at four bits per hex digit make 64
  // characters.
  EXPECT_EQ(digest.substr(0, 64), *profile.sha256);
  RecordedApp app;
  const auto installed = install_built_pack(app.local_data_dir());
  std::uint64_t files = 0, bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(installed.pack_dir)) {
    // The manifest is the installer's own record and is left out of the archive's counts. A link
    // to a regular file counts with its target's size, since directory_entry follows links.
    if (entry.is_regular_file() && entry.path() != installed.manifest_path) {
      ++files;
      bytes += entry.file_size();
    }
  }
  EXPECT_EQ(files, *profile.file_count);
  EXPECT_EQ(bytes, *profile.unpacked_size_bytes);
  EXPECT_TRUE(installed.managed_pack_ready(profile));
}

}  // namespace
