// Archive extraction against a corpus of hostile archives built here with
// libarchive's writer: every refusal happens before anything is written, and
// well-formed archives come out byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/archive.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ar = kestrin_common::archive;
using kestrin_test::read_file;
using kestrin_test::TempDir;
using kestrin_test::Item;
using kestrin_test::build;
using kestrin_test::dir;
using kestrin_test::file;
using kestrin_test::hardlink;
using kestrin_test::symlink;

// The values are, in order, total bytes, files, symlinks, bytes per file and compression ratio. A
// ratio of 0 sets no cap: the tests below extract highly repetitive data with it.
ar::Limits roomy() { return {1u << 30, 1000, 100, 1u << 28, 0}; }

// Extraction may create the output directory before it fails, so an empty directory counts as
// untouched just as a missing one does.
bool empty_or_missing(const fs::path& p) { return !fs::exists(p) || fs::is_empty(p); }

// One row of the table below. Rows are filled by position, so reordering the fields changes what
// the rows mean.
struct Refusal {
  const char* name;
  ar::Format format;
  std::vector<Item> items;
  ar::Fault fault;
  // Compared in every row, so leaving it empty is itself an expectation: the error must then carry
  // no path. The same holds for the target.
  std::string path = {};    // the failure's path, when it names one
  std::string target = {};  // the failure's target, when it names one
  // Generous by default, so that a row trips only the fault it is about. The rows about limits
  // pass tight values: two files of 60 bytes each pass the 100-byte file cap but break the
  // 100-byte total, and two files plus a hard link exceed a cap of 2, because hard links count as
  // files.
  ar::Limits limits = roomy();
};

// Each row builds a real archive, extracts it and checks the fault, the names it reports and the
// state of the output directory. Several rows put harmless entries ahead of the bad one, so an
// extractor that wrote entries while still checking would leave something behind and fail.
TEST(ArchiveExtract, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
  const ar::Format tar = ar::Format::TarGz;
  const ar::Format zip = ar::Format::Zip;
  // Entry paths may hold no ".." at all, so "bin/../etc" is refused although it would stay inside.
  // Symlink targets are resolved from the link's directory: a/b is two levels deep, so
  // "../../../c" climbs one too far. Hard link targets count from the archive root, so "../x" is
  // outside even for a link in a/. Reported paths are normalised where possible: "./a" clashes
  // with "a" and is reported as "a".
  const std::vector<Refusal> cases = {
      {"parent component", tar, {file("../evil", "x")}, ar::Fault::PathOutside, "../evil"},
      {"absolute path", tar, {file("/etc/evil", "x")}, ar::Fault::PathOutside, "/etc/evil"},
      {"parent inside", tar, {file("bin/../etc", "x")}, ar::Fault::PathOutside, "bin/../etc"},
      {"zip parent", zip, {file("a/../../x", "x")}, ar::Fault::PathOutside, "a/../../x"},
      {"only dots", tar, {file("./.", "x")}, ar::Fault::EmptyPath, "./."},
      {"duplicate file", tar, {file("a", "1"), file("./a", "2")}, ar::Fault::DuplicatePath, "a"},
      {"directory and file", tar, {dir("a/"), file("a", "2")}, ar::Fault::DuplicatePath, "a"},
      {"file below a symlink", tar, {symlink("lib", "real"), file("lib/x.py", "x")},
       ar::Fault::ThroughSymlink, "lib/x.py"},
      {"symlink below a symlink", tar, {symlink("a", "."), symlink("a/b", "c")},
       ar::Fault::ThroughSymlink, "a/b"},
      {"symlink climbing out", tar, {symlink("a/b/link", "../../../c")}, ar::Fault::LinkOutside,
       "a/b/link", "../../../c"},
      {"absolute symlink", tar, {symlink("etc", "/etc")}, ar::Fault::LinkAbsolute, "etc", "/etc"},
      {"hard link from the root", tar, {file("x", "1"), hardlink("a/hl", "../x")},
       ar::Fault::LinkOutside, "a/hl", "../x"},
      {"hard link to a symlink", tar, {symlink("s", "f"), file("f", "1"), hardlink("h", "s")},
       ar::Fault::HardlinkUntrusted, "h", "s"},
      {"hard link to a directory", tar, {dir("d"), hardlink("h", "d")},
       ar::Fault::HardlinkUntrusted, "h", "d"},
      {"hard link to nothing", tar, {hardlink("h", "ghost")}, ar::Fault::HardlinkUntrusted, "h",
       "ghost"},
      {"device", tar, {{Item::CharDevice, "dev/null", "", 0666}}, ar::Fault::ForbiddenType,
       "dev/null"},
      {"fifo", tar, {{Item::Fifo, "pipe", "", 0644}}, ar::Fault::ForbiddenType, "pipe"},
      {"zip symlink", zip, {symlink("link", "target")}, ar::Fault::ZipSymlink, "link"},
      {"too many files", tar, {file("a", ""), file("b", ""), hardlink("c", "a")},
       ar::Fault::TooManyFiles, "", "", {1000, 2, 10, 1000, 0}},
      {"file too large", tar, {file("big", std::string(101, 'b'))}, ar::Fault::FileTooLarge,
       "big", "", {1000, 10, 10, 100, 0}},
      {"total too large", tar, {file("a", std::string(60, 'a')), file("b", std::string(60, 'b'))},
       ar::Fault::TotalTooLarge, "", "", {100, 10, 10, 100, 0}},
      {"too many symlinks", tar, {symlink("a", "x"), symlink("b", "x")},
       ar::Fault::TooManySymlinks, "", "", {1000, 10, 1, 1000, 0}},
      {"out of proportion", tar, {file("zeros", std::string(4 << 20, '\0'))},
       ar::Fault::RatioTooLarge, "", "", {1u << 30, 10, 10, 1u << 30, 100}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each row keeps one row's leftovers from affecting the next row's
    // emptiness check.
    TempDir work;
    const fs::path archive = work / (c.format == tar ? "a.tar.gz" : "a.zip");
    build(archive, c.format, c.items);
    const fs::path out = work / "staging";
    auto result = ar::extract(archive, c.format, out, c.limits);
    // Has to be an ASSERT, since error() may not be read from a result that holds a value. A
    // failure here also ends the loop, so later rows do not run.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().fault, c.fault) << ar::describe(result.error());
    EXPECT_EQ(result.error().path, c.path);
    EXPECT_EQ(result.error().target, c.target);
    EXPECT_TRUE(empty_or_missing(out)) << "written before the archive was accepted";
  }
}

// Every cap is met exactly, so a check written with >= in place of > would refuse this archive.
TEST(ArchiveExtract, LimitsAreInclusive) {
  TempDir work;
  const fs::path archive = work / "a.tar.gz";
  build(archive, ar::Format::TarGz,
        {file("a", std::string(100, 'a')), file("b", ""), symlink("s", "a")});
  // File "a" fills both the total and the per-file cap of 100 bytes. The empty "b" still counts as
  // the second file, and the symlink is counted apart from the files.
  auto result = ar::extract(archive, ar::Format::TarGz, work / "out", {100, 2, 1, 100, 0});
  ASSERT_TRUE(result.has_value()) << ar::describe(result.error());
  EXPECT_EQ(result->total_bytes, 100u);
  EXPECT_EQ(result->files, 2u);
  EXPECT_EQ(result->symlinks, 1u);
}

// Apart from linux-x64 itself no directory has an entry, so bin, lib and a/b must be created on
// the way. The leading "./" of some entries must vanish, or the two spellings would end up as
// different paths.
TEST(ArchiveExtract, AWellFormedTarComesOutWithItsLinksAndWithoutSpecialModeBits) {
  TempDir work;
  const fs::path archive = work / "pack.tar.gz";
  build(archive, ar::Format::TarGz,
        {
            dir("./linux-x64/"),
            file("./linux-x64/bin/python", "#!/bin/sh\necho hi\n", 04755),
            // The second link names the first before it exists: made in a later sweep.
            hardlink("linux-x64/lib/second", "linux-x64/lib/first"),
            file("linux-x64/lib/data.bin", std::string(200000, 'd')),
            hardlink("linux-x64/lib/first", "linux-x64/lib/data.bin"),
            symlink("linux-x64/a/b/link", "../../bin/python"),
        });
  const fs::path out = work / "staging";
  auto stats = ar::extract(archive, ar::Format::TarGz, out, roomy());
  ASSERT_TRUE(stats.has_value()) << ar::describe(stats.error());
  // The script, data.bin and the two hard links make four; the directory and the symlink are not
  // among them.
  EXPECT_EQ(stats->files, 4u);
  EXPECT_EQ(stats->symlinks, 1u);
  EXPECT_EQ(stats->max_file_bytes, 200000u);
  // Only the contents of the two regular files add up: 200000 bytes and the 18 of the script. Hard
  // links add no bytes.
  EXPECT_EQ(stats->total_bytes, 200000u + 18u);

  const fs::path python = out / "linux-x64/bin/python";
  EXPECT_EQ(read_file(python), "#!/bin/sh\necho hi\n");
  // The entry asks for 04755, and 0755 must remain. perms::all covers only the 0777 bits, so this
  // comparison cannot notice a surviving set-uid bit; the next check does that.
  EXPECT_EQ(fs::status(python).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(fs::status(python).permissions() & fs::perms::set_uid, fs::perms::none);
  EXPECT_EQ(read_file(out / "linux-x64/lib/second"), std::string(200000, 'd'));
  // Equal content would also pass for a copy. Equivalence shows that both names lead to the same
  // file, through the chain second, first, data.bin.
  EXPECT_TRUE(fs::equivalent(out / "linux-x64/lib/second", out / "linux-x64/lib/data.bin"));
  EXPECT_TRUE(fs::is_symlink(out / "linux-x64/a/b/link"));
  // The target is kept as written. From linux-x64/a/b two steps up reach linux-x64, so the link
  // stays inside although it contains "..".
  EXPECT_EQ(fs::read_symlink(out / "linux-x64/a/b/link"), "../../bin/python");
}

TEST(ArchiveExtract, AZipComesOutByteForByte) {
  TempDir work;
  const fs::path archive = work / "model.zip";
  std::string big;
  // The bytes run from 0 to 252 and repeat, so the data includes zeros, line ends and values above
  // 127. As 253 is no power of two, blocks of a usual buffer size differ from one another, and a
  // lost or swapped block would show.
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i % 253));
  build(archive, ar::Format::Zip,
        {dir("model/"), file("model/weights.bin", big), file("model/config.json", "{}")});
  auto stats = ar::extract(archive, ar::Format::Zip, work / "out", roomy());
  ASSERT_TRUE(stats.has_value()) << ar::describe(stats.error());
  // The directory entry is not counted as a file.
  EXPECT_EQ(stats->files, 2u);
  EXPECT_EQ(read_file(work / "out/model/weights.bin"), big);
  EXPECT_EQ(read_file(work / "out/model/config.json"), "{}");
}

TEST(ArchiveExtract, ASetFlagStopsTheExtraction) {
  TempDir work;
  const fs::path archive = work / "a.tar.gz";
  build(archive, ar::Format::TarGz, {file("a", "1")});
  kestrin_common::CancelFlag cancel;
  // Set before the call, so the outcome doesn't depend on timing. The archive is well formed,
  // which leaves the flag as the only reason to fail.
  cancel.cancel();
  auto result = ar::extract(archive, ar::Format::TarGz, work / "out", roomy(), cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().fault, ar::Fault::Cancelled);
  EXPECT_TRUE(empty_or_missing(work / "out"));
}

// Covers two failures: a file that exists but holds no gzip data, and a path with no file.
TEST(ArchiveExtract, AnArchiveThatIsNotOneFailsToRead) {
  TempDir work;
  kestrin_test::write_file(work / "a.tar.gz", "this is not gzip data at all");
  auto result = ar::extract(work / "a.tar.gz", ar::Format::TarGz, work / "out", roomy());
  ASSERT_FALSE(result.has_value());
  // Bad data may be noticed on opening or only when the first entry is read, so both faults are
  // accepted. A missing file has to fail on opening.
  EXPECT_TRUE(result.error().fault == ar::Fault::Open ||
              result.error().fault == ar::Fault::ReadEntry)
      << ar::describe(result.error());
  auto missing = ar::extract(work / "none.zip", ar::Format::Zip, work / "out", roomy());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().fault, ar::Fault::Open);
}

// The match is case-sensitive, so "pack.TAR.GZ" has no format, and a known ending such as ".tar"
// inside the name doesn't help when the last part is unknown.
TEST(ArchiveFormat, ChosenByTheEndOfTheName) {
  EXPECT_EQ(ar::format_from_name("pack.zip"), ar::Format::Zip);
  EXPECT_EQ(ar::format_from_name("kestrin-pdf2zh-linux-x64.tar.gz"), ar::Format::TarGz);
  EXPECT_EQ(ar::format_from_name("pack.tgz"), ar::Format::TarGz);
  EXPECT_EQ(ar::format_from_name("pack.TAR.GZ"), std::nullopt);
  EXPECT_EQ(ar::format_from_name("pack.tar.bz2"), std::nullopt);
}

// Empty and "." components are dropped, turning "a//b/./c/" into "a/b/c". A ".." is refused rather
// than resolved, even where the result would stay inside. When nothing is left, as with "./",
// there is no path to return.
TEST(ArchivePath, SafeRelativePaths) {
  EXPECT_EQ(ar::safe_relative_path("./bin/python"), "bin/python");
  EXPECT_EQ(ar::safe_relative_path("a//b/./c/"), "a/b/c");
  EXPECT_EQ(ar::safe_relative_path("bin/../etc"), std::nullopt);
  EXPECT_EQ(ar::safe_relative_path("/abs"), std::nullopt);
  EXPECT_EQ(ar::safe_relative_path("./"), std::nullopt);
}

}  // namespace
