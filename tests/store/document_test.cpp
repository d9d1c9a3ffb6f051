/*
 * Checks how counts, statuses, languages and joined text pass from segments and translation files
 * to blocks, source files and the job summary. The functions update a document or job in place, so
 * a later call builds on what an earlier one stored. Files are synced first, then copied into the
 * job, then totalled.
 */
#include "store/document.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace {

using namespace kestrin_store_test;
namespace doc = kestrin_store::document;

TEST(SyncCounts, JobAndFileCountDifferently) {
  // "skipped" completes a job but is left out of a file; blank sources too.
  auto d = document("j", {source_file("file-1")}, {});
  // For the job all 4 count, and a plus b make 2 completed. For the file b and d drop out, leaving
  // a and c with 1 completed, so segments without a file id count under file-1 here.
  const std::vector<Segment> segs = {segment("a", "b", std::nullopt, "x", "done"),
                                     segment("b", "b", std::nullopt, "y", "skipped"),
                                     segment("c", "b", "file-1", "z", "pending"),
                                     segment("d", "b", "file-1", " \u2003", "pending")};
  auto job = summary("j");
  doc::sync_job_counts(job, segs);
  EXPECT_EQ(job.segment_count, 4u);
  EXPECT_EQ(job.completed_segments, 2u);
  EXPECT_EQ(job.status, "ready");
  doc::sync_document_file_statuses(d, segs);
  EXPECT_EQ(d.files[0].segment_count, 2u);
  EXPECT_EQ(d.files[0].completed_segments, 1u);
  EXPECT_EQ(d.files[0].translation_status, "untranslated");
  // The totals come from the job's own file list, so that list has to be copied from d first; the
  // count of 4 then becomes 2.
  doc::sync_job_source_files(job, d);
  doc::sync_job_counts_from_source_files(job);
  EXPECT_EQ(job.segment_count, 2u);
  EXPECT_EQ(job.file_count, 1u);
}

TEST(SyncCounts, PrecedenceAndEmptyJobs) {
  auto job = summary("j");
  doc::sync_job_counts(job, {});
  EXPECT_EQ(job.status, "completed");  // every one of zero segments is complete
  auto d = document("j", {source_file("file-1")}, {});
  doc::sync_document_file_statuses(d, {});
  doc::sync_job_source_files(job, d);
  // A listed file without segments gives "ready", where counting zero segments directly gave
  // "completed".
  doc::sync_job_counts_from_source_files(job);
  EXPECT_EQ(job.status, "ready");

  const std::vector<Segment> segs = {segment("a", "b1", "file-1", "x", "translating"),
                                     segment("b", "b1", "file-1", "y", "failed")};
  // For the same pair of segments the job and the file put "translating" first, while the block
  // puts "failed" first.
  doc::sync_job_counts(job, segs);
  EXPECT_EQ(job.status, "translating");
  doc::sync_document_file_statuses(d, segs);
  EXPECT_EQ(d.files[0].translation_status, "translating");
  auto blocks = document("j", {}, {block("b1", "file-1", "x y")});
  doc::apply_segment_translations_to_document(blocks, segs);
  EXPECT_EQ(blocks.blocks[0].status, "failed");

  // With no source files listed there is nothing to total, so the stored status and count must
  // survive.
  auto unlisted = summary("k");
  unlisted.status = "failed";
  unlisted.segment_count = 9;
  doc::sync_job_counts_from_source_files(unlisted);
  EXPECT_EQ(unlisted.status, "failed");
  EXPECT_EQ(unlisted.segment_count, 9u);
}

TEST(SyncCounts, TranslationFileOfTheFilesLanguageDecides) {
  auto d = document("j", {source_file("file-1"), source_file("file-2")}, {});
  // Without a target language of its own, file-2 falls back to the document's "ja" and matches t2.
  // File-1 keeps its own, so t1 decides and the failed "fr" entry is passed over.
  d.files[1].target_lang.reset();
  d.target_lang = "ja";
  const std::vector<KestrinTranslationFile> files = {
      {"t0", "file-1", "fr", "failed", 1, 0, 1, "1", std::nullopt},
      {"t1", "file-1", "zh-CN", "translated", 10, 10, 0, "1", std::nullopt},
      {"t2", "file-2", "ja", "translating", 4, 1, 0, "1", std::nullopt}};
  doc::sync_document_file_translation_statuses(d, files);
  EXPECT_EQ(d.files[0].translation_status, "translated");
  EXPECT_EQ(d.files[0].segment_count, 10u);
  EXPECT_EQ(d.files[0].translating_segments, 0u);
  EXPECT_EQ(d.files[1].translation_status, "translating");
  EXPECT_EQ(d.files[1].translating_segments, 1u);
}

TEST(SyncBlocks, JoinedTextAndStatus) {
  struct Case {
    const char* lang;
    const char* joined;
  };
  // The segments arrive in reverse and one has padding, so the result needs ordering and trimming.
  // zh-CN and ko join without a space, en with one; "ZH-CN" shows that the match is
  // case-sensitive.
  for (const Case c : {Case{"zh-CN", "一二"}, Case{"en", "一 二"}, Case{"ZH-CN", "一 二"},
                       Case{"z", "一 二"}, Case{"ko", "一二"}}) {
    auto d = document("j", {}, {block("b", "file-1", "src")});
    auto first = segment("s2", "b", "file-1", "two", "done", " 二 ");
    first.segment_index_in_block = 1;
    first.target_lang = c.lang;
    auto second = segment("s1", "b", "file-1", "one", "edited", "一");
    second.segment_index_in_block = 0;
    second.target_lang = c.lang;
    doc::apply_segment_translations_to_document(d, {first, second});
    EXPECT_EQ(d.blocks[0].translated_text, c.joined) << c.lang;
    // "edited" is not "done" for a block.
    EXPECT_EQ(d.blocks[0].status, "pending");
  }
  // A block with no translated text from its segments, or with no segments, falls back to its own
  // source text. One that is not to be translated gets no text.
  auto d = document("j", {}, {block("b", "file-1", "src"), block("lonely", "file-1", "alone"),
                              block("code", "file-1", "x", false)});
  doc::apply_segment_translations_to_document(d, {segment("s", "b", "file-1", " ", "done")});
  EXPECT_EQ(d.blocks[0].translated_text, "src");
  EXPECT_EQ(d.blocks[0].status, "done");
  EXPECT_EQ(d.blocks[1].translated_text, "alone");
  EXPECT_EQ(d.blocks[1].status, "pending");
  EXPECT_FALSE(d.blocks[2].translated_text);
  EXPECT_EQ(d.blocks[2].status, "skipped");
}

TEST(SyncLanguages, DocumentFollowsAgreeingFiles) {
  // Disagreeing files leave the document's "de" alone; agreeing ones replace it. A file without a
  // target language must not clear the document's "ko".
  auto d = document("j", {source_file("file-1"), source_file("file-2")}, {});
  d.files[0].source_lang = "en";
  d.files[1].source_lang = "fr";
  d.source_lang = "de";
  doc::sync_document_default_language_from_files(d);
  EXPECT_EQ(d.source_lang, "de");
  d.files[0].source_lang = "ja";
  d.files[1].source_lang = "ja";
  d.files[0].target_lang = "ko";
  d.files[1].target_lang.reset();
  d.target_lang = "ko";
  doc::sync_document_default_language_from_files(d);
  EXPECT_EQ(d.source_lang, "ja");
  EXPECT_EQ(d.target_lang, "ko");
}

TEST(SyncDerivedFile, ComesFromTheDocument) {
  // With no files listed, one is derived from the blocks and the document's own fields, and it
  // also takes in the block that is not translated.
  auto d = document("j", {}, {block("b1", "file-1", "x"), block("b2", "file-1", "y", false)});
  d.source_lang.reset();
  const auto files = doc::document_files(d);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].id, "file-1");
  EXPECT_EQ(files[0].relative_path, d.filename);
  EXPECT_FALSE(files[0].source_lang);
  EXPECT_EQ(files[0].target_lang, "zh-CN");
  EXPECT_EQ(files[0].block_ids, (std::vector<std::string>{"b1", "b2"}));
  auto job = summary("j");
  doc::sync_job_source_files(job, d);  // no derivation here
  EXPECT_EQ(job.file_count, 0u);
}

}  // namespace
