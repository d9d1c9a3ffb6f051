#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/path.h"
#include "store/model.h"

// Revisions and history. A revision snapshots the translations that a job's
// segment records in "segments.json" hold for one source file (not the
// translation files) and is appended to "translation_revisions.json"; the
// archiving moves one segment's translation into its own history.
namespace kestrin_store::revisions {

namespace fs = std::filesystem;
using kestrin_store::model::KestrinDocument;
using kestrin_store::model::KestrinJobBundle;
using kestrin_store::model::Segment;
using kestrin_store::model::TranslationRevision;
using kestrin_store::model::TranslationRevisionReason;

// The file's non-blank translations of segments that are not skipped and have a
// non-blank source, or nothing when there is none. Reads and writes no file.
// "当前文件不存在，无法保存历史版本。".
std::expected<std::optional<TranslationRevision>, std::string> create_revision_snapshot(
    std::string_view job_id, std::string_view file_id, std::string_view reason,
    const std::optional<std::vector<std::string>>& scope, const KestrinDocument& document,
    const std::vector<Segment>& segments);

// Appends the segment's non-blank translation, trimmed, to its history with the
// reason "language-change". Changes nothing else; cannot fail.
void archive_segment_translation(Segment& segment, std::string_view run_id);

// Takes a snapshot of the file and appends it to the job's revisions, under the
// store lock. "项目索引不存在，无法保存历史版本。".
std::expected<KestrinJobBundle, std::string> create_translation_revision(
    const fs::path& jobs_root, std::string_view job_id, std::string_view file_id,
    TranslationRevisionReason reason, const std::optional<std::vector<std::string>>& scope);

}  // namespace kestrin_store::revisions

namespace kestrin_store {

// The command: parses `reason` ("历史版本原因不支持。") before any file is read.
std::expected<kestrin_store::model::KestrinJobBundle, std::string> create_kestrin_translation_revision(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& file_id,
    const std::string& reason, const std::optional<std::vector<std::string>>& scope_block_ids);

}  // namespace kestrin_store
