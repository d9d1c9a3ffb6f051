/*
 * Copies the current translations of one source file into a timestamped revision, and one
 * segment's translation into that segment's own history. The command at the end parses the reason,
 * resolves the jobs root and calls create_translation_revision, which loads the job through a
 * JobEdit and hands its document and segments to create_revision_snapshot. The snapshot step works
 * in memory only; a new revision is stored when the edit is committed.
 */
#include "store/revisions.h"

#include <algorithm>

#include "common/text.h"
#include "common/try.h"
#include "store/job_edit.h"
#include "store/path.h"
#include "store/store.h"
#include "store/document.h"

namespace kestrin_store::revisions {

namespace text = kestrin_common::text;

std::expected<std::optional<TranslationRevision>, std::string> create_revision_snapshot(
    std::string_view job_id, std::string_view file_id, std::string_view reason,
    const std::optional<std::vector<std::string>>& scope, const KestrinDocument& document,
    const std::vector<Segment>& segments) {
  // Kept in a local because the iterator found below points into this vector and is read again
  // when the languages are chosen.
  const auto files = kestrin_store::document::document_files(document);
  const auto file = std::find_if(files.begin(), files.end(),
                                 [&](const kestrin_store::model::KestrinSourceFile& f) { return f.id == file_id; });
  if (file == files.end()) return std::unexpected(std::string("当前文件不存在，无法保存历史版本。"));

  std::unordered_map<std::string, std::string> translations;
  for (const auto& segment : segments) {
    if (kestrin_store::document::segment_file_key(segment) != file_id) continue;
    if (segment.status == "skipped") continue;
    if (text::is_blank(segment.source_text)) continue;
    if (!segment.translated_text || text::is_blank(*segment.translated_text)) continue;
    // Keyed by segment id, so when two records share an id the later one wins.
    translations.insert_or_assign(segment.id, std::string(text::trim(*segment.translated_text)));
  }
  // An empty optional counts as success, so callers must tell it apart from the error above.
  if (translations.empty()) return std::optional<TranslationRevision>{};

  // Read once, so that the number ending the id and created_at agree.
  const std::string now = kestrin_store::path::timestamp_ms_string();
  TranslationRevision revision;
  revision.id = std::string(job_id) + "-" + std::string(file_id) + "-" + now;
  revision.job_id = std::string(job_id);
  revision.file_id = std::string(file_id);
  revision.created_at = now;
  // A language set on the file wins over the document's, for source and target alike.
  revision.source_lang = file->source_lang ? file->source_lang : document.source_lang;
  revision.target_lang = file->target_lang ? *file->target_lang : document.target_lang;
  revision.reason = std::string(reason);
  // Recorded as given and not used as a filter: with a scope of one block, the snapshot still
  // holds the translations of the whole file.
  revision.scope_block_ids = scope;
  revision.segment_translations = std::move(translations);
  return std::optional<TranslationRevision>(std::move(revision));
}

void archive_segment_translation(Segment& segment, std::string_view run_id) {
  if (!segment.translated_text || text::is_blank(*segment.translated_text)) return;
  const std::string now = kestrin_store::path::timestamp_ms_string();
  kestrin_store::model::TranslationHistoryEntry entry;
  entry.id = segment.id + "-history-" + now;
  entry.run_id = std::string(run_id);
  entry.translated_text = std::string(text::trim(*segment.translated_text));
  entry.created_at = now;
  // Taken from the segment as it stands, so a caller that switches its language must archive
  // first, or the old text would be filed under the new language.
  entry.source_lang = segment.source_lang;
  entry.target_lang = segment.target_lang;
  entry.reason = std::string(TranslationRevisionReason(TranslationRevisionReason::LanguageChange).as_str());
  segment.translation_history.push_back(std::move(entry));
}

std::expected<KestrinJobBundle, std::string> create_translation_revision(
    const fs::path& jobs_root, std::string_view job_id, std::string_view file_id,
    TranslationRevisionReason reason, const std::optional<std::vector<std::string>>& scope) {
  // From reading the index to writing it back: the revisions file and the index
  // are shared with every other writer of this job and of the job list.
  KESTRIN_TRY(kestrin_store::store::JobEdit edit, kestrin_store::store::JobEdit::open(jobs_root, std::string(job_id)));
  KESTRIN_CHECK(edit.find_summary("项目索引不存在，无法保存历史版本。"));
  // The reads of a load (`store::read_job_files`), in its order.
  KESTRIN_CHECK(edit.load_document());
  KESTRIN_CHECK(edit.load_segments());
  edit.sync_counts();
  KESTRIN_CHECK(edit.load_revisions());
  KESTRIN_CHECK(edit.load_translation_files());

  auto snapshot = create_revision_snapshot(job_id, file_id, reason.as_str(), scope,
                                           edit.document, edit.segments);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // With nothing translated, no revision is added and commit is not called, yet the caller still
  // gets the loaded bundle as a normal result.
  if (*snapshot) {
    edit.revisions.push_back(std::move(**snapshot));
    edit.changed(kestrin_store::store::JobFile::Revisions);
    edit.changed(kestrin_store::store::JobFile::Index);
    KESTRIN_CHECK(edit.commit());
  }
  return std::move(edit).into_bundle();
}

}  // namespace kestrin_store::revisions

namespace kestrin_store {

std::expected<kestrin_store::model::KestrinJobBundle, std::string> create_kestrin_translation_revision(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& file_id,
    const std::string& reason, const std::optional<std::vector<std::string>>& scope_block_ids) {
  auto parsed = kestrin_store::model::TranslationRevisionReason::from_str(reason);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Resolving may create the jobs folder, so it waits until the reason has been accepted.
  KESTRIN_TRY(const std::filesystem::path root, jobs.resolve());
  return kestrin_store::revisions::create_translation_revision(root, job_id, file_id, *parsed, scope_block_ids);
}

}  // namespace kestrin_store
