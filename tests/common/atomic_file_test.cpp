#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrin_common::atomic_file::temp_path_for;
using kestrin_common::atomic_file::write_atomic;
using kestrin_test::read_file;
using kestrin_test::TempDir;
using kestrin_test::write_file;

TEST(AtomicFile, TempPathRule) {
  EXPECT_EQ(temp_path_for("/d/index.json"), fs::path("/d/index.json.tmp"));
  EXPECT_EQ(temp_path_for("/d/archive.tar.gz"), fs::path("/d/archive.tar.gz.tmp"));
  EXPECT_EQ(temp_path_for("/d/notes"), fs::path("/d/notes.json.tmp"));
  EXPECT_EQ(temp_path_for("/d/bad.\xff"), fs::path("/d/bad.json.tmp"));
}

TEST(AtomicFile, WritesIntoMissingDirectoryAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "job/sub/document.json";
  ASSERT_TRUE(write_atomic(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_FALSE(fs::exists(dir / "job/sub/document.json.tmp"));
  ASSERT_TRUE(write_atomic(dir / "notes", "[]"));
  EXPECT_EQ(read_file(dir / "notes"), "[]");
  EXPECT_FALSE(fs::exists(dir / "notes.json.tmp"));
}

TEST(AtomicFile, TargetThatCannotBeReplacedKeepsItsContent) {
  TempDir dir;
  // A non-empty directory in place of the file: rename(2) cannot replace it.
  const fs::path target = dir / "index.json";
  write_file(target / "keep.txt", "old");
  const auto written = write_atomic(target, "new");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("无法替换 JSON 文件 " + target.string() + ": "))
      << written.error();
  EXPECT_EQ(read_file(target / "keep.txt"), "old");
  // The complete new version waits in the temporary file.
  EXPECT_EQ(read_file(dir / "index.json.tmp"), "new");
}

TEST(AtomicFile, UnwritableTemporaryIsReportedAndTargetUntouched) {
  TempDir dir;
  const fs::path target = dir / "segments.json";
  write_file(target, "old");
  fs::create_directory(dir / "segments.json.tmp");  // the temporary path is taken by a directory
  const auto written = write_atomic(target, "new");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("无法写入临时 JSON 文件 " +
                                          (dir / "segments.json.tmp").string() + ": "));
  EXPECT_EQ(read_file(target), "old");
}

TEST(AtomicFile, ReadersNeverSeeTheTargetMissing) {
  // Replacing by rename keeps the target in place at every moment; removing it
  // first (and renaming after) leaves a window in which a reader finds no file.
  TempDir dir;
  const fs::path target = dir / "index.json";
  ASSERT_TRUE(write_atomic(target, "0"));
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(target);
      if (!in) {
        ++missing;
        continue;
      }
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.size() != 4 && text != "0") ++torn;
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(write_atomic(target, std::to_string(1000 + i % 9000)));
  }
  done = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST(AtomicFile, ConcurrentWritersOfOneTargetEachLandWhole) {
  // Writers of one target share its temporary file. Unless they take turns, one
  // truncates the file while another renames it into place (a torn target), or
  // finds it renamed away under its feet (a failed write).
  TempDir dir;
  const fs::path target = dir / "pdf_run.zh-cn.json";
  constexpr int kWriters = 4;
  constexpr int kWrites = 40;
  constexpr std::size_t kSize = 32 * 1024;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string content(kSize, static_cast<char>('a' + w));
      for (int i = 0; i < kWrites; ++i) {
        if (!write_atomic(target, content)) ++failed;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failed.load(), 0);
  const std::string text = read_file(target);
  ASSERT_EQ(text.size(), kSize);
  EXPECT_EQ(text, std::string(kSize, text[0]));
  EXPECT_FALSE(fs::exists(dir / "pdf_run.zh-cn.json.tmp"));
}

// Removes an installed fault hook when the test ends, however it ends.
struct HookGuard {
  ~HookGuard() { kestrin_common::atomic_file::set_fault_hook(nullptr); }
};

TEST(AtomicFile, InjectedFailuresAtEachStepKeepTheOldContent) {
  using kestrin_common::atomic_file::Step;
  struct Case {
    Step step;
    bool target_exists;
    std::string message_start;  // before the path
  };
  const Case cases[] = {
      {Step::CreateParent, false, "无法创建 JSON 目录 "},
      {Step::WriteTemp, true, "无法写入临时 JSON 文件 "},
      {Step::Rename, true, "无法替换 JSON 文件 "},
      {Step::Rename, false, "无法提交 JSON 文件 "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path target = dir / "jobs" / "index.json";
    if (c.target_exists) write_file(target, "old");
    HookGuard guard;
    std::vector<Step> seen;
    kestrin_common::atomic_file::set_fault_hook([&](Step step, const fs::path& at) {
      EXPECT_EQ(at, target);
      seen.push_back(step);
      return step == c.step ? EIO : 0;
    });
    const auto written = write_atomic(target, "new");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(c.message_start)) << written.error();
    EXPECT_TRUE(written.error().ends_with(": Input/output error")) << written.error();
    EXPECT_EQ(seen.back(), c.step);
    if (c.target_exists) {
      EXPECT_EQ(read_file(target), "old");
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
  // Without a hook every step runs.
  TempDir dir;
  std::vector<Step> seen;
  {
    HookGuard guard;
    kestrin_common::atomic_file::set_fault_hook([&](Step step, const fs::path&) {
      seen.push_back(step);
      return 0;
    });
    ASSERT_TRUE(write_atomic(dir / "a/b.json", "x"));
  }
  EXPECT_EQ(seen, (std::vector<Step>{Step::CreateParent, Step::WriteTemp, Step::Rename}));
  EXPECT_EQ(read_file(dir / "a/b.json"), "x");
}

// The first half of an atomic write, for callers that rename the file in
// themselves: it never writes through a file or a link already at the path.
TEST(AtomicFile, NewSyncedFileRefusesAnythingAlreadyAtItsPath) {
  using kestrin_common::atomic_file::SyncedFileFailure;
  using kestrin_common::atomic_file::write_new_synced;
  TempDir dir;
  ASSERT_TRUE(write_new_synced(dir / "record.tmp-1", "{\"a\":1}"));
  EXPECT_EQ(read_file(dir / "record.tmp-1"), "{\"a\":1}");

  write_file(dir / "taken", "theirs");
  fs::create_symlink(dir / "elsewhere", dir / "link");
  for (const char* name : {"taken", "link", "record.tmp-1"}) {
    SCOPED_TRACE(name);
    const auto refused = write_new_synced(dir / name, "ours");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().at, SyncedFileFailure::At::Create);
    EXPECT_EQ(refused.error().error, EEXIST);
  }
  EXPECT_EQ(read_file(dir / "taken"), "theirs");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));  // the link was not followed
  EXPECT_EQ(read_file(dir / "record.tmp-1"), "{\"a\":1}");
}

}  // namespace
