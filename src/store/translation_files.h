#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_stamp.h"
#include "store/model.h"
#include "store/path.h"

// Translation files: one record per pair of source file and target language in
// "translation_files.json", its segments in "translations/{id}.json".
//
// The functions taking a job directory do plain file work; callers that read a
// list file, change it and write it back hold `store::lock_store()` around the
// whole sequence (the operations taking the application handle do so
// themselves). Translation runs rebuild a record with `build_translation_file`
// and write its segments with `write_translation_segments`.
namespace kestrin_store::translation_files {

namespace fs = std::filesystem;

// The trimmed code, or "请选择目标语言。" for an empty code or "auto".
std::expected<std::string, std::string> normalize_required_lang(std::string_view lang);
using kestrin_store::model::KestrinDocument;
using kestrin_store::model::KestrinSourceFile;
using kestrin_store::model::KestrinTranslationFile;
using kestrin_store::model::KestrinTranslationFileBundle;
using kestrin_store::model::Segment;
using kestrin_store::model::TranslationSegment;

// The record of a source file and language, its status and counts computed from
// `segments`, `updatedAt` now and `exportedAt` null. Pure.
KestrinTranslationFile build_translation_file(std::string_view source_file_id,
                                              std::string_view target_lang,
                                              const std::vector<TranslationSegment>& segments);
// "skipped" for a skipped or blank source segment, else "pending"; no text.
TranslationSegment empty_translation_segment(const Segment& source, std::string_view target_lang);
// The translation that an older job keeps inside its segment.
TranslationSegment legacy_translation_segment(const Segment& source, std::string_view target_lang);

// A segment a run had taken but never finished goes back to what it was: its
// earlier translation ("done") when it had one, which stays until a new one
// arrives, else "pending".
void put_back_unfinished_segment(TranslationSegment& segment);

// "translations/{id}.json" in the job directory.
// "译文文件 id 不安全。" / "译文文件路径越界。".
std::expected<fs::path, std::string> translation_segments_path(
    const fs::path& job_dir, std::string_view translation_file_id);
std::expected<std::vector<TranslationSegment>, std::string> read_translation_segments(
    const fs::path& job_dir, std::string_view translation_file_id);
// "无法创建译文目录: {}" and the messages of the atomic write.
std::expected<void, std::string> write_translation_segments(
    const fs::path& job_dir, std::string_view translation_file_id,
    const std::vector<TranslationSegment>& segments);
// Reads the segment file; a PDF source file whose segment file is missing gets
// an empty one.
std::expected<std::vector<TranslationSegment>, std::string> read_translation_segments_or_repair_pdf(
    const fs::path& job_dir, const std::vector<KestrinSourceFile>& files,
    const KestrinTranslationFile& translation_file);
// The job's translation files; an older job without "translation_files.json"
// has the translations kept in its segments moved into translation files once.
// An empty list on disk is never migrated.
std::expected<std::vector<KestrinTranslationFile>, std::string> read_or_migrate_translation_files(
    const fs::path& job_dir, const KestrinDocument& document, const std::vector<Segment>& segments);

// After the source text of `file_id` was edited (`before` and `after` are the
// job's segments on either side of the edit), every segment file of that
// source file under "translations" is rewritten for the new segments: a new
// segment whose source text equals that of an old one (taken in order, each old
// one once) keeps the old one's translation, status and history; every other
// segment is pending (or skipped, as a fresh file has it). A segment file that
// cannot be read is left alone, and one that cannot be rewritten is removed, so
// no translation of an older text is ever shown for a new one. Done under the
// store lock, after the edit was committed.
void carry_translations_over_source_edit(const fs::path& job_dir, const std::string& file_id,
                                         const std::vector<Segment>& before,
                                         const std::vector<Segment>& after);

// ---- Commands -----------------------------------------------------------------------

// The translation file of a source file and language, created with one empty
// segment per source segment when missing. "当前源文件不存在，无法创建译文。",
// "请选择目标语言。" (checked before the jobs root is resolved).
std::expected<KestrinTranslationFileBundle, std::string> ensure_kestrin_translation_file(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& source_file_id,
    const std::string& target_lang);

// A translation file with its segments. "译文文件不存在。".
std::expected<KestrinTranslationFileBundle, std::string> load_kestrin_translation_file(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& translation_file_id);

// Stores the segments as given and recomputes the record. "译文文件不存在，无法保存。".
std::expected<KestrinTranslationFileBundle, std::string> save_kestrin_translation_segments(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& translation_file_id,
    const std::vector<TranslationSegment>& segments);

// Start-up recovery. A translation run marks its batch "translating" on disk
// and puts it back when it ends; when the process ended under a run (a crash, a
// kill, a power cut) its segments stay "translating" and the job shows a run
// that no longer exists. Called once at start-up, before any command can start
// a run (the instance lock guarantees no other process runs one here), this
// puts every such segment back to "pending", as a cancelled batch, and rebuilds
// its file's record. A job that cannot be read or written is reported on
// standard error and left as it is. Answers the number of segments put back.
//
// A job found with nothing left translating is noted in `kRecoveryStampsFile`
// (store/kept_stamps.h) with the stamps of its "translations" folder and its
// list of translation files; a later start reads it again only when either
// changed, so a start reads just the jobs written since the one before.
// `now_ns` is the time the recovery starts (tests: a time far ahead trusts
// stamps of files written a moment ago).
std::size_t recover_interrupted_translations(const fs::path& jobs_root,
                                             std::int64_t now_ns = kestrin_common::realtime_ns());
inline constexpr const char* kRecoveryStampsFile = ".recovery-stamps";

// Copies of the file's source segments with the translation file's texts and
// statuses merged in (for export). Pure.
std::vector<Segment> translated_source_segments(const std::vector<Segment>& source_segments,
                                                const std::vector<TranslationSegment>& translations,
                                                std::string_view source_file_id,
                                                std::string_view target_lang);

}  // namespace kestrin_store::translation_files
