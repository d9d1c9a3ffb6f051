#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/record_fields.h"
#include "common/strict_json.h"

// The job records: plain values with their JSON forms.
//
// Every record is written with every key, always, in a fixed order, null for an
// absent optional value. There are two written forms with the same keys and
// values: the pretty file form of the store files and the compact form of
// command results. Readers match keys exactly, skip unknown keys (they are gone
// after the next write), reject a key given twice, and take defaults and absent
// values as each record's table says. The records hold no behaviour beyond
// being read, written and copied; invariants between fields are kept by the
// code that builds and synchronises them (document.h). Each record is described
// once, by its field table below (common/record_fields.h): its key order, its
// reader, its writer, its command form and its type in the interface all come
// from that table. `to_file_json` gives the pretty form of any record or list
// of records.
namespace kestrin_store::model {

namespace sj = kestrin_common::strict_json;

// "file": the `sourceKind` of a summary stored without one.
std::string default_source_kind();
// "untranslated": the `translationStatus` of a source file stored without one,
// and the status a new import gives its file.
std::string default_file_translation_status();

struct KestrinSourceFile {
  std::string id;
  std::string filename;
  std::string relative_path;
  std::string format;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::string translation_status = default_file_translation_status();
  std::uint64_t segment_count = 0;
  std::uint64_t completed_segments = 0;
  std::uint64_t failed_segments = 0;
  std::uint64_t translating_segments = 0;
  std::vector<std::string> block_ids;

  bool operator==(const KestrinSourceFile&) const = default;
};

struct KestrinJobSummary {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string filename;
  std::string format;
  std::optional<std::string> source_path;
  std::string source_filename;
  std::string source_kind = default_source_kind();
  std::uint64_t file_count = 1;
  std::vector<KestrinSourceFile> source_files;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> exported_at;
  std::optional<std::string> last_error;
  std::string target_lang;
  std::uint64_t segment_count = 0;
  std::uint64_t completed_segments = 0;
  std::uint64_t failed_segments = 0;

  KestrinJobSummary clone() const { return *this; }
  bool operator==(const KestrinJobSummary&) const = default;
};

// The content of "index.json": one summary per job, newest `updatedAt` first.
struct KestrinJobIndex {
  std::uint32_t schema_version = 1;
  std::vector<KestrinJobSummary> jobs;

  bool operator==(const KestrinJobIndex&) const = default;
};

struct TranslationHistoryEntry {
  std::string id;
  std::optional<std::string> run_id;
  std::string translated_text;
  std::string created_at;
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::string reason;

  bool operator==(const TranslationHistoryEntry&) const = default;
};

struct KestrinBlock {
  std::string id;
  std::optional<std::string> file_id;
  std::string type;
  std::string source_text;
  std::optional<std::string> translated_text;
  bool should_translate = true;
  std::uint64_t order = 0;
  std::optional<std::string> path;
  // Any JSON value; written with object keys in ascending byte order.
  std::optional<nlohmann::json> style;
  std::string status;

  KestrinBlock clone() const { return *this; }
  bool operator==(const KestrinBlock&) const = default;
};

struct Segment {
  std::string id;
  std::string block_id;
  std::optional<std::string> file_id;
  std::uint64_t order = 0;
  std::string source_text;
  std::optional<std::string> translated_text;
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::string kind;
  bool preserve_whitespace = true;
  std::string status;
  std::optional<std::uint64_t> block_order;
  std::optional<std::uint64_t> segment_index_in_block;
  std::optional<std::string> error;
  std::vector<TranslationHistoryEntry> translation_history;

  Segment clone() const { return *this; }
  bool operator==(const Segment&) const = default;
};

// The content of "document.json".
struct KestrinDocument {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string filename;
  std::string format;
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::vector<KestrinSourceFile> files;
  std::vector<KestrinBlock> blocks;
  std::optional<std::string> extraction_status;

  bool operator==(const KestrinDocument&) const = default;
};

// One source file translated into one language; an element of
// "translation_files.json".
struct KestrinTranslationFile {
  std::string id;
  std::string source_file_id;
  std::string target_lang;
  std::string status;
  std::uint64_t segment_count = 0;
  std::uint64_t completed_segments = 0;
  std::uint64_t failed_segments = 0;
  std::string updated_at;
  std::optional<std::string> exported_at;

  KestrinTranslationFile clone() const { return *this; }
  bool operator==(const KestrinTranslationFile&) const = default;
};

// One segment of a translation file's segment file in "translations".
struct TranslationSegment {
  std::string source_segment_id;
  std::optional<std::string> translated_text;
  std::string target_lang;
  std::string status;
  std::optional<std::string> error;
  std::vector<TranslationHistoryEntry> translation_history;

  bool operator==(const TranslationSegment&) const = default;
};

// A snapshot of one source file's translations; an element of
// "translation_revisions.json". `segmentTranslations` is a hash map and is
// written in the map's own order: nothing may depend on that order.
struct TranslationRevision {
  std::string id;
  std::string job_id;
  std::string file_id;
  std::string created_at;
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::string reason;
  std::optional<std::vector<std::string>> scope_block_ids;
  std::unordered_map<std::string, std::string> segment_translations;

  bool operator==(const TranslationRevision&) const = default;
};

// Why a revision or a history entry was made.
class TranslationRevisionReason {
 public:
  enum Kind { FileRetranslation, SelectionRetranslation, LanguageChange };

  constexpr TranslationRevisionReason(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design

  // The exact, case-sensitive text, or "历史版本原因不支持。".
  static std::expected<TranslationRevisionReason, std::string> from_str(std::string_view text);
  // "file-retranslation", "selection-retranslation" or "language-change".
  std::string_view as_str() const;
  Kind kind() const { return kind_; }
  bool operator==(const TranslationRevisionReason&) const = default;

 private:
  Kind kind_;
};

// A whole job in memory, as command results carry it; never stored as one file.
struct KestrinJobBundle {
  std::uint32_t schema_version = 1;
  KestrinJobSummary job;
  KestrinDocument document;
  std::vector<Segment> segments;
  std::vector<KestrinTranslationFile> translation_files;
  std::vector<TranslationRevision> translation_revisions;
};

// One translation file with its segments: the result of the translation file
// commands.
struct KestrinTranslationFileBundle {
  KestrinTranslationFile translation_file;
  std::vector<TranslationSegment> segments;
};

// ---- Record tables ----------------------------------------------------------------
//
// One table per record: its keys in written order, its members and how a
// missing member reads. Reader, writer, key order and the interface's type all
// come from here (common/record_fields.h).

namespace rf = kestrin_common::record_fields;

constexpr auto record_table(std::type_identity<KestrinSourceFile>) {
  return rf::table(
      "KestrinSourceFile",
      rf::field("id", &KestrinSourceFile::id),
      rf::field("filename", &KestrinSourceFile::filename),
      rf::field("relativePath", &KestrinSourceFile::relative_path),
      rf::field("format", &KestrinSourceFile::format),
      rf::field("sourceLang", &KestrinSourceFile::source_lang),
      rf::field("targetLang", &KestrinSourceFile::target_lang),
      rf::field("translationStatus", &KestrinSourceFile::translation_status, rf::or_default(default_file_translation_status)),
      rf::field("segmentCount", &KestrinSourceFile::segment_count, rf::or_default(std::uint64_t{0})),
      rf::field("completedSegments", &KestrinSourceFile::completed_segments, rf::or_default(std::uint64_t{0})),
      rf::field("failedSegments", &KestrinSourceFile::failed_segments, rf::or_default(std::uint64_t{0})),
      rf::field("translatingSegments", &KestrinSourceFile::translating_segments, rf::or_default(std::uint64_t{0})),
      rf::field("blockIds", &KestrinSourceFile::block_ids));
}

constexpr auto record_table(std::type_identity<KestrinJobSummary>) {
  return rf::table(
      "KestrinJobSummary",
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
}

constexpr auto record_table(std::type_identity<KestrinJobIndex>) {
  return rf::table(
      "KestrinJobIndex",
      rf::field("schemaVersion", &KestrinJobIndex::schema_version),
      rf::field("jobs", &KestrinJobIndex::jobs));
}

constexpr auto record_table(std::type_identity<TranslationHistoryEntry>) {
  return rf::table(
      "TranslationHistoryEntry",
      rf::field("id", &TranslationHistoryEntry::id),
      rf::field("runId", &TranslationHistoryEntry::run_id),
      rf::field("translatedText", &TranslationHistoryEntry::translated_text),
      rf::field("createdAt", &TranslationHistoryEntry::created_at),
      rf::field("sourceLang", &TranslationHistoryEntry::source_lang),
      rf::field("targetLang", &TranslationHistoryEntry::target_lang),
      rf::field("reason", &TranslationHistoryEntry::reason));
}

constexpr auto record_table(std::type_identity<KestrinBlock>) {
  return rf::table(
      "KestrinBlock",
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
}

constexpr auto record_table(std::type_identity<Segment>) {
  return rf::table(
      "Segment",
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
}

constexpr auto record_table(std::type_identity<KestrinDocument>) {
  return rf::table(
      "KestrinDocument",
      rf::field("schemaVersion", &KestrinDocument::schema_version),
      rf::field("id", &KestrinDocument::id),
      rf::field("filename", &KestrinDocument::filename),
      rf::field("format", &KestrinDocument::format),
      rf::field("sourceLang", &KestrinDocument::source_lang),
      rf::field("targetLang", &KestrinDocument::target_lang),
      rf::field("files", &KestrinDocument::files, rf::or_empty),
      rf::field("blocks", &KestrinDocument::blocks),
      rf::field("extractionStatus", &KestrinDocument::extraction_status));
}

constexpr auto record_table(std::type_identity<KestrinTranslationFile>) {
  return rf::table(
      "KestrinTranslationFile",
      rf::field("id", &KestrinTranslationFile::id),
      rf::field("sourceFileId", &KestrinTranslationFile::source_file_id),
      rf::field("targetLang", &KestrinTranslationFile::target_lang),
      rf::field("status", &KestrinTranslationFile::status),
      rf::field("segmentCount", &KestrinTranslationFile::segment_count),
      rf::field("completedSegments", &KestrinTranslationFile::completed_segments),
      rf::field("failedSegments", &KestrinTranslationFile::failed_segments),
      rf::field("updatedAt", &KestrinTranslationFile::updated_at),
      rf::field("exportedAt", &KestrinTranslationFile::exported_at));
}

constexpr auto record_table(std::type_identity<TranslationSegment>) {
  return rf::table(
      "TranslationSegment",
      rf::field("sourceSegmentId", &TranslationSegment::source_segment_id),
      rf::field("translatedText", &TranslationSegment::translated_text),
      rf::field("targetLang", &TranslationSegment::target_lang),
      rf::field("status", &TranslationSegment::status),
      rf::field("error", &TranslationSegment::error),
      rf::field("translationHistory", &TranslationSegment::translation_history, rf::or_empty));
}

constexpr auto record_table(std::type_identity<TranslationRevision>) {
  return rf::table(
      "TranslationRevision",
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
}

// Bundles are written only.
constexpr auto record_table(std::type_identity<KestrinJobBundle>) {
  return rf::table(
      "KestrinJobBundle",
      rf::field("schemaVersion", &KestrinJobBundle::schema_version),
      rf::field("job", &KestrinJobBundle::job),
      rf::field("document", &KestrinJobBundle::document),
      rf::field("segments", &KestrinJobBundle::segments),
      rf::field("translationFiles", &KestrinJobBundle::translation_files),
      rf::field("translationRevisions", &KestrinJobBundle::translation_revisions));
}

constexpr auto record_table(std::type_identity<KestrinTranslationFileBundle>) {
  return rf::table(
      "KestrinTranslationFileBundle",
      rf::field("translationFile", &KestrinTranslationFileBundle::translation_file),
      rf::field("segments", &KestrinTranslationFileBundle::segments));
}

// ---- Forms ---------------------------------------------------------------------

// The pretty file form of a record or a list of records.
template <class T>
std::string to_file_json(const T& value) {
  return sj::write_text(value, sj::Form::Pretty);
}

// The compact form of a whole job, sized for its segments up front.
std::string to_command_json(const KestrinJobBundle& value);

}  // namespace kestrin_store::model
