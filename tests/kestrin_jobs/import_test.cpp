/*
 * Feeds files, folders and edited text to the import functions and compares the returned bundle
 * with what lies under a temporary jobs root. Sources are kept in a sibling folder, so directories
 * under the root come from the import alone unless a test puts one there. Successful imports are
 * checked through the stored files, the index or a reload; refusals through their message and, in
 * most groups, through the absence of a job directory. One case runs the import in a child process
 * that is killed half-way, then tries the cleaning that follows.
 */
#include "kestrin_jobs/import.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "store/path.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace imp = kestrin_jobs::import;
using kestrin_test::read_file;
using kestrin_test::TempDir;
using kestrin_test::write_file;

class ImportTest : public testing::Test {
 protected:
  // Both paths are built from tmp_, which is therefore declared first.
  ImportTest() : root_(tmp_ / "jobs"), input_(tmp_ / "input") {
    fs::create_directories(root_);
    fs::create_directories(input_);
  }

  // The job directories present under the jobs root.
  std::vector<std::string> job_dirs() const {
    std::vector<std::string> out;
    // The order of a directory iterator is unspecified, so callers count the names, look at each,
    // or expect just one.
    for (const auto& e : fs::directory_iterator(root_)) {
      // Any directory counts, including a building folder of an unfinished import; plain files
      // such as the index do not.
      if (e.is_directory()) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Returns the full path as a string, the form that the import takes.
  std::string file(const std::string& name, const std::string& body) {
    write_file(input_ / name, body);
    return (input_ / name).string();
  }

  TempDir tmp_;
  fs::path root_;
  fs::path input_;
};

TEST_F(ImportTest, MarkdownFileBecomesAStoredSingleFileJob) {
  // The source has four things to find, but the code block gives no segment, so three are
  // expected: heading, paragraph and list item.
  const std::string source = "# Title\n\nFirst paragraph.\n\n```\ncode\n```\n- item\n";
  const auto bundle = imp::import_kestrin_document_from_path(root_, file("Guide Book.md", source));
  ASSERT_TRUE(bundle) << bundle.error();

  const auto& job = bundle->job;
  EXPECT_TRUE(job.id.starts_with("job-"));
  // The end of the id is made from the name without its ending, in lower case and with a hyphen
  // for the space.
  EXPECT_TRUE(job.id.ends_with("-guide-book"));
  EXPECT_EQ(job.filename, "Guide Book.md");
  EXPECT_EQ(job.source_filename, "Guide Book.md");
  EXPECT_EQ(job.format, "markdown");
  EXPECT_EQ(job.source_kind, "file");
  EXPECT_EQ(job.created_at, job.updated_at);
  EXPECT_EQ(job.status, "ready");
  EXPECT_EQ(job.segment_count, 3u);
  EXPECT_EQ(job.target_lang, "zh-CN");

  const auto& document = bundle->document;
  EXPECT_EQ(document.id, "document-" + job.id);
  EXPECT_EQ(document.extraction_status, "done");
  ASSERT_EQ(document.files.size(), 1u);
  EXPECT_EQ(document.files[0].id, "file-1");
  EXPECT_EQ(document.files[0].relative_path, "Guide Book.md");
  EXPECT_EQ(document.files[0].block_ids.size(), document.blocks.size());  // skipped ones too
  EXPECT_EQ(document.files[0].segment_count, 3u);
  for (const auto& block : document.blocks) {
    // Ids from a single-file import have no file part. Those from a folder import or an edited
    // source do, as in "-file-1-block-1".
    EXPECT_TRUE(block.id.starts_with(document.id + "-block-"));
    EXPECT_EQ(block.file_id, "file-1");
  }
  for (const auto& segment : bundle->segments) EXPECT_EQ(segment.file_id, "file-1");

  // Stored: the untrimmed source, the files and the index entry.
  const fs::path dir = root_ / job.id;
  EXPECT_EQ(read_file(dir / "source.md"), source);
  const auto loaded = kestrin_store::store::load_job_bundle(root_, job.id);
  ASSERT_TRUE(loaded) << loaded.error();
  // The reloaded document and segments must equal the returned ones, so nothing is lost on the way
  // through the stored files.
  EXPECT_EQ(loaded->document, document);
  EXPECT_EQ(loaded->segments, bundle->segments);
}

TEST_F(ImportTest, RefusedFilesLeaveNothingBehind) {
  // Exactly the largest accepted size. It serves twice: with one more byte in the table below, and
  // as it is at the end.
  const std::string limit(imp::kMaxTextBytes, 'a');
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // Bodies with NUL bytes need an explicit length, since the string would otherwise end at the
  // first one: "text", NUL and "more" make 4 + 1 + 4 = 9 bytes. The blank case contains U+3000,
  // which counts as white space too. The code case has text, but only a code block and a bare
  // link, neither of which is translated.
  const std::vector<Case> cases = {
      {"latin1.txt", "caf\xE9 cr\xE8me\n",
       "无法按 UTF-8 读取文件: the file is not valid UTF-8 text"},
      {"nul.txt", std::string("text\0more", 9),
       "无法按 UTF-8 读取文件: the file contains NUL bytes and is not a text file"},
      {"binary.md", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       "无法按 UTF-8 读取文件: the file contains NUL bytes and is not a text file"},
      {"empty.txt", "", "文件没有可导入的文本内容。"},
      {"blank.txt", " \n\t\u3000\r\n", "文件没有可导入的文本内容。"},
      {"code.md", "```\nonly code\n```\n\nhttps://example.org\n", "文件没有可翻译的文本段落。"},
      {"big.txt", limit + "b", "文件超过 5 MB，当前原型暂不导入超大文件。"},
      {"notes.docx", "text", "当前只支持导入 .txt、.md、.markdown、.pdf 文件。"},
  };
  for (const auto& c : cases) {
    const auto result = imp::import_kestrin_document_from_path(root_, file(c.name, c.body));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
  // The name has an accepted ending, so it is the kind of the entry that causes the refusal.
  fs::create_directories(input_ / "folder.md");
  const auto dir = imp::import_kestrin_document_from_path(root_, (input_ / "folder.md").string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "只能导入文件。");
  const auto missing = imp::import_kestrin_document_from_path(root_, (input_ / "gone.md").string());
  ASSERT_FALSE(missing);
  // Only the beginning is compared, because the system's reason follows.
  EXPECT_TRUE(missing.error().message.starts_with("无法读取文件信息: ")) << missing.error();

  // Must stand before the accepted import below, which creates both a job directory and the index.
  EXPECT_TRUE(job_dirs().empty());
  EXPECT_FALSE(fs::exists(root_ / "index.json"));

  // Exactly 5 MiB is accepted.
  EXPECT_TRUE(imp::import_kestrin_document_from_path(root_, file("limit.txt", limit)));
}

TEST_F(ImportTest, PdfIsRefusedWithoutWritingUntilThePdfPipelineExists) {
  const auto result =
      imp::import_kestrin_document_from_path(root_, file("paper.PDF", "%PDF-1.7\n"));
  ASSERT_FALSE(result);
  // Only the mention of PDF is required, not the exact wording.
  EXPECT_NE(result.error().message.find("PDF"), std::string::npos);
  EXPECT_TRUE(job_dirs().empty());
}

TEST_F(ImportTest, NamesThatAreNotUtf8BecomeUntitledAndCapitalExtensionsCount) {
  // The byte 0xE9 is "é" in Latin-1 but is not valid UTF-8 before an ASCII letter.
  const std::string raw = file("r\xE9sum\xE9.MD", "# Hello\n");
  const auto bundle = imp::import_kestrin_document_from_path(root_, raw);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->job.filename, "untitled");
  EXPECT_EQ(bundle->job.source_filename, "untitled");
  EXPECT_EQ(bundle->document.files[0].relative_path, "untitled");
  EXPECT_EQ(bundle->document.format, "markdown");
  // Each invalid byte becomes U+FFFD in the stored path. The string is then valid UTF-8 but no
  // longer names the file on disk.
  EXPECT_EQ(*bundle->job.source_path, (input_ / "r\uFFFDsum\uFFFD.MD").string());

  const auto chinese = imp::import_kestrin_document_from_path(root_, file("说明.txt", "你好。"));
  ASSERT_TRUE(chinese) << chinese.error();
  EXPECT_EQ(chinese->job.filename, "说明.txt");
  // The Chinese stem leaves nothing for the id, which then ends in "document"; the name shown
  // keeps its characters.
  EXPECT_TRUE(chinese->job.id.ends_with("-document"));
  EXPECT_EQ(read_file(root_ / chinese->job.id / "source.txt"), "你好。");
}

TEST_F(ImportTest, SameFileTwiceGivesTwoJobs) {
  const std::string path = file("a.txt", "Hello.");
  const auto first = imp::import_kestrin_document_from_path(root_, path);
  const auto second = imp::import_kestrin_document_from_path(root_, path);
  ASSERT_TRUE(first && second);
  // The ids must differ although the name is the same and the calls follow each other directly;
  // otherwise both jobs would claim one directory.
  EXPECT_NE(first->job.id, second->job.id);
  EXPECT_EQ(job_dirs().size(), 2u);
  const auto index = kestrin_store::store::read_index(root_);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->jobs.size(), 2u);
}

TEST_F(ImportTest, FailedBundleWriteRemovesTheNewDirectory) {
  // A directory where "index.json" belongs makes the last step of the write fail.
  fs::create_directories(root_ / "index.json");
  const auto result = imp::import_kestrin_document_from_path(root_, file("a.txt", "Hello."));
  ASSERT_FALSE(result);
  // The one name left is the directory the test put there itself. The new job's directory, made
  // before the index step failed, is gone.
  EXPECT_EQ(job_dirs(), std::vector<std::string>{"index.json"});
}

// ---- Folder import ------------------------------------------------------------------

TEST_F(ImportTest, FolderWalkOrderRelativePathsAndRunningNumbers) {
  write_file(input_ / "b.txt", "B one.\n\nB two.");
  write_file(input_ / "a.txt", "A one.");
  write_file(input_ / "a" / "c.md", "# C\n\nC text.\n");
  // A file of an unsupported type is passed over in a folder, not refused as it is when imported
  // alone.
  write_file(input_ / "a" / "skip.pdf", "%PDF");
  // A folder whose name starts with a dot is left out with all it holds, unlike the dot file
  // below.
  write_file(input_ / ".hidden" / "h.md", "# hidden\n");
  write_file(input_ / ".dotfile.txt", "Dot file.");  // hidden files are not skipped
  // An empty file does not stop the import; it keeps its place and number in the project, with no
  // blocks.
  write_file(input_ / "empty.txt", "");
  write_file(input_ / "文档" / "说明.md", "说明。");      // non-ASCII names sort after ASCII
  fs::create_directory_symlink(input_, input_ / "loop");  // never followed
  fs::create_symlink(input_ / "a.txt", input_ / "link.txt");

  // The path ends in a slash, so its last component is empty; the job must still be named after
  // the folder, "input".
  const auto bundle = imp::import_kestrin_project_from_directory(root_, input_.string() + "/");
  ASSERT_TRUE(bundle) << bundle.error();
  const auto& files = bundle->document.files;
  std::vector<std::string> order;
  for (const auto& f : files) order.push_back(f.id + "=" + f.relative_path);
  // Names are compared folder by folder: "a" comes before "a.txt", so "a/c.md" is second. As plain
  // strings the order would be reversed, since "." sorts before "/". Neither link appears.
  EXPECT_EQ(order,
            (std::vector<std::string>{"file-1=.dotfile.txt", "file-2=a/c.md", "file-3=a.txt",
                                      "file-4=b.txt", "file-5=empty.txt", "file-6=文档/说明.md"}));
  EXPECT_EQ(files[1].filename, "c.md");
  EXPECT_EQ(files[1].format, "markdown");
  EXPECT_EQ(files[2].format, "txt");
  EXPECT_TRUE(files[4].block_ids.empty());
  // The folder mixes both formats, and the job as a whole is recorded as Markdown.
  EXPECT_EQ(bundle->job.format, "markdown");
  EXPECT_EQ(bundle->job.source_kind, "directory");
  EXPECT_EQ(bundle->job.file_count, 6u);
  EXPECT_EQ(bundle->job.filename, "input");

  // Block and segment order numbers run on across files; ids carry the file.
  const auto& blocks = bundle->document.blocks;
  ASSERT_EQ(blocks.size(), 8u);  // dot, C heading, blank, C text, A, B one, B two, 说明
  // Order numbers start at 1 and have no gaps, whichever file a block comes from.
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].order, i + 1);
  EXPECT_EQ(blocks[1].id, bundle->document.id + "-file-2-block-1");
  // The number in the id starts again with each file: this block is fifth in order but the first
  // of file 3.
  EXPECT_EQ(blocks[4].id, bundle->document.id + "-file-3-block-1");
  for (std::size_t i = 0; i < bundle->segments.size(); ++i) {
    EXPECT_EQ(bundle->segments[i].order, i + 1);
  }
  // A segment points at its block by the running number. Within its own file the block would be
  // number 1.
  EXPECT_EQ(bundle->segments.back().block_order, 8u);
  EXPECT_EQ(files[5].filename, "说明.md");

  const fs::path dir = root_ / bundle->job.id;
  // A folder job keeps its sources under "sources" with their relative paths, so equal names in
  // different folders cannot collide.
  EXPECT_EQ(read_file(dir / "sources" / "a" / "c.md"), "# C\n\nC text.\n");
  EXPECT_TRUE(fs::exists(dir / "sources" / "empty.txt"));
}

TEST_F(ImportTest, FolderLimitsAndRefusals) {
  // Two hundred files are the most that is accepted.
  for (int i = 0; i < 200; ++i) write_file(input_ / fmt::format("f{:03}.md", i), "Text.");
  const auto two_hundred = imp::import_kestrin_project_from_directory(root_, input_.string());
  ASSERT_TRUE(two_hundred) << two_hundred.error();
  EXPECT_EQ(two_hundred->document.files.size(), 200u);
  // Removed so that the check at the end sees only what the refused imports left.
  fs::remove_all(root_ / two_hundred->job.id);

  // The file that makes 201 lies in a subfolder, so the limit counts the whole tree and not one
  // level.
  write_file(input_ / "sub" / "f200.txt", "Text.");
  const auto too_many = imp::import_kestrin_project_from_directory(root_, input_.string());
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "这个文件夹包含超过 200 个可导入文件，请先拆分项目。");

  TempDir other;
  // The folder is not empty, but a PDF does not count as importable here.
  write_file(other / "only.pdf", "%PDF");
  auto result = imp::import_kestrin_project_from_directory(root_, other.path().string());
  EXPECT_EQ(result.error(), "这个文件夹里没有 TXT 或 Markdown 文件。");

  // Now there are importable files but nothing in them to translate, which is a different message
  // from finding no files.
  write_file(other / "blank.txt", "  \n");
  write_file(other / "code.md", "```\nx\n```\n");
  result = imp::import_kestrin_project_from_directory(root_, other.path().string());
  EXPECT_EQ(result.error(), "这个文件夹里没有可翻译的文本段落。");

  // One byte over the limit. Unlike an empty file, a file that is too large refuses the whole
  // folder, and the message gives its full path.
  write_file(other / "z" / "big.txt", std::string(imp::kMaxTextBytes + 1, 'x'));
  result = imp::import_kestrin_project_from_directory(root_, other.path().string());
  EXPECT_EQ(result.error(), fmt::format("文件 {} 超过 5 MB，当前原型暂不导入超大文件。",
                                        (other / "z" / "big.txt").string()));
  // With the large file gone, the next refusal can come only from the file with invalid bytes.
  fs::remove_all(other / "z");

  write_file(other / "bad.txt", "\xFF\xFE");
  result = imp::import_kestrin_project_from_directory(root_, other.path().string());
  EXPECT_EQ(result.error(),
            fmt::format("无法按 UTF-8 读取文件 {}: the file is not valid UTF-8 text",
                        (other / "bad.txt").string()));

  result = imp::import_kestrin_project_from_directory(root_, (other / "blank.txt").string());
  EXPECT_EQ(result.error(), "请选择一个文件夹。");

  EXPECT_TRUE(job_dirs().empty());
}

TEST_F(ImportTest, UnreadableSubfolderRefusesTheFolder) {
  // The root user can read a folder whatever its permission bits say, so the refusal would not
  // happen.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write_file(input_ / "a.txt", "A.");
  write_file(input_ / "locked" / "b.txt", "B.");
  fs::permissions(input_ / "locked", fs::perms::none);
  // The readable file beside the locked folder does not save the import: a project with an unseen
  // gap is refused as a whole.
  const auto result = imp::import_kestrin_project_from_directory(root_, input_.string());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("无法读取文件夹 ")) << result.error();
  EXPECT_TRUE(job_dirs().empty());
}

// ---- Welcome, blank and edited documents ---------------------------------------------------

TEST_F(ImportTest, WelcomeDocumentIsBuiltOnceAndThenLoaded) {
  // Pins the text to its exact length in bytes; a change to the welcome text needs a new number
  // here.
  EXPECT_EQ(imp::welcome_markdown().size(), 1078u);
  const auto first = imp::create_welcome_document(root_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->job.id, "job-welcome");
  EXPECT_EQ(first->job.filename, "欢迎使用 Kestrin.md");
  // The welcome text is Chinese and goes into English, the other way round from an ordinary
  // import, whose target is "zh-CN".
  EXPECT_EQ(first->job.target_lang, "en");
  EXPECT_FALSE(first->job.source_path.has_value());
  EXPECT_EQ(first->document.source_lang, "zh-CN");
  EXPECT_EQ(first->document.files[0].source_lang, "zh-CN");
  EXPECT_EQ(read_file(root_ / "job-welcome" / "source.md"), imp::welcome_markdown());

  // A rename shows that the second call loads instead of rebuilding.
  auto index = kestrin_store::store::read_index(root_);
  // The index entry is what the loaded job's name comes from, so a rebuilt job would show the
  // standard name again.
  index->jobs[0].filename = "mine";
  ASSERT_TRUE(kestrin_store::store::write_index(root_, *index));
  const auto second = imp::create_welcome_document(root_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->job.filename, "mine");

  // Something that is not a loadable job at that place is an error, not rebuilt.
  fs::remove_all(root_ / "job-welcome");
  // An empty directory under the fixed id takes the place without being a job.
  fs::create_directories(root_ / "job-welcome");
  EXPECT_FALSE(imp::create_welcome_document(root_));
}

TEST(BlankDocumentName, IsCleanedStepByStep) {
  // The ending is cut off repeatedly but only in lower case, so "x.TXT" stays. Slashes, colons,
  // line breaks and the control characters 0x7F and U+0085 become spaces, and a run of spaces
  // becomes one. The limit is 80 characters, not bytes: three Chinese characters and 77 letters
  // fit. The outer spaces go before the cut, so 79 letters and " tail" end in a space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  report.txt  ", "report"},
      {"a/b:c", "a b c"},
      {"x.txt.txt", "x"},
      {"x.TXT", "x.TXT"},
      {"   ", "未命名文档"},
      {"?*|<>", "未命名文档"},
      {"line\nbreak\ttab", "line break tab"},
      {"a\x7F\xC2\x85z", "a z"},
      {std::string(100, 'n'), std::string(80, 'n')},
      {std::string(79, 'n') + " tail", std::string(79, 'n') + " "},
      {std::string(90, 'x').replace(0, 3, "中文字"), "中文字" + std::string(77, 'x')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(imp::clean_blank_document_name(in), out) << in;
}

TEST_F(ImportTest, BlankDocumentsAreEmptyAndNeverShareADirectory) {
  const auto a = imp::create_blank_txt_document(root_, "Notes");
  const auto b = imp::create_blank_txt_document(root_, "Notes");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->job.id, b->job.id);
  EXPECT_TRUE(a->job.id.ends_with("-txt"));
  // The id is "job-", the creation time and "-txt"; leaving out four characters at each end gives
  // the time.
  EXPECT_EQ(a->job.created_at, a->job.id.substr(4, a->job.id.size() - 8));
  EXPECT_EQ(a->job.filename, "Notes.txt");
  EXPECT_EQ(a->job.status, "completed");  // none of none is unfinished
  EXPECT_TRUE(a->document.blocks.empty());
  EXPECT_TRUE(a->document.files[0].block_ids.empty());
  EXPECT_EQ(read_file(root_ / a->job.id / "source.txt"), "");
}

TEST_F(ImportTest, EditingATextSourceRebuildsAndDropsTranslations) {
  const auto blank = imp::create_blank_txt_document(root_, "Draft");
  ASSERT_TRUE(blank);
  const std::string id = blank->job.id;
  // Starting from a blank document shows that blocks and segments are built anew from the text
  // that is sent.
  auto edited = imp::update_txt_source_file(root_, id, "file-1", "One.\n\nTwo.");
  ASSERT_TRUE(edited) << edited.error();
  ASSERT_EQ(edited->document.blocks.size(), 2u);
  EXPECT_EQ(edited->document.blocks[0].id, edited->document.id + "-file-1-block-1");
  EXPECT_EQ(edited->document.files[0].block_ids.size(), 2u);
  EXPECT_EQ(edited->job.segment_count, 2u);
  // The stored source is replaced along with the blocks made from it.
  EXPECT_EQ(read_file(root_ / id / "source.txt"), "One.\n\nTwo.");

  // Blank text saves with no blocks; the source keeps the text as sent.
  edited = imp::update_txt_source_file(root_, id, "file-1", " \n ");
  ASSERT_TRUE(edited);
  EXPECT_TRUE(edited->segments.empty());
  EXPECT_EQ(read_file(root_ / id / "source.txt"), " \n ");

  // Exactly 5 MiB of bytes passes; 1.8 million Chinese characters do not.
  EXPECT_TRUE(
      imp::update_txt_source_file(root_, id, "file-1", std::string(imp::kMaxTextBytes, 'a')));
  // Each of these characters takes 3 bytes, so the text has 5,400,000 bytes against a limit of
  // 5,242,880, though it has far fewer characters than that.
  std::string chinese;
  for (int i = 0; i < 1'800'000; ++i) chinese += "中";
  auto refused = imp::update_txt_source_file(root_, id, "file-1", chinese);
  EXPECT_EQ(refused.error(), "文本超过 5 MB，当前原型暂不保存超长文本。");
  // The document exists but has no such file; the next case has no such job. Each gets its own
  // message.
  refused = imp::update_txt_source_file(root_, id, "file-9", "x");
  EXPECT_EQ(refused.error(), "当前文件不存在，无法编辑原文。");
  refused = imp::update_txt_source_file(root_, "job-missing", "file-1", "x");
  EXPECT_EQ(refused.error(), "项目不存在，无法编辑原文。");

  const auto md = imp::import_kestrin_document_from_path(root_, file("m.md", "# M\n"));
  refused = imp::update_txt_source_file(root_, md->job.id, "file-1", "x");
  EXPECT_EQ(refused.error(), "只有 TXT 文件支持直接编辑原文。");
  write_file(input_ / "p" / "a.txt", "A.");
  write_file(input_ / "p" / "b.txt", "B.");
  // Both files are TXT, so it is the number of files in the job that forbids the edit, not the
  // format.
  const auto folder = imp::import_kestrin_project_from_directory(root_, (input_ / "p").string());
  refused = imp::update_txt_source_file(root_, folder->job.id, "file-1", "x");
  EXPECT_EQ(refused.error(), "当前只支持编辑单文件 TXT 文档。");
}

}  // namespace

namespace {

// ---- Hardening -------------------------------------------------------------------------

TEST_F(ImportTest, LongFileNamesKeepTheirNameAndGetAShortFolder) {
  // With ".txt" the names take 242, 255, 250 and 253 bytes; the last has 83 characters of 3 bytes
  // each. All fit the usual limit of 255 bytes for a file name, but would leave no room for what
  // the job id adds.
  for (const std::string& stem : {std::string(238, 'a'), std::string(251, 'b'),
                                  std::string(240, 'c') + "-notes", [] {
                                    std::string s;
                                    for (int i = 0; i < 83; ++i) s += "译";
                                    return s;
                                  }()}) {
    const std::string name = stem + ".txt";
    ASSERT_LE(name.size(), 255u);
    const auto bundle = imp::import_kestrin_document_from_path(root_, file(name, "Hello."));
    ASSERT_TRUE(bundle) << name.size() << ": " << bundle.error();
    // Only the id is shortened; the name shown stays complete.
    EXPECT_EQ(bundle->job.filename, name);
    EXPECT_LE(bundle->job.id.size(), 200u);
    EXPECT_TRUE(fs::is_directory(root_ / bundle->job.id));
  }
}

TEST_F(ImportTest, AFolderImportLeavesOutAFileWhoseNameIsNotUtf8) {
  write_file(input_ / "good.txt", "Good text.");
  write_file(input_ / "bad\xFF.txt", "Other text.");
  const auto bundle = imp::import_kestrin_project_from_directory(root_, input_.string());
  ASSERT_TRUE(bundle) << bundle.error();
  // A single import would accept such a name and call it "untitled"; a folder import leaves the
  // file out, and the rest goes in.
  ASSERT_EQ(bundle->document.files.size(), 1u);
  EXPECT_EQ(bundle->document.files[0].relative_path, "good.txt");
  // The file that was left out uses up no number.
  EXPECT_EQ(bundle->document.files[0].id, "file-1");
}

// An import whose process dies half-way leaves no folder under a job's name,
// only its building folder, which the next start removes.
TEST_F(ImportTest, AnImportKilledHalfWayLeavesNothingThatLooksLikeAJob) {
  const std::string path = file("a.txt", "Hello.\n\nWorld.");
  // The hook is set in the child's copy of the process only, so the parent needs no clearing
  // afterwards.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kestrin_common::atomic_file::set_fault_hook(
        [](kestrin_common::atomic_file::Step step, const fs::path& target) {
          // Picks a moment at which the import has begun but one of its files is still unwritten.
          // SIGKILL cannot be caught, so no destructor or error path can tidy up.
          if (step == kestrin_common::atomic_file::Step::WriteTemp &&
              target.filename() == "translation_files.json") {
            ::raise(SIGKILL);
          }
          return 0;
        });
    (void)imp::import_kestrin_document_from_path(root_, path);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that got through the import would exit with 0 and stop the test here, so what follows
  // really describes an interrupted import.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  for (const auto& name : job_dirs()) {
    EXPECT_TRUE(name.starts_with(kestrin_store::store::kNewJobDirPrefix)) << name;
  }
  // Without this the loop above would pass even if the child had left no directory at all.
  EXPECT_FALSE(job_dirs().empty());
  // Stands for the next start: what is left goes by its prefix, without any record of the import.
  kestrin_store::store::remove_unfinished_new_job_dirs(root_);
  EXPECT_TRUE(job_dirs().empty());
  // The next import goes through as usual.
  EXPECT_TRUE(imp::import_kestrin_document_from_path(root_, path));
}

}  // namespace
