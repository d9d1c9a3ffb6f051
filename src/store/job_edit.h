#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/model.h"
#include "store/store.h"

// One edit of one job's files under the store lock.
//
// Every edit of a job has the same skeleton: take the store lock, check the
// job's directory, read the index, read what the edit needs, change records in
// memory, re-derive the counts and write back what changed, the index entry
// last. The edits differ in which files they read and in what order (the
// order decides which message a job with several faults answers with) and in
// which files they write: writing a file an edit did not change is not
// harmless, since it would create "translation_revisions.json" where there was
// none, or store a document with the derived file of a job that has none.
//
// So an edit calls the loads it needs itself, in its own order, and says what
// it changed with `changed`; `commit` re-derives the counts when the segments
// changed and writes exactly the changed files, in the one order below. The lock is held from `open` until the JobEdit is destroyed.
//
// A JobEdit belongs to the thread that opened it.
namespace kestrin_store::store {

// The files an edit may write, in the order in which they are written.
enum class JobFile : std::uint8_t {
  Document = 1 << 0,          // "document.json"
  Segments = 1 << 1,          // "segments.json"
  Revisions = 1 << 2,         // "translation_revisions.json"
  TranslationFiles = 1 << 3,  // "translation_files.json"
  Index = 1 << 4,             // the job's summary in the index, always last
};

// How "document.json" is read.
enum class DocumentForm {
  // With one "file-1" derived in memory when it lists no files (read_document).
  WithDerivedFile,
  // As stored: a rewrite of the document keeps a list that is empty.
  AsStored,
};

class JobEdit {
 public:
  // Takes the store lock, checks the job id (`path::checked_job_dir`) and reads
  // the index, with their own messages.
  static std::expected<JobEdit, std::string> open(const fs::path& jobs_root,
                                                  const std::string& job_id);

  JobEdit(JobEdit&&) = default;
  JobEdit& operator=(JobEdit&&) = default;

  // Copies the job's summary out of the index into `summary`; `missing_message`
  // when the index does not list the job.
  std::expected<void, std::string> find_summary(std::string_view missing_message);
  // "document.json" into `document`.
  std::expected<void, std::string> load_document(DocumentForm form = DocumentForm::WithDerivedFile);
  // "segments.json" into `segments`.
  std::expected<void, std::string> load_segments();
  // The revisions into `revisions` (none when the file does not exist).
  std::expected<void, std::string> load_revisions();
  // The translation files into `translation_files`, migrated once from the
  // `document` and `segments` in memory when the job predates them (which
  // writes the migrated list at once).
  std::expected<void, std::string> load_translation_files();

  // Re-derives the document's per-file counts and statuses and the summary's
  // counts, status and source files from the segments.
  void sync_counts();

  // Marks a file as changed by the edit, to be written by the next commit.
  void changed(JobFile file);
  // Writes the changed files in the order of JobFile, after `sync_counts` when
  // the segments changed (a rename changes the document alone and leaves the
  // counts as they are stored). The index entry is the summary put
  // into the index read by `open`. The first failed write ends the commit with
  // its message; a file is written once even when commit is called again.
  std::expected<void, std::string> commit();
  // The same for the changed files up to and including `last`: for an edit
  // that reads what depends on the files written first, and then calls
  // commit for the rest.
  std::expected<void, std::string> commit_through(JobFile last);

  // The job as the edit leaves it (`schemaVersion` 1).
  KestrinJobBundle into_bundle() &&;

  const fs::path& jobs_root() const { return jobs_root_; }
  const fs::path& dir() const { return dir_; }
  const std::string& job_id() const { return job_id_; }

  KestrinJobIndex index;
  KestrinJobSummary summary;
  kestrin_store::model::KestrinDocument document;
  std::vector<kestrin_store::model::Segment> segments;
  std::vector<TranslationRevision> revisions;
  std::vector<KestrinTranslationFile> translation_files;

 private:
  JobEdit(StoreLock lock, fs::path jobs_root, fs::path dir, std::string job_id,
          KestrinJobIndex read_index);

  bool is_changed(JobFile file) const;
  std::expected<void, std::string> write(JobFile file);

  StoreLock lock_;
  fs::path jobs_root_;
  fs::path dir_;
  std::string job_id_;
  std::uint8_t changed_ = 0;
};

}  // namespace kestrin_store::store
