#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "store/model.h"

// Derived statuses and counts. A job carries the same facts at several levels
// (segments, source files, the summary, blocks, the document's default
// languages) and none of them is kept up to date as segments change; every
// operation that changes segments, files or translation files, and every load
// and listing, recomputes them with these functions before storing or returning
// the records. All work on records in memory, touch no file and never fail.
namespace kestrin_store::document {

using kestrin_store::model::KestrinDocument;
using kestrin_store::model::KestrinJobSummary;
using kestrin_store::model::KestrinSourceFile;
using kestrin_store::model::KestrinTranslationFile;
using kestrin_store::model::Segment;

// A segment without a file id belongs to "file-1".
const std::string& segment_file_key(const Segment& segment);

// The document's files, or one "file-1" derived from the document when it has none.
std::vector<KestrinSourceFile> document_files(const KestrinDocument& document);
// Gives a document without files the derived file.
void ensure_document_files(KestrinDocument& document);
// Job counts and status from all segments ("done", "edited", "skipped" complete).
void sync_job_counts(KestrinJobSummary& job, const std::vector<Segment>& segments);
// The job's `sourceFiles` and `fileCount` from the document's files as stored.
void sync_job_source_files(KestrinJobSummary& job, const KestrinDocument& document);
// Per-file counts and translation status; skipped and blank segments count nowhere.
void sync_document_file_statuses(KestrinDocument& document, const std::vector<Segment>& segments);
// Job counts and status from its source files; no files, no change.
void sync_job_counts_from_source_files(KestrinJobSummary& job);
// Per-file status and counts from the translation file of the file's language.
void sync_document_file_translation_statuses(KestrinDocument& document,
                                             const std::vector<KestrinTranslationFile>& files);
// Block id to copies of its segments, each list sorted by `segmentIndexInBlock`.
std::unordered_map<std::string, std::vector<Segment>> segments_by_block(
    const std::vector<Segment>& segments);
// Each translatable block's translated text and status from its segments.
void apply_segment_translations_to_document(KestrinDocument& document,
                                            const std::vector<Segment>& segments);
// The document's default languages, when all its files agree.
void sync_document_default_language_from_files(KestrinDocument& document);

}  // namespace kestrin_store::document
