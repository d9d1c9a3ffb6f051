#include "store/model.h"

#include "common/record_fields.h"

namespace kestrin_jobs::model {

namespace {

namespace rf = kestrin_common::record_fields;
using sj::Source;
using sj::Value;
using sj::Writer;

template <class T>
std::string compact(const T& value) {
  return sj::write_text(value, sj::Form::Compact);
}

// One table per record: its keys in written order, its members and how a
// missing member reads. Reader, writer and key order all come from here.

constexpr auto kSourceFileFields = rf::table(
    rf::field("id", &KestrinSourceFile::id),
    rf::field("filename", &KestrinSourceFile::filename),
    rf::field("relativePath", &KestrinSourceFile::relative_path),
    rf::field("format", &KestrinSourceFile::format),
    rf::field("sourceLang", &KestrinSourceFile::source_lang),
    rf::field("targetLang", &KestrinSourceFile::target_lang),
    rf::field("translationStatus", &KestrinSourceFile::translation_status,
              rf::or_default(default_file_translation_status)),
    rf::field("segmentCount", &KestrinSourceFile::segment_count, rf::or_default(std::uint64_t{0})),
    rf::field("completedSegments", &KestrinSourceFile::completed_segments,
              rf::or_default(std::uint64_t{0})),
    rf::field("failedSegments", &KestrinSourceFile::failed_segments,
              rf::or_default(std::uint64_t{0})),
    rf::field("translatingSegments", &KestrinSourceFile::translating_segments,
              rf::or_default(std::uint64_t{0})),
    rf::field("blockIds", &KestrinSourceFile::block_ids));

constexpr auto kSummaryFields = rf::table(
    rf::field("schemaVersion", &KestrinJobSummary::schema_version),
    rf::field("id", &KestrinJobSummary::id),
    rf::field("filename", &KestrinJobSummary::filename),
    rf::field("format", &KestrinJobSummary::format),
    rf::field("sourcePath", &KestrinJobSummary::source_path),
    rf::field("sourceFilename", &KestrinJobSummary::source_filename),
    rf::field("sourceKind", &KestrinJobSummary::source_kind, rf::or_default(default_source_kind)),
    rf::field("fileCount", &KestrinJobSummary::file_count, rf::or_default(std::uint64_t{1})),
    rf::field("sourceFiles", &KestrinJobSummary::source_files, rf::or_empty),
    rf::field("status", &KestrinJobSummary::status),
    rf::field("createdAt", &KestrinJobSummary::created_at),
    rf::field("updatedAt", &KestrinJobSummary::updated_at),
    rf::field("exportedAt", &KestrinJobSummary::exported_at),
    rf::field("lastError", &KestrinJobSummary::last_error),
    rf::field("targetLang", &KestrinJobSummary::target_lang),
    rf::field("segmentCount", &KestrinJobSummary::segment_count),
    rf::field("completedSegments", &KestrinJobSummary::completed_segments),
    rf::field("failedSegments", &KestrinJobSummary::failed_segments));

constexpr auto kIndexFields =
    rf::table(rf::field("schemaVersion", &KestrinJobIndex::schema_version),
              rf::field("jobs", &KestrinJobIndex::jobs));

constexpr auto kHistoryFields = rf::table(
    rf::field("id", &TranslationHistoryEntry::id),
    rf::field("runId", &TranslationHistoryEntry::run_id),
    rf::field("translatedText", &TranslationHistoryEntry::translated_text),
    rf::field("createdAt", &TranslationHistoryEntry::created_at),
    rf::field("sourceLang", &TranslationHistoryEntry::source_lang),
    rf::field("targetLang", &TranslationHistoryEntry::target_lang),
    rf::field("reason", &TranslationHistoryEntry::reason));

constexpr auto kBlockFields = rf::table(
    rf::field("id", &KestrinBlock::id),
    rf::field("fileId", &KestrinBlock::file_id),
    rf::field("type", &KestrinBlock::type),
    rf::field("sourceText", &KestrinBlock::source_text),
    rf::field("translatedText", &KestrinBlock::translated_text),
    rf::field("shouldTranslate", &KestrinBlock::should_translate),
    rf::field("order", &KestrinBlock::order),
    rf::field("path", &KestrinBlock::path),
    // Any JSON value, written with object keys in ascending byte order.
    rf::field("style", &KestrinBlock::style),
    rf::field("status", &KestrinBlock::status));

constexpr auto kSegmentFields = rf::table(
    rf::field("id", &Segment::id),
    rf::field("blockId", &Segment::block_id),
    rf::field("fileId", &Segment::file_id),
    rf::field("order", &Segment::order),
    rf::field("sourceText", &Segment::source_text),
    rf::field("translatedText", &Segment::translated_text),
    rf::field("sourceLang", &Segment::source_lang),
    rf::field("targetLang", &Segment::target_lang),
    rf::field("kind", &Segment::kind),
    rf::field("preserveWhitespace", &Segment::preserve_whitespace),
    rf::field("status", &Segment::status),
    rf::field("blockOrder", &Segment::block_order),
    rf::field("segmentIndexInBlock", &Segment::segment_index_in_block),
    rf::field("error", &Segment::error),
    rf::field("translationHistory", &Segment::translation_history, rf::or_empty));

constexpr auto kDocumentFields = rf::table(
    rf::field("schemaVersion", &KestrinDocument::schema_version),
    rf::field("id", &KestrinDocument::id),
    rf::field("filename", &KestrinDocument::filename),
    rf::field("format", &KestrinDocument::format),
    rf::field("sourceLang", &KestrinDocument::source_lang),
    rf::field("targetLang", &KestrinDocument::target_lang),
    rf::field("files", &KestrinDocument::files, rf::or_empty),
    rf::field("blocks", &KestrinDocument::blocks),
    rf::field("extractionStatus", &KestrinDocument::extraction_status));

constexpr auto kTranslationFileFields = rf::table(
    rf::field("id", &KestrinTranslationFile::id),
    rf::field("sourceFileId", &KestrinTranslationFile::source_file_id),
    rf::field("targetLang", &KestrinTranslationFile::target_lang),
    rf::field("status", &KestrinTranslationFile::status),
    rf::field("segmentCount", &KestrinTranslationFile::segment_count),
    rf::field("completedSegments", &KestrinTranslationFile::completed_segments),
    rf::field("failedSegments", &KestrinTranslationFile::failed_segments),
    rf::field("updatedAt", &KestrinTranslationFile::updated_at),
    rf::field("exportedAt", &KestrinTranslationFile::exported_at));

constexpr auto kTranslationSegmentFields = rf::table(
    rf::field("sourceSegmentId", &TranslationSegment::source_segment_id),
    rf::field("translatedText", &TranslationSegment::translated_text),
    rf::field("targetLang", &TranslationSegment::target_lang),
    rf::field("status", &TranslationSegment::status),
    rf::field("error", &TranslationSegment::error),
    rf::field("translationHistory", &TranslationSegment::translation_history, rf::or_empty));

constexpr auto kRevisionFields = rf::table(
    rf::field("id", &TranslationRevision::id),
    rf::field("jobId", &TranslationRevision::job_id),
    rf::field("fileId", &TranslationRevision::file_id),
    rf::field("createdAt", &TranslationRevision::created_at),
    rf::field("sourceLang", &TranslationRevision::source_lang),
    rf::field("targetLang", &TranslationRevision::target_lang),
    rf::field("reason", &TranslationRevision::reason),
    rf::field("scopeBlockIds", &TranslationRevision::scope_block_ids),
    // A hash map: written in its own order, which nothing may rely on.
    rf::field("segmentTranslations", &TranslationRevision::segment_translations));

// Bundles are written only.
constexpr auto kJobBundleFields = rf::table(
    rf::field("schemaVersion", &KestrinJobBundle::schema_version),
    rf::field("job", &KestrinJobBundle::job),
    rf::field("document", &KestrinJobBundle::document),
    rf::field("segments", &KestrinJobBundle::segments),
    rf::field("translationFiles", &KestrinJobBundle::translation_files),
    rf::field("translationRevisions", &KestrinJobBundle::translation_revisions));

constexpr auto kTranslationFileBundleFields = rf::table(
    rf::field("translationFile", &KestrinTranslationFileBundle::translation_file),
    rf::field("segments", &KestrinTranslationFileBundle::segments));

}  // namespace

std::string default_source_kind() { return "file"; }
std::string default_file_translation_status() { return "untranslated"; }

// ---- Writers ----------------------------------------------------------------------------

void write_record(Writer& w, const KestrinSourceFile& v) { kSourceFileFields.write(w, v); }
void write_record(Writer& w, const KestrinJobSummary& v) { kSummaryFields.write(w, v); }
void write_record(Writer& w, const KestrinJobIndex& v) { kIndexFields.write(w, v); }
void write_record(Writer& w, const TranslationHistoryEntry& v) { kHistoryFields.write(w, v); }
void write_record(Writer& w, const KestrinBlock& v) { kBlockFields.write(w, v); }
void write_record(Writer& w, const Segment& v) { kSegmentFields.write(w, v); }
void write_record(Writer& w, const KestrinDocument& v) { kDocumentFields.write(w, v); }
void write_record(Writer& w, const KestrinTranslationFile& v) {
  kTranslationFileFields.write(w, v);
}
void write_record(Writer& w, const TranslationSegment& v) {
  kTranslationSegmentFields.write(w, v);
}
void write_record(Writer& w, const TranslationRevision& v) { kRevisionFields.write(w, v); }
void write_record(Writer& w, const KestrinJobBundle& v) { kJobBundleFields.write(w, v); }
void write_record(Writer& w, const KestrinTranslationFileBundle& v) {
  kTranslationFileBundleFields.write(w, v);
}

// ---- Readers ----------------------------------------------------------------------------

std::expected<KestrinSourceFile, std::string> read_record(const Value& value, const Source& source,
                                                          std::type_identity<KestrinSourceFile>) {
  return kSourceFileFields.read(value, source, "struct KestrinSourceFile");
}
std::expected<KestrinJobSummary, std::string> read_record(const Value& value, const Source& source,
                                                          std::type_identity<KestrinJobSummary>) {
  return kSummaryFields.read(value, source, "struct KestrinJobSummary");
}
std::expected<KestrinJobIndex, std::string> read_record(const Value& value, const Source& source,
                                                        std::type_identity<KestrinJobIndex>) {
  return kIndexFields.read(value, source, "struct KestrinJobIndex");
}
std::expected<TranslationHistoryEntry, std::string> read_record(
    const Value& value, const Source& source, std::type_identity<TranslationHistoryEntry>) {
  return kHistoryFields.read(value, source, "struct TranslationHistoryEntry");
}
std::expected<KestrinBlock, std::string> read_record(const Value& value, const Source& source,
                                                     std::type_identity<KestrinBlock>) {
  return kBlockFields.read(value, source, "struct KestrinBlock");
}
std::expected<Segment, std::string> read_record(const Value& value, const Source& source,
                                                std::type_identity<Segment>) {
  return kSegmentFields.read(value, source, "struct Segment");
}
std::expected<KestrinDocument, std::string> read_record(const Value& value, const Source& source,
                                                        std::type_identity<KestrinDocument>) {
  return kDocumentFields.read(value, source, "struct KestrinDocument");
}
std::expected<KestrinTranslationFile, std::string> read_record(
    const Value& value, const Source& source, std::type_identity<KestrinTranslationFile>) {
  return kTranslationFileFields.read(value, source, "struct KestrinTranslationFile");
}
std::expected<TranslationSegment, std::string> read_record(const Value& value, const Source& source,
                                                           std::type_identity<TranslationSegment>) {
  return kTranslationSegmentFields.read(value, source, "struct TranslationSegment");
}
std::expected<TranslationRevision, std::string> read_record(
    const Value& value, const Source& source, std::type_identity<TranslationRevision>) {
  return kRevisionFields.read(value, source, "struct TranslationRevision");
}

// ---- One-pass readers ------------------------------------------------------------------

bool scan_record(sj::Scanner& s, KestrinSourceFile& out, std::type_identity<KestrinSourceFile>) {
  return kSourceFileFields.scan(s, out);
}
bool scan_record(sj::Scanner& s, KestrinJobSummary& out, std::type_identity<KestrinJobSummary>) {
  return kSummaryFields.scan(s, out);
}
bool scan_record(sj::Scanner& s, KestrinJobIndex& out, std::type_identity<KestrinJobIndex>) {
  return kIndexFields.scan(s, out);
}
bool scan_record(sj::Scanner& s, TranslationHistoryEntry& out, std::type_identity<TranslationHistoryEntry>) {
  return kHistoryFields.scan(s, out);
}
bool scan_record(sj::Scanner& s, KestrinBlock& out, std::type_identity<KestrinBlock>) {
  return kBlockFields.scan(s, out);
}
bool scan_record(sj::Scanner& s, Segment& out, std::type_identity<Segment>) {
  return kSegmentFields.scan(s, out);
}
bool scan_record(sj::Scanner& s, KestrinDocument& out, std::type_identity<KestrinDocument>) {
  return kDocumentFields.scan(s, out);
}
bool scan_record(sj::Scanner& s, KestrinTranslationFile& out, std::type_identity<KestrinTranslationFile>) {
  return kTranslationFileFields.scan(s, out);
}
bool scan_record(sj::Scanner& s, TranslationSegment& out, std::type_identity<TranslationSegment>) {
  return kTranslationSegmentFields.scan(s, out);
}
bool scan_record(sj::Scanner& s, TranslationRevision& out, std::type_identity<TranslationRevision>) {
  return kRevisionFields.scan(s, out);
}

// ---- TranslationRevisionReason -----------------------------------------------------------------------

std::expected<TranslationRevisionReason, std::string> TranslationRevisionReason::from_str(
    std::string_view text) {
  if (text == "file-retranslation") return TranslationRevisionReason(FileRetranslation);
  if (text == "selection-retranslation") return TranslationRevisionReason(SelectionRetranslation);
  if (text == "language-change") return TranslationRevisionReason(LanguageChange);
  return std::unexpected(std::string("历史版本原因不支持。"));
}

std::string_view TranslationRevisionReason::as_str() const {
  switch (kind_) {
    case FileRetranslation: return "file-retranslation";
    case SelectionRetranslation: return "selection-retranslation";
    case LanguageChange: return "language-change";
  }
  return "file-retranslation";
}

// ---- Forms ----------------------------------------------------------------------------------

std::string to_command_json(const KestrinSourceFile& value) { return compact(value); }
std::string to_command_json(const KestrinJobSummary& value) { return compact(value); }
std::string to_command_json(const TranslationHistoryEntry& value) { return compact(value); }
std::string to_command_json(const KestrinBlock& value) { return compact(value); }
std::string to_command_json(const Segment& value) { return compact(value); }
std::string to_command_json(const KestrinDocument& value) { return compact(value); }
std::string to_command_json(const KestrinTranslationFile& value) { return compact(value); }
std::string to_command_json(const TranslationSegment& value) { return compact(value); }
std::string to_command_json(const TranslationRevision& value) { return compact(value); }
std::string to_command_json(const KestrinJobBundle& value) {
  sj::Writer writer(sj::Form::Compact);
  writer.reserve(1024 + value.segments.size() * 400);
  write_record(writer, value);
  return writer.take();
}
std::string to_command_json(const KestrinTranslationFileBundle& value) { return compact(value); }

}  // namespace kestrin_jobs::model
