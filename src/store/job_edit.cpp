/*
 * Carries one job edit from open to commit while holding the store lock. The loads fill public
 * records that the caller changes in memory, and a bit mask remembers which files those changes
 * concern. Committing walks the files in a fixed order and clears each bit once its file is
 * written, so a commit can be split in two or repeated.
 */
#include "store/job_edit.h"

#include <array>
#include <utility>

#include "common/try.h"
#include "store/document.h"
#include "store/path.h"
#include "store/translation_files.h"

namespace kestrin_store::store {

namespace {

// Must stay in ascending bit order, because commit_through stops at the first file whose bit is
// above the last one wanted.
constexpr std::array<JobFile, 5> kWriteOrder = {JobFile::Document, JobFile::Segments,
                                                JobFile::Revisions, JobFile::TranslationFiles,
                                                JobFile::Index};

constexpr std::uint8_t bit(JobFile file) { return static_cast<std::uint8_t>(file); }

}  // namespace

JobEdit::JobEdit(StoreLock lock, fs::path jobs_root, fs::path dir, std::string job_id,
                 KestrinJobIndex read_index)
    : index(std::move(read_index)),
      lock_(std::move(lock)),
      jobs_root_(std::move(jobs_root)),
      dir_(std::move(dir)),
      job_id_(std::move(job_id)) {}

std::expected<JobEdit, std::string> JobEdit::open(const fs::path& jobs_root,
                                                  const std::string& job_id) {
  // Taken before the index is read: the whole index is written back later, and a change made by
  // another edit in between would be lost.
  StoreLock lock = lock_store();
  KESTRIN_TRY(fs::path dir, kestrin_store::path::checked_job_dir(jobs_root, job_id));
  KESTRIN_TRY(KestrinJobIndex index, read_index(jobs_root));
  return JobEdit(std::move(lock), jobs_root, std::move(dir), job_id, std::move(index));
}

std::expected<void, std::string> JobEdit::find_summary(std::string_view missing_message) {
  // Qualified so that the free function is called and not this member. The clone keeps the index
  // entry unchanged until the index is written.
  const KestrinJobSummary* found = kestrin_store::store::find_summary(index, job_id_);
  if (found == nullptr) return std::unexpected(std::string(missing_message));
  summary = found->clone();
  return {};
}

std::expected<void, std::string> JobEdit::load_document(DocumentForm form) {
  if (form == DocumentForm::WithDerivedFile) {
    KESTRIN_TRY(document, read_document(dir_));
  } else {
    KESTRIN_TRY(document, read_json<kestrin_store::model::KestrinDocument>(dir_ / "document.json"));
  }
  return {};
}

std::expected<void, std::string> JobEdit::load_segments() {
  KESTRIN_TRY(segments, read_segments(dir_));
  return {};
}

std::expected<void, std::string> JobEdit::load_revisions() {
  KESTRIN_TRY(revisions, read_translation_revisions(dir_));
  return {};
}

// Call it after load_document and load_segments, since a migration builds on both records.
std::expected<void, std::string> JobEdit::load_translation_files() {
  KESTRIN_TRY(translation_files,
              kestrin_store::translation_files::read_or_migrate_translation_files(dir_, document, segments));
  return {};
}

// The file statuses must come first, as the last call copies the document's files into the
// summary.
void JobEdit::sync_counts() {
  kestrin_store::document::sync_document_file_statuses(document, segments);
  kestrin_store::document::sync_job_counts(summary, segments);
  kestrin_store::document::sync_job_source_files(summary, document);
}

void JobEdit::changed(JobFile file) { changed_ |= bit(file); }

bool JobEdit::is_changed(JobFile file) const { return (changed_ & bit(file)) != 0; }

std::expected<void, std::string> JobEdit::write(JobFile file) {
  switch (file) {
    case JobFile::Document:
      return write_job_json(dir_, dir_ / "document.json", document);
    case JobFile::Segments:
      return write_job_json(dir_, dir_ / "segments.json", segments);
    case JobFile::Revisions:
      return write_translation_revisions(dir_, revisions);
    case JobFile::TranslationFiles:
      return write_translation_files(dir_, translation_files);
    case JobFile::Index:
      // Puts the summary into the index in memory first, so an edit that marks the index needs its
      // summary filled.
      replace_index_job(index, summary.clone());
      return write_index(jobs_root_, index);
  }
  return {};
}

// With Document, Segments and Index marked, a call up to Segments writes bits 1 and 2 and leaves
// 16 for the next commit. Re-derived counts land in the document and summary in memory; they are
// stored only if the edit also marks Document and Index.
std::expected<void, std::string> JobEdit::commit_through(JobFile last) {
  if (is_changed(JobFile::Segments)) sync_counts();
  for (const JobFile file : kWriteOrder) {
    if (bit(file) > bit(last)) break;
    if (!is_changed(file)) continue;
    KESTRIN_CHECK(write(file));
    // Cleared only after a successful write, so a failed file and those after it stay marked.
    changed_ &= static_cast<std::uint8_t>(~bit(file));
  }
  return {};
}

std::expected<void, std::string> JobEdit::commit() { return commit_through(JobFile::Index); }

// Moves the records out, so the edit's own records must not be used afterwards. Records that were
// not loaded or filled go out as they stand in memory.
KestrinJobBundle JobEdit::into_bundle() && {
  KestrinJobBundle bundle;
  bundle.schema_version = 1;
  bundle.job = std::move(summary);
  bundle.document = std::move(document);
  bundle.segments = std::move(segments);
  bundle.translation_files = std::move(translation_files);
  bundle.translation_revisions = std::move(revisions);
  return bundle;
}

}  // namespace kestrin_store::store
