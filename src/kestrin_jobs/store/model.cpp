/*
 * Converts the job store's records to and from JSON: the job index and its jobs, documents,
 * blocks, segments, translations and revisions. A record that can be read back has a key table, a
 * write_record that emits the keys in the table's order, and a read_record that fetches values by
 * their position in that table. Adding or moving a field therefore means changing the three
 * together. Records nest, so reading the index reads job summaries, which in turn read source
 * files. The readers hand back an error instead of a partly filled record. The bundles near the
 * end are only written, and to_command_json gives the compact text form.
 */
#include "kestrin_jobs/store/model.h"

#include <array>

#include "common/try.h"

namespace kestrin_jobs::model {

namespace {

using sj::ObjectReader;
using sj::Source;
using sj::Value;
using sj::Writer;

// Accepts a key table of whatever length, with N deduced from the std::array, and passes it on as
// a span. The argument order differs from ObjectReader::open, where the source comes last. A span
// does not own its elements, so the table must outlive the reader; the constants at namespace
// scope do.
template <std::size_t N>
std::expected<ObjectReader, std::string> open(const Value& value, const Source& source,
                                              std::string_view expected,
                                              const std::array<std::string_view, N>& keys) {
  return ObjectReader::open(value, expected, std::span<const std::string_view>(keys), source);
}

// Fixes the output form for the to_command_json overloads, apart from the job bundle's, which
// builds its own Writer. A change of form here must be repeated there, or bundles and single
// records will be formatted differently.
template <class T>
std::string compact(const T& value) {
  return sj::write_text(value, sj::Form::Compact);
}

}  // namespace

// Fallback for a job summary's "sourceKind", passed to string_or by that record's reader.
std::string default_source_kind() { return "file"; }
// Fallback for a source file's "translationStatus". The writer emits the field unconditionally, so
// an entry read with the fallback is saved with the word spelled out.
std::string default_file_translation_status() { return "untranslated"; }

// ---- KestrinSourceFile ------------------------------------------------------------

namespace {
// Positions matter: string(1) in the reader below means "filename" because that name stands
// second. Swapping two names of the same type, such as "sourceLang" and "targetLang" at 4 and 5,
// would still compile and silently cross their values. Too many names for the size fail to
// compile, but too few leave empty names at the end.
constexpr std::array<std::string_view, 12> kSourceFileKeys = {
    "id",        "filename",         "relativePath",      "format",
    "sourceLang", "targetLang",      "translationStatus", "segmentCount",
    "completedSegments", "failedSegments", "translatingSegments", "blockIds"};
}

void write_record(Writer& w, const KestrinSourceFile& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("filename", v.filename);
  w.member("relativePath", v.relative_path);
  w.member("format", v.format);
  w.member("sourceLang", v.source_lang);
  w.member("targetLang", v.target_lang);
  w.member("translationStatus", v.translation_status);
  w.member("segmentCount", v.segment_count);
  w.member("completedSegments", v.completed_segments);
  w.member("failedSegments", v.failed_segments);
  w.member("translatingSegments", v.translating_segments);
  // key() only names the member and the next call supplies its value, so the two calls must stay
  // together.
  w.key("blockIds");
  w.strings(v.block_ids);
  w.end_object();
}

// The type_identity argument carries no data. It selects the overload, because C++ cannot overload
// on the return type alone, and so lets generic code such as list<KestrinSourceFile> ask for a
// record by its type.
std::expected<KestrinSourceFile, std::string> read_record(const Value& value, const Source& source,
                                                          std::type_identity<KestrinSourceFile>) {
  auto r = open(value, source, "struct KestrinSourceFile", kSourceFileKeys);
  if (!r) return std::unexpected(std::move(r.error()));
  KestrinSourceFile v;
  KESTRIN_TRY(v.id, r->string(0));
  KESTRIN_TRY(v.filename, r->string(1));
  KESTRIN_TRY(v.relative_path, r->string(2));
  KESTRIN_TRY(v.format, r->string(3));
  // Both languages are optional for a file entry, whereas the job summary requires its target
  // language.
  KESTRIN_TRY(v.source_lang, r->optional_string(4));
  KESTRIN_TRY(v.target_lang, r->optional_string(5));
  // The status and the four counts have fallbacks. An entry holding just id, filename,
  // relativePath, format and blockIds thus reads as "untranslated" with counts of 0 and no
  // languages.
  KESTRIN_TRY(v.translation_status, r->string_or(6, default_file_translation_status()));
  KESTRIN_TRY(v.segment_count, r->u64_or(7, 0));
  KESTRIN_TRY(v.completed_segments, r->u64_or(8, 0));
  KESTRIN_TRY(v.failed_segments, r->u64_or(9, 0));
  KESTRIN_TRY(v.translating_segments, r->u64_or(10, 0));
  // The true marks the list as required: leaving out "blockIds" fails the read, although the
  // counts before it may be left out.
  KESTRIN_TRY(v.block_ids, r->list<std::string>(11, true));
  return v;
}

// ---- KestrinJobSummary --------------------------------------------------------------

namespace {
// Indices cannot be copied from one reader to another. The three segment counts sit at 15 to 17
// here, but at 7 to 9 in the source file table.
constexpr std::array<std::string_view, 18> kSummaryKeys = {
    "schemaVersion", "id",          "filename",  "format",      "sourcePath",
    "sourceFilename", "sourceKind", "fileCount", "sourceFiles", "status",
    "createdAt",     "updatedAt",   "exportedAt", "lastError",  "targetLang",
    "segmentCount",  "completedSegments", "failedSegments"};
}

void write_record(Writer& w, const KestrinJobSummary& v) {
  w.begin_object();
  // The version is read back with u32 and written through the 64-bit call, so it is widened and
  // loses nothing.
  w.key("schemaVersion");
  w.u64(v.schema_version);
  w.member("id", v.id);
  w.member("filename", v.filename);
  w.member("format", v.format);
  w.member("sourcePath", v.source_path);
  w.member("sourceFilename", v.source_filename);
  w.member("sourceKind", v.source_kind);
  w.member("fileCount", v.file_count);
  w.key("sourceFiles");
  // Hands the whole list over; its elements are KestrinSourceFile records, so a change to their
  // write_record also changes the job summaries and the index.
  sj::write_value(w, v.source_files);
  w.member("status", v.status);
  w.member("createdAt", v.created_at);
  w.member("updatedAt", v.updated_at);
  w.member("exportedAt", v.exported_at);
  w.member("lastError", v.last_error);
  w.member("targetLang", v.target_lang);
  w.member("segmentCount", v.segment_count);
  w.member("completedSegments", v.completed_segments);
  w.member("failedSegments", v.failed_segments);
  w.end_object();
}

// Stricter than the source file reader in most places: status, times, target language and the
// three counts must be present. The exceptions are the optional strings, the source kind, the file
// count and the file list.
std::expected<KestrinJobSummary, std::string> read_record(const Value& value, const Source& source,
                                                          std::type_identity<KestrinJobSummary>) {
  auto r = open(value, source, "struct KestrinJobSummary", kSummaryKeys);
  if (!r) return std::unexpected(std::move(r.error()));
  KestrinJobSummary v;
  KESTRIN_TRY(v.schema_version, r->u32(0));
  KESTRIN_TRY(v.id, r->string(1));
  KESTRIN_TRY(v.filename, r->string(2));
  KESTRIN_TRY(v.format, r->string(3));
  KESTRIN_TRY(v.source_path, r->optional_string(4));
  KESTRIN_TRY(v.source_filename, r->string(5));
  KESTRIN_TRY(v.source_kind, r->string_or(6, default_source_kind()));
  // Falls back to 1 instead of 0, so a job that gives no file count is taken as a single-file job.
  KESTRIN_TRY(v.file_count, r->u64_or(7, 1));
  // The false lets the list be left out, so file_count and source_files.size() may disagree. A
  // summary with neither key yields a count of 1 and no file entries; code that walks the files
  // must not use the count as its bound.
  KESTRIN_TRY(v.source_files, r->list<KestrinSourceFile>(8, false));
  KESTRIN_TRY(v.status, r->string(9));
  KESTRIN_TRY(v.created_at, r->string(10));
  KESTRIN_TRY(v.updated_at, r->string(11));
  KESTRIN_TRY(v.exported_at, r->optional_string(12));
  KESTRIN_TRY(v.last_error, r->optional_string(13));
  KESTRIN_TRY(v.target_lang, r->string(14));
  // No fallback here, unlike the counts of a source file entry: a summary without its counts is an
  // error, not a job with 0 segments.
  KESTRIN_TRY(v.segment_count, r->u64(15));
  KESTRIN_TRY(v.completed_segments, r->u64(16));
  KESTRIN_TRY(v.failed_segments, r->u64(17));
  return v;
}

// ---- KestrinJobIndex -----------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 2> kIndexKeys = {"schemaVersion", "jobs"};
}

// The index has its own schema version, separate from the one each job summary in it carries.
void write_record(Writer& w, const KestrinJobIndex& v) {
  w.begin_object();
  w.key("schemaVersion");
  w.u64(v.schema_version);
  w.key("jobs");
  sj::write_value(w, v.jobs);
  w.end_object();
}

// Fails as a whole. If the second of three jobs lacks its "status", the list read returns that
// error and the caller gets no index at all, not an index of two jobs.
std::expected<KestrinJobIndex, std::string> read_record(const Value& value, const Source& source,
                                                        std::type_identity<KestrinJobIndex>) {
  auto r = open(value, source, "struct KestrinJobIndex", kIndexKeys);
  if (!r) return std::unexpected(std::move(r.error()));
  KestrinJobIndex v;
  KESTRIN_TRY(v.schema_version, r->u32(0));
  KESTRIN_TRY(v.jobs, r->list<KestrinJobSummary>(1, true));
  return v;
}

// ---- TranslationHistoryEntry ------------------------------------------------------------

namespace {
// These entries are stored inside both Segment and TranslationSegment, so a change of names here
// alters both of those records.
constexpr std::array<std::string_view, 7> kHistoryKeys = {
    "id", "runId", "translatedText", "createdAt", "sourceLang", "targetLang", "reason"};
}

void write_record(Writer& w, const TranslationHistoryEntry& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("runId", v.run_id);
  w.member("translatedText", v.translated_text);
  w.member("createdAt", v.created_at);
  w.member("sourceLang", v.source_lang);
  w.member("targetLang", v.target_lang);
  w.member("reason", v.reason);
  w.end_object();
}

std::expected<TranslationHistoryEntry, std::string> read_record(
    const Value& value, const Source& source, std::type_identity<TranslationHistoryEntry>) {
  auto r = open(value, source, "struct TranslationHistoryEntry", kHistoryKeys);
  if (!r) return std::unexpected(std::move(r.error()));
  TranslationHistoryEntry v;
  KESTRIN_TRY(v.id, r->string(0));
  // An entry need not belong to a run, and its source language may be unknown too; the remaining
  // five fields are required.
  KESTRIN_TRY(v.run_id, r->optional_string(1));
  KESTRIN_TRY(v.translated_text, r->string(2));
  KESTRIN_TRY(v.created_at, r->string(3));
  KESTRIN_TRY(v.source_lang, r->optional_string(4));
  KESTRIN_TRY(v.target_lang, r->string(5));
  KESTRIN_TRY(v.reason, r->string(6));
  return v;
}

// ---- KestrinBlock ---------------------------------------------------------------------

namespace {
// "style" at 8 is the one entry in this table whose value has no fixed type; the writer and the
// reader both treat it apart from the others.
constexpr std::array<std::string_view, 10> kBlockKeys = {
    "id",    "fileId", "type", "sourceText", "translatedText", "shouldTranslate",
    "order", "path",   "style", "status"};
}

void write_record(Writer& w, const KestrinBlock& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("fileId", v.file_id);
  w.member("type", v.type);
  w.member("sourceText", v.source_text);
  w.member("translatedText", v.translated_text);
  w.member("shouldTranslate", v.should_translate);
  w.member("order", v.order);
  w.member("path", v.path);
  w.key("style");
  // Without a style the key is still written, with null as its value, so a block comes out with
  // the same ten keys either way. Skipping the else branch would leave a key with no value.
  if (v.style) {
    w.any(*v.style);
  } else {
    w.null();
  }
  w.member("status", v.status);
  w.end_object();
}

std::expected<KestrinBlock, std::string> read_record(const Value& value, const Source& source,
                                                     std::type_identity<KestrinBlock>) {
  auto r = open(value, source, "struct KestrinBlock", kBlockKeys);
  if (!r) return std::unexpected(std::move(r.error()));
  KestrinBlock v;
  KESTRIN_TRY(v.id, r->string(0));
  KESTRIN_TRY(v.file_id, r->optional_string(1));
  KESTRIN_TRY(v.type, r->string(2));
  KESTRIN_TRY(v.source_text, r->string(3));
  KESTRIN_TRY(v.translated_text, r->optional_string(4));
  KESTRIN_TRY(v.should_translate, r->boolean(5));
  KESTRIN_TRY(v.order, r->u64(6));
  KESTRIN_TRY(v.path, r->optional_string(7));
  // Assigned directly, without KESTRIN_TRY, because style takes whatever JSON value is there. It
  // is the one field in this reader that has no error to pass on.
  v.style = r->optional_any(8);
  KESTRIN_TRY(v.status, r->string(9));
  return v;
}

// ---- Segment ------------------------------------------------------------------------------

namespace {
// Three different positions are kept: "order" for the segment itself, "blockOrder" for its block
// and "segmentIndexInBlock" for its place within that block. They sit at 3, 11 and 12, and as they
// are all integers a mix-up would not show as a type error.
constexpr std::array<std::string_view, 15> kSegmentKeys = {
    "id",         "blockId",   "fileId",        "order",              "sourceText",
    "translatedText", "sourceLang", "targetLang", "kind",              "preserveWhitespace",
    "status",     "blockOrder", "segmentIndexInBlock", "error",       "translationHistory"};
}

void write_record(Writer& w, const Segment& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("blockId", v.block_id);
  w.member("fileId", v.file_id);
  w.member("order", v.order);
  w.member("sourceText", v.source_text);
  w.member("translatedText", v.translated_text);
  w.member("sourceLang", v.source_lang);
  w.member("targetLang", v.target_lang);
  w.member("kind", v.kind);
  w.member("preserveWhitespace", v.preserve_whitespace);
  w.member("status", v.status);
  w.key("blockOrder");
  // Takes the optional itself, so a missing position is passed on as missing and not as a number.
  w.optional_u64(v.block_order);
  w.key("segmentIndexInBlock");
  w.optional_u64(v.segment_index_in_block);
  w.member("error", v.error);
  w.key("translationHistory");
  sj::write_value(w, v.translation_history);
  w.end_object();
}

std::expected<Segment, std::string> read_record(const Value& value, const Source& source,
                                                std::type_identity<Segment>) {
  auto r = open(value, source, "struct Segment", kSegmentKeys);
  if (!r) return std::unexpected(std::move(r.error()));
  Segment v;
  KESTRIN_TRY(v.id, r->string(0));
  KESTRIN_TRY(v.block_id, r->string(1));
  KESTRIN_TRY(v.file_id, r->optional_string(2));
  KESTRIN_TRY(v.order, r->u64(3));
  KESTRIN_TRY(v.source_text, r->string(4));
  KESTRIN_TRY(v.translated_text, r->optional_string(5));
  KESTRIN_TRY(v.source_lang, r->optional_string(6));
  KESTRIN_TRY(v.target_lang, r->string(7));
  KESTRIN_TRY(v.kind, r->string(8));
  KESTRIN_TRY(v.preserve_whitespace, r->boolean(9));
  KESTRIN_TRY(v.status, r->string(10));
  // Both block positions stay optional instead of falling back to 0, because 0 is a valid number
  // and could no longer be told from a position that was never given.
  KESTRIN_TRY(v.block_order, r->optional_u64(11));
  KESTRIN_TRY(v.segment_index_in_block, r->optional_u64(12));
  KESTRIN_TRY(v.error, r->optional_string(13));
  // May be left out, so a segment without a history still reads; TranslationSegment treats its own
  // history the same way.
  KESTRIN_TRY(v.translation_history, r->list<TranslationHistoryEntry>(14, false));
  return v;
}

// ---- KestrinDocument -----------------------------------------------------------------------

namespace {
// The document's "files" use the same record as the "sourceFiles" of a job summary, so one source
// file format serves both.
constexpr std::array<std::string_view, 9> kDocumentKeys = {
    "schemaVersion", "id", "filename", "format", "sourceLang",
    "targetLang",    "files", "blocks", "extractionStatus"};
}

void write_record(Writer& w, const KestrinDocument& v) {
  w.begin_object();
  w.key("schemaVersion");
  w.u64(v.schema_version);
  w.member("id", v.id);
  w.member("filename", v.filename);
  w.member("format", v.format);
  w.member("sourceLang", v.source_lang);
  w.member("targetLang", v.target_lang);
  w.key("files");
  sj::write_value(w, v.files);
  w.key("blocks");
  sj::write_value(w, v.blocks);
  w.member("extractionStatus", v.extraction_status);
  w.end_object();
}

std::expected<KestrinDocument, std::string> read_record(const Value& value, const Source& source,
                                                        std::type_identity<KestrinDocument>) {
  auto r = open(value, source, "struct KestrinDocument", kDocumentKeys);
  if (!r) return std::unexpected(std::move(r.error()));
  KestrinDocument v;
  KESTRIN_TRY(v.schema_version, r->u32(0));
  KESTRIN_TRY(v.id, r->string(1));
  KESTRIN_TRY(v.filename, r->string(2));
  KESTRIN_TRY(v.format, r->string(3));
  KESTRIN_TRY(v.source_lang, r->optional_string(4));
  KESTRIN_TRY(v.target_lang, r->string(5));
  // The two lists differ on purpose of the flag: "files" may be left out, while a document without
  // "blocks" is rejected.
  KESTRIN_TRY(v.files, r->list<KestrinSourceFile>(6, false));
  KESTRIN_TRY(v.blocks, r->list<KestrinBlock>(7, true));
  KESTRIN_TRY(v.extraction_status, r->optional_string(8));
  return v;
}

// ---- KestrinTranslationFile -------------------------------------------------------------------

namespace {
// Ties one source file to one target language through "sourceFileId" and "targetLang", and carries
// its own status, counts and times.
constexpr std::array<std::string_view, 9> kTranslationFileKeys = {
    "id", "sourceFileId", "targetLang", "status", "segmentCount",
    "completedSegments", "failedSegments", "updatedAt", "exportedAt"};
}

void write_record(Writer& w, const KestrinTranslationFile& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("sourceFileId", v.source_file_id);
  w.member("targetLang", v.target_lang);
  w.member("status", v.status);
  w.member("segmentCount", v.segment_count);
  w.member("completedSegments", v.completed_segments);
  w.member("failedSegments", v.failed_segments);
  w.member("updatedAt", v.updated_at);
  w.member("exportedAt", v.exported_at);
  w.end_object();
}

// Everything but "exportedAt" is required, the counts included. An entry that a source file reader
// would fill with zeros is an error here.
std::expected<KestrinTranslationFile, std::string> read_record(
    const Value& value, const Source& source, std::type_identity<KestrinTranslationFile>) {
  auto r = open(value, source, "struct KestrinTranslationFile", kTranslationFileKeys);
  if (!r) return std::unexpected(std::move(r.error()));
  KestrinTranslationFile v;
  KESTRIN_TRY(v.id, r->string(0));
  KESTRIN_TRY(v.source_file_id, r->string(1));
  KESTRIN_TRY(v.target_lang, r->string(2));
  KESTRIN_TRY(v.status, r->string(3));
  KESTRIN_TRY(v.segment_count, r->u64(4));
  KESTRIN_TRY(v.completed_segments, r->u64(5));
  KESTRIN_TRY(v.failed_segments, r->u64(6));
  KESTRIN_TRY(v.updated_at, r->string(7));
  KESTRIN_TRY(v.exported_at, r->optional_string(8));
  return v;
}

// ---- TranslationSegment -------------------------------------------------------------------------

namespace {
// Refers to its segment by "sourceSegmentId" and holds no source text, order or kind. Those have
// to be taken from the Segment record.
constexpr std::array<std::string_view, 6> kTranslationSegmentKeys = {
    "sourceSegmentId", "translatedText", "targetLang", "status", "error", "translationHistory"};
}

void write_record(Writer& w, const TranslationSegment& v) {
  w.begin_object();
  w.member("sourceSegmentId", v.source_segment_id);
  w.member("translatedText", v.translated_text);
  w.member("targetLang", v.target_lang);
  w.member("status", v.status);
  w.member("error", v.error);
  w.key("translationHistory");
  sj::write_value(w, v.translation_history);
  w.end_object();
}

// The text and the error are both optional and are not checked against the status, so code that
// uses the record must cope with a status whose text is absent.
std::expected<TranslationSegment, std::string> read_record(const Value& value, const Source& source,
                                                           std::type_identity<TranslationSegment>) {
  auto r = open(value, source, "struct TranslationSegment", kTranslationSegmentKeys);
  if (!r) return std::unexpected(std::move(r.error()));
  TranslationSegment v;
  KESTRIN_TRY(v.source_segment_id, r->string(0));
  KESTRIN_TRY(v.translated_text, r->optional_string(1));
  KESTRIN_TRY(v.target_lang, r->string(2));
  KESTRIN_TRY(v.status, r->string(3));
  KESTRIN_TRY(v.error, r->optional_string(4));
  KESTRIN_TRY(v.translation_history, r->list<TranslationHistoryEntry>(5, false));
  return v;
}

// ---- TranslationRevision ---------------------------------------------------------------------------

namespace {
// "scopeBlockIds" and "segmentTranslations" are the two keys whose values are not plain strings;
// each needs its own write and read step.
constexpr std::array<std::string_view, 9> kRevisionKeys = {
    "id",         "jobId",  "fileId",        "createdAt",          "sourceLang",
    "targetLang", "reason", "scopeBlockIds", "segmentTranslations"};
}

void write_record(Writer& w, const TranslationRevision& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("jobId", v.job_id);
  w.member("fileId", v.file_id);
  w.member("createdAt", v.created_at);
  w.member("sourceLang", v.source_lang);
  w.member("targetLang", v.target_lang);
  w.member("reason", v.reason);
  w.key("scopeBlockIds");
  // Null and an empty list are kept apart: no value is written as null, while an empty vector goes
  // through strings(). Merging the two branches would lose that difference when the revision is
  // read back.
  if (v.scope_block_ids) {
    w.strings(*v.scope_block_ids);
  } else {
    w.null();
  }
  // A hash map: written in its own order, which nothing may rely on.
  w.key("segmentTranslations");
  // The segment ids become the member names themselves, so they do not appear in the key table.
  // One translation of segment "s1" gives {"s1": "..."} as the value.
  w.begin_object();
  for (const auto& [segment_id, text] : v.segment_translations) w.member(segment_id, text);
  w.end_object();
  w.end_object();
}

std::expected<TranslationRevision, std::string> read_record(
    const Value& value, const Source& source, std::type_identity<TranslationRevision>) {
  auto r = open(value, source, "struct TranslationRevision", kRevisionKeys);
  if (!r) return std::unexpected(std::move(r.error()));
  TranslationRevision v;
  KESTRIN_TRY(v.id, r->string(0));
  KESTRIN_TRY(v.job_id, r->string(1));
  KESTRIN_TRY(v.file_id, r->string(2));
  KESTRIN_TRY(v.created_at, r->string(3));
  KESTRIN_TRY(v.source_lang, r->optional_string(4));
  KESTRIN_TRY(v.target_lang, r->string(5));
  // Kept as the string it is. from_str is not called here, so a revision with an unsupported
  // reason still reads, and the word is refused only where it is parsed.
  KESTRIN_TRY(v.reason, r->string(6));
  KESTRIN_TRY(v.scope_block_ids, r->optional_strings(7));
  KESTRIN_TRY(v.segment_translations, r->string_map(8));
  return v;
}

// ---- TranslationRevisionReason -----------------------------------------------------------------------

std::expected<TranslationRevisionReason, std::string> TranslationRevisionReason::from_str(
    std::string_view text) {
  // Matches whole words, case included. An empty text or "Language-Change" matches none of the
  // three and ends in the error below.
  if (text == "file-retranslation") return TranslationRevisionReason(FileRetranslation);
  if (text == "selection-retranslation") return TranslationRevisionReason(SelectionRetranslation);
  if (text == "language-change") return TranslationRevisionReason(LanguageChange);
  return std::unexpected(std::string("历史版本原因不支持。"));
}

// The words must stay the same as in from_str, so that parsing the result gives back the same
// kind. A new kind needs a line in both.
std::string_view TranslationRevisionReason::as_str() const {
  switch (kind_) {
    case FileRetranslation: return "file-retranslation";
    case SelectionRetranslation: return "selection-retranslation";
    case LanguageChange: return "language-change";
  }
  // Reached only if kind_ holds none of the three values; it ensures that the function returns a
  // word on that path too.
  return "file-retranslation";
}

// ---- Bundles (written only) -----------------------------------------------------------------------------

void write_record(Writer& w, const KestrinJobBundle& v) {
  w.begin_object();
  w.key("schemaVersion");
  w.u64(v.schema_version);
  // Job and document are single records, so write_record is called on them directly after their
  // key; the lists that follow go through write_value.
  w.key("job");
  write_record(w, v.job);
  w.key("document");
  write_record(w, v.document);
  w.key("segments");
  sj::write_value(w, v.segments);
  w.key("translationFiles");
  sj::write_value(w, v.translation_files);
  w.key("translationRevisions");
  sj::write_value(w, v.translation_revisions);
  w.end_object();
}

// Pairs one translation file entry with its segments. Unlike the job bundle it carries no schema
// version.
void write_record(Writer& w, const KestrinTranslationFileBundle& v) {
  w.begin_object();
  w.key("translationFile");
  write_record(w, v.translation_file);
  w.key("segments");
  sj::write_value(w, v.segments);
  w.end_object();
}

// The argument's type picks the overload, and the work is left to compact, which relies on that
// type's write_record. KestrinJobIndex has no overload in this group.
std::string to_command_json(const KestrinSourceFile& value) { return compact(value); }
std::string to_command_json(const KestrinJobSummary& value) { return compact(value); }
std::string to_command_json(const TranslationHistoryEntry& value) { return compact(value); }
std::string to_command_json(const KestrinBlock& value) { return compact(value); }
std::string to_command_json(const Segment& value) { return compact(value); }
std::string to_command_json(const KestrinDocument& value) { return compact(value); }
std::string to_command_json(const KestrinTranslationFile& value) { return compact(value); }
std::string to_command_json(const TranslationSegment& value) { return compact(value); }
std::string to_command_json(const TranslationRevision& value) { return compact(value); }
// Builds its own Writer instead of using compact, so that room can be reserved before a possibly
// large bundle is written.
std::string to_command_json(const KestrinJobBundle& value) {
  sj::Writer writer(sj::Form::Compact);
  // An estimate, not a limit, driven by the segments alone: 1000 segments reserve 1024 + 400000 =
  // 401024. Documents, translation files and revisions are not counted.
  writer.reserve(1024 + value.segments.size() * 400);
  write_record(writer, value);
  return writer.take();
}
std::string to_command_json(const KestrinTranslationFileBundle& value) { return compact(value); }

}  // namespace kestrin_jobs::model
