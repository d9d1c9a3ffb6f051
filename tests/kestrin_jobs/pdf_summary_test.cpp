/*
 * Tests how the page records of a PDF translation are reduced to four counts, and how a sync
 * copies those counts into a job's translation file and its entry in the shared job index. Each
 * sync test builds a real job store in a temporary folder, calls the sync with page states made by
 * one helper, then reads the results back from disk. The later tests cover repeated syncs, a
 * deleted job folder, a bad id, and two threads writing the same index.
 */
#include "kestrin_jobs/pdf_summary.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store/store.h"
#include "store/store_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_jobs;
using kestrin_pdf::page_state::PdfPageTranslationState;
using kestrin_pdf::page_state::upsert_pdf_page_with_run;
namespace store = kestrin_store::store;
namespace model = kestrin_store::model;

// Pages are numbered from 1, the translated ones first and the failed ones after them; the rest
// get no record. So pages(10, 7, 2) records 1 to 7 as translated and 8 to 9 as failed, and leaves
// page 10 pending. The counts may exceed total, which is how a test gets records past the last
// page.
PdfPageTranslationState pages(std::uint32_t total, std::uint32_t translated, std::uint32_t failed) {
  PdfPageTranslationState state;
  state.source_page_count = total;
  state.target_lang = "zh-CN";
  std::uint32_t page = 1;
  for (std::uint32_t i = 0; i < translated; ++i, ++page) {
    upsert_pdf_page_with_run(state, page, "translated", "x.pdf", std::nullopt, "run-1");
  }
  for (std::uint32_t i = 0; i < failed; ++i, ++page) {
    upsert_pdf_page_with_run(state, page, "failed", std::nullopt, "e", "run-1");
  }
  return state;
}

// Every job starts with a folder, an index entry and the error text "old error", so a test can
// tell a cleared error from an untouched one. dir must stay declared before root, which is built
// from its path.
struct Jobs {
  kestrin_test::TempDir dir;
  fs::path root = dir.path() / "jobs";

  explicit Jobs(std::vector<std::string> ids) {
    model::KestrinJobIndex index;
    for (const auto& id : ids) {
      fs::create_directories(root / id);
      auto s = kestrin_store_test::summary(id);
      s.format = "pdf";
      s.last_error = "old error";
      index.jobs.push_back(s);
    }
    EXPECT_TRUE(store::write_index(root, index).has_value());
  }
  model::KestrinJobSummary job(const std::string& id) {
    auto index = store::read_index(root);
    for (const auto& s : index->jobs) {
      if (s.id == id) return s;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  std::vector<model::KestrinTranslationFile> files(const std::string& id) {
    return *store::read_translation_files(root / id);
  }
};

TEST(PdfPageSummary, CountsPagesOfTheDocumentAndNeverGoesBelowZero) {
  // Pending is what remains of the total: 10 - 7 - 2 = 1.
  EXPECT_EQ(pdf_page_summary(pages(10, 7, 2)), (PdfPageSummary{10, 7, 2, 1}));
  EXPECT_EQ(pdf_page_summary(pages(3, 3, 0)), (PdfPageSummary{3, 3, 0, 0}));
  // Records past the last page are not pages of the document.
  EXPECT_EQ(pdf_page_summary(pages(2, 2, 3)), (PdfPageSummary{2, 2, 0, 0}));
  kestrin_common::strict_json::Writer w(kestrin_common::strict_json::Form::Compact);
  kestrin_common::strict_json::write_value(w, PdfPageSummary{10, 7, 2, 1});
  EXPECT_EQ(w.take(), R"({"totalPages":10,"completedPages":7,"failedPages":2,"pendingPages":1})");
}

TEST(PdfPageSummarySync, WritesTheTranslationFileAndTheIndexEntry) {
  struct Case {
    PdfPageTranslationState state;
    std::string file_status;
    std::string job_status;
  };
  // One failed page is enough for "failed" once nothing is pending, while 1 of 3 with no failure
  // stays "untranslated". A document of zero pages is not counted as complete. Only the finished
  // case has different words for file and job.
  const std::vector<Case> cases = {
      {pages(3, 3, 0), "translated", "completed"},
      {pages(3, 2, 1), "failed", "failed"},
      {pages(3, 1, 0), "untranslated", "untranslated"},
      {pages(0, 0, 0), "untranslated", "untranslated"},
  };
  for (const auto& c : cases) {
    Jobs jobs({"job-1"});
    ASSERT_TRUE(sync_pdf_page_translation_summary(jobs.root, "job-1", "zh-CN", c.state));
    const auto files = jobs.files("job-1");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].id, "tr-file-1-zh-cn");
    EXPECT_EQ(files[0].source_file_id, "file-1");
    EXPECT_EQ(files[0].target_lang, "zh-CN");
    EXPECT_EQ(files[0].status, c.file_status);
    EXPECT_EQ(files[0].segment_count, c.state.source_page_count);
    EXPECT_FALSE(files[0].exported_at.has_value());
    const auto job = jobs.job("job-1");
    EXPECT_EQ(job.status, c.job_status);
    EXPECT_EQ(job.target_lang, "zh-CN");
    EXPECT_FALSE(job.last_error.has_value());
    EXPECT_EQ(job.segment_count, c.state.source_page_count);
    EXPECT_EQ(job.completed_segments, files[0].completed_segments);
    EXPECT_EQ(job.failed_segments, files[0].failed_segments);
    EXPECT_EQ(job.updated_at, files[0].updated_at);
  }
}

TEST(PdfPageSummarySync, UpdatesTheOneEntryAndLeavesAMissingIndexEntryAlone) {
  Jobs jobs({"job-other"});
  fs::create_directories(jobs.root / "job-1");
  ASSERT_TRUE(sync_pdf_page_translation_summary(jobs.root, "job-1", "en", pages(4, 1, 0)));
  // The second sync must find the entry made by the first and replace it; appending would leave
  // two files here.
  ASSERT_TRUE(sync_pdf_page_translation_summary(jobs.root, "job-1", "en", pages(4, 4, 0)));
  const auto files = jobs.files("job-1");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].completed_segments, 4u);
  EXPECT_EQ(files[0].status, "translated");
  // The index has no entry for the job; the other job's entry is as it was.
  EXPECT_EQ(jobs.job("job-other").last_error, "old error");
}

TEST(PdfPageSummarySync, NeverMakesTheFolderOfADeletedJobAgain) {
  Jobs jobs({"job-1"});
  // Only the folder goes; the index still lists the job, so the sync has to notice the folder
  // itself.
  fs::remove_all(jobs.root / "job-1");
  auto synced = sync_pdf_page_translation_summary(jobs.root, "job-1", "zh-CN", pages(2, 1, 0));
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), "项目不存在。");
  EXPECT_FALSE(fs::exists(jobs.root / "job-1"));
  EXPECT_EQ(jobs.job("job-1").last_error, "old error");
  EXPECT_EQ(sync_pdf_page_translation_summary(jobs.root, "job/../x", "zh-CN", pages(1, 0, 0)).error(),
            "项目 id 不安全。");
}

// Two jobs synced from two threads rewrite the one "index.json": without the
// store lock, one sync would write back an index read before the other's
// change and drop it.
TEST(PdfPageSummarySync, ConcurrentSyncsOfTwoJobsKeepBothIndexEntries) {
  Jobs jobs({"job-a", "job-b"});
  constexpr std::uint32_t kRounds = 40;
  // ASSERT_TRUE returns from the enclosing function, so inside this lambda it ends only that
  // thread's rounds. jobs is captured by reference and must outlive both threads, hence the joins
  // before it is read.
  auto sync_rounds = [&](std::string id) {
    for (std::uint32_t i = 1; i <= kRounds; ++i) {
      ASSERT_TRUE(sync_pdf_page_translation_summary(jobs.root, id, "zh-CN", pages(kRounds, i, 0)));
    }
  };
  std::thread a(sync_rounds, "job-a");
  std::thread b(sync_rounds, "job-b");
  a.join();
  b.join();
  // The last round passes pages(40, 40, 0), so a lost final update would show as a lower count.
  EXPECT_EQ(jobs.job("job-a").completed_segments, kRounds);
  EXPECT_EQ(jobs.job("job-b").completed_segments, kRounds);
  EXPECT_EQ(jobs.job("job-a").status, "completed");
  EXPECT_EQ(jobs.job("job-b").status, "completed");
}

}  // namespace
