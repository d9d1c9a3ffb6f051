// Unpacking archives into a staging directory and swapping the result into
// place: the shapes a real archive has, and a corpus of hostile ones that must
// be refused without a byte written outside the staging directory and without
// touching what is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install_fixture.h"
#include "managed_vesk/extract.h"

namespace kestrin_test {
namespace {

namespace fs = std::filesystem;
using managed_vesk::install::extract_zip;
using managed_vesk::install::staging_dir_for;
using Files = std::vector<std::pair<std::string, std::string>>;

// Every path below `root`, files and directories, as relative text.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Paths are stored relative to the root, so a listing holds no trace of where the temporary
    // directory happens to be.
    out.push_back(fs::relative(entry.path(), root).string());
  }
  // Directory iteration has no defined order. Sorting makes two listings comparable with ==,
  // whatever order the file system returned.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExtractTest, ArchiveShapes) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    Files expected;
    std::vector<std::string> directories;
  };
  // A top folder is dropped only when all entries share it: top/sub/b.txt becomes sub/b.txt in the
  // first case, but a single readme beside top/ keeps top/a.txt as it is. Expected files stand in
  // path order, not archive order, so readme comes before top/a.txt although it was zipped after
  // it.
  const std::vector<Case> cases = {
      {"one top folder is dropped",
       {{"top/", "", ZipEntry::Kind::Directory}, {"top/a.txt", "A"}, {"top/sub/b.txt", "B"}},
       {{"a.txt", "A"}, {"sub/b.txt", "B"}},
       {}},
      {"two top folders stay",
       {{"one/a.txt", "A"}, {"two/b.txt", "B"}},
       {{"one/a.txt", "A"}, {"two/b.txt", "B"}},
       {}},
      {"a top-level file keeps every path",
       {{"top/a.txt", "A"}, {"readme", "R"}},
       {{"readme", "R"}, {"top/a.txt", "A"}},
       {}},
      {"directories only",
       {{"d1/", "", ZipEntry::Kind::Directory}, {"d2/x/", "", ZipEntry::Kind::Directory}},
       {},
       {"d1", "d2", "d2/x"}},
      {"a name with two dots inside is passed over",
       {{"top/notes..txt", "N"}, {"top/a..b/c.txt", "C"}, {"top/a.txt", "A"}},
       {{"a.txt", "A"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's output from satisfying the next.
    TempDir dir;
    make_zip(dir / "a.zip", c.entries);
    const auto destination = dir / "out";
    const auto result = extract_zip(dir / "a.zip", destination, kestrin_common::CancelFlag{});
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    EXPECT_EQ(tree_of(destination), c.expected);
    // The file list says nothing about empty directories, so these are checked on their own.
    for (const auto& d : c.directories) EXPECT_TRUE(fs::is_directory(destination / d)) << d;
    EXPECT_FALSE(fs::exists(staging_dir_for(destination)));
  }
}

// The swap replaces and does not merge: old-only.txt is absent from the archive, so it must be
// gone afterwards, while a.txt must carry the new text.
TEST(ExtractTest, ReplacesThePreviousContentWhole) {
  TempDir dir;
  const auto destination = dir / "out";
  write_file(destination / "old-only.txt", "old");
  write_file(destination / "a.txt", "old a");
  make_zip(dir / "a.zip", {{"a.txt", "new a"}, {"b.txt", "new b"}});
  ASSERT_TRUE(extract_zip(dir / "a.zip", destination, kestrin_common::CancelFlag{}).has_value());
  EXPECT_EQ(tree_of(destination), (Files{{"a.txt", "new a"}, {"b.txt", "new b"}}));
}

TEST(ExtractTest, HostileArchivesAreRefusedAndWriteNothingOutside) {
  TempDir dir;
  const auto sandbox = dir / "sandbox";
  const auto destination = sandbox / "installed" / "model";
  // This target lies outside the sandbox but inside the temporary directory, so a write there
  // would show up in the listing and could not harm the real system.
  const auto absolute_target = dir / "absolute-escape.txt";
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
  };
  std::vector<ZipEntry> many;
  // The entries f0 to f10000 are all empty, which leaves their number, not their size, as the
  // ground for refusal.
  for (int i = 0; i < 10001; ++i) many.push_back({"f" + std::to_string(i), ""});
  // In the first case a sound ok.txt precedes the bad entry, and it must not survive the refusal
  // either. In top/../../escape.txt the first two dots cancel top and the next two climb above the
  // root.
  const std::vector<Case> cases = {
      {"parent traversal", {{"ok.txt", "ok"}, {"../escape.txt", "evil"}}},
      {"traversal inside a folder", {{"top/../../escape.txt", "evil"}}},
      {"absolute path", {{absolute_target.string(), "evil"}}},
      {"symbolic link leaving the target",
       {{"top/link", "../../../escape.txt", ZipEntry::Kind::Symlink}, {"top/a", "a"}}},
      {"symbolic link to an absolute path",
       {{"link", "/etc/passwd", ZipEntry::Kind::Symlink}}},
      {"one name twice", {{"a.txt", "first"}, {"a.txt", "second"}}},
      {"bomb by ratio", {{"zeros.bin", std::string(64 * 1024 * 1024, '\0'), {}, true}}},
      {"too many entries", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's archive and destination go first, so each case starts from the same
    // single installed file.
    fs::remove_all(sandbox);
    write_file(destination / "weights.bin", "installed");
    // The listing is taken before the archive is created, which is why the archive's own path is
    // erased from the later one.
    const auto before = listing(dir.path());
    const auto archive = sandbox / "hostile.zip";
    make_zip(archive, c.entries);

    const auto result = extract_zip(archive, destination, kestrin_common::CancelFlag{});
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().cancelled);
    EXPECT_FALSE(result.error().message.empty());
    auto after = listing(dir.path());
    std::erase(after, fs::relative(archive, dir.path()).string());
    EXPECT_EQ(after, before) << "something was written outside the staging directory";
    // The listings compare names only. This check also covers the content, so an overwritten
    // weights.bin would be noticed.
    EXPECT_EQ(tree_of(destination), (Files{{"weights.bin", "installed"}}));
    EXPECT_FALSE(fs::exists(absolute_target));
  }
}

TEST(ExtractTest, ACancelledExtractionLeavesTheDestinationAlone) {
  TempDir dir;
  const auto destination = dir / "out";
  write_file(destination / "weights.bin", "installed");
  // The archive is sound and reuses the installed file's name, so only the cancellation can make
  // the call fail, and a swap that still happened would change the content compared below.
  make_zip(dir / "a.zip", {{"weights.bin", pattern_bytes(100000, 1)}});
  kestrin_common::CancelFlag cancel;
  cancel.cancel();
  const auto result = extract_zip(dir / "a.zip", destination, cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_EQ(tree_of(destination), (Files{{"weights.bin", "installed"}}));
  EXPECT_FALSE(fs::exists(staging_dir_for(destination)));
}

}  // namespace
}  // namespace kestrin_test
