// Drives the real `kestrin --headless` through the road a user walks: pick a
// file in the open dialog, import it, save translated segments, pick a target
// in the save dialog and export; then a folder, a listing and a deletion.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kestrin_test::HeadlessDriver;
using kestrin_test::read_file;
using kestrin_test::TempDir;
using kestrin_test::write_file;

// Sends a dialog command, answers the dialog it opens with `path` and returns
// the command's answer together with the dialog notice.
std::pair<Json, Json> pick(HeadlessDriver& app, const std::string& command, const Json& args,
                           const std::optional<std::string>& path) {
  // The command is sent by hand and its id kept, because its answer comes only after the dialog
  // has been answered; waiting for it at once would never get that far.
  const Json id = app.next_id();
  app.send_line(Json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
  std::optional<Json> notice;
  // Notices about other matters are dropped. The loop also ends when no notice comes any more, and
  // the empty optional then becomes the exception below.
  while ((notice = app.next_notice()) && !notice->contains("dialog")) {
  }
  if (!notice) throw std::runtime_error("no dialog for " + command);
  const Json dialog = (*notice)["dialog"];
  // A default Json is null, so a missing path reaches the application as a cancelled dialog. The
  // dialog's own id ties this answer to it.
  app.shell("dialog-answer", {{"dialog", dialog["id"]}, {"path", path ? Json(*path) : Json()}});
  auto answer = app.wait_answer(id);
  if (!answer) throw std::runtime_error("no answer to " + command);
  return {*answer, dialog};
}

TEST(DocumentsEndToEnd, ImportTranslateAndExportAMarkdownManual) {
  TempDir home;
  const fs::path manual = home / "docs" / "backporting.md";
  fs::create_directories(manual.parent_path());
  // The test works on a copy in the temporary home, so the fixture itself is never the file that
  // the application opens.
  fs::copy_file(fs::path(KESTRIN_TEST_DATA) / "fixtures" / "backporting.md", manual);
  HeadlessDriver app(home.path());

  auto [picked, dialog] = pick(app, "pick_kestrin_import_path", Json::object(), manual.string());
  EXPECT_EQ(dialog["kind"], "open");
  EXPECT_EQ(dialog["title"], "选择 TXT、Markdown 或 PDF 文件");
  EXPECT_EQ(dialog["filters"][0]["name"], "TXT / Markdown / PDF");
  EXPECT_EQ(dialog["filters"][0]["extensions"], Json({"txt", "md", "markdown", "pdf"}));
  ASSERT_EQ(picked["ok"], manual.string());

  // The path comes from the dialog's answer rather than from the test's own variable, so the two
  // commands are tested as a chain.
  const Json imported = app.call("import_kestrin_document_from_path", {{"path", picked["ok"]}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const Json bundle = imported["ok"];
  const std::string job_id = bundle["job"]["id"];
  EXPECT_EQ(bundle["job"]["sourceKind"], "file");
  EXPECT_EQ(bundle["document"]["format"], "markdown");

  // The manual's indented fences inside numbered steps are code blocks kept
  // verbatim; its table is paragraph text.
  int code_blocks = 0;
  for (const auto& block : bundle["document"]["blocks"]) {
    if (block["type"] == "code") {
      ++code_blocks;
      // A code block must be marked as not for translation and must still hold its fence, since
      // the export writes it back from this text.
      EXPECT_FALSE(block["shouldTranslate"].get<bool>());
      EXPECT_TRUE(block["sourceText"].get<std::string>().find("```") != std::string::npos);
    }
  }
  EXPECT_GE(code_blocks, 3);

  // "Translate" every segment by upper-casing it and save the segments.
  Json segments = bundle["segments"];
  for (auto& s : segments) {
    std::string t = s["sourceText"];
    // The cast keeps bytes above 0x7F from reaching toupper as negative values, which would be
    // undefined. In the C locale only ASCII letters change, so multi-byte characters stay whole.
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A finished segment needs some text, because an empty translation would stop the export.
    s["translatedText"] = t.empty() ? "-" : t;
    s["status"] = "done";
  }
  // Taken from the import's answer, before the first save moves the job on; it plays the outdated
  // revision further down.
  const Json loaded_revision = imported["ok"]["job"]["updatedAt"];
  // Without a baseRevision the save is accepted with no comparison of revisions.
  const Json saved = app.call("save_kestrin_segments", {{"jobId", job_id}, {"segments", segments}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump().substr(0, 400);
  EXPECT_EQ(saved["ok"]["job"]["status"], "completed");
  // Another connection that still holds the revision it loaded before that
  // save is refused and asked to reload; the saved edits stay.
  const Json stale = app.call("save_kestrin_segments", {{"jobId", job_id},
                                                        {"segments", Json::array()},
                                                        {"baseRevision", loaded_revision}});
  EXPECT_EQ(stale.value("err", ""),
            "项目已在别处保存过新的修改，当前内容已过期。请重新加载项目后再保存。");
  // The same segments pass when the base is the updatedAt that the first save returned, so it is
  // the old revision that was refused above and not the presence of the field.
  const Json current = app.call("save_kestrin_segments",
                                {{"jobId", job_id},
                                 {"segments", segments},
                                 {"baseRevision", saved["ok"]["job"]["updatedAt"]}});
  ASSERT_TRUE(current.contains("ok")) << current.dump().substr(0, 400);
  EXPECT_EQ(current["ok"]["job"]["status"], "completed");

  // The folder "out" does not exist yet; the export has to create it.
  const fs::path target = home / "out" / "backporting.zh-CN.md";
  auto [chosen, save_dialog] =
      pick(app, "pick_kestrin_export_path",
           {{"defaultFilename", "backporting.zh-CN.md"}, {"format", "markdown"}}, target.string());
  EXPECT_EQ(save_dialog["kind"], "save");
  EXPECT_EQ(save_dialog["defaultPath"], "backporting.zh-CN.md");
  EXPECT_EQ(save_dialog["filters"][0]["extensions"], Json({"md"}));
  const Json exported = app.call("export_kestrin_job_file", {{"jobId", job_id},
                                                             {"fileId", "file-1"},
                                                             {"kind", "translation"},
                                                             {"targetPath", chosen["ok"]}});
  ASSERT_TRUE(exported.contains("ok")) << exported.dump().substr(0, 400);
  EXPECT_EQ(exported["ok"]["message"], "导出完成。");
  const std::string text = read_file(target);
  // The count is in bytes as found on disk, not in characters.
  EXPECT_EQ(exported["ok"]["bytesWritten"], text.size());
  // The heading marks stay outside the upper-cased text, and one blank line stands between the
  // blocks.
  EXPECT_TRUE(text.starts_with("# HOW TO BACKPORT A PULL REQUEST TO A RELEASE LINE\n\n## STAGING"));
  // Code is copied as it was, lower case and all.
  EXPECT_NE(text.find("   ```bash\n   # Example: Backport PR 123 to vN.x-staging"),
            std::string::npos);

  // A cancelled dialog answers null.
  auto [cancelled, folder_dialog] =
      pick(app, "pick_kestrin_import_directory", Json::object(), std::nullopt);
  EXPECT_EQ(folder_dialog["kind"], "folder");
  EXPECT_EQ(folder_dialog["title"], "选择项目文件夹");
  // The answer still has an "ok" member, holding null: cancelling is not an error.
  EXPECT_TRUE(cancelled["ok"].is_null());

  const Json listed = app.call("list_kestrin_jobs");
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["id"], job_id);
  // The export time was never sent by the test; it shows that the export also updated the job's
  // record in the list.
  EXPECT_TRUE(listed["ok"][0]["exportedAt"].is_string());

  const Json deleted = app.call("delete_kestrin_job", {{"jobId", job_id}});
  ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
  EXPECT_EQ(deleted["ok"]["cleanupStatus"], "deleted");
  EXPECT_TRUE(deleted["ok"]["warning"].is_null());
  EXPECT_TRUE(app.call("list_kestrin_jobs")["ok"].empty());
  // The id must be gone for loading too, not only from the list.
  EXPECT_EQ(app.call("load_kestrin_job", {{"jobId", job_id}})["err"], "项目不存在。");
}

TEST(DocumentsEndToEnd, FolderImportWelcomeAndRefusals) {
  TempDir home;
  write_file(home / "proj" / "b.txt", "Bee.");
  // This file is written second and lies deeper, yet it must come first in the project: files are
  // ordered by path and "a/c.md" goes before "b.txt".
  write_file(home / "proj" / "a" / "c.md", "# Sea\n");
  HeadlessDriver app(home.path());

  const Json folder =
      app.call("import_kestrin_project_from_directory", {{"path", (home / "proj").string()}});
  ASSERT_TRUE(folder.contains("ok")) << folder.dump();
  EXPECT_EQ(folder["ok"]["job"]["fileCount"], 2);
  EXPECT_EQ(folder["ok"]["document"]["files"][0]["relativePath"], "a/c.md");

  const Json welcome = app.call("create_welcome_document");
  ASSERT_TRUE(welcome.contains("ok")) << welcome.dump();
  EXPECT_EQ(welcome["ok"]["job"]["id"], "job-welcome");

  // The outer spaces and the ending are taken off, leaving "a/b:c"; the slash and the colon become
  // spaces, and ".txt" is put back.
  const Json blank = app.call("create_blank_txt_document", {{"filename", " a/b:c.txt "}});
  EXPECT_EQ(blank["ok"]["job"]["filename"], "a b c.txt");

  // The byte 0xFF cannot occur in UTF-8, so this one byte is enough to have the file refused.
  write_file(home / "bad.txt", "\xFF");
  EXPECT_EQ(
      app.call("import_kestrin_document_from_path", {{"path", (home / "bad.txt").string()}})["err"],
      "无法按 UTF-8 读取文件: the file is not valid UTF-8 text");
  // The target's folder does not exist either, but the error names the kind: "both" is not one of
  // the two accepted words.
  EXPECT_EQ(app.call("export_kestrin_job_file", {{"jobId", "job-welcome"},
                                                 {"fileId", "file-1"},
                                                 {"kind", "both"},
                                                 {"targetPath", "/nonexistent/x"}})["err"],
            "导出类型必须是 translation 或 bilingual。");
  // The folder, the welcome document and the blank one make three; the refused import added no
  // job.
  EXPECT_EQ(app.call("list_kestrin_jobs")["ok"].size(), 3u);
}

}  // namespace
