#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/strict_json.h"
#include "shell/app_handle.h"
#include "store/model.h"
#include "store/path.h"

// The on-disk job store: JSON files, the job index, job bundles.
//
// Every store file is written by `write_json` (atomic, pretty form) and read by
// `read_json` (strict reader). The store is synchronous: each call does its file
// work on the caller's thread.
//
// Locking: synchronous commands run on the main thread while asynchronous
// commands, translation runs and PDF runs work on the pool, and several of them
// rewrite the same shared files ("index.json", "translation_files.json",
// "translation_revisions.json", "delete_cleanup_tasks.json"). Every
// read-modify-write of such a file must hold the one process-wide store lock,
// from the read to the last write, or one writer silently drops the other's
// change. The lock is recursive, so a caller holding it may call the store
// functions below, which take it themselves where they read and write back.
namespace kestrin_store::store {

namespace fs = std::filesystem;
using kestrin_store::model::KestrinJobBundle;
using kestrin_store::model::KestrinJobIndex;
using kestrin_store::model::KestrinJobSummary;
using kestrin_store::model::KestrinTranslationFile;
using kestrin_store::model::TranslationRevision;

// ---- The store lock -------------------------------------------------------------

using StoreLock = std::unique_lock<std::recursive_mutex>;

// Takes the process-wide store lock; hold the returned object across a whole
// read-modify-write. May be taken again by the same thread.
[[nodiscard]] StoreLock lock_store();

// ---- JSON files -------------------------------------------------------------------

// Reads a file as UTF-8 text; "无法读取 JSON 文件 {}: {}".
std::expected<std::string, std::string> read_json_text(const fs::path& path);
// "JSON 文件格式错误 {}: {}" of a path and the reader's message.
std::string parse_error_message(const fs::path& path, std::string_view reason);
// True when the metadata of `path` can be read, following symbolic links: the
// test by which a missing store file takes its default.
bool metadata_readable(const fs::path& path);

// Reads `path` as a T (a record or a std::vector of records). Messages:
// "无法读取 JSON 文件 {}: {}" and "JSON 文件格式错误 {}: {}" (with the reader's
// text, which ends in " at line {} column {}").
template <class T>
std::expected<T, std::string> read_json(const fs::path& path) {
  auto text = read_json_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = kestrin_common::strict_json::read_text<T>(*text);
  if (!value) return std::unexpected(parse_error_message(path, value.error()));
  return std::move(*value);
}

// Writes a T in the pretty file form to `path` atomically (see atomic_file.h
// for the messages). With `Parents::MustExist` a missing folder is not made
// (and the write fails): the writers of a job's files that must never bring
// back the folder of a job deleted meanwhile.
using kestrin_common::atomic_file::Parents;
template <class T>
std::expected<void, std::string> write_json(const fs::path& path, const T& value,
                                            Parents parents = Parents::Create) {
  const std::string text =
      kestrin_common::strict_json::write_text(value, kestrin_common::strict_json::Form::Pretty);
  return kestrin_common::atomic_file::write_atomic(path, text, parents);
}

// Refuses a write to `target` inside the job directory `job_dir` (a child of the
// jobs root) when the way to it passes through a symbolic link: the job
// directory, "translations", "sources" or any folder in them. Such a write would
// land outside the store, wherever the link points. Deletion refuses the same
// links. "项目路径包含符号链接，已拒绝写入: {}".
std::expected<void, std::string> check_job_write_target(const fs::path& job_dir,
                                                        const fs::path& target);

// write_json of a file inside a job directory, after check_job_write_target.
template <class T>
std::expected<void, std::string> write_job_json(const fs::path& job_dir, const fs::path& target,
                                                const T& value) {
  if (auto checked = check_job_write_target(job_dir, target); !checked) return checked;
  return write_json(target, value);
}

// ---- The job index ("index.json" in the jobs root) -------------------------------

// The index, or `schemaVersion` 1 with no jobs when the file does not exist.
std::expected<KestrinJobIndex, std::string> read_index(const fs::path& jobs_root);
// The same index, shared with what the store keeps of it rather than copied:
// with thousands of jobs a copy runs to tens of megabytes. For readers that
// change nothing in it.
std::expected<std::shared_ptr<const KestrinJobIndex>, std::string> read_index_shared(
    const fs::path& jobs_root);
// Writes the index exactly as given.
std::expected<void, std::string> write_index(const fs::path& jobs_root,
                                             const KestrinJobIndex& index);
// The same, keeping `index` itself as what the store holds of it.
std::expected<void, std::string> write_index_shared(const fs::path& jobs_root,
                                                    std::shared_ptr<const KestrinJobIndex> index);
// Removes every summary with the same id, appends `summary` and sorts stably by
// `updatedAt` text, descending. Never fails.
void replace_index_job(KestrinJobIndex& index, KestrinJobSummary summary);
// read_index, replace_index_job, write_index, under the store lock.
std::expected<void, std::string> upsert_index_job(const fs::path& jobs_root,
                                                  KestrinJobSummary summary);

// ---- Per-job list files (a missing file is an empty list) -------------------------

std::expected<std::vector<KestrinTranslationFile>, std::string> read_translation_files(
    const fs::path& job_dir);
std::expected<void, std::string> write_translation_files(
    const fs::path& job_dir, const std::vector<KestrinTranslationFile>& files);
std::expected<std::vector<TranslationRevision>, std::string> read_translation_revisions(
    const fs::path& job_dir);
std::expected<void, std::string> write_translation_revisions(
    const fs::path& job_dir, const std::vector<TranslationRevision>& revisions);

// ---- Per-job document ("document.json") ---------------------------------------------

// The job's document, given one "file-1" derived from it (in memory only) when
// it lists no files.
std::expected<kestrin_store::model::KestrinDocument, std::string> read_document(const fs::path& job_dir);

// ---- Steps of the job edits (job_edit.h) and of deleting a job ------------------

// The job's directory and the index: the first reads of deleting a job.
struct JobRead {
  fs::path dir;
  KestrinJobIndex index;
};
std::expected<JobRead, std::string> read_job(const fs::path& jobs_root, const std::string& job_id);

// The job's summary in the index, or nullptr.
KestrinJobSummary* find_summary(KestrinJobIndex& index, const std::string& job_id);

// "segments.json".
std::expected<std::vector<kestrin_store::model::Segment>, std::string> read_segments(const fs::path& job_dir);

// True when a block or segment with file id `id` belongs to `file_id` (no id
// is "file-1").
bool of_file(const std::optional<std::string>& id, const std::string& file_id);

// ---- New job directories ------------------------------------------------------------

// A new job is built in a folder of its own beside the jobs, named with this
// prefix and the job's id, and moved into place only once it is complete: an
// import cut short (the process killed, the disk full) leaves no half-made job
// folder under the job's name, and start-up removes what is left of it.
inline constexpr std::string_view kNewJobDirPrefix = ".new-";

struct CreatedJobDir {
  std::string id;
  fs::path dir;        // where the new job is built
  fs::path final_dir;  // where it goes once complete: the jobs root and the id
};

// Makes the folder in which a new job made from `source_path` (a file or a
// folder) is built, with an id from `path::new_job_id`. The folder is created
// exclusively and no job of that id exists: when an earlier job already took
// the id (two imports of same-named files in one millisecond), a fresh id is
// taken from a later timestamp, so two jobs never share a directory. Message:
// "无法创建项目目录: {}".
std::expected<CreatedJobDir, std::string> create_job_dir_exclusive(const fs::path& jobs_root,
                                                                   const fs::path& source_path);
// Moves a complete new job into place (never over an existing folder).
// Message: "无法创建项目目录: {}".
std::expected<void, std::string> commit_new_job_dir(const CreatedJobDir& created);
// Removes a new job's folder after a failure, wherever it got to.
void discard_new_job_dir(const CreatedJobDir& created);
// Removes the folders of new jobs that were never completed (an import cut
// short by a crash). Called at start-up, before any import can run.
void remove_unfinished_new_job_dirs(const fs::path& jobs_root);

// ---- Job bundles ---------------------------------------------------------------------

// One source file handed to the bundle writer: a "/"-separated relative path
// (as `path::relative_path_string` makes it) and the file's bytes.
struct SourceSnapshot {
  std::string relative_path;
  std::string bytes;
};

// Loads a whole job and re-derives every status and count. Writes nothing back,
// except the one-time migration of translation files. "项目不存在。".
std::expected<KestrinJobBundle, kestrin_common::Error> load_job_bundle(const fs::path& jobs_root,
                                                                       std::string_view job_id);
// The same job with, of the document's blocks, only the first `max_blocks` of
// source file `file_id` (in document order) and, of the segments, only theirs;
// everything else (summary, files, counts, translation files, revisions) as
// load_job_bundle answers it. The other blocks and segments are checked and
// counted as they are read but never kept. Files that do not read in that one
// pass (a damaged file, whose message only the strict reader gives) and a job
// whose translation files are still to be migrated are loaded whole instead,
// so the caller still has to cut the answer down to the window.
std::expected<KestrinJobBundle, kestrin_common::Error> load_job_bundle_window(
    const fs::path& jobs_root, std::string_view job_id, const std::string& file_id,
    std::uint64_t max_blocks);
// The first part of a load, for a summary the caller took from the index: reads
// "document.json" (files derived when it lists none), "segments.json", the
// revisions and the translation files (migrated once), and derives the files'
// statuses and the summary's counts and source files from the segments alone.
std::expected<KestrinJobBundle, std::string> read_job_files(const fs::path& job_dir,
                                                            KestrinJobSummary job);

// A text or Markdown job with one source: caches "source.md" for a Markdown
// document and "source.txt" otherwise.
std::expected<void, std::string> write_job_bundle(const kestrin_shell::AppHandle& app,
                                                  const KestrinJobBundle& bundle,
                                                  std::string_view source_text);
// Creates the job's "exports" folder and caches the sources: one directly in
// the job directory, two or more below "sources" (the first steps of writing a
// bundle, and of the text edit, which stores the rest through a JobEdit).
std::expected<void, std::string> cache_job_sources(const fs::path& job_dir,
                                                   const std::vector<SourceSnapshot>& sources);
// The common writer: caches the sources (one directly in the job directory, two
// or more below "sources"), writes "document.json", "segments.json",
// "translation_revisions.json", "translation_files.json" and then the index
// entry, last.
std::expected<void, std::string> write_job_bundle_sources(
    const kestrin_shell::AppHandle& app, const KestrinJobBundle& bundle,
    const std::vector<SourceSnapshot>& sources);
std::expected<void, std::string> write_job_bundle_sources_in(
    const fs::path& jobs_root, const KestrinJobBundle& bundle,
    const std::vector<SourceSnapshot>& sources);
// What the PDF page pipeline, a floor above the store, does for a PDF bundle:
// given the job's copy "source.pdf", it counts the pages and builds the PDF's
// metadata, and answers the text of "pdf_source.json" (or the message that
// ends the write, such as the user message of a PDF that cannot be opened).
using PdfSourceDescriber =
    std::function<std::expected<std::string, std::string>(const fs::path& copied_pdf)>;

// A new job (made by create_job_dir_exclusive): caches its sources and writes
// its files into the folder it is built in, moves the folder into place and
// adds the job to the index, last. On any failure the folder goes again and
// nothing is listed.
std::expected<void, std::string> write_new_job(const fs::path& jobs_root,
                                               const CreatedJobDir& created,
                                               const KestrinJobBundle& bundle,
                                               const std::vector<SourceSnapshot>& sources);
// The same for a new PDF job whose "source.pdf" is already in `created.dir`
// (copied there by the import, which checked that very copy).
std::expected<void, std::string> write_new_pdf_job(const fs::path& jobs_root,
                                                   const CreatedJobDir& created,
                                                   const KestrinJobBundle& bundle,
                                                   const PdfSourceDescriber& describe);

// A PDF job: clears stale PDF artefacts, copies the PDF to "source.pdf", has it
// described, then writes "document.json", "segments.json", "pdf_source.json",
// the revisions, the translation files and the index entry, last.
std::expected<void, std::string> write_job_bundle_pdf(const kestrin_shell::AppHandle& app,
                                                      const KestrinJobBundle& bundle,
                                                      const fs::path& source_pdf,
                                                      const PdfSourceDescriber& describe);
std::expected<void, std::string> write_job_bundle_pdf_in(const fs::path& jobs_root,
                                                         const KestrinJobBundle& bundle,
                                                         const fs::path& source_pdf,
                                                         const PdfSourceDescriber& describe);

// Clears the PDF caches and state files of a job directory (the first step of
// writing a PDF bundle).
std::expected<void, std::string> cleanup_pdf_translation_artifacts(const fs::path& job_dir);

// "source.pdf" in the job directory; nothing is created or checked.
std::expected<fs::path, std::string> cached_pdf_source_path(const kestrin_shell::AppHandle& app,
                                                            std::string_view job_id);
// "exports/translated.pdf" in the job directory; nothing is created or checked.
std::expected<fs::path, std::string> translated_pdf_output_path(const kestrin_shell::AppHandle& app,
                                                                std::string_view job_id);

}  // namespace kestrin_store::store
