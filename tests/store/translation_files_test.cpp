/*
 * Checks how the translations of a stored job are built, saved, loaded, migrated from older jobs
 * and recovered after an interrupted run. A translation file lives in two places that must agree:
 * a record in "translation_files.json" and a segment list under "translations", named by the
 * record's id. The tests that use a store therefore check the returned value and what is left on
 * disk, and several remove or damage one of the two places to see what the next call makes of the
 * other. The recovery tests at the end fill a store from case tables and run the start-up pass
 * over all its jobs.
 */
#include "store/translation_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "store_fixture.h"

namespace {

using namespace kestrin_store_test;
namespace store = kestrin_store::store;
namespace tf = kestrin_store::translation_files;
using kestrin_test::read_file;
using kestrin_test::write_file;

// Makes a segment with no translated text, for tests where only the id and status matter. Its
// language stays "zh-CN" even where a test builds a file for "en", since the counts and the file
// status come from the segment statuses.
TranslationSegment tseg(const std::string& id, const std::string& status) {
  return TranslationSegment{id, std::nullopt, "zh-CN", status, std::nullopt, {}};
}

// A job of two files: file-1 with three segments (one blank, one skipped),
// file-2 with one.
struct TwoFileJob : StoreDir {
  // The later tests lean on three details here. "b1-segment-3" has no file id, so only its block
  // "b1" ties it to file-1. "b1-segment-2" says "pending" but its source is just two spaces and an
  // ideographic space. "b2-segment-1" is the one segment that already holds a translation, and its
  // file is the PDF.
  TwoFileJob() {
    put_job(summary("job-1-a"),
            document("job-1-a", {source_file("file-1"), source_file("file-2", "pdf")},
                     {block("b1", "file-1", "A"), block("b2", "file-2", "B")}),
            {segment("b1-segment-1", "b1", "file-1", "Hello"),
             segment("b1-segment-2", "b1", "file-1", "  \u3000", "pending"),
             segment("b1-segment-3", "b1", std::nullopt, "Kept", "skipped"),
             segment("b2-segment-1", "b2", "file-2", "World", "done", "世界")});
  }
  fs::path dir() const { return job_dir("job-1-a"); }
};

TEST(TranslationFiles, BuildCountsAndStatus) {
  // One segment of each kind shows what each counter takes in: "skipped" is left out of the total,
  // so four segments count as 3; "done" and "edited" both count as completed, giving 2; "failed"
  // gives 1.
  auto f = tf::build_translation_file(
      "file-1", "zh-CN",
      {tseg("a", "done"), tseg("b", "edited"), tseg("c", "skipped"), tseg("d", "failed")});
  // The id joins the file id and the language in lower case, while the record keeps the language
  // as it was given.
  EXPECT_EQ(f.id, "tr-file-1-zh-cn");
  EXPECT_EQ(f.segment_count, 3u);
  EXPECT_EQ(f.completed_segments, 2u);
  EXPECT_EQ(f.failed_segments, 1u);
  EXPECT_EQ(f.status, "failed");
  EXPECT_FALSE(f.exported_at);
  // A file with a failed segment and one still in progress reads "translating": a run under way
  // outranks a failure, which shows only once nothing is translating any more.
  EXPECT_EQ(
      tf::build_translation_file("f", "en", {tseg("a", "failed"), tseg("b", "translating")}).status,
      "translating");
  EXPECT_EQ(tf::build_translation_file("f", "en", {tseg("a", "done")}).status, "translated");
  // With nothing to translate, zero completed of zero must not read as "translated". The same
  // holds below when the single segment is skipped, because that also leaves a total of 0.
  const auto empty = tf::build_translation_file("f", "en", {});
  EXPECT_EQ(empty.status, "untranslated");
  EXPECT_EQ(empty.segment_count, 0u);
  EXPECT_EQ(tf::build_translation_file("f", "en", {tseg("a", "skipped")}).status, "untranslated");
}

TEST(TranslationFiles, EnsureCreatesOnceAndTrimsTheLanguage) {
  TwoFileJob job;
  // The spaces around the language must go before the id and the record are made; otherwise this
  // call and the one with "zh-CN" below could end up with different files.
  const auto first = tf::ensure_kestrin_translation_file(job.root, "job-1-a", "file-1", "  zh-CN ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->translation_file.id, "tr-file-1-zh-cn");
  EXPECT_EQ(first->translation_file.target_lang, "zh-CN");
  // The segment without file id belongs to file-1; blank and skipped sources are "skipped".
  ASSERT_EQ(first->segments.size(), 3u);
  EXPECT_EQ(first->segments[0].status, "pending");
  EXPECT_EQ(first->segments[1].status, "skipped");
  EXPECT_EQ(first->segments[2].status, "skipped");
  // Three segments are stored but only the first counts, since the other two are skipped.
  EXPECT_EQ(first->translation_file.segment_count, 1u);

  // The second call must return the same record and segments and leave the list's bytes unchanged,
  // so that opening a file again is no write that a reader could notice.
  const std::string list_before = read_file(job.dir() / "translation_files.json");
  const auto second = tf::ensure_kestrin_translation_file(job.root, "job-1-a", "file-1", "zh-CN");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->translation_file, first->translation_file);
  EXPECT_EQ(second->segments, first->segments);
  EXPECT_EQ(read_file(job.dir() / "translation_files.json"), list_before);
  EXPECT_EQ(store::read_translation_files(job.dir())->size(), 1u);
}

TEST(TranslationFiles, EnsureErrors) {
  TwoFileJob job;
  // An empty language, a blank one and the word "auto" name no target, and all three get the same
  // message.
  for (const char* lang : {"", "   ", "auto"}) {
    EXPECT_EQ(tf::ensure_kestrin_translation_file(job.root, "job-1-a", "file-1", lang).error(),
              "请选择目标语言。");
  }
  // The comparison with "auto" is case-sensitive, so "AUTO" passes as an ordinary language name
  // and a file is created for it.
  EXPECT_TRUE(tf::ensure_kestrin_translation_file(job.root, "job-1-a", "file-1", "AUTO"));
  EXPECT_EQ(tf::ensure_kestrin_translation_file(job.root, "job-1-a", "file-9", "en").error(),
            "当前源文件不存在，无法创建译文。");
  // The job id is checked before it is used as a folder name, so an id with ".." is refused with
  // its own message and not reported as a missing job.
  EXPECT_EQ(tf::ensure_kestrin_translation_file(job.root, "job/../x", "file-1", "en").error(),
            "项目 id 不安全。");
}

TEST(TranslationFiles, SaveRecomputesAndClearsExport) {
  TwoFileJob job;
  auto made = tf::ensure_kestrin_translation_file(job.root, "job-1-a", "file-1", "zh-CN");
  ASSERT_TRUE(made);
  auto files = *store::read_translation_files(job.dir());
  // Marks the record as exported by hand, through the list on disk, so that the save below has
  // something to clear. An export made before the edit no longer matches the segments.
  files[0].exported_at = "123";
  ASSERT_TRUE(store::write_translation_files(job.dir(), files));

  // These ids differ from the ones that ensure created: a save replaces the whole segment list and
  // does not merge by id. The counts follow from the new list alone: 4 segments less 1 skipped
  // make 3, with 2 done and 1 failed.
  const std::vector<TranslationSegment> edited = {tseg("x", "done"), tseg("y", "done"),
                                                  tseg("z", "skipped"), tseg("w", "failed")};
  const auto saved =
      tf::save_kestrin_translation_segments(job.root, "job-1-a", "tr-file-1-zh-cn", edited);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->translation_file.segment_count, 3u);
  EXPECT_EQ(saved->translation_file.completed_segments, 2u);
  EXPECT_EQ(saved->translation_file.failed_segments, 1u);
  EXPECT_EQ(saved->translation_file.status, "failed");
  EXPECT_FALSE(saved->translation_file.exported_at);
  EXPECT_EQ(*tf::read_translation_segments(job.dir(), "tr-file-1-zh-cn"), edited);
  // The record in the list has to equal the returned one, or the next reader would see the old
  // counts and the old export mark.
  EXPECT_EQ(store::read_translation_files(job.dir())->at(0), saved->translation_file);

  // Saving an empty list is allowed and takes the file back to "untranslated"; only an id without
  // a record is an error.
  const auto emptied =
      tf::save_kestrin_translation_segments(job.root, "job-1-a", "tr-file-1-zh-cn", {});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->translation_file.status, "untranslated");
  EXPECT_EQ(tf::save_kestrin_translation_segments(job.root, "job-1-a", "tr-nope", {}).error(),
            "译文文件不存在，无法保存。");
}

// A translation file is known by its computed id. Saved translations survive a
// language written another way and a lost "translation_files.json".
TEST(TranslationFiles, EnsureKeepsSavedTranslationsWhateverTheWayToIt) {
  TwoFileJob job;
  ASSERT_TRUE(tf::ensure_kestrin_translation_file(job.root, "job-1-a", "file-1", "zh-CN"));
  // The ids are those that ensure made from the source segments, so this list is what an ordinary
  // run would have saved. The one translated text is what the rest of the test must find again.
  std::vector<TranslationSegment> saved = {
      TranslationSegment{"b1-segment-1", "你好", "zh-CN", "done", std::nullopt, {}},
      tseg("b1-segment-2", "skipped"), tseg("b1-segment-3", "skipped")};
  ASSERT_TRUE(tf::save_kestrin_translation_segments(job.root, "job-1-a", "tr-file-1-zh-cn", saved));
  const auto segment_file = job.dir() / "translations" / "tr-file-1-zh-cn.json";
  // Kept as bytes, so that the checks below notice a rewrite that yields equal segments in another
  // form.
  const std::string on_disk = read_file(segment_file);

  // All four spellings lead to the id "tr-file-1-zh-cn", so they find the existing record. It
  // keeps the language it was created with, and no second record is added.
  for (const std::string lang : {"zh_CN", "zh-cn", "zh.CN", "zh-CN"}) {
    SCOPED_TRACE(lang);
    const auto again = tf::ensure_kestrin_translation_file(job.root, "job-1-a", "file-1", lang);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->translation_file.target_lang, "zh-CN");
    EXPECT_EQ(again->segments, saved);
    EXPECT_EQ(store::read_translation_files(job.dir())->size(), 1u);
    EXPECT_EQ(read_file(segment_file), on_disk);
  }

  // The list is lost: the next ensure takes the segment file up again.
  fs::remove(job.dir() / "translation_files.json");
  const auto after_loss =
      tf::ensure_kestrin_translation_file(job.root, "job-1-a", "file-1", "zh-CN");
  ASSERT_TRUE(after_loss) << after_loss.error();
  EXPECT_EQ(after_loss->segments, saved);
  // The rebuilt record takes its counts from the segments found on disk: one is done and two are
  // skipped, so completed is 1. A record built from the source segments would have shown 0.
  EXPECT_EQ(after_loss->translation_file.completed_segments, 1u);
  EXPECT_EQ(read_file(segment_file), on_disk);
  const auto listed = *store::read_translation_files(job.dir());
  // Counts by id and not by the length of the list, so that records for other source files do not
  // matter here; what must not happen is a second record with this id.
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const auto& f) { return f.id == "tr-file-1-zh-cn"; }),
            1);

  // An unreadable segment file without its record is reported, not replaced.
  fs::remove(job.dir() / "translation_files.json");
  // With the record gone and the segment file damaged, creating a fresh file would overwrite
  // whatever could still be rescued from it. The call has to fail and leave the bytes as they are.
  write_file(segment_file, "[{broken");
  const auto broken = tf::ensure_kestrin_translation_file(job.root, "job-1-a", "file-1", "zh-CN");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("JSON 文件格式错误")) << broken.error();
  EXPECT_EQ(read_file(segment_file), "[{broken");
}

TEST(TranslationFiles, SegmentFileIdsCannotEscape) {
  TwoFileJob job;
  EXPECT_TRUE(tf::translation_segments_path(job.dir(), "tr-file-1-zh-cn"));
  // The id becomes a file name, so separators and dots are refused, even the single dot in "a.b"
  // that leads nowhere else, and so are spaces and the empty id. Writing applies the same check as
  // building the path.
  for (const char* bad : {"", "a/b", "a.b", "..", "../../index", "a b"}) {
    EXPECT_EQ(tf::translation_segments_path(job.dir(), bad).error(), "译文文件 id 不安全。") << bad;
    EXPECT_EQ(tf::write_translation_segments(job.dir(), bad, {}).error(), "译文文件 id 不安全。");
  }
}

TEST(TranslationFiles, LoadRepairsAMissingPdfSegmentFileOnly) {
  TwoFileJob job;
  ASSERT_TRUE(tf::ensure_kestrin_translation_file(job.root, "job-1-a", "file-1", "zh-CN"));
  ASSERT_TRUE(tf::ensure_kestrin_translation_file(job.root, "job-1-a", "file-2", "zh-CN"));
  // Both records stay in the list while both segment files disappear, so the two loads below
  // differ only in the format of the source file.
  fs::remove(job.dir() / "translations/tr-file-2-zh-cn.json");
  fs::remove(job.dir() / "translations/tr-file-1-zh-cn.json");

  // For a PDF the missing list is taken as empty and is written back as "[]", so the next load
  // finds a file. For a text job the same loss is an error that names the path, because an empty
  // result would hide lost translations.
  const auto pdf = tf::load_kestrin_translation_file(job.root, "job-1-a", "tr-file-2-zh-cn");
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_TRUE(pdf->segments.empty());
  EXPECT_EQ(read_file(job.dir() / "translations/tr-file-2-zh-cn.json"), "[]");

  const auto text = tf::load_kestrin_translation_file(job.root, "job-1-a", "tr-file-1-zh-cn");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("无法读取 JSON 文件 " +
                                       (job.dir() / "translations/tr-file-1-zh-cn.json").string()))
      << text.error();
  EXPECT_EQ(tf::load_kestrin_translation_file(job.root, "job-1-a", "tr-x").error(),
            "译文文件不存在。");
}

TEST(TranslationFiles, MigrationHappensOnceAndNeverForAnEmptyList) {
  TwoFileJob job;
  // An older job: no "translation_files.json", translations inside the segments.
  fs::remove(job.dir() / "translation_files.json");
  // The document and segments are read once and passed to each call below, also for the second
  // job, which fits because the same constructor builds both jobs.
  const auto doc = *store::read_json<KestrinDocument>(job.dir() / "document.json");
  const auto segs = *store::read_json<std::vector<Segment>>(job.dir() / "segments.json");
  const auto migrated = tf::read_or_migrate_translation_files(job.dir(), doc, segs);
  ASSERT_TRUE(migrated) << migrated.error();
  // Only file-2 holds a translation.
  ASSERT_EQ(migrated->size(), 1u);
  // The migration gives the file the same computed id as an ensure call would, so a later ensure
  // for this language finds the migrated translations.
  EXPECT_EQ((*migrated)[0].id, "tr-file-2-zh-cn");
  EXPECT_EQ((*migrated)[0].status, "translated");
  const auto moved = tf::read_translation_segments(job.dir(), "tr-file-2-zh-cn");
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].translated_text, "世界");
  // The second call reads the file and migrates nothing again.
  fs::remove(job.dir() / "translations/tr-file-2-zh-cn.json");
  EXPECT_EQ(tf::read_or_migrate_translation_files(job.dir(), doc, segs)->size(), 1u);
  EXPECT_FALSE(fs::exists(job.dir() / "translations/tr-file-2-zh-cn.json"));

  // Without any translation the migration writes an empty list, and an empty
  // list on disk is left alone from then on.
  TwoFileJob plain;
  fs::remove(plain.dir() / "translation_files.json");
  auto untranslated = segs;
  // A translation of blanks alone counts as none; otherwise the migration would create files full
  // of empty translations.
  for (auto& s : untranslated) s.translated_text = "  ";
  EXPECT_TRUE(tf::read_or_migrate_translation_files(plain.dir(), doc, untranslated)->empty());
  EXPECT_EQ(read_file(plain.dir() / "translation_files.json"), "[]");
  // This time the segments do hold a translation, yet the "[]" written by the call before still
  // decides: an empty list means the migration is over, while a missing one means it has not run.
  // Without that difference, translation files removed by the user would come back.
  EXPECT_TRUE(tf::read_or_migrate_translation_files(plain.dir(), doc, segs)->empty());
  EXPECT_FALSE(fs::exists(plain.dir() / "translations"));
}

TEST(TranslationFiles, TranslatedSourceSegmentsMergeByLaterTranslation) {
  // "s1" carries an old translation that must be replaced, "s2" has no file id and is still taken
  // for file-1, and "s3" belongs to another file and must drop out.
  std::vector<Segment> sources = {segment("s1", "b", "file-1", "a", "pending", "old"),
                                  segment("s2", "b", std::nullopt, "b", "pending"),
                                  segment("s3", "c", "file-2", "c")};
  // Two entries share the id "s1"; the later one wins for both text and status.
  std::vector<TranslationSegment> translations = {
      TranslationSegment{"s1", "first", "fr", "done", std::nullopt, {}},
      TranslationSegment{"s1", "second", "fr", "edited", std::nullopt, {}}};
  const auto merged = tf::translated_source_segments(sources, translations, "file-1", "fr");
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].translated_text, "second");
  EXPECT_EQ(merged[0].status, "edited");
  EXPECT_EQ(merged[0].target_lang, "fr");
  // "s2" has no entry among the translations, so it keeps its status and has no text, but it still
  // takes on the requested language.
  EXPECT_FALSE(merged[1].translated_text);
  EXPECT_EQ(merged[1].status, "pending");
  EXPECT_EQ(merged[1].target_lang, "fr");
}

}  // namespace

// ---- Start-up recovery of runs that ended with the process ------------------------

namespace recovery {

// One translation file of a job as a run left it.
struct Left {
  // Together with the language this gives the id of the record and so the name of the segment
  // file, which is why two entries of one job must differ in at least one of them.
  std::string file_id;
  std::string lang;
  std::vector<TranslationSegment> segments;
};

struct Case {
  std::string name;
  std::string format;  // of the job's one source file
  std::vector<Left> left;
  // Left empty, the valid list written by put_case stays in place.
  std::string list_text = {};  // replaces "translation_files.json" when set (a damaged job)
  // Per translation file: the statuses and texts after the recovery.
  std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> after = {};
  std::vector<std::string> statuses_after = {};  // of the records
};

// Unlike tseg, this takes the language and an optional text. The text matters because the recovery
// treats an interrupted segment with a text differently from one without.
TranslationSegment left(const std::string& id, const std::string& lang, const std::string& status,
                        std::optional<std::string> text = std::nullopt) {
  return TranslationSegment{id, std::move(text), lang, status, std::nullopt, {}};
}

void put_case(const StoreDir& store_dir, const Case& c) {
  const std::string id = "job-1-" + c.name;
  store_dir.put_job(summary(id),
                    document(id, {source_file("file-1", c.format)}, {block("b1", "file-1", "A")}),
                    {segment("s1", "b1", "file-1", "One"), segment("s2", "b1", "file-1", "Two"),
                     segment("s3", "b1", "file-1", "Three")});
  std::vector<KestrinTranslationFile> records;
  for (const Left& l : c.left) {
    // The record is built from the unfinished segments, so it starts out as "translating", just as
    // a process that died in the middle of a run would leave it.
    KestrinTranslationFile record = tf::build_translation_file(l.file_id, l.lang, l.segments);
    ASSERT_TRUE(tf::write_translation_segments(store_dir.job_dir(id), record.id, l.segments));
    records.push_back(std::move(record));
  }
  ASSERT_TRUE(store::write_translation_files(store_dir.job_dir(id), records));
  // Done last, so that the damaged text replaces the valid list while the segment files written
  // above stay readable.
  if (!c.list_text.empty())
    write_file(store_dir.job_dir(id) / "translation_files.json", c.list_text);
}

// Far enough ahead that every file written here counts as settled.
constexpr std::int64_t kLater = std::int64_t{1} << 62;

}  // namespace recovery

// Every run that ended with the process is put back, in text and PDF jobs, in
// every language; a damaged job is left as it is and jobs with nothing left
// translating are not rewritten.
TEST(TranslationFiles, StartUpRecoveryPutsBackEveryInterruptedRun) {
  using namespace recovery;
  // Each "translating" segment goes back to "done" if it still holds an earlier text, and to
  // "pending" if it has none. The record is then computed anew: in "two-languages" the French file
  // has all three done and becomes "translated", while one pending segment leaves the Chinese file
  // "untranslated". "finished" has nothing in progress and must not change.
  const std::vector<Case> cases = {
      {"text",
       "txt",
       {{"file-1",
         "zh-CN",
         {left("s1", "zh-CN", "translating"), left("s2", "zh-CN", "translating", "旧的译文"),
          left("s3", "zh-CN", "done", "三")}}},
       "",
       {{{"pending", std::nullopt}, {"done", "旧的译文"}, {"done", "三"}}},
       {"untranslated"}},
      {"pdf",
       "pdf",
       {{"file-1",
         "zh-CN",
         {left("s1", "zh-CN", "done", "一"), left("s2", "zh-CN", "translating"),
          left("s3", "zh-CN", "translating")}}},
       "",
       {{{"done", "一"}, {"pending", std::nullopt}, {"pending", std::nullopt}}},
       {"untranslated"}},
      {"two-languages",
       "txt",
       {{"file-1",
         "zh-CN",
         {left("s1", "zh-CN", "translating"), left("s2", "zh-CN", "done", "二"),
          left("s3", "zh-CN", "done", "三")}},
        {"file-1",
         "fr",
         {left("s1", "fr", "done", "un"), left("s2", "fr", "done", "deux"),
          left("s3", "fr", "translating", "trois")}}},
       "",
       {{{"pending", std::nullopt}, {"done", "二"}, {"done", "三"}},
        {{"done", "un"}, {"done", "deux"}, {"done", "trois"}}},
       {"untranslated", "translated"}},
      {"damaged",
       "txt",
       {{"file-1", "zh-CN", {left("s1", "zh-CN", "translating")}}},
       "[{broken",
       {},
       {}},
      {"finished",
       "txt",
       {{"file-1",
         "zh-CN",
         {left("s1", "zh-CN", "done", "一"), left("s2", "zh-CN", "failed"),
          left("s3", "zh-CN", "pending")}}},
       "",
       {{{"done", "一"}, {"failed", std::nullopt}, {"pending", std::nullopt}}},
       {"failed"}},
  };
  StoreDir store_dir;
  for (const Case& c : cases) put_case(store_dir, c);
  const fs::path finished_file =
      store_dir.job_dir("job-1-finished") / "translations/tr-file-1-zh-cn.json";
  // Taken before the recovery, because equal contents alone would not show whether the file had
  // been written again.
  const auto finished_before = fs::last_write_time(finished_file);
  const std::string damaged_segments =
      read_file(store_dir.job_dir("job-1-damaged") / "translations/tr-file-1-zh-cn.json");

  // The result counts segments, not jobs or files: 2 in "text", 2 in "pdf" and one for each
  // language in "two-languages" make 6. "damaged" adds none although its segment file still says
  // "translating", and "finished" has none to add.
  EXPECT_EQ(tf::recover_interrupted_translations(store_dir.root, kLater), 6u);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = store_dir.job_dir("job-1-" + c.name);
    // A job whose list cannot be read keeps both its list and its segments byte for byte; one such
    // job must not stop the recovery of the others.
    if (!c.list_text.empty()) {
      EXPECT_EQ(read_file(dir / "translation_files.json"), c.list_text);
      EXPECT_EQ(read_file(dir / "translations/tr-file-1-zh-cn.json"), damaged_segments);
      continue;
    }
    const auto records = store::read_translation_files(dir);
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), c.after.size());
    for (std::size_t f = 0; f < c.after.size(); ++f) {
      EXPECT_EQ((*records)[f].status, c.statuses_after[f]);
      const auto segments = tf::read_translation_segments(dir, (*records)[f].id);
      ASSERT_TRUE(segments) << segments.error();
      ASSERT_EQ(segments->size(), c.after[f].size());
      for (std::size_t s = 0; s < segments->size(); ++s) {
        EXPECT_EQ((*segments)[s].status, c.after[f][s].first) << f << "/" << s;
        EXPECT_EQ((*segments)[s].translated_text, c.after[f][s].second) << f << "/" << s;
      }
    }
  }
  EXPECT_EQ(fs::last_write_time(finished_file), finished_before);  // not rewritten
}

// A later start reads only the jobs whose segment files were replaced since
// the earlier one looked at them: a file changed in place, as no writer of the
// store changes one, is not looked at, and a run's write is.
TEST(TranslationFiles, StartUpRecoveryReadsOnlyJobsWrittenSinceTheLastStart) {
  using namespace recovery;
  StoreDir store_dir;
  const Case quiet{"quiet", "txt", {{"file-1", "zh-CN", {left("s1", "zh-CN", "done", "一")}}}};
  const Case busy{"busy", "txt", {{"file-1", "zh-CN", {left("s1", "zh-CN", "translating")}}}};
  put_case(store_dir, quiet);
  put_case(store_dir, busy);
  // The 1 is the segment of "busy". This first pass also stores the stamps that the next passes
  // compare with.
  EXPECT_EQ(tf::recover_interrupted_translations(store_dir.root, kLater), 1u);
  EXPECT_TRUE(fs::exists(store_dir.root / tf::kRecoveryStampsFile));

  // In place, same inode: the recovery must not even have opened it to leave it so.
  const fs::path quiet_file =
      store_dir.job_dir("job-1-quiet") / "translations/tr-file-1-zh-cn.json";
  // Replacing a file through a rename changes the time of its folder, while writing into the
  // existing file does not. This time is compared below to make sure that the edit stays invisible
  // at folder level.
  const auto folder_time = fs::last_write_time(quiet_file.parent_path());
  {
    std::string text = read_file(quiet_file);
    const auto at = text.find("\"done\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 6, "\"translating\"");
    // Truncating and writing through the same path keeps the inode. The block closes the stream at
    // its end, so the new text is on disk before the recovery runs.
    std::ofstream out(quiet_file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(fs::last_write_time(quiet_file.parent_path()), folder_time);
  // The quiet job now holds a "translating" segment that would count if it were read, so 0 shows
  // that the job was passed over. The check after it confirms that the segment is still there.
  EXPECT_EQ(tf::recover_interrupted_translations(store_dir.root, kLater), 0u);
  EXPECT_EQ(tf::read_translation_segments(quiet_file.parent_path().parent_path(), "tr-file-1-zh-cn")
                ->front()
                .status,
            "translating");

  // A run of the next session writes a batch and the process dies.
  ASSERT_TRUE(tf::write_translation_segments(store_dir.job_dir("job-1-busy"), "tr-file-1-zh-cn",
                                             {left("s1", "zh-CN", "translating", "旧")}));
  EXPECT_EQ(tf::recover_interrupted_translations(store_dir.root, kLater), 1u);
  const auto busy_now =
      tf::read_translation_segments(store_dir.job_dir("job-1-busy"), "tr-file-1-zh-cn");
  ASSERT_TRUE(busy_now);
  EXPECT_EQ(busy_now->front().status, "done");

  // Without the kept stamps (a damaged file reads as empty) every job is read again.
  write_file(store_dir.root / tf::kRecoveryStampsFile, "kestrin-kept-stamps 1\nbroken");
  // The 1 now comes from the quiet job, whose edited segment is found at last; the busy job has
  // nothing left in progress.
  EXPECT_EQ(tf::recover_interrupted_translations(store_dir.root, kLater), 1u);
}
