/*
 * Pins down the JSON form of the store's records and the messages given when reading fails. The
 * round-trip tests write a record, read it back and write it again, in the indented file form and
 * the compact form. The reader tests feed hand-written objects through tables and compare the
 * whole message, including the column where reading stopped. Values that are already parsed go
 * through a second entry point, which must agree with the text reader but gives no position.
 */
#include "store/model.h"

#include <gtest/gtest.h>

#include <string>

#include "store_fixture.h"

namespace {

using namespace kestrin_store::model;
namespace sj = kestrin_common::strict_json;

// Gives either the record or the reader's message, with its position in the text.
template <class T>
std::expected<T, std::string> read(const std::string& text) {
  return sj::read_text<T>(text);
}

// Writes, reads back and writes again in both forms; the texts must match
// byte for byte and the records compare equal.
template <class T>
void expect_round_trip(const T& value) {
  const std::string pretty = to_file_json(value);
  const std::string compact = sj::write_text(value, sj::Form::Compact);
  const auto from_pretty = read<T>(pretty);
  // A failed ASSERT leaves just this helper, so the calling test still goes on to its next record.
  ASSERT_TRUE(from_pretty) << from_pretty.error();
  const auto from_compact = read<T>(compact);
  ASSERT_TRUE(from_compact) << from_compact.error();
  EXPECT_EQ(*from_pretty, value);
  EXPECT_EQ(*from_compact, value);
  EXPECT_EQ(to_file_json(*from_pretty), pretty);
  EXPECT_EQ(sj::write_text(*from_compact, sj::Form::Compact), compact);
  // Same keys, order and values: the compact form is the pretty form without
  // white space.
  EXPECT_EQ(nlohmann::ordered_json::parse(pretty).dump(), compact);
  // This parse does sort the keys, so it also shows that a record can be read with its fields in
  // another order than they were written.
  const auto from_arg = sj::read_parsed<T>(nlohmann::json::parse(compact));
  ASSERT_TRUE(from_arg) << from_arg.error();
  EXPECT_EQ(*from_arg, value);
}

// Sets the optional fields that the plain fixture summary leaves out, with a non-ASCII path and an
// error text whose quotes and line break need escaping.
KestrinJobSummary full_summary() {
  auto s = kestrin_store_test::summary("job-1-a", "1700000000000");
  s.source_path = "/home/u/文档/a.txt";
  s.exported_at = "1700000000500";
  s.last_error = "boom \"quoted\"\n";
  auto f = kestrin_store_test::source_file("file-1");
  f.block_ids = {"b1", "b2"};
  f.segment_count = 3;
  s.source_files = {f};
  s.segment_count = 3;
  s.completed_segments = 1;
  s.failed_segments = 1;
  return s;
}

TEST(ModelRoundTrip, EveryRecordInBothForms) {
  expect_round_trip(full_summary());
  expect_round_trip(kestrin_store_test::summary("job-2"));  // nulls everywhere
  KestrinJobIndex index;
  // The largest value that fits in 32 unsigned bits; RangeOfSchemaVersion below shows that one
  // more is refused.
  index.schema_version = 4294967295u;
  index.jobs = {full_summary(), kestrin_store_test::summary("job-2")};
  expect_round_trip(index);
  expect_round_trip(KestrinJobIndex{});

  auto block = kestrin_store_test::block("d-block-1", "file-1", "Hello");
  block.style = nlohmann::json{{"marker", "##"}};
  block.path = "blocks.1";
  block.translated_text = "你好";
  auto seg = kestrin_store_test::segment("d-block-1-segment-1", "d-block-1", "file-1", "Hello",
                                         "done", "你好");
  seg.block_order = 1;
  seg.error = "e";
  seg.translation_history.push_back(TranslationHistoryEntry{
      "h1", "run-1", "旧", "5", std::nullopt, "zh-CN", "language-change"});
  expect_round_trip(seg);
  // The opposite of the segment above: no file id, no history and an empty source text, which has
  // to come back as an empty string.
  expect_round_trip(kestrin_store_test::segment("s", "b", std::nullopt, ""));
  auto doc = kestrin_store_test::document("job-1", {kestrin_store_test::source_file("file-1")},
                                          {block, kestrin_store_test::block("b2", "file-1", "x", false)});
  expect_round_trip(doc);
  // The same document again with an empty file list and two absent optionals, so both states of
  // these fields are covered.
  doc.files.clear();
  doc.source_lang.reset();
  doc.extraction_status.reset();
  expect_round_trip(doc);

  expect_round_trip(KestrinTranslationFile{"tr-file-1-zh-cn", "file-1", "zh-CN", "translated", 2, 2,
                                           0, "9", std::nullopt});
  expect_round_trip(TranslationSegment{"s1", "译", "zh-CN", "done", std::nullopt, {}});
  expect_round_trip(TranslationSegment{"s1", std::nullopt, "zh-CN", "failed", "timeout",
                                       seg.translation_history});

  // The reason is kept as plain text here: an unknown one survives the round trip, although
  // TranslationRevisionReason::from_str accepts just its fixed names. The scope is present but
  // empty, which must not come back as absent.
  TranslationRevision rev{"job-file-1-9", "job", "file-1", "9", std::nullopt, "zh-CN",
                          "made-up-reason", std::vector<std::string>{}, {}};
  expect_round_trip(rev);
  // Now the scope is absent, the other half of that distinction, and the map has an entry.
  rev.scope_block_ids.reset();
  rev.segment_translations = {{"s1", "一"}};
  expect_round_trip(rev);
}

TEST(ModelRoundTrip, PrettyFormLayout) {
  KestrinTranslationFile f{"tr-a-b", "a", "b", "untranslated", 0, 0, 0, "1", std::nullopt};
  // Fixes the layout byte for byte: two spaces of indent, one space after the colon, fields in a
  // set order, an absent exportedAt written as null, and no line break at the end.
  EXPECT_EQ(to_file_json(f),
            "{\n  \"id\": \"tr-a-b\",\n  \"sourceFileId\": \"a\",\n  \"targetLang\": \"b\",\n"
            "  \"status\": \"untranslated\",\n  \"segmentCount\": 0,\n"
            "  \"completedSegments\": 0,\n  \"failedSegments\": 0,\n  \"updatedAt\": \"1\",\n"
            "  \"exportedAt\": null\n}");
  EXPECT_EQ(kestrin_common::strict_json::compact_text(f),
            "{\"id\":\"tr-a-b\",\"sourceFileId\":\"a\",\"targetLang\":\"b\",\"status\":"
            "\"untranslated\",\"segmentCount\":0,\"completedSegments\":0,\"failedSegments\":0,"
            "\"updatedAt\":\"1\",\"exportedAt\":null}");
  // An empty list stays on one line, with no break between the brackets.
  EXPECT_EQ(to_file_json(std::vector<KestrinTranslationFile>{}), "[]");
}

TEST(ModelRoundTrip, StyleKeysComeOutSortedAndLastDuplicateWins) {
  // The style is free-form JSON, so the repeated "marker" is no error and the later "##" replaces
  // "#". A repeated field of the record itself is refused, as SummaryTable shows. The output sorts
  // the style's keys, so markdownKind moves ahead of marker, while the record's own fields keep
  // their set order.
  const std::string text =
      R"({"id":"b","type":"heading","sourceText":"t","shouldTranslate":true,"order":0,)"
      R"("style":{"marker":"#","markdownKind":"x","marker":"##"},"status":"pending"})";
  const auto b = read<KestrinBlock>(text);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(kestrin_common::strict_json::compact_text(*b),
            R"({"id":"b","fileId":null,"type":"heading","sourceText":"t","translatedText":null,)"
            R"("shouldTranslate":true,"order":0,"path":null,"style":{"markdownKind":"x","marker":"##"},)"
            R"("status":"pending"})");
}

TEST(ModelRoundTrip, DefaultsAndUnknownKeysAreGoneAfterWrite) {
  // Leaves out sourceKind, fileCount and sourceFiles, which must read as "file", 1 and an empty
  // list. "note" is unknown and ignored. So is "Id": names match by exact case, so it neither
  // replaces "id" nor counts as its duplicate.
  const std::string text =
      R"({"schemaVersion":1,"id":"j","filename":"f","format":"txt","sourceFilename":"f",)"
      R"("status":"ready","createdAt":"1","updatedAt":"1","targetLang":"zh-CN",)"
      R"("segmentCount":0,"completedSegments":0,"failedSegments":0,"note":42,"Id":"x"})";
  const auto s = read<KestrinJobSummary>(text);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->source_kind, "file");
  EXPECT_EQ(s->file_count, 1u);
  EXPECT_TRUE(s->source_files.empty());
  const std::string written = kestrin_common::strict_json::compact_text(*s);
  EXPECT_EQ(written.find("note"), std::string::npos);
  // Searching for one unbroken stretch checks the order of the fields as well as the defaults,
  // which are written out although the input lacked them.
  EXPECT_NE(written.find(R"("sourcePath":null,"sourceFilename":"f","sourceKind":"file","fileCount":1,"sourceFiles":[])"),
            std::string::npos);
  EXPECT_NE(written.find(R"("exportedAt":null,"lastError":null)"), std::string::npos);

  // A source file with just its required fields; the status, the four counts and both languages
  // have to be filled in.
  const auto file = read<KestrinSourceFile>(
      R"({"id":"file-1","filename":"a","relativePath":"a","format":"pdf","blockIds":[]})");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(kestrin_common::strict_json::compact_text(*file),
            R"({"id":"file-1","filename":"a","relativePath":"a","format":"pdf","sourceLang":null,)"
            R"("targetLang":null,"translationStatus":"untranslated","segmentCount":0,)"
            R"("completedSegments":0,"failedSegments":0,"translatingSegments":0,"blockIds":[]})");

  // A style given as null and a style left out both read as absent and are
  // written as null.
  const std::string block_base =
      R"({"id":"b","type":"code","sourceText":"","shouldTranslate":false,"order":0,"status":"s")";
  for (const std::string& input : {block_base + "}", block_base + R"(,"style":null})"}) {
    const auto b = read<KestrinBlock>(input);
    ASSERT_TRUE(b) << b.error();
    EXPECT_FALSE(b->style) << input;
    EXPECT_NE(kestrin_common::strict_json::compact_text(*b).find(R"("style":null)"), std::string::npos) << input;
  }
}

// The reader's table: each case is one object text and the exact message.
struct ReadCase {
  // Shown by SCOPED_TRACE, so a failure tells which row it came from.
  const char* name;
  std::string text;
  std::string error;  // empty: the read succeeds; otherwise followed by the position
  // The error's column: just past the last occurrence of this token in the
  // (one-line) text, or the end of the text when empty.
  std::string after = {};
};

// Builds the position part of a message. The column counts up to and including the last character
// read: {"jobs":[]} has 11 characters, so a missing field is reported at column 11. The last
// occurrence is taken because a duplicate field is noticed at its second appearance. The token
// must occur in the text, otherwise the column is meaningless.
std::string at(const std::string& text, const std::string& after) {
  const std::size_t column = after.empty() ? text.size() : text.rfind(after) + after.size();
  return " at line 1 column " + std::to_string(column);
}

// The inside of an object without its braces and without failedSegments, so a case can leave that
// field out or add it together with the one under test.
const std::string kSummaryBase =
    R"("schemaVersion":1,"id":"j","filename":"f","format":"txt","sourceFilename":"f",)"
    R"("status":"ready","createdAt":"1","updatedAt":"1","targetLang":"zh-CN",)"
    R"("segmentCount":0,"completedSegments":0)";

TEST(ModelReader, SummaryTable) {
  // A default applies to a missing key and not to null, so a null sourceKind fails while a null
  // lastError, an optional field, is accepted. Counts must be written as whole numbers: 2.0 is
  // refused as floating point and -1 as out of range. A missing field is noticed when the object
  // closes, so its position is the end of the text, whereas a bad value is reported right where it
  // ends.
  const ReadCase cases[] = {
      {"ok", "{" + kSummaryBase + R"(,"failedSegments":0})", ""},
      {"missing count", "{" + kSummaryBase + "}", "missing field `failedSegments`"},
      {"duplicate", "{" + kSummaryBase + R"(,"failedSegments":0,"id":"k"})",
       "duplicate field `id`", R"("id")"},
      {"null default", "{" + kSummaryBase + R"(,"failedSegments":0,"sourceKind":null})",
       "invalid type: null, expected a string", "null"},
      {"fraction", "{" + kSummaryBase + R"(,"failedSegments":0,"fileCount":2.0})",
       "invalid type: floating point `2.0`, expected u64", "2.0"},
      {"negative", "{" + kSummaryBase + R"(,"failedSegments":0,"fileCount":-1})",
       "invalid value: integer `-1`, expected u64", "-1"},
      {"duplicate schemaVersion",
       "{" + kSummaryBase + R"(,"failedSegments":0,"schemaVersion":1})",
       "duplicate field `schemaVersion`", R"("schemaVersion")"},
      {"null optional", "{" + kSummaryBase + R"(,"failedSegments":0,"lastError":null})", ""},
      {"not an object", "[1]", "invalid type: sequence, expected struct KestrinJobSummary"},
      {"case differs",
       "{" + std::string(kSummaryBase).replace(kSummaryBase.find("\"id\""), 4, "\"ID\"") +
           R"(,"failedSegments":0})",
       "missing field `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read<KestrinJobSummary>(c.text);
    if (c.error.empty()) {
      // The message is streamed only if the check fails, so error() is not called on a successful
      // read.
      EXPECT_TRUE(r) << r.error();
    } else {
      // Has to be an ASSERT, because error() may not be called on a result that holds a value.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error + at(c.text, c.after));
    }
  }
}

TEST(ModelReader, RangeOfSchemaVersion) {
  // 4294967295 is still accepted. One more fails at column 27, the last digit: 17 characters up to
  // the colon and 10 digits.
  EXPECT_TRUE(read<KestrinJobIndex>(R"({"schemaVersion":4294967295,"jobs":[]})"));
  const auto over = read<KestrinJobIndex>(R"({"schemaVersion":4294967296,"jobs":[]})");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "invalid value: integer `4294967296`, expected u32 at line 1 column 27");
  EXPECT_EQ(read<KestrinJobIndex>(R"({"jobs":[]})").error(),
            "missing field `schemaVersion` at line 1 column 11");
  EXPECT_EQ(read<KestrinJobIndex>(R"({"schemaVersion":1})").error(),
            "missing field `jobs` at line 1 column 19");
}

// Reads `text` as a T and reduces the answer to its message ("" on success).
template <class T>
std::string message_of(const std::string& text) {
  // Gives the readers of all record types one signature, so that a single table can hold them as
  // function pointers.
  const auto r = read<T>(text);
  return r ? std::string() : r.error();
}

TEST(ModelReader, RecordTables) {
  // These bases are objects left open, so each case adds its fields and the closing brace. This
  // one lacks kind and preserveWhitespace, both required.
  const std::string seg =
      R"({"id":"s","blockId":"b","order":0,"sourceText":"t","targetLang":"zh-CN",)"
      R"("status":"pending")";
  const std::string src = R"({"id":"file-1","filename":"a","relativePath":"a","format":"txt")";
  // Already has every required field and needs just the closing brace.
  const std::string tseg = R"({"sourceSegmentId":"s","targetLang":"zh","status":"pending")";
  const std::string rev =
      R"({"id":"r","jobId":"j","fileId":"f","createdAt":"1","targetLang":"zh","reason":"x")";
  // Lacks segmentCount, which the cases add with a bad value.
  const std::string tfile =
      R"({"id":"t","sourceFileId":"f","targetLang":"zh","status":"x","completedSegments":0,)"
      R"("failedSegments":0,"updatedAt":"1")";

  struct Case {
    const char* name;
    std::string (*read)(const std::string&);
    std::string text;
    std::string error;
    std::string after = {};
  };
  // To give order a bad value, the nine characters of "order":0 are replaced in place, since
  // adding a second order would end in the duplicate error instead, as "segment order twice"
  // shows. Changing one letter to get SourceText makes the key unknown, so sourceText is then
  // missing. A null is accepted for the optional fileId but not for the history list, and style
  // takes JSON of any type, even an array.
  const Case cases[] = {
      {"segment without preserveWhitespace", message_of<Segment>, seg + R"(,"kind":"p"})",
       "missing field `preserveWhitespace`"},
      {"segment without kind", message_of<Segment>, seg + R"(,"preserveWhitespace":true})",
       "missing field `kind`"},
      {"segment null history", message_of<Segment>,
       seg + R"(,"kind":"p","preserveWhitespace":true,"translationHistory":null})",
       "invalid type: null, expected a sequence", "null"},
      {"segment null fileId", message_of<Segment>,
       seg + R"(,"kind":"p","preserveWhitespace":true,"fileId":null})", ""},
      {"segment order fraction", message_of<Segment>,
       std::string(seg).replace(seg.find("\"order\":0"), 9, "\"order\":3.0") +
           R"(,"kind":"p","preserveWhitespace":true})",
       "invalid type: floating point `3.0`, expected u64", "3.0"},
      {"segment order negative", message_of<Segment>,
       std::string(seg).replace(seg.find("\"order\":0"), 9, "\"order\":-1") +
           R"(,"kind":"p","preserveWhitespace":true})",
       "invalid value: integer `-1`, expected u64", "-1"},
      {"segment order twice", message_of<Segment>,
       seg + R"(,"kind":"p","preserveWhitespace":true,"order":3})", "duplicate field `order`",
       R"("order")"},
      {"segment blockOrder fraction", message_of<Segment>,
       seg + R"(,"kind":"p","preserveWhitespace":true,"blockOrder":3.0})",
       "invalid type: floating point `3.0`, expected u64", "3.0"},
      {"segment SourceText", message_of<Segment>,
       std::string(seg).replace(seg.find("sourceText"), 1, "S") +
           R"(,"kind":"p","preserveWhitespace":true})",
       "missing field `sourceText`"},
      {"source file null status", message_of<KestrinSourceFile>,
       src + R"(,"blockIds":[],"translationStatus":null})",
       "invalid type: null, expected a string", "null"},
      {"source file without blockIds", message_of<KestrinSourceFile>, src + "}",
       "missing field `blockIds`"},
      {"source file empty blockIds", message_of<KestrinSourceFile>, src + R"(,"blockIds":[]})", ""},
      {"translation segment", message_of<TranslationSegment>, tseg + "}", ""},
      {"revision without map", message_of<TranslationRevision>, rev + "}",
       "missing field `segmentTranslations`"},
      {"revision empty map", message_of<TranslationRevision>, rev + R"(,"segmentTranslations":{}})",
       ""},
      {"translation file negative count", message_of<KestrinTranslationFile>,
       tfile + R"(,"segmentCount":-3})", "invalid value: integer `-3`, expected u64", "-3"},
      {"translation file fractional count", message_of<KestrinTranslationFile>,
       tfile + R"(,"segmentCount":1.5})", "invalid type: floating point `1.5`, expected u64",
       "1.5"},
      {"history wrong type", message_of<TranslationHistoryEntry>,
       R"({"id":"h","translatedText":5,"createdAt":"1","targetLang":"zh","reason":"r"})",
       "invalid type: integer `5`, expected a string", "5"},
      {"document without blocks", message_of<KestrinDocument>,
       R"({"schemaVersion":1,"id":"d","filename":"f","format":"txt","targetLang":"zh"})",
       "missing field `blocks`"},
      {"block style of any type", message_of<KestrinBlock>,
       R"({"id":"b","type":"code","sourceText":"","shouldTranslate":false,"order":0,"style":[1,"x"],"status":"skipped"})",
       ""},
      {"block shouldTranslate as text", message_of<KestrinBlock>,
       R"({"id":"b","type":"code","sourceText":"","shouldTranslate":"no","order":0,"status":"s"})",
       "invalid type: string \"no\", expected a boolean", R"("no")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = c.read(c.text);
    // A successful read gives an empty string, so the position is added only where an error is
    // expected.
    EXPECT_EQ(error, c.error.empty() ? "" : c.error + at(c.text, c.after));
  }
}

TEST(ModelReader, CommandArgumentsGiveTheSameMessagesWithoutPosition) {
  // There is no text behind a parsed value, so the message ends without a line and column.
  const auto missing = sj::read_parsed<TranslationSegment>(
      nlohmann::json::parse(R"({"sourceSegmentId":"s","status":"done"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `targetLang`");
  const auto wrong = sj::read_parsed<TranslationSegment>(nlohmann::json::parse(R"("x")"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type: string \"x\", expected struct TranslationSegment");
  // The error lies inside a history entry, yet the message names only the value and the expected
  // type, not the field or the entry it came from.
  const auto nested = sj::read_parsed<TranslationSegment>(nlohmann::json::parse(
      R"({"sourceSegmentId":"s","targetLang":"zh","status":"done","translationHistory":[{"id":1}]})"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "invalid type: integer `1`, expected a string");
}

// Each supported reason must come back from as_str unchanged. The other spellings differ by a
// capital, a leading space or an underscore, or are empty. Nothing is trimmed or folded to lower
// case, and all of them get the same message.
TEST(ModelReason, FromStrIsExact) {
  EXPECT_EQ(TranslationRevisionReason::from_str("file-retranslation")->as_str(), "file-retranslation");
  EXPECT_EQ(TranslationRevisionReason::from_str("selection-retranslation")->as_str(),
            "selection-retranslation");
  EXPECT_EQ(TranslationRevisionReason::from_str("language-change")->as_str(), "language-change");
  for (const char* bad : {"File-retranslation", " file-retranslation", "", "file_retranslation"}) {
    const auto r = TranslationRevisionReason::from_str(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "历史版本原因不支持。");
  }
}

}  // namespace
