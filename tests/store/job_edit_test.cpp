/*
 * Exercises an edit of one job: open it, load its parts, change them in memory, mark the changed
 * files and commit. The commit writes the marked files in one fixed order with the index last. A
 * log hooked into the atomic writer shows which files were really replaced, and can make one
 * replacement fail.
 */
#include "store/job_edit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "store_fixture.h"

namespace {

using namespace kestrin_store_test;
namespace store = kestrin_store::store;
namespace af = kestrin_common::atomic_file;
using store::JobFile;

// Records the file name of every store file an atomic write puts in place, in
// order, and fails the rename of `fail_name` when set.
struct WriteLog {
  std::vector<std::string> names;
  std::string fail_name;

  WriteLog() {
    // Returning 0 lets the step go ahead and an errno value makes it fail. A failed rename returns
    // before the push, so names holds just the files let through. While fail_name is empty it
    // matches no store file.
    af::set_fault_hook([this](af::Step step, const fs::path& target) {
      if (step != af::Step::Rename) return 0;
      if (target.filename() == fail_name) return EIO;
      names.push_back(target.filename().string());
      return 0;
    });
  }
  // The hook holds this pointer, so it must be removed before the log goes away.
  ~WriteLog() { af::set_fault_hook({}); }
  // A copy would leave the hook pointing at the first object, and either destructor would remove
  // the hook for both.
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;
};

struct JobEditTest : ::testing::Test {
  StoreDir s;
  const std::string id = "job-1";

  void SetUp() override {
    KestrinJobSummary job = summary(id);
    // Counts on disk that the segments below do not bear out.
    job.segment_count = 7;
    job.status = "completed";
    s.put_job(job, document(id, {source_file("file-1")}, {block("b1", "file-1", "Hello.")}),
              {segment("s1", "b1", "file-1", "Hello.", "done", "你好。"),
               segment("s2", "b1", "file-1", "World.")});
  }

  // Loads every part, so a test can change and mark whichever it likes. The argument of
  // find_summary is the message to answer if the job is not in the index. EXPECT is used because
  // ASSERT cannot return from a function that has a result.
  store::JobEdit open_loaded() {
    auto edit = store::JobEdit::open(s.root, id);
    EXPECT_TRUE(edit) << edit.error();
    EXPECT_TRUE(edit->find_summary("missing"));
    EXPECT_TRUE(edit->load_document());
    EXPECT_TRUE(edit->load_segments());
    EXPECT_TRUE(edit->load_revisions());
    EXPECT_TRUE(edit->load_translation_files());
    return std::move(*edit);
  }
};

TEST_F(JobEditTest, CommitWritesExactlyTheChangedFilesInTheOneOrder) {
  struct Case {
    std::vector<JobFile> marked;  // in the order the edit marks them
    std::vector<std::string> written;
  };
  // The marks come in mixed order and Document even twice, yet each file is written once and in
  // the fixed order. The fourth case also shows that marking Segments does not by itself write the
  // document or the index.
  const std::vector<Case> cases = {
      {{}, {}},
      {{JobFile::Index, JobFile::Document}, {"document.json", "index.json"}},
      {{JobFile::Revisions}, {"translation_revisions.json"}},
      {{JobFile::TranslationFiles, JobFile::Segments},
       {"segments.json", "translation_files.json"}},
      {{JobFile::Index, JobFile::TranslationFiles, JobFile::Revisions, JobFile::Segments,
        JobFile::Document, JobFile::Document},
       {"document.json", "segments.json", "translation_revisions.json", "translation_files.json",
        "index.json"}},
  };
  for (const Case& c : cases) {
    store::JobEdit edit = open_loaded();
    WriteLog log;
    for (const JobFile file : c.marked) edit.changed(file);
    ASSERT_TRUE(edit.commit());
    EXPECT_EQ(log.names, c.written) << c.marked.size() << " marked";
    // Everything is written once: a second commit has nothing left to write.
    log.names.clear();
    ASSERT_TRUE(edit.commit());
    EXPECT_TRUE(log.names.empty());
  }
}

TEST_F(JobEditTest, AnUnchangedRevisionsFileIsNotCreated) {
  // Loading must succeed without this file, and the commit must not create it from the empty list,
  // as it was never marked.
  fs::remove(s.job_dir(id) / "translation_revisions.json");
  store::JobEdit edit = open_loaded();
  edit.document.filename = "renamed.txt";
  edit.changed(JobFile::Document);
  edit.changed(JobFile::Index);
  ASSERT_TRUE(edit.commit());
  EXPECT_FALSE(fs::exists(s.job_dir(id) / "translation_revisions.json"));
}

TEST_F(JobEditTest, CommitThroughWritesThePrefixAndCommitTheRest) {
  store::JobEdit edit = open_loaded();
  WriteLog log;
  edit.changed(JobFile::Index);
  edit.changed(JobFile::Segments);
  edit.changed(JobFile::Revisions);
  // Writes the marked files up to and including Revisions. Index stays marked for the later
  // commit, which also takes in TranslationFiles, marked in between. The log is not cleared, so
  // the second check shows both commits together.
  ASSERT_TRUE(edit.commit_through(JobFile::Revisions));
  EXPECT_EQ(log.names, (std::vector<std::string>{"segments.json", "translation_revisions.json"}));
  edit.changed(JobFile::TranslationFiles);
  ASSERT_TRUE(edit.commit());
  EXPECT_EQ(log.names, (std::vector<std::string>{"segments.json", "translation_revisions.json",
                                                 "translation_files.json", "index.json"}));
}

TEST_F(JobEditTest, AFailedWriteEndsTheCommitBeforeTheIndex) {
  const std::string index_before = kestrin_test::read_file(s.root / "index.json");
  store::JobEdit edit = open_loaded();
  WriteLog log;
  log.fail_name = "segments.json";
  // Makes an index write visible: if the commit went on after the failure, the file would differ
  // from index_before. document.json comes earlier in the order and stays replaced, so a failed
  // commit is not rolled back.
  edit.summary.filename = "changed.txt";
  edit.changed(JobFile::Document);
  edit.changed(JobFile::Segments);
  edit.changed(JobFile::Index);
  const auto committed = edit.commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().starts_with("无法替换 JSON 文件 ")) << committed.error();
  EXPECT_EQ(log.names, (std::vector<std::string>{"document.json"}));
  EXPECT_EQ(kestrin_test::read_file(s.root / "index.json"), index_before);
}

TEST_F(JobEditTest, CountsAreDerivedAgainOnlyWhenTheSegmentsChanged) {
  {
    // The stored 7 does not fit the two segments, so it survives only if the commit does not count
    // again.
    store::JobEdit edit = open_loaded();
    edit.document.filename = "renamed.txt";
    edit.changed(JobFile::Document);
    edit.changed(JobFile::Index);
    ASSERT_TRUE(edit.commit());
    // A rename keeps the counts as stored.
    EXPECT_EQ(edit.summary.segment_count, 7u);
    EXPECT_EQ(edit.summary.status, "completed");
  }
  store::JobEdit edit = open_loaded();
  EXPECT_EQ(edit.summary.segment_count, 7u);
  // Now s1 is done and s2 failed, so the commit turns 7 into 2 segments, 1 completed and 1 failed.
  // It updates the summary and the document's file in memory, and the index receives that same
  // summary.
  edit.segments[1].status = "failed";
  edit.changed(JobFile::Segments);
  edit.changed(JobFile::Index);
  ASSERT_TRUE(edit.commit());
  EXPECT_EQ(edit.summary.segment_count, 2u);
  EXPECT_EQ(edit.summary.completed_segments, 1u);
  EXPECT_EQ(edit.summary.failed_segments, 1u);
  EXPECT_EQ(edit.summary.status, "failed");
  EXPECT_EQ(edit.document.files[0].translation_status, "failed");
  auto index = store::read_index(s.root);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->jobs.size(), 1u);
  EXPECT_EQ(index->jobs[0], edit.summary);
}

TEST_F(JobEditTest, OpenAndFindSummaryAnswerTheirOwnMessages) {
  const auto bad = store::JobEdit::open(s.root, "../x");
  ASSERT_FALSE(bad);
  const auto checked = kestrin_store::path::checked_job_dir(s.root, "../x");
  ASSERT_FALSE(checked);
  EXPECT_EQ(bad.error(), checked.error());

  // A well-formed id opens even when no such job exists. Its absence shows up in find_summary,
  // which answers with the caller's own text, while a bad id already fails in open with the path
  // check's message.
  auto edit = store::JobEdit::open(s.root, "job-2");
  ASSERT_TRUE(edit);
  const auto found = edit->find_summary("项目不存在，无法导出。");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "项目不存在，无法导出。");
}

}  // namespace
