// The windowed job answer: `load_kestrin_job` with a window is the whole
// answer cut to the first blocks of one file and their segments. What the
// interface paints first must be exactly what the whole answer holds, so each
// part is compared with the whole answer's as written text, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/jobs.h"
#include "store/revisions.h"
#include "store/store.h"
#include "store/translation_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace imp = kestrin_jobs::import;
namespace jobs = kestrin_jobs::jobs;
namespace model = kestrin_store::model;
namespace sj = kestrin_common::strict_json;
namespace tf = kestrin_store::translation_files;
using kestrin_test::TempDir;
using kestrin_test::read_file;
using kestrin_test::write_file;

template <class T>
std::string text(const T& value) {
  return sj::write_text(value, sj::Form::Compact);
}

// Lines of real Chinese prose, a few sentences each.
std::vector<std::string> chinese_lines(std::size_t count) {
  std::ifstream in(fs::path(KESTRIN_TEST_DATA) / ".." / ".." / "bench" / "fixtures" / "zh-prose.txt");
  std::vector<std::string> lines;
  for (std::string line; lines.size() < count && std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class JobWindowTest : public testing::Test {
 protected:
  JobWindowTest() : root_(tmp_ / "jobs") { fs::create_directories(root_); }

  // A folder job of two files, a Markdown manual and Chinese prose, with the
  // prose partly translated into French and a revision of the manual kept.
  std::string realistic_job(const std::string& folder_name = "project") {
    const fs::path folder = tmp_ / folder_name;
    fs::create_directories(folder);
    fs::copy_file(fs::path(KESTRIN_TEST_DATA) / "fixtures" / "backporting.md",
                  folder / "a-manual.md");
    // Forty paragraphs; every fifth runs to forty lines, over one segment's
    // budget, so it is cut into several segments.
    const std::vector<std::string> lines = chinese_lines(400);
    std::string prose;
    std::size_t next = 0;
    for (int paragraph = 0; paragraph < 40; ++paragraph) {
      const std::size_t count = paragraph % 5 == 2 ? 40 : 1;
      for (std::size_t i = 0; i < count; ++i) prose += lines.at(next++ % lines.size());
      prose += "\n\n";
    }
    write_file(folder / "b-prose.txt", prose);
    auto job = imp::import_kestrin_project_from_directory(root_, folder.string());
    EXPECT_TRUE(job) << job.error();
    const std::string id = job->job.id;
    const std::string prose_file = job->document.files.at(1).id;
    auto ensured = tf::ensure_kestrin_translation_file(root_, id, prose_file, "fr");
    EXPECT_TRUE(ensured) << ensured.error();
    for (std::size_t i = 0; i < ensured->segments.size(); i += 2) {
      ensured->segments[i].translated_text = "Traduction " + std::to_string(i) + ".";
      ensured->segments[i].status = "done";
    }
    EXPECT_TRUE(tf::save_kestrin_translation_segments(root_, id, ensured->translation_file.id,
                                                      ensured->segments));
    // The manual's segments carry translations of their own, kept by a
    // revision before a re-translation.
    std::vector<model::Segment> segments = job->segments;
    for (auto& segment : segments) {
      if (segment.file_id != job->document.files.at(0).id) continue;
      segment.translated_text = "Übersetzt: " + segment.source_text;
      segment.status = "done";
    }
    EXPECT_TRUE(jobs::save_kestrin_segments(root_, id, std::move(segments)));
    EXPECT_TRUE(kestrin_store::create_kestrin_translation_revision(
        root_, id, job->document.files.at(0).id, "file-retranslation", std::nullopt));
    return id;
  }

  TempDir tmp_;
  fs::path root_;
};

TEST_F(JobWindowTest, EachPartOfAWindowIsTheWholeAnswersOwn) {
  const std::string id = realistic_job();
  const auto whole = jobs::load_kestrin_job(root_, id);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->document.files.size(), 2u);
  ASSERT_FALSE(whole->translation_files.empty());
  ASSERT_FALSE(whole->translation_revisions.empty());

  for (const auto& file : whole->document.files) {
    // The file's blocks in document order, as the reader lists them.
    std::vector<const model::KestrinBlock*> of_file;
    for (const auto& block : whole->document.blocks) {
      if (block.file_id.value_or("file-1") == file.id) of_file.push_back(&block);
    }
    ASSERT_GT(of_file.size(), 5u) << file.id;
    for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5},
                                      std::uint64_t{of_file.size()}, std::uint64_t{100000}}) {
      SCOPED_TRACE(file.id + " first " + std::to_string(count));
      const auto window = jobs::load_kestrin_job(root_, id, {}, jobs::KestrinJobWindow{file.id, count});
      ASSERT_TRUE(window) << window.error();

      // Untouched parts: byte for byte the whole answer's.
      EXPECT_EQ(text(window->job), text(whole->job));
      EXPECT_EQ(text(window->translation_files), text(whole->translation_files));
      model::KestrinDocument document_rest = window->document;
      model::KestrinDocument whole_rest = whole->document;
      document_rest.blocks.clear();
      whole_rest.blocks.clear();
      EXPECT_EQ(text(document_rest), text(whole_rest));
      EXPECT_TRUE(window->translation_revisions.empty());

      // The blocks: the first `count` of the file, each the whole answer's.
      const std::size_t kept = std::min<std::size_t>(count, of_file.size());
      ASSERT_EQ(window->document.blocks.size(), kept);
      std::set<std::string> kept_ids;
      for (std::size_t i = 0; i < kept; ++i) {
        EXPECT_EQ(text(window->document.blocks[i]), text(*of_file[i]));
        kept_ids.insert(of_file[i]->id);
      }
      // The segments: every segment of those blocks, in the whole answer's
      // order, and no other.
      std::vector<model::Segment> expected;
      for (const auto& segment : whole->segments) {
        if (kept_ids.contains(segment.block_id)) expected.push_back(segment);
      }
      EXPECT_EQ(text(window->segments), text(expected));
      if (file.id == whole->document.files.at(1).id && count >= 5) {
        // The prose's third block is cut into several segments: all are in.
        EXPECT_GT(window->segments.size(), kept) << "a block of several segments";
      }
    }
  }
}

// A store file as JSON, changed and written back in the store's form.
void edit_json(const fs::path& file, const std::function<void(nlohmann::json&)>& change) {
  nlohmann::json value = nlohmann::json::parse(read_file(file));
  change(value);
  write_file(file, value.dump(2));
}

// Replaces the last occurrence of `from` in a file's text.
void replace_last(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = read_file(file);
  const auto at = text.rfind(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  write_file(file, text);
}

// The window is read without keeping the rest of the job; whatever state the
// job's files are in, its answer (or its refusal) is the whole answer's cut.
TEST_F(JobWindowTest, AWindowAnswersAsTheWholeJobCutDownOverEditsDamageAndLanguages) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const std::string& id, const fs::path& dir)> change;
  };
  const std::vector<Case> cases = {
      {"as imported, translated and edited", [](auto&, auto&, auto&) {}},
      {"statuses past the window: failed, translating, skipped, blank, no file id",
       [](auto&, auto&, const fs::path& dir) {
         edit_json(dir / "segments.json", [](nlohmann::json& segments) {
           const std::size_t n = segments.size();
           segments[n - 1]["status"] = "failed";
           segments[n - 2]["status"] = "translating";
           segments[n - 3]["status"] = "skipped";
           segments[n - 4]["sourceText"] = "  \n";
           segments[n - 5].erase("fileId");
           segments[n - 6]["status"] = "edited";
         });
       }},
      {"every segment done",
       [](auto&, auto&, const fs::path& dir) {
         edit_json(dir / "segments.json", [](nlohmann::json& segments) {
           for (auto& segment : segments) segment["status"] = "done";
         });
       }},
      {"segments.json cut short",
       [](auto&, auto&, const fs::path& dir) {
         const std::string text = read_file(dir / "segments.json");
         write_file(dir / "segments.json", text.substr(0, text.size() - 40));
       }},
      {"a key given twice in the last segment",
       [](auto&, auto&, const fs::path& dir) {
         replace_last(dir / "segments.json", "\"status\":", "\"status\": \"done\", \"status\":");
       }},
      {"the last block's order of the wrong type",
       [](auto&, auto&, const fs::path& dir) {
         edit_json(dir / "document.json",
                   [](nlohmann::json& doc) { doc["blocks"].back()["order"] = "7"; });
       }},
      {"a style nested deep in the last block (read by the strict reader alone)",
       [](auto&, auto&, const fs::path& dir) {
         edit_json(dir / "document.json", [](nlohmann::json& doc) {
           nlohmann::json style = 1;
           for (int i = 0; i < 124; ++i) style = nlohmann::json::array({style});
           doc["blocks"].back()["style"] = style;
         });
       }},
      {"a style nested past the depth limit",
       [](auto&, auto&, const fs::path& dir) {
         edit_json(dir / "document.json", [](nlohmann::json& doc) {
           nlohmann::json style = 1;
           for (int i = 0; i < 140; ++i) style = nlohmann::json::array({style});
           doc["blocks"].back()["style"] = style;
         });
       }},
      {"document.json without its blocks",
       [](auto&, auto&, const fs::path& dir) {
         edit_json(dir / "document.json", [](nlohmann::json& doc) { doc.erase("blocks"); });
       }},
      {"a document that lists no files",
       [](auto&, auto&, const fs::path& dir) {
         edit_json(dir / "document.json", [](nlohmann::json& doc) {
           doc["files"] = nlohmann::json::array();
           for (auto& block : doc["blocks"]) block.erase("fileId");
         });
         edit_json(dir / "segments.json", [](nlohmann::json& segments) {
           for (auto& segment : segments) segment.erase("fileId");
         });
       }},
      {"translation files still to be migrated",
       [](auto&, auto&, const fs::path& dir) { fs::remove(dir / "translation_files.json"); }},
      {"translation_files.json damaged",
       [](auto&, auto&, const fs::path& dir) {
         write_file(dir / "translation_files.json", "[{]");
       }},
      {"the revisions damaged",
       [](auto&, auto&, const fs::path& dir) {
         for (const auto& entry : fs::directory_iterator(dir)) {
           if (entry.path().filename().string().find("revision") != std::string::npos &&
               entry.is_regular_file()) {
             write_file(entry.path(), "{");
           }
         }
       }},
      {"the prose's language changed to one without a translation file",
       [](const fs::path& root, const std::string& id, auto&) {
         const auto whole = jobs::load_kestrin_job(root, id);
         ASSERT_TRUE(whole);
         ASSERT_TRUE(jobs::update_kestrin_job_file_languages(
             root, id, whole->document.files.at(1).id, std::string("zh-CN"), "de"));
       }},
      {"the manual's language set to the translation file's",
       [](const fs::path& root, const std::string& id, auto&) {
         const auto whole = jobs::load_kestrin_job(root, id);
         ASSERT_TRUE(whole);
         ASSERT_TRUE(jobs::update_kestrin_job_file_languages(
             root, id, whole->document.files.at(0).id, std::nullopt, "fr"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = realistic_job(c.name);
    c.change(root_, id, root_ / id);
    if (HasFatalFailure()) return;
    // Files and blocks of the job as stored; the cut of the whole answer is
    // what every window must answer.
    for (const std::string file_id : {"file-1", "file-2", "file-99"}) {
      for (const std::uint64_t count :
           {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{100000}}) {
        SCOPED_TRACE(file_id + " first " + std::to_string(count));
        const jobs::KestrinJobWindow w{file_id, count};
        const auto window = jobs::load_kestrin_job(root_, id, {}, w);
        auto whole = jobs::load_kestrin_job(root_, id);
        // A window on a file the job lacks is refused as not found.
        std::expected<model::KestrinJobBundle, kestrin_common::Error> expected =
            std::unexpected(kestrin_common::Error{});
        if (!whole) {
          expected = std::unexpected(whole.error());
        } else if (auto cut = jobs::cut_to_window(std::move(*whole), w)) {
          expected = std::move(*cut);
        } else {
          expected = kestrin_common::fail(kestrin_common::ErrorCode::NotFound, cut.error());
        }
        ASSERT_EQ(window.has_value(), expected.has_value())
            << (window ? std::string() : window.error().message)
            << (expected ? std::string() : expected.error().message);
        if (!window) {
          EXPECT_EQ(window.error(), expected.error());
          continue;
        }
        EXPECT_EQ(text(*window), text(*expected));
      }
    }
  }
}

TEST_F(JobWindowTest, AWindowOnAFileTheJobLacksIsRefusedAndAnUnknownJobAnswersAsBefore) {
  const std::string id = realistic_job();
  const auto unknown_file =
      jobs::load_kestrin_job(root_, id, {}, jobs::KestrinJobWindow{"file-99", 10});
  ASSERT_FALSE(unknown_file);
  EXPECT_EQ(unknown_file.error(),
            kestrin_common::Error(kestrin_common::ErrorCode::NotFound, "当前文件不存在。"));
  const auto unknown_job =
      jobs::load_kestrin_job(root_, "no-such-job", {}, jobs::KestrinJobWindow{"file-1", 10});
  ASSERT_FALSE(unknown_job);
  EXPECT_EQ(unknown_job.error(),
            kestrin_common::Error(kestrin_common::ErrorCode::NotFound, "项目不存在。"));
}

}  // namespace
