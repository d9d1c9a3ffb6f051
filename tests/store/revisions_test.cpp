/*
 * Checks saved versions of translations at three levels. A snapshot is built in memory from a
 * document and its segments, an archive step adds a segment's text to its own history, and the
 * create call saves a snapshot into a job on disk. The first two need no files. The create tests
 * share a small stored job whose only variable is its translation, and read the index and revision
 * list back to see what was written.
 */
#include "store/revisions.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace {

using namespace kestrin_store_test;
namespace store = kestrin_store::store;
namespace rev = kestrin_store::revisions;
using kestrin_test::read_file;

const auto kFileRetranslation = TranslationRevisionReason::FileRetranslation;

// Status alone shuts out only the skipped segment: "failed" and "pending" ones with text are kept.
// The rest drop out for a blank source, a blank translation or another file's id. Of the eight
// segments three entries remain, because the two with id "s1" share one key.
TEST(RevisionSnapshot, KeepsOnlyRealTranslationsOfTheFile) {
  auto doc = document("job-1", {source_file("file-1"), source_file("file-2")}, {});
  doc.files[0].source_lang.reset();
  doc.source_lang = "de";
  const std::vector<Segment> segs = {
      segment("s1", "b", "file-1", "a", "done", "  word  "),
      segment("s2", "b", "file-1", "b", "done", "   "),           // blank translation
      segment("s3", "b", "file-1", "c", "skipped", "kept?"),      // skipped
      segment("s4", "b", "file-1", " ", "done", "blank source"),  // blank source
      segment("s5", "b", "file-1", "d", "failed", "partial"),
      segment("s6", "b", "file-1", "e", "pending", "draft"),
      segment("s7", "b", "file-2", "f", "done", "other file"),
      segment("s1", "b", "file-1", "a", "done", "later"),  // same id: the later one counts
  };
  const auto snap = rev::create_revision_snapshot("job-1", "file-1", "file-retranslation",
                                                  std::nullopt, doc, segs);
  ASSERT_TRUE(snap);
  // The result has two layers: the outer one says whether the call failed, the inner one whether
  // there was anything to save.
  ASSERT_TRUE(*snap);
  const auto& r = **snap;
  EXPECT_EQ(r.segment_translations,
            (std::unordered_map<std::string, std::string>{
                {"s1", "later"}, {"s5", "partial"}, {"s6", "draft"}}));
  EXPECT_EQ(r.id, "job-1-file-1-" + r.created_at);
  EXPECT_EQ(r.source_lang, "de");  // the file has none: the document's
  EXPECT_EQ(r.target_lang, "zh-CN");
  EXPECT_FALSE(r.scope_block_ids);
}

// Three outcomes: only blank translations give success with no snapshot, an unknown file gives an
// error even though a segment names it and has text, and a real translation gives a snapshot.
TEST(RevisionSnapshot, NothingOrAnError) {
  const auto doc = document("job-1", {}, {});  // no file list: "file-1" is derived
  const std::vector<Segment> untranslated = {segment("s1", "b", std::nullopt, "a", "done", "\t ")};
  const auto none = rev::create_revision_snapshot("job-1", "file-1", "x", std::nullopt, doc,
                                                  untranslated);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const std::vector<Segment> translated = {segment("s1", "b", "file-9", "a", "done", "t")};
  EXPECT_EQ(rev::create_revision_snapshot("job-1", "file-9", "x", std::nullopt, doc, translated)
                .error(),
            "当前文件不存在，无法保存历史版本。");
  const auto scoped = rev::create_revision_snapshot(
      "job-1", "file-1", "selection-retranslation", std::vector<std::string>{},
      doc, {segment("s1", "b", std::nullopt, "a", "done", "t")});
  ASSERT_TRUE(scoped && *scoped);
  // An empty block list stays an empty list and does not turn into an absent one. It also does not
  // filter: the snapshot exists although s1's block is not in the list.
  EXPECT_EQ((*scoped)->scope_block_ids, std::vector<std::string>{});
}

TEST(RevisionArchive, AppendsTrimmedTranslationOnly) {
  auto s = segment("s1", "b", "file-1", "a", "done", "  text ");
  s.source_lang.reset();
  rev::archive_segment_translation(s, "");
  ASSERT_EQ(s.translation_history.size(), 1u);
  // This refers into the history vector, so the checks through it must come before the next
  // archive call, which may move the entries.
  const auto& h = s.translation_history[0];
  EXPECT_EQ(h.translated_text, "text");
  EXPECT_EQ(h.run_id, "");
  EXPECT_EQ(h.reason, "language-change");
  EXPECT_EQ(h.id, "s1-history-" + h.created_at);
  EXPECT_FALSE(h.source_lang);
  EXPECT_EQ(s.translated_text, "  text ");  // clearing is the caller's work
  EXPECT_EQ(s.status, "done");
  // The text is still in place, so archiving again adds a second entry; repeats are not dropped.
  rev::archive_segment_translation(s, "run-2");
  EXPECT_EQ(s.translation_history.size(), 2u);
  auto blank = segment("s2", "b", "file-1", "a", "done", " ");
  rev::archive_segment_translation(blank, "run-3");
  auto none = segment("s3", "b", "file-1", "a");
  rev::archive_segment_translation(none, "run-3");
  EXPECT_TRUE(blank.translation_history.empty());
  EXPECT_TRUE(none.translation_history.empty());
}

// A stored job with one file, one block and one segment. Passing std::nullopt leaves the segment
// "done" but without text, so there is nothing to save.
struct RevisionJob : StoreDir {
  RevisionJob(std::optional<std::string> translation) {
    put_job(summary("job-1-a"), document("job-1-a", {source_file("file-1")}, {block("b1", "file-1", "A")}),
            {segment("b1-segment-1", "b1", "file-1", "Hello", "done", std::move(translation))});
  }
  fs::path dir() const { return job_dir("job-1-a"); }
};

TEST(RevisionCreate, AppendsAndUpdatesTheIndexEntry) {
  RevisionJob job("你好");
  auto first = rev::create_translation_revision(job.root, "job-1-a", "file-1",
                                                   kFileRetranslation, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->translation_revisions.size(), 1u);
  EXPECT_EQ(first->translation_revisions[0].reason, "file-retranslation");
  // The index entry now carries the synchronised counts; `updatedAt` is unchanged.
  const auto index = store::read_index(job.root);
  EXPECT_EQ(index->jobs[0].segment_count, 1u);
  EXPECT_EQ(index->jobs[0].status, "completed");
  EXPECT_EQ(index->jobs[0].updated_at, "1000");

  // The unknown block id is stored as given, so the scope is a record of the request and is not
  // checked against the document.
  const auto second = rev::create_translation_revision(
      job.root, "job-1-a", "file-1", TranslationRevisionReason::SelectionRetranslation,
      std::vector<std::string>{"b1", "no-such-block"});
  ASSERT_TRUE(second);
  // Read back from disk, so this proves that the second call kept the first revision unchanged and
  // put its own after it.
  const auto stored = store::read_translation_revisions(job.dir());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0], first->translation_revisions[0]);
  EXPECT_EQ((*stored)[1].scope_block_ids, (std::vector<std::string>{"b1", "no-such-block"}));
}

TEST(RevisionCreate, NoTranslationWritesNothing) {
  RevisionJob job(std::nullopt);
  // Removed first, so that finding the file afterwards could only mean that the call wrote it. The
  // call must also take the missing file as an empty list.
  fs::remove(job.dir() / "translation_revisions.json");
  const std::string index_before = read_file(job.root / "index.json");
  const auto result = rev::create_translation_revision(job.root, "job-1-a", "file-1",
                                                          kFileRetranslation, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->translation_revisions.empty());
  EXPECT_FALSE(fs::exists(job.dir() / "translation_revisions.json"));
  // Comparing the whole text shows that the index was not changed even in its synchronised counts.
  EXPECT_EQ(read_file(job.root / "index.json"), index_before);
}

TEST(RevisionCreate, Errors) {
  RevisionJob job("x");
  EXPECT_EQ(rev::create_translation_revision(job.root, "job-2-b", "file-1", kFileRetranslation,
                                                std::nullopt)
                .error(),
            "项目索引不存在，无法保存历史版本。");
  EXPECT_EQ(rev::create_translation_revision(job.root, "job-1-a", "file-2", kFileRetranslation,
                                                std::nullopt)
                .error(),
            "当前文件不存在，无法保存历史版本。");
  // This comes last because the unknown-file case above needs the job's index entry. A missing
  // index and an index without the job give the same message.
  fs::remove(job.root / "index.json");
  EXPECT_EQ(rev::create_translation_revision(job.root, "job-1-a", "file-1", kFileRetranslation,
                                                std::nullopt)
                .error(),
            "项目索引不存在，无法保存历史版本。");
}

}  // namespace
