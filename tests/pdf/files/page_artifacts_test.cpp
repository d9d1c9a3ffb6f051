/*
 * Checks where a translated page may lie on disk and which file is picked for it. The first test
 * fixes the list of known paths, newest layout first, and the reverse step from a recorded path to
 * its layout, which goes by the text alone. The second builds job folders with real files,
 * half-written files and symbolic links, and checks that the search goes down that order and takes
 * the first complete regular file that can be reached without a link. Paths without a language
 * count only for Chinese targets.
 */
#include "pdf/page_artifacts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace artifacts = kestrin_pdf::page_artifacts;
using artifacts::Location;
using kestrin_test::TempDir;

// The default content ends in %%EOF and so counts as a complete PDF; the cut-short cases pass
// content without that mark.
void write(const fs::path& file, const std::string& content = "%PDF-1.7\n%%EOF\n") {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

TEST(PageArtifacts, KnownLocationsNewestFirstAndLanguageLessOnlyForChinese) {
  const auto zh = artifacts::known_artifact_locations("zh-CN", 7);
  ASSERT_EQ(zh.size(), 4u);
  EXPECT_EQ(zh[0].relative, "translated-pages/zh-CN/page-0007.pdf");
  EXPECT_EQ(zh[1].relative, "translated-pages/page-0007.pdf");
  EXPECT_EQ(zh[2].relative, "pdf-pages/zh-CN/page-0007.pdf");
  EXPECT_EQ(zh[3].relative, "pdf-pages/page-0007.pdf");
  // Numbers are padded to four digits, not cut to them, so 12345 keeps all five.
  const auto en = artifacts::known_artifact_locations("en", 12345);
  ASSERT_EQ(en.size(), 2u);
  EXPECT_EQ(en[0].relative, "translated-pages/en/page-12345.pdf");

  struct Case {
    const char* recorded;
    const char* lang;
    std::optional<Location> expected;
  };
  // A path must match a known one character for character. The one starting with ./ would reach
  // the same file as the first case, yet it gives no location.
  const std::vector<Case> cases = {
      {"translated-pages/en/page-0007.pdf", "en", Location::Current},
      {"pdf-pages/en/page-0007.pdf", "en", Location::LegacyPerLanguage},
      {"pdf-pages/page-0007.pdf", "zh", Location::LegacyLanguageLess},
      {"pdf-pages/page-0007.pdf", "en", std::nullopt},
      {"translated-pages/page-0007.pdf", "zh-TW", Location::LegacyLanguageLess},
      {"translated-pages/page-0007.pdf", "en", std::nullopt},
      {"translated-pages/en/page-0008.pdf", "en", std::nullopt},  // another page's file
      {"translated-pages/zh-CN/page-0007.pdf", "en", std::nullopt},
      {"source.pdf", "en", std::nullopt},
      {"../x", "en", std::nullopt},
      {"/tmp/page-0007.pdf", "en", std::nullopt},
      {"./translated-pages/en/page-0007.pdf", "en", std::nullopt},
      {"translated-pages/en/../en/page-0007.pdf", "en", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(artifacts::known_location_of(c.recorded, c.lang, 7), c.expected) << c.recorded;
  }
}

TEST(PageArtifacts, TheNewestRegularFileWinsAndLinksAreNeverFollowed) {
  TempDir outside;
  write(outside / "page.pdf");
  struct Case {
    const char* what;
    std::vector<std::string> files;              // created below the job folder
    std::vector<std::pair<std::string, fs::path>> links;  // link -> target
    const char* lang;
    std::optional<std::string> found;
    std::vector<std::string> cut_short = {};  // created like `files`, without their end
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, "en", std::nullopt},
      {"a current file cut short gives way to the legacy one",
       {"pdf-pages/en/page-0003.pdf"},
       {},
       "en",
       "pdf-pages/en/page-0003.pdf",
       {"translated-pages/en/page-0003.pdf"}},
      {"a current file cut short alone is no artifact", {}, {}, "en", std::nullopt,
       {"translated-pages/en/page-0003.pdf"}},
      {"current over legacy",
       {"translated-pages/en/page-0003.pdf", "pdf-pages/en/page-0003.pdf"},
       {},
       "en",
       "translated-pages/en/page-0003.pdf"},
      {"legacy per language", {"pdf-pages/en/page-0003.pdf"}, {}, "en",
       "pdf-pages/en/page-0003.pdf"},
      {"language-less for Chinese", {"pdf-pages/page-0003.pdf"}, {}, "zh-CN",
       "pdf-pages/page-0003.pdf"},
      {"language-less not for English", {"pdf-pages/page-0003.pdf"}, {}, "en", std::nullopt},
      {"a folder where the file should be", {"translated-pages/en/page-0003.pdf/x"}, {}, "en",
       std::nullopt},
      {"the file is a link", {}, {{"translated-pages/en/page-0003.pdf", "OUTSIDE"}}, "en",
       std::nullopt},
      {"a folder on the way is a link, the legacy file is used",
       {"pdf-pages/en/page-0003.pdf"},
       {{"translated-pages", "OUTSIDE_DIR"}},
       "en",
       "pdf-pages/en/page-0003.pdf"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that no file of an earlier case can be found.
    TempDir job;
    for (const auto& file : c.files) write(job / file);
    for (const auto& file : c.cut_short) {
      write(job / file, "%PDF-1.7\n1 0 obj\n<< /Type /Page");
    }
    for (const auto& [link, target] : c.links) {
      fs::create_directories((job / link).parent_path());
      // OUTSIDE is a marker for a link to a complete PDF; the other marker links a whole folder.
      if (target == "OUTSIDE") {
        fs::create_symlink(outside / "page.pdf", job / link);
      } else {
        fs::create_directories(outside / "dir/en");
        // The linked folder holds a complete page at the very path looked for, so a search that
        // followed the link would return it and not the legacy file.
        write(outside / "dir/en/page-0003.pdf");
        fs::create_directory_symlink(outside / "dir", job / link);
      }
    }
    const auto found = artifacts::find_page_artifact(job.path(), c.lang, 3);
    if (!c.found) {
      EXPECT_FALSE(found) << c.what << ": " << found->relative;
    } else {
      ASSERT_TRUE(found) << c.what;
      EXPECT_EQ(found->relative, *c.found) << c.what;
      // The file is the job folder joined with the relative path, with nothing resolved on the
      // way.
      EXPECT_EQ(found->file, job / *c.found) << c.what;
    }
  }
}

}  // namespace
