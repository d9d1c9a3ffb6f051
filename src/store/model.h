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
// once, by a field table in model.cpp (common/record_fields.h): its key order,
// its reader and its writer all come from that table.
//
// For each record T below this namespace provides, found by argument-dependent
// lookup:
//   void write_record(strict_json::Writer&, const T&);
//   std::expected<T, std::string> read_record(const strict_json::Value&,
//                                             const strict_json::Source&,
//                                             std::type_identity<T>);
//   std::string to_command_json(const T&);           // compact form
//   std::expected<T, std::string> from_command_arg(const nlohmann::json&,
//                                                  std::type_identity<T>);
// `to_file_json` gives the pretty form of any record or list of records.
namespace kestrin_jobs::model {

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

// ---- Writers -------------------------------------------------------------------

void write_record(sj::Writer& writer, const KestrinSourceFile& value);
void write_record(sj::Writer& writer, const KestrinJobSummary& value);
void write_record(sj::Writer& writer, const KestrinJobIndex& value);
void write_record(sj::Writer& writer, const TranslationHistoryEntry& value);
void write_record(sj::Writer& writer, const KestrinBlock& value);
void write_record(sj::Writer& writer, const Segment& value);
void write_record(sj::Writer& writer, const KestrinDocument& value);
void write_record(sj::Writer& writer, const KestrinTranslationFile& value);
void write_record(sj::Writer& writer, const TranslationSegment& value);
void write_record(sj::Writer& writer, const TranslationRevision& value);
void write_record(sj::Writer& writer, const KestrinJobBundle& value);
void write_record(sj::Writer& writer, const KestrinTranslationFileBundle& value);

// ---- Readers -------------------------------------------------------------------

std::expected<KestrinSourceFile, std::string> read_record(const sj::Value&, const sj::Source&,
                                                          std::type_identity<KestrinSourceFile>);
std::expected<KestrinJobSummary, std::string> read_record(const sj::Value&, const sj::Source&,
                                                          std::type_identity<KestrinJobSummary>);
std::expected<KestrinJobIndex, std::string> read_record(const sj::Value&, const sj::Source&,
                                                        std::type_identity<KestrinJobIndex>);
std::expected<TranslationHistoryEntry, std::string> read_record(
    const sj::Value&, const sj::Source&, std::type_identity<TranslationHistoryEntry>);
std::expected<KestrinBlock, std::string> read_record(const sj::Value&, const sj::Source&,
                                                     std::type_identity<KestrinBlock>);
std::expected<Segment, std::string> read_record(const sj::Value&, const sj::Source&,
                                                std::type_identity<Segment>);
std::expected<KestrinDocument, std::string> read_record(const sj::Value&, const sj::Source&,
                                                        std::type_identity<KestrinDocument>);
std::expected<KestrinTranslationFile, std::string> read_record(
    const sj::Value&, const sj::Source&, std::type_identity<KestrinTranslationFile>);
std::expected<TranslationSegment, std::string> read_record(const sj::Value&, const sj::Source&,
                                                           std::type_identity<TranslationSegment>);
std::expected<TranslationRevision, std::string> read_record(
    const sj::Value&, const sj::Source&, std::type_identity<TranslationRevision>);

// ---- One-pass readers ------------------------------------------------------------
//
// The same tables read straight from text (common/json_scan.h); the strict
// reader above answers wherever these give up.

bool scan_record(sj::Scanner&, KestrinSourceFile&, std::type_identity<KestrinSourceFile>);
bool scan_record(sj::Scanner&, KestrinJobSummary&, std::type_identity<KestrinJobSummary>);
bool scan_record(sj::Scanner&, KestrinJobIndex&, std::type_identity<KestrinJobIndex>);
bool scan_record(sj::Scanner&, TranslationHistoryEntry&, std::type_identity<TranslationHistoryEntry>);
bool scan_record(sj::Scanner&, KestrinBlock&, std::type_identity<KestrinBlock>);
bool scan_record(sj::Scanner&, Segment&, std::type_identity<Segment>);
bool scan_record(sj::Scanner&, KestrinDocument&, std::type_identity<KestrinDocument>);
bool scan_record(sj::Scanner&, KestrinTranslationFile&, std::type_identity<KestrinTranslationFile>);
bool scan_record(sj::Scanner&, TranslationSegment&, std::type_identity<TranslationSegment>);
bool scan_record(sj::Scanner&, TranslationRevision&, std::type_identity<TranslationRevision>);

// ---- Forms ---------------------------------------------------------------------

// The pretty file form of a record or a list of records.
template <class T>
std::string to_file_json(const T& value) {
  return sj::write_text(value, sj::Form::Pretty);
}

// The compact form of command results.
std::string to_command_json(const KestrinSourceFile& value);
std::string to_command_json(const KestrinJobSummary& value);
std::string to_command_json(const TranslationHistoryEntry& value);
std::string to_command_json(const KestrinBlock& value);
std::string to_command_json(const Segment& value);
std::string to_command_json(const KestrinDocument& value);
std::string to_command_json(const KestrinTranslationFile& value);
std::string to_command_json(const TranslationSegment& value);
std::string to_command_json(const TranslationRevision& value);
std::string to_command_json(const KestrinJobBundle& value);
std::string to_command_json(const KestrinTranslationFileBundle& value);

// Records read from command arguments: the same rules and messages as the file
// readers, without a position.
template <class T>
std::expected<T, std::string> from_command_arg(const nlohmann::json& value,
                                               std::type_identity<T>) {
  return sj::read_parsed<T>(value);
}

}  // namespace kestrin_jobs::model
