/*
 * Checks how names and paths become job ids, id parts and relative paths, and which inputs are
 * refused. Most tests are tables that pair an input with its exact result or message and need no
 * files. The last two work on real folders inside a temporary directory, one removing empty
 * folders and one creating the jobs folder.
 */
#include "store/path.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_store::path;

// Returns only the part after the digits, since those come from the time and change between calls.
// The digit group stops at the first dash after it, so a slug may hold dashes itself. The match
// points into `id`, which must therefore be a named local. A mismatch is reported and gives an
// empty string.
std::string slug_of_job(const fs::path& source) {
  const std::string id = new_job_id(source);
  static const std::regex shape("job-([0-9]+)-(.+)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(id, m, shape)) << id;
  return m[2];
}

TEST(JobPath, NewJobIdSlugs) {
  // Letters become lower case and each other character one dash, without merging: " (" gives two.
  // The dash left by ")" at the end is trimmed.
  EXPECT_EQ(slug_of_job("/x/My Report (v2).txt"), "my-report--v2");
  EXPECT_EQ(slug_of_job("/x/中文文件.txt"), "document");
  EXPECT_EQ(slug_of_job("/x/-__-.md"), "document");
  EXPECT_EQ(slug_of_job("/x/.notes"), "notes");
  // Only the last extension goes, leaving "archive.tar", whose dot becomes a dash.
  EXPECT_EQ(slug_of_job("/x/archive.tar.gz"), "archive-tar");
  EXPECT_EQ(slug_of_job("/x/Docs"), "docs");
  EXPECT_EQ(slug_of_job("/x/Docs/"), "docs");
  EXPECT_EQ(slug_of_job("/x/Docs/."), "docs");
  EXPECT_EQ(slug_of_job("/"), "document");
  EXPECT_EQ(slug_of_job("/x/.."), "document");
  EXPECT_EQ(slug_of_job("/x/bad\xff.txt"), "document");
}

TEST(JobPath, SafeIdComponentAndTranslationFileId) {
  EXPECT_EQ(safe_id_component("zh-CN"), "zh-cn");
  EXPECT_EQ(safe_id_component("a_b"), "a-b");
  // The two-byte "ï" gives one dash, so replacement goes by character and not by byte. The dash
  // from "Ü" is trimmed at the start.
  EXPECT_EQ(safe_id_component("Ünïcode Name"), "n-code-name");
  EXPECT_EQ(safe_id_component(""), "item");
  EXPECT_EQ(safe_id_component("___"), "item");
  EXPECT_EQ(translation_file_id("file-1", "zh-CN"), "tr-file-1-zh-cn");
  EXPECT_EQ(translation_file_id("file-1", ""), "tr-file-1-item");
}

TEST(JobPath, CheckedJobDirTable) {
  const fs::path root = "/data/jobs";
  for (const char* ok : {"job-welcome", "job-1700000000000-txt", "Job_1"}) {
    const auto dir = checked_job_dir(root, ok);
    ASSERT_TRUE(dir) << ok;
    EXPECT_EQ(*dir, root / ok);
  }
  // "/etc" matters because joining an absolute path to the root with operator/ would replace the
  // root.
  for (const char* bad : {"", "a/b", "..", ".", "a.b", "a b", "jöb", "/etc", "a\\b", "a\nb"}) {
    const auto dir = checked_job_dir(root, bad);
    ASSERT_FALSE(dir) << bad;
    EXPECT_EQ(dir.error(), "项目 id 不安全。");
  }
}

TEST(JobPath, TimestampIsPlainDecimal) {
  const std::string t = timestamp_ms_string();
  // Milliseconds since 1970 have 13 digits; a count in seconds has ten and would fail.
  EXPECT_TRUE(std::regex_match(t, std::regex("[1-9][0-9]{12,}")));
}

TEST(JobPath, RelativePathStringTable) {
  struct Case {
    const char* folder;
    const char* file;
    const char* result;
    bool ok;
  };
  // "/ab/c.txt" is outside "/a" because whole components are compared, not leading characters.
  // Doubled slashes and "." are dropped, but ".." is refused even where it could be resolved.
  const Case cases[] = {
      {"/a", "/a/b/c.txt", "b/c.txt", true},
      {"/a/", "/a//b/./c.txt", "b/c.txt", true},
      {"/a", "/a", "文件路径为空。", false},
      {"/a", "/ab/c.txt", "文件路径不在所选文件夹内。", false},
      {"/a/b", "/a", "文件路径不在所选文件夹内。", false},
      {"/a", "/a/../b", "文件夹里包含不安全的相对路径。", false},
      {"/a", "/a/x/../../etc/passwd", "文件夹里包含不安全的相对路径。", false},
      {"/a", "/a/b\xff/c", "文件路径包含无法识别的字符。", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.file);
    const auto r = relative_path_string(c.folder, c.file);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.result);
  }
}

TEST(JobPath, PathFromRelativeNeverLeavesTheBase) {
  EXPECT_EQ(*path_from_relative("b/c.txt"), fs::path("b/c.txt"));
  EXPECT_EQ(*path_from_relative("..."), fs::path("..."));
  // Unlike relative_path_string, nothing is tidied here: "b//c" and "./b" are refused, not
  // cleaned.
  for (const char* bad : {"", "/b", "b/", "b//c", "./b", "b/../c", "..", ".", "../x", "/"}) {
    const auto r = path_from_relative(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "文件相对路径不安全。");
  }
  const auto p = path_from_relative("a/b");
  EXPECT_FALSE(p->is_absolute());
}

TEST(JobPath, CleanupEmptyDirs) {
  kestrin_test::TempDir tmp;
  const fs::path stop = tmp / "sources";
  // A start folder that does not exist counts as success.
  EXPECT_TRUE(cleanup_empty_dirs(tmp / "missing", stop));
  fs::create_directories(stop / "x/y");
  ASSERT_TRUE(cleanup_empty_dirs(stop / "x/y", stop));
  EXPECT_FALSE(fs::exists(stop / "x"));
  EXPECT_TRUE(fs::exists(stop));
  // A folder holding only a hidden file is not empty, so it stays and the call still succeeds.
  kestrin_test::write_file(stop / "h/.hidden", "");
  ASSERT_TRUE(cleanup_empty_dirs(stop / "h", stop));
  EXPECT_TRUE(fs::exists(stop / "h/.hidden"));
}

TEST(JobPath, JobsRootIsCreatedAndKept) {
  kestrin_test::TempDir tmp;
  const auto root = jobs_root_in(tmp.path());
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, tmp / "jobs");
  kestrin_test::write_file(*root / "index.json", "x");
  ASSERT_TRUE(jobs_root_in(tmp.path()));
  EXPECT_EQ(kestrin_test::read_file(*root / "index.json"), "x");
}

}  // namespace
