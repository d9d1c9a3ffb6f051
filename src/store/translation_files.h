#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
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
// The segment file with the steps of its journal (below) applied: what a run
// has saved so far, whether or not the file itself was rewritten since.
std::expected<std::vector<TranslationSegment>, std::string> read_translation_segments(
    const fs::path& job_dir, std::string_view translation_file_id);
// Writes the whole segment file; its journal, now contained in it, is removed
// afterwards. "无法创建译文目录: {}" and the messages of the atomic write.
std::expected<void, std::string> write_translation_segments(
    const fs::path& job_dir, std::string_view translation_file_id,
    const std::vector<TranslationSegment>& segments);

// The same with the journal left in place, for a run that writes the file's
// record in "translation_files.json" next: while the journal is there, readers
// build the record from the segments, so a record that did not reach the disk
// (a failed write, a power cut) is never read as current. The run's segments
// hold every step of its journal, which may be applied to them again. The
// caller removes the journal with remove_translation_journal once the record
// is written.
std::expected<void, std::string> write_translation_segments_keeping_journal(
    const fs::path& job_dir, std::string_view translation_file_id,
    const std::vector<TranslationSegment>& segments);

// Removes the file's journal, once the segment file (and its record) written
// whole hold everything in it. "无法删除 {}: {}".
std::expected<void, std::string> remove_translation_journal(const fs::path& job_dir,
                                                            std::string_view translation_file_id);

// ---- The journal of a translation run ---------------------------------------------
//
// A run changes a few segments per batch of a file that may hold tens of
// thousands. Instead of rewriting the segment file after every batch, it
// appends each step to "translations/{id}.journal" (one line of compact JSON
// per step, flushed to the disk before the step counts as saved) and writes the
// whole file rarely: when the journal has grown as large as the file, and when
// the run ends. Writing the whole file removes the journal.
//
// Every reader of a segment file applies its journal, so what a run has saved
// is seen at once; the start-up recovery writes the result back. A line cut
// short by a crash (no newline yet) and everything after a line that does not
// read are ignored: they were never reported as saved. A step sets fields to
// fixed values, so applying a journal again to a file that already contains it
// changes nothing (a crash between writing the file and removing the journal).

enum class TranslationStepKind { Translating, Done, Failed };

// One step of a run: its batch marked translating, done with one translation
// per id (in order), or failed with an error.
struct TranslationStep {
  TranslationStepKind kind = TranslationStepKind::Translating;
  std::vector<std::string> ids;
  std::vector<std::string> translations;
  std::optional<std::string> error;

  bool operator==(const TranslationStep&) const = default;
};

// Applies a step to every segment whose source segment id it names: translating
// keeps an earlier translation (a stopped or failed run never loses it) and
// clears the error; done sets the translation and clears the error; failed
// sets the error. Pure.
void apply_translation_step(std::vector<TranslationSegment>& segments, const TranslationStep& step);
// The same, looking only at the segments at `positions` (those of the step's
// ids, as a caller that keeps an index of the list knows them).
void apply_translation_step_at(std::vector<TranslationSegment>& segments,
                               const TranslationStep& step, std::span<const std::size_t> positions);

// "translations/{id}.journal" in the job directory; the id is checked as for
// `translation_segments_path`.
std::expected<fs::path, std::string> translation_journal_path(const fs::path& job_dir,
                                                              std::string_view translation_file_id);

// The steps of a journal that read; none when it does not exist. Fails only when
// an existing journal cannot be read.
std::expected<std::vector<TranslationStep>, std::string> read_translation_journal(
    const fs::path& journal);

// The appending side of one file's journal, owned by one run's writer thread.
// The journal is created at the first append (and its folder flushed then, so
// the file itself survives a power cut).
class TranslationJournal {
 public:
  TranslationJournal(fs::path job_dir, std::string translation_file_id);
  ~TranslationJournal();
  TranslationJournal(const TranslationJournal&) = delete;
  TranslationJournal& operator=(const TranslationJournal&) = delete;

  // Appends the steps and flushes them to the disk. On failure the journal may
  // hold a part of them; it answers the system's message.
  std::expected<void, std::string> append(std::span<const TranslationStep> steps);
  // The bytes appended since the journal was opened.
  std::uint64_t size() const { return size_; }
  // True when the open journal was removed by someone else (a whole write of
  // the file): steps appended to it from then on would reach no reader.
  bool removed() const;
  // Lets go of the file, before the whole segment file is written (which
  // removes it); the next append starts a new journal.
  void close();

 private:
  fs::path job_dir_;
  std::string translation_file_id_;
  fs::path path_;  // the journal's path, once an append has made it
  int fd_ = -1;
  std::uint64_t size_ = 0;
};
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
