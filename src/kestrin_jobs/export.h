#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/path.h"
#include "shell/app_handle.h"
#include "store/model.h"

// Export of one source file's translation to a file the user chose, as
// translation only or bilingual, in Markdown or plain text after the source
// file's format. Nothing is written until every segment that needs a
// translation has a finished, non-blank one.
namespace kestrin_jobs::export_ {

namespace fs = std::filesystem;
using kestrin_store::model::KestrinBlock;
using kestrin_store::model::KestrinDocument;
using kestrin_store::model::KestrinJobSummary;
using kestrin_store::model::Segment;
using kestrin_store::model::TranslationSegment;

enum class KestrinExportKind { Translation, Bilingual };
constexpr auto enum_words(std::type_identity<KestrinExportKind>) {
  return kestrin_common::record_fields::words<KestrinExportKind>(
      {{KestrinExportKind::Translation, "translation"}, {KestrinExportKind::Bilingual, "bilingual"}});
}

// "translation" or "bilingual", exactly; anything else is
// "导出类型必须是 translation 或 bilingual。".
std::expected<KestrinExportKind, std::string> parse_export_kind(std::string_view text);
std::string_view export_kind_name(KestrinExportKind kind);

// The answer of both export commands.
struct KestrinExportResult {
  KestrinJobSummary job;
  std::string target_path;
  KestrinExportKind kind = KestrinExportKind::Translation;
  std::uint64_t bytes_written = 0;
  std::uint64_t files_written = 1;
  std::string message = "导出完成。";
};
constexpr auto record_table(std::type_identity<KestrinExportResult>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("KestrinExportResult", rf::field("job", &KestrinExportResult::job),
                   rf::field("targetPath", &KestrinExportResult::target_path),
                   rf::field("kind", &KestrinExportResult::kind),
                   rf::field("bytesWritten", &KestrinExportResult::bytes_written),
                   rf::field("filesWritten", &KestrinExportResult::files_written),
                   rf::field("message", &KestrinExportResult::message));
}

// `own_dirs`: the application's own folders besides the jobs root, which the
// target must lie outside of too (path::own_data_dirs).
std::expected<KestrinExportResult, std::string> export_job_file(
    const fs::path& jobs_root, const std::string& job_id, const std::string& file_id,
    KestrinExportKind kind, const std::string& target_path,
    const std::vector<fs::path>& own_dirs = {});
std::expected<KestrinExportResult, std::string> export_translation_file(
    const fs::path& jobs_root, const std::string& job_id, const std::string& translation_file_id,
    KestrinExportKind kind, const std::string& target_path,
    const std::vector<fs::path>& own_dirs = {});

inline constexpr std::string_view kStoreTargetMessage =
    "不能导出到 Kestrin 的项目数据目录中，请选择其他位置。";
inline constexpr std::string_view kRelativeTargetMessage =
    "导出路径必须是完整的绝对路径，请重新选择导出位置。";

// Refuses an export target that is not an absolute path (it would land
// wherever the application happens to run: kRelativeTargetMessage), and one
// inside the jobs root or any of `own_dirs` (links resolved), where it would
// replace one of the application's own files (kStoreTargetMessage). Paths
// that cannot be resolved are left to the write.
std::expected<void, std::string> refuse_store_target(const fs::path& jobs_root,
                                                     const std::string& target,
                                                     const std::vector<fs::path>& own_dirs = {});

// The message of an export whose file is in place but whose record in the job
// could not be written: the file is the user's now, so the answer says so.
std::string recorded_export_failure(const std::string& target_path, const std::string& error);

// Readiness of a source file's segments and of a translation file's segments.
std::expected<void, std::string> ensure_file_ready_for_export(const std::vector<Segment>& segments);
std::expected<void, std::string> ensure_translation_file_ready_for_export(
    const std::vector<TranslationSegment>& segments);

// The whole exported text of one file.
std::string render_export_blocks(const KestrinDocument& document,
                                 const std::vector<KestrinBlock>& blocks,
                                 const std::vector<Segment>& segments, KestrinExportKind kind,
                                 std::string_view file_format);
// One block's text; `groups` are the file's segments by block id.
std::string render_export_block(const KestrinDocument& document, const KestrinBlock& block,
                                const std::unordered_map<std::string, std::vector<Segment>>& groups,
                                KestrinExportKind kind, std::string_view file_format);
// The translation with its Markdown marker put back.
std::string render_translation_block(const KestrinBlock& block, const std::string& translation,
                                     std::string_view file_format);
// The block's style "marker", or the empty text.
std::string style_marker(const KestrinBlock& block);

// ---- The commands ----------------------------------------------------------------

// The kind is checked ("导出类型必须是 translation 或 bilingual。") before any file
// is read or the jobs root is resolved.
std::expected<KestrinExportResult, std::string> export_kestrin_job_file(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& file_id,
    const std::string& kind, const std::string& target_path);
std::expected<KestrinExportResult, std::string> export_kestrin_translation_file(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& translation_file_id,
    const std::string& kind, const std::string& target_path);
// The save dialog; the chosen path or nothing.
std::expected<std::optional<std::string>, std::string> pick_kestrin_export_path(
    const kestrin_shell::AppHandle& app, const std::string& default_filename,
    const std::string& format);

}  // namespace kestrin_jobs::export_
