// Every record kind written in both forms and compared with the stored text in
// fixtures/records_written.txt: the store files already on users' disks and
// the interface's command results depend on these bytes (key order, nulls,
// layout), so a change to a record's description must not move one of them.
//
// The stored text was made by the writers before the records were described
// by field tables; regenerate it only for an intended change of a format, by
// running this test with KESTRIN_WRITE_EXPECTED=1 set.
#include "store/model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "store_fixture.h"

namespace {

using namespace kestrin_store::model;
namespace sj = kestrin_common::strict_json;
namespace fx = kestrin_store_test;

// The same path serves the regenerating write and the comparing read, so both runs work on one
// file.
const std::filesystem::path kExpected =
    std::filesystem::path(KESTRIN_TEST_DATA) / "fixtures" / "records_written.txt";

// Puts each form under its own "== name (form)" line. The one-pass reader's test cuts the stored
// file at a newline followed by "== ", so this heading layout is shared with it. JSON escapes
// newlines inside strings, so text in a record cannot start a false heading.
template <class T>
void add(std::string& out, const std::string& name, const T& value) {
  out += "== " + name + " (file form)\n" + to_file_json(value) + "\n";
  out += "== " + name + " (command form)\n" + sj::write_text(value, sj::Form::Compact) + "\n";
}

// Builds each record from fixed ids, times and texts, so two runs give the same bytes. Nothing
// here may read the clock or a random source. Most kinds appear once with their optional fields
// filled and once with some left out, to pin how both are written.
std::string written_records() {
  TranslationHistoryEntry history{"s1-history-9", "run-9", "旧译文", "9", std::nullopt, "zh-CN",
                                  "language-change"};

  KestrinSourceFile file = fx::source_file("file-1");
  file.block_ids = {"b1", "b2"};
  // The counts are set by hand, one completed, one failed and one translating making three. They
  // are only written out here, not worked out from segments.
  file.segment_count = 3;
  file.completed_segments = 1;
  file.failed_segments = 1;
  file.translating_segments = 1;
  file.translation_status = "translating";
  KestrinSourceFile bare = fx::source_file("file-2", "md");
  bare.source_lang.reset();
  bare.target_lang.reset();

  KestrinJobSummary summary = fx::summary("job-1-a", "1700000000000");
  summary.source_path = "/home/u/文档/a.txt";
  summary.exported_at = "1700000000500";
  // A quote, a newline, a tab and a backslash each need an escape, so this one string pins four of
  // them.
  summary.last_error = "boom \"quoted\"\n\ttab \\ slash";
  summary.source_files = {file, bare};
  summary.file_count = 2;
  summary.segment_count = 3;
  summary.completed_segments = 1;
  summary.failed_segments = 1;
  KestrinJobSummary plain = fx::summary("job-2");

  KestrinJobIndex index;
  index.jobs = {summary, plain};

  KestrinBlock block = fx::block("d-block-1", "file-1", "Hello\nworld");
  // nlohmann::json keeps object keys sorted, so "marker" precedes "z" and "a" precedes "b"
  // whatever the order in this literal.
  block.style = nlohmann::json::parse(R"({"z":[1,2.5,{"b":null,"a":true}],"marker":"##"})");
  block.path = "blocks.1";
  block.translated_text = "你好";
  block.order = 1;
  KestrinBlock skipped = fx::block("d-block-2", "file-1", "code", false);
  skipped.file_id.reset();

  Segment segment = fx::segment("d-block-1-segment-1", "d-block-1", "file-1", "Hello", "done",
                                "你好");
  segment.order = 1;
  segment.block_order = 1;
  segment.error = "e";
  segment.translation_history = {history};
  // No file id but an empty source text: the stored bytes must keep an absent value and an empty
  // string apart.
  Segment empty = fx::segment("s", "b", std::nullopt, "");
  empty.segment_index_in_block.reset();
  empty.source_lang.reset();
  empty.preserve_whitespace = false;

  KestrinDocument document = fx::document("job-1-a", {file, bare}, {block, skipped});
  KestrinDocument no_files = fx::document("job-2", {}, {});
  no_files.source_lang.reset();
  no_files.extraction_status.reset();

  // These records are filled by position, so a field added or moved in the struct shifts the
  // values after it.
  KestrinTranslationFile translation{"tr-file-1-zh-cn", "file-1", "zh-CN", "translated", 2, 2, 0,
                                     "9", std::string("10")};
  TranslationSegment translated{"s1", "译", "zh-CN", "done", std::nullopt, {history}};
  TranslationSegment failed{"s2", std::nullopt, "zh-CN", "failed", "timeout", {}};

  // One entry: the map's own order is not fixed beyond that.
  TranslationRevision revision{"job-file-1-9", "job", "file-1", "9", "en", "zh-CN",
                               "file-retranslation", std::vector<std::string>{"b1", "b2"},
                               {{"s1", "一"}}};
  // The counterpart of `revision`: no source language, no block list and an empty map.
  TranslationRevision bare_revision{"job-file-1-10", "job", "file-1", "10", std::nullopt,
                                    "zh-CN", "language-change", std::nullopt, {}};

  KestrinJobBundle bundle;
  bundle.job = summary;
  bundle.document = document;
  bundle.segments = {segment, empty};
  bundle.translation_files = {translation};
  bundle.translation_revisions = {revision, bare_revision};
  KestrinTranslationFileBundle file_bundle{translation, {translated, failed}};

  // The order of these calls is the order of the stored text. Thirteen add calls give 26 sections
  // and to_command_json gives one more, 27 in all; the one-pass reader's test asks for more than
  // 20.
  std::string out;
  add(out, "KestrinSourceFile", std::vector<KestrinSourceFile>{file, bare});
  add(out, "KestrinJobSummary", std::vector<KestrinJobSummary>{summary, plain});
  add(out, "KestrinJobIndex", index);
  add(out, "KestrinJobIndex empty", KestrinJobIndex{});
  add(out, "TranslationHistoryEntry", history);
  add(out, "KestrinBlock", std::vector<KestrinBlock>{block, skipped});
  add(out, "Segment", std::vector<Segment>{segment, empty});
  add(out, "KestrinDocument", std::vector<KestrinDocument>{document, no_files});
  add(out, "KestrinTranslationFile", translation);
  add(out, "TranslationSegment", std::vector<TranslationSegment>{translated, failed});
  add(out, "TranslationRevision", std::vector<TranslationRevision>{revision, bare_revision});
  add(out, "KestrinJobBundle", bundle);
  out += "== KestrinJobBundle (to_command_json)\n" + to_command_json(bundle) + "\n";
  add(out, "KestrinTranslationFileBundle", file_bundle);
  return out;
}

TEST(ModelWritten, EveryRecordKindComesOutAsStored) {
  const std::string written = written_records();
  // Only the variable's presence counts, so even an empty value rewrites the file. The temporary
  // stream closes at the end of its statement, before the file is read back. Such a run compares
  // the text with itself, so it passes without proving anything about the format.
  if (std::getenv("KESTRIN_WRITE_EXPECTED") != nullptr) {
    std::ofstream(kExpected, std::ios::binary) << written;
  }
  const std::string expected = kestrin_test::read_file(kExpected);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(written, expected);
}

}  // namespace
