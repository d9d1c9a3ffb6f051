/*
 * Checks how translated segments become a file again. The rendering tests parse a source in
 * memory, give its segments made-up translations and compare the rendered text. The ExportTest
 * cases go through a real store in a temporary folder: they import a document, load its segments,
 * fill them in, save them and export, then look at the target file, the error message and the
 * job's records. Some of them make a single write fail through the atomic-file fault hook, which
 * stays set until it is replaced, so it is cleared before the next step.
 */
#include "kestrin_jobs/export.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"

#include "kestrin_jobs/formats/markdown.h"
#include "kestrin_jobs/formats/txt.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/jobs.h"
#include "kestrin_jobs/deletion.h"
#include "store/store.h"
#include "store/translation_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ex = kestrin_jobs::export_;
namespace imp = kestrin_jobs::import;
using kestrin_store::model::KestrinDocument;
using kestrin_store::model::Segment;
using kestrin_test::read_file;
using kestrin_test::TempDir;
using kestrin_test::write_file;

// Parses `source` and gives every segment a translation made by `translate`.
struct Rendered {
  KestrinDocument document;
  std::vector<Segment> segments;
};

Rendered parsed(const std::string& format, const std::string& source, const std::string& lang,
                const std::function<std::string(const std::string&)>& translate) {
  // Any format other than "markdown" is parsed as plain text.
  auto r = format == "markdown" ? kestrin_jobs::formats::markdown::parse_markdown("d", source)
                                : kestrin_jobs::formats::txt::parse_txt("d", source);
  for (auto& s : r.segments) {
    s.translated_text = translate(s.source_text);
    // The language is set on the segments because the renderer picks the joiner between
    // translations by it.
    s.target_lang = lang;
    s.status = "done";
  }
  Rendered out;
  // Only the blocks are filled in; the document's other fields keep their defaults, which is
  // enough for rendering.
  out.document.blocks = std::move(r.blocks);
  out.segments = std::move(r.segments);
  return out;
}

std::string render(const std::string& format, const std::string& source, ex::KestrinExportKind kind,
                   const std::string& lang = "zh-CN") {
  // The "T(...)" wrapper shows in the expected strings where a translation starts and ends, and so
  // that list, heading and quote marks are added outside it.
  const auto r = parsed(format, source, lang, [](const std::string& s) { return "T(" + s + ")"; });
  return ex::render_export_blocks(r.document, r.document.blocks, r.segments, kind, format);
}

TEST(ExportRendering, MarkdownTranslationKeepsMarkersAndSpacing) {
  // Neighbouring list items stay one line feed apart, while the run of blank lines before "three"
  // shrinks to one. The quote and the code follow their neighbours directly in the source but get
  // a blank line each, and the final line feed is dropped.
  EXPECT_EQ(render("markdown", "# Head\n\n- one\n- two\n\n\n\n- three\n> quote\n```\nx = 1\n```\n",
                   ex::KestrinExportKind::Translation),
            "# T(Head)\n\n- T(one)\n- T(two)\n\n- T(three)\n\n> T(quote)\n\n```\nx = 1\n```");
  // A numbered item keeps its number and point.
  EXPECT_EQ(render("markdown", "12. twelve\n", ex::KestrinExportKind::Translation),
            "12. T(twelve)");
}

TEST(ExportRendering, BilingualForms) {
  // The label and quote mark stand before the first line only, so "line two" follows bare. Code
  // has no translation and appears once.
  EXPECT_EQ(render("markdown", "line one\nline two\n\n```\ncode\n```\n",
                   ex::KestrinExportKind::Bilingual),
            "> Original: line one\nline two\n\nT(line one\nline two)\n\n```\ncode\n```");
  // The original is shown without its heading marks; the translation carries them.
  EXPECT_EQ(render("markdown", "## H\n", ex::KestrinExportKind::Bilingual),
            "> Original: H\n\n## T(H)");
  // Plain text: the label is "Chinese:" whatever the language.
  EXPECT_EQ(render("txt", "One.\n\nTwo.", ex::KestrinExportKind::Bilingual, "fr"),
            "Original:\nOne.\n\nChinese:\nT(One.)\n\nOriginal:\nTwo.\n\nChinese:\nT(Two.)");
  EXPECT_EQ(render("txt", "One.\n\n\n\nTwo.", ex::KestrinExportKind::Translation),
            "T(One.)\n\nT(Two.)");
}

TEST(ExportRendering, JoinerFollowsTheTargetLanguage) {
  // A block over the budget is cut into segments; their translations are joined.
  const std::string sentence = std::string(1000, 'a') + ".";
  // This is 1001 + 1 + 1001 = 2003 characters with a sentence end in the middle, which gives two
  // segments.
  const std::string block = sentence + " " + sentence;
  struct Case {
    std::string lang;
    std::string joiner;
  };
  // "KO" shows that case does not matter. "z" and "zu" show that sharing a first letter with
  // "zh-CN" is not enough to drop the space.
  for (const Case& c : std::vector<Case>{
           {"zh-CN", ""}, {"ja", ""}, {"KO", ""}, {"en", " "}, {"z", " "}, {"zu", " "}}) {
    // Each translation is the first three letters of its segment, so whatever stands between the
    // two "aaa" is the joiner.
    auto r = parsed("txt", block, c.lang, [](const std::string& s) { return s.substr(0, 3); });
    // With a single segment no joiner would be written and the comparison below would say nothing
    // about it.
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_EQ(ex::render_export_blocks(r.document, r.document.blocks, r.segments,
                                       ex::KestrinExportKind::Translation, "txt"),
              "aaa" + c.joiner + "aaa")
        << c.lang;
  }
  // A blank translation falls back to the segment's source text.
  auto r = parsed("txt", "Only.", "en", [](const std::string&) { return "  "; });
  EXPECT_EQ(ex::render_export_blocks(r.document, r.document.blocks, r.segments,
                                     ex::KestrinExportKind::Translation, "txt"),
            "Only.");
}

class ExportTest : public testing::Test {
 protected:
  ExportTest() : root_(tmp_ / "jobs") { fs::create_directories(root_); }

  // Imports the text as a one-file job and returns the job's id; the file in it is "file-1". The
  // input lies outside the jobs root.
  std::string import_md(const std::string& body) {
    write_file(tmp_ / "in" / "doc.md", body);
    auto bundle = imp::import_kestrin_document_from_path(root_, (tmp_ / "in" / "doc.md").string());
    EXPECT_TRUE(bundle) << bundle.error();
    return bundle->job.id;
  }

  // Must be declared before root_, which is built from it: members are initialised in the order of
  // their declaration.
  TempDir tmp_;
  fs::path root_;
};

TEST_F(ExportTest, RefusesUntilEverySegmentIsTranslatedAndWritesNothing) {
  const std::string id = import_md("# A\n\nB text.\n");
  const fs::path target = tmp_ / "out" / "doc.zh-CN.md";
  auto segments = kestrin_store::store::load_job_bundle(root_, id)->segments;

  // Freshly imported segments are not finished, and this is reported before the lack of text is.
  auto result = ex::export_job_file(root_, id, "file-1", ex::KestrinExportKind::Translation,
                                       target.string());
  EXPECT_EQ(result.error(), "当前文件还没有完成翻译，不能导出。");
  // Both "done" and "edited" count as finished, so the refusal moves on from unfinished work to
  // empty translations.
  segments[0].status = "done";
  segments[1].status = "edited";
  ASSERT_TRUE(kestrin_jobs::jobs::save_kestrin_segments(root_, id, segments));
  result = ex::export_job_file(root_, id, "file-1", ex::KestrinExportKind::Translation,
                                  target.string());
  EXPECT_EQ(result.error(), "当前文件存在空译文，不能导出。");
  // Not even the target's folder may appear, so both refusals come before the export touches the
  // disk there.
  EXPECT_FALSE(fs::exists(target.parent_path()));

  segments[0].translated_text = "甲";
  segments[1].translated_text = "乙。";
  ASSERT_TRUE(kestrin_jobs::jobs::save_kestrin_segments(root_, id, segments));
  result = ex::export_job_file(root_, id, "file-1", ex::KestrinExportKind::Translation,
                                  target.string());
  ASSERT_TRUE(result) << result.error();
  // The exported text has no line feed at its end, although the source had one.
  EXPECT_EQ(read_file(target), "# 甲\n\n乙。");
  EXPECT_EQ(result->bytes_written, read_file(target).size());
  EXPECT_EQ(result->files_written, 1u);
  EXPECT_EQ(result->message, "导出完成。");
  EXPECT_TRUE(result->job.exported_at.has_value());
  // The time of export is kept in the index as well, and must be the one that was returned.
  const auto index = kestrin_store::store::read_index(root_);
  EXPECT_EQ(index->jobs[0].exported_at, result->job.exported_at);

  EXPECT_EQ(ex::export_job_file(root_, id, "file-2", ex::KestrinExportKind::Translation,
                                   target.string())
                .error(),
            "当前文件不存在，无法导出。");
  // The job is looked up by an id that has the usual form but belongs to no job.
  EXPECT_EQ(ex::export_job_file(root_, "job-1-none", "file-1",
                                   ex::KestrinExportKind::Translation, target.string())
                .error(),
            "项目不存在，无法导出。");
  // The kind is compared with case: "bilingual" would be accepted, "Bilingual" is not.
  EXPECT_EQ(ex::parse_export_kind("Bilingual").error(),
            "导出类型必须是 translation 或 bilingual。");
}

// Exporting over an existing file on a full disk keeps the old file whole and
// leaves nothing beside it; a target inside the store is refused.
TEST_F(ExportTest, AFailedExportKeepsTheOldFileAndTheStoreIsNoTarget) {
  const std::string id = import_md("# A\n");
  auto segments = kestrin_store::store::load_job_bundle(root_, id)->segments;
  segments[0].status = "done";
  segments[0].translated_text = "甲";
  ASSERT_TRUE(kestrin_jobs::jobs::save_kestrin_segments(root_, id, segments));
  const fs::path target = tmp_ / "out" / "doc.md";
  write_file(target, "the earlier export");

  namespace af = kestrin_common::atomic_file;
  // The two steps fail at different points: while the temporary file is being written, and when
  // the finished one is to replace the target.
  for (const af::Step failing : {af::Step::WriteTemp, af::Step::Rename}) {
    // The hook returns an error number for the chosen step and 0 to let a step go on. Comparing
    // the path as well keeps the store's own writes working, so the error can only come from the
    // export file.
    af::set_fault_hook([&](af::Step step, const fs::path& path) {
      return step == failing && path == target ? ENOSPC : 0;
    });
    const auto failed = ex::export_job_file(root_, id, "file-1",
                                               ex::KestrinExportKind::Translation, target.string());
    // The hook refers to the loop variable and to the target, and a failing ASSERT leaves the
    // function at once; clearing it first keeps it from outliving them.
    af::set_fault_hook({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "无法写入导出文件: " + std::error_code(ENOSPC, std::generic_category()).message());
    EXPECT_EQ(read_file(target), "the earlier export");
    // The one entry is the earlier export itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}),
              1)
        << "no temporary file is left behind";
  }
  // The same call succeeds once the hook is gone, so the failures left nothing that blocks a later
  // export.
  ASSERT_TRUE(ex::export_job_file(root_, id, "file-1", ex::KestrinExportKind::Translation,
                                     target.string()));
  EXPECT_EQ(read_file(target), "# 甲");

  const std::string segments_file = read_file(root_ / id / "segments.json");
  // The link lies outside the jobs root but leads into it, so a comparison of the paths as written
  // would not notice.
  fs::create_directory_symlink(root_ / id, tmp_ / "linked-job");
  // Covers a job's file, the same file through the link, the index, and a name that does not exist
  // yet.
  for (const fs::path& inside : {root_ / id / "segments.json", tmp_ / "linked-job" / "segments.json",
                                root_ / "index.json", root_ / "new.md"}) {
    const auto refused = ex::export_job_file(root_, id, "file-1",
                                                ex::KestrinExportKind::Translation, inside.string());
    ASSERT_FALSE(refused) << inside;
    EXPECT_EQ(refused.error(), "不能导出到 Kestrin 的项目数据目录中，请选择其他位置。");
  }
  // The refusals must come before any write: the stored segments are still the same bytes.
  EXPECT_EQ(read_file(root_ / id / "segments.json"), segments_file);
  EXPECT_FALSE(fs::exists(root_ / "new.md"));
  EXPECT_TRUE(kestrin_store::store::load_job_bundle(root_, id));
}

// A relative target is refused (it would land wherever the application was
// started), and so is one in the application's other folders; an export
// whose record cannot be written says its file is in place.
TEST_F(ExportTest, RelativeAndOwnFolderTargetsAndAnUnrecordedExport) {
  const std::string id = import_md("# A\n");
  auto segments = kestrin_store::store::load_job_bundle(root_, id)->segments;
  segments[0].status = "done";
  segments[0].translated_text = "甲";
  ASSERT_TRUE(kestrin_jobs::jobs::save_kestrin_segments(root_, id, segments));
  // The empty string counts as a relative path and gets the same message.
  for (const std::string relative : {"doc.md", "out/doc.md", ""}) {
    const auto refused =
        ex::export_job_file(root_, id, "file-1", ex::KestrinExportKind::Translation, relative);
    ASSERT_FALSE(refused) << relative;
    EXPECT_EQ(refused.error(), "导出路径必须是完整的绝对路径，请重新选择导出位置。");
  }
  // A relative name would be looked up in the test's working directory, which is where a wrongly
  // accepted export would land.
  EXPECT_FALSE(fs::exists("doc.md"));
  const fs::path own = tmp_ / "own-data";
  write_file(own / "manifest.json", "the pack's manifest");
  // The last argument lists further folders that are closed to exports. This one is not under the
  // jobs root, so only the list can cause the refusal.
  const auto refused = ex::export_job_file(root_, id, "file-1", ex::KestrinExportKind::Translation,
                                           (own / "manifest.json").string(), {own});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "不能导出到 Kestrin 的项目数据目录中，请选择其他位置。");
  EXPECT_EQ(read_file(own / "manifest.json"), "the pack's manifest");

  const fs::path target = tmp_ / "out" / "doc.md";
  namespace af = kestrin_common::atomic_file;
  // Only the index write fails. The export file goes through the same writer but has another path,
  // so it is already in place when the record fails.
  af::set_fault_hook([&](af::Step step, const fs::path& path) {
    return step == af::Step::WriteTemp && path == root_ / "index.json" ? ENOSPC : 0;
  });
  const auto unrecorded =
      ex::export_job_file(root_, id, "file-1", ex::KestrinExportKind::Translation, target.string());
  af::set_fault_hook({});
  ASSERT_FALSE(unrecorded);
  // Only the beginning is compared, because the reason for the failed write follows it.
  EXPECT_TRUE(unrecorded.error().starts_with("导出文件已写入 " + target.string() +
                                             "，但无法记录导出状态: "))
      << unrecorded.error();
  EXPECT_EQ(read_file(target), "# 甲");
}

TEST_F(ExportTest, SkippedAndBlankSegmentsAreNoCandidates) {
  const std::string id = import_md("# A\n");
  auto segments = kestrin_store::store::load_job_bundle(root_, id)->segments;
  // The document's one segment is skipped, so nothing is left to export; this has its own message,
  // different from that for unfinished work.
  segments[0].status = "skipped";
  ASSERT_TRUE(kestrin_jobs::jobs::save_kestrin_segments(root_, id, segments));
  EXPECT_EQ(ex::export_job_file(root_, id, "file-1", ex::KestrinExportKind::Translation,
                                   (tmp_ / "x.md").string())
                .error(),
            "当前文件没有可导出的译文。");
  EXPECT_FALSE(fs::exists(tmp_ / "x.md"));
}

TEST_F(ExportTest, TranslationFileRoadUsesItsOwnSegmentsAndStampsBothRecords) {
  const std::string id = import_md("# A\n\n- one\n- two\n");
  namespace tf = kestrin_store::translation_files;
  // Gives the document a Japanese translation with its own segments and id, beside the segments of
  // the job itself.
  auto ensured = tf::ensure_kestrin_translation_file(root_, id, "file-1", "ja");
  ASSERT_TRUE(ensured) << ensured.error();
  const std::string tf_id = ensured->translation_file.id;
  const fs::path target = tmp_ / "doc.ja.bilingual.md";

  auto result = ex::export_translation_file(root_, id, tf_id, ex::KestrinExportKind::Bilingual,
                                               target.string());
  EXPECT_EQ(result.error(), "当前译文文件还没有完成翻译，不能导出。");
  EXPECT_FALSE(fs::exists(target));

  auto segments = ensured->segments;
  // One text for each segment in document order: the heading, then the two list items.
  const std::vector<std::string> texts = {"エー", "いち", "に"};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    segments[i].translated_text = texts[i];
    segments[i].status = "done";
  }
  // Saved under the translation file's id; the job's own segments stay untranslated, and the
  // export below succeeds all the same.
  ASSERT_TRUE(tf::save_kestrin_translation_segments(root_, id, tf_id, segments));
  result = ex::export_translation_file(root_, id, tf_id, ex::KestrinExportKind::Bilingual,
                                          target.string());
  ASSERT_TRUE(result) << result.error();
  // Adjacent list items are joined by one line feed in the bilingual form too.
  EXPECT_EQ(read_file(target),
            "> Original: A\n\n# エー\n\n> Original: one\n\n- いち\n> Original: two\n\n- に");
  const auto files = kestrin_store::store::read_translation_files(root_ / id);
  // The translation file's record and the job's record carry the same time.
  EXPECT_EQ((*files)[0].exported_at, result->job.exported_at);
  EXPECT_EQ(ex::export_translation_file(root_, id, "tr-nope", ex::KestrinExportKind::Bilingual,
                                           target.string())
                .error(),
            "译文文件不存在，无法导出。");
}

}  // namespace
