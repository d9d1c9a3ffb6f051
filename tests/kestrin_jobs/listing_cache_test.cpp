// The listing keeps what it derived from each job's files and reads a job again
// only when its files changed: its answers and the index it writes must be the
// ones a listing that reads every job gives, whatever happened to the jobs in
// between.
#include "kestrin_jobs/listing_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/strict_json.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/jobs.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace imp = kestrin_jobs::import;
namespace jobs = kestrin_jobs::jobs;
namespace store = kestrin_store::store;
namespace lc = kestrin_jobs::listing_cache;
using kestrin_store::model::KestrinJobSummary;
using kestrin_test::read_file;
using kestrin_test::TempDir;
using kestrin_test::write_file;

class ListingCacheTest : public testing::Test {
 protected:
  ListingCacheTest() : root_(tmp_ / "jobs") {
    fs::create_directories(root_);
    lc::listing_cache().clear();
  }
  ~ListingCacheTest() override {
    lc::listing_cache().set_clock(nullptr);
    lc::listing_cache().clear();
  }

  std::string import_text(const std::string& name, const std::string& body) {
    write_file(tmp_ / "in" / name, body);
    auto bundle = imp::import_kestrin_document_from_path(root_, (tmp_ / "in" / name).string());
    EXPECT_TRUE(bundle) << bundle.error();
    return bundle->job.id;
  }

  std::vector<KestrinJobSummary> list() {
    auto listed = jobs::list_kestrin_jobs(root_);
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<KestrinJobSummary>{};
  }

  const KestrinJobSummary& find(const std::vector<KestrinJobSummary>& listed,
                                const std::string& id) {
    for (const auto& job : listed) {
      if (job.id == id) return job;
    }
    ADD_FAILURE() << "not listed: " << id;
    static const KestrinJobSummary none;
    return none;
  }

  // A listing from what was kept, then one that reads every job: the same
  // answer, and the second finds nothing to write.
  std::vector<KestrinJobSummary> listed_as_if_read_afresh(const std::string& step) {
    SCOPED_TRACE(step);
    const std::vector<KestrinJobSummary> kept = list();
    const std::string index = read_file(root_ / "index.json");
    lc::listing_cache().clear();
    fs::remove(root_ / lc::kListingStampsFile);
    const std::vector<KestrinJobSummary> afresh = list();
    EXPECT_EQ(kept, afresh);
    EXPECT_EQ(read_file(root_ / "index.json"), index);
    // The command's text, written from the index the store keeps, is the
    // array of the summaries the listing answers.
    std::string joined = "[";
    for (const auto& job : afresh) {
      if (joined.size() > 1) joined += ',';
      joined += kestrin_common::strict_json::compact_text(job);
    }
    joined += ']';
    const auto text = jobs::list_kestrin_jobs_text(root_);
    EXPECT_TRUE(text && text->text == joined);
    return kept;
  }

  void rewrite_segments(const std::string& id, const std::string& status) {
    auto segments = store::read_segments(root_ / id);
    ASSERT_TRUE(segments) << segments.error();
    segments->front().status = status;
    ASSERT_TRUE(store::write_json(root_ / id / "segments.json", *segments));
  }

  TempDir tmp_;
  fs::path root_;
};

TEST_F(ListingCacheTest, KeptListingsAnswerAsAListingThatReadsEveryJob) {
  // A clock far ahead trusts every file at once, so each listing below after
  // the first takes every unchanged job from what was kept.
  lc::listing_cache().set_clock([] { return std::numeric_limits<std::int64_t>::max() / 2; });
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(
        import_text("doc" + std::to_string(i) + ".txt",
                    "第一段。\n\n第二段。\n\nThird paragraph " + std::to_string(i) + "."));
  }
  (void)listed_as_if_read_afresh("first");

  // Edits through the store.
  ASSERT_TRUE(jobs::rename_kestrin_job(root_, ids[0], "新的名字"));
  auto bundle = jobs::load_kestrin_job(root_, ids[1]);
  ASSERT_TRUE(bundle) << bundle.error();
  bundle->segments[0].translated_text = "The first paragraph.";
  bundle->segments[0].status = "done";
  ASSERT_TRUE(jobs::save_kestrin_segments(root_, ids[1], bundle->segments));
  auto listed = listed_as_if_read_afresh("store edits");
  EXPECT_EQ(find(listed, ids[0]).filename, "新的名字");
  EXPECT_EQ(find(listed, ids[1]).completed_segments, 1u);

  // Changes behind the store's back: a segment failed, a folder gone, a
  // document damaged, the translation files rewritten.
  rewrite_segments(ids[2], "failed");
  fs::remove_all(root_ / ids[3]);
  write_file(root_ / ids[4] / "document.json", "{broken");
  write_file(root_ / ids[5] / "translation_files.json", "[]");
  listed = listed_as_if_read_afresh("outside changes");
  EXPECT_EQ(find(listed, ids[2]).failed_segments, 1u);
  EXPECT_EQ(find(listed, ids[2]).status, "failed");
  EXPECT_EQ(find(listed, ids[3]).id, ids[3]);  // a job without a folder stays listed

  // The stored counts of a job changed in the index alone are brought back.
  auto index = store::read_index(root_);
  ASSERT_TRUE(index);
  for (auto& job : index->jobs) job.segment_count = 99;
  ASSERT_TRUE(store::write_index(root_, *index));
  listed = listed_as_if_read_afresh("index edited");
  EXPECT_EQ(find(listed, ids[2]).segment_count, 3u);
  EXPECT_EQ(find(listed, ids[3]).segment_count, 99u);  // nothing to read it from

  // The damaged document mended, the failed segment done again.
  write_file(root_ / ids[4] / "document.json", read_file(root_ / ids[0] / "document.json"));
  rewrite_segments(ids[2], "done");
  listed = listed_as_if_read_afresh("mended");
  EXPECT_EQ(find(listed, ids[2]).failed_segments, 0u);
}

// A listing with nothing kept reads many jobs on several threads: each job
// must get its own counts back, a job without a list of translation files yet
// is migrated once, and the kept results then answer the same.
TEST_F(ListingCacheTest, ManyJobsReadTogetherKeepTheirOwnCounts) {
  std::vector<std::string> ids;
  for (int i = 0; i < 48; ++i) {
    std::string body;
    for (int p = 0; p <= i % 5; ++p) body += "第 " + std::to_string(p) + " 段。\n\n";
    ids.push_back(import_text("many" + std::to_string(i) + ".txt", body));
  }
  fs::remove(root_ / ids[7] / "translation_files.json");
  auto index = store::read_index(root_);
  ASSERT_TRUE(index);
  for (auto& job : index->jobs) job.segment_count = 99;
  ASSERT_TRUE(store::write_index(root_, *index));

  const auto listed = listed_as_if_read_afresh("many");
  for (int i = 0; i < 48; ++i) {
    EXPECT_EQ(find(listed, ids[static_cast<std::size_t>(i)]).segment_count,
              static_cast<std::uint64_t>(i % 5 + 1))
        << i;
  }
  EXPECT_TRUE(fs::exists(root_ / ids[7] / "translation_files.json"));
}

// Files written a moment ago are not trusted: a second write within the same
// tick of the file clock could leave size and times as they were. Here a
// segment file is changed in place to the same size and its modification time
// put back; the next listing still sees the change.
TEST_F(ListingCacheTest, AFileChangedAMomentAgoIsReadAgain) {
  const std::string id = import_text("a.txt", "One.\n\nTwo.\n\nThree.");
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].segment_count, 3u);

  const fs::path file = root_ / id / "segments.json";
  const auto modified = fs::last_write_time(file);
  std::string text = read_file(file);
  const std::size_t at = text.find("\"pending\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "\"skipped\"");  // skipped segments are not counted
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  fs::last_write_time(file, modified);
  listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].segment_count, 2u);
}

// The first listing of the next run of the application starts from what the
// last one kept on disk: edits made in between, through the store or behind
// its back, must show as a listing that reads every job shows them.
TEST_F(ListingCacheTest, WhatAnEarlierRunKeptAnswersAsAListingThatReadsEveryJob) {
  lc::listing_cache().set_clock([] { return std::numeric_limits<std::int64_t>::max() / 2; });
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(import_text("run" + std::to_string(i) + ".txt", "甲。\n\n乙。\n\n丙。"));
  }
  const std::vector<KestrinJobSummary> first = list();
  ASSERT_TRUE(fs::exists(root_ / lc::kListingStampsFile));

  const auto next_run = [&](const std::string& step) {
    SCOPED_TRACE(step);
    lc::listing_cache().clear();  // what a new process holds: nothing but the file
    return listed_as_if_read_afresh(step);
  };
  // Nothing changed in between.
  EXPECT_EQ(next_run("unchanged"), first);

  // Between two runs: a rename through the store, a segment failed behind its
  // back, a folder gone, the translation files damaged, a summary's counts
  // changed in the index alone.
  ASSERT_TRUE(jobs::rename_kestrin_job(root_, ids[0], "下一次"));
  rewrite_segments(ids[1], "failed");
  fs::remove_all(root_ / ids[2]);
  write_file(root_ / ids[3] / "translation_files.json", "{broken");
  auto listed = next_run("edited between runs");
  auto index = store::read_index(root_);
  ASSERT_TRUE(index);
  for (auto& job : index->jobs) {
    if (job.id == ids[4]) job.segment_count = 99;
  }
  ASSERT_TRUE(store::write_index(root_, *index));
  lc::listing_cache().clear();
  listed = list();
  EXPECT_EQ(find(listed, ids[0]).filename, "下一次");
  EXPECT_EQ(find(listed, ids[1]).status, "failed");
  EXPECT_EQ(find(listed, ids[2]).id, ids[2]);
  EXPECT_EQ(find(listed, ids[4]).segment_count, 3u);

  // A kept file of another form, or cut short, is read as nothing kept.
  for (const std::string text : {"other form\n", "kestrin-kept-stamps 1\njob-1 counts-ab 3 1"}) {
    write_file(root_ / lc::kListingStampsFile, text);
    lc::listing_cache().clear();
    EXPECT_EQ(list(), listed);
  }
}

}  // namespace
