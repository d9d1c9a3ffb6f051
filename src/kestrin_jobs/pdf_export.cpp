#include "kestrin_jobs/pdf_export.h"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/text.h"
#include "common/try.h"
#include "pdf/page_assemble.h"
#include "pdf/page_state.h"
#include "pdf/rasterize.h"
#include "store/job_edit.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_jobs::pdf_export {

namespace fs = std::filesystem;
namespace pdf = kestrin_pdf;
namespace text = kestrin_common::text;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Exports take turns: the assembled file in "exports" is shared by every
// export of a job, so two at once could copy each other's language.
std::mutex& export_turn() {
  static std::mutex turn;
  return turn;
}

// What the answer adds when the source's navigation was malformed past what
// the assembly follows, so the user knows why the file's bookmarks or links
// differ from the source's; empty otherwise.
std::string navigation_notice(const pdf::page_assemble::AssemblyReport& report) {
  if (!report.any_left_out()) return {};
  std::vector<std::string> parts;
  if (report.outline_left_out) parts.emplace_back("书签");
  if (report.named_destinations_left_out) parts.emplace_back("命名目标");
  if (report.links_left_out > 0) parts.push_back(fmt::format("{} 个链接", report.links_left_out));
  return fmt::format("源 PDF 的{}结构异常（循环或层级过深），导出的文件已省略这部分导航。",
                     fmt::join(parts, "、"));
}

}  // namespace

std::string resolve_pdf_target_lang(const kestrin_store::model::KestrinJobBundle& bundle,
                                    const std::optional<std::string>& target_lang) {
  if (target_lang && !text::is_blank(*target_lang)) return std::string(text::trim(*target_lang));
  if (!bundle.document.files.empty() && bundle.document.files.front().target_lang) {
    return *bundle.document.files.front().target_lang;
  }
  return bundle.document.target_lang;
}

std::expected<export_::KestrinExportResult, std::string> export_kestrin_translated_pdf(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    const std::optional<std::string>& target_lang, const std::string& target_path) {
  KESTRIN_TRY(const fs::path source_pdf, kestrin_store::store::cached_pdf_source_path(app, job_id));
  auto page_count = pdf::rasterize::count_pages(app, source_pdf);
  if (!page_count) return std::unexpected(page_count.error().user_message());
  KESTRIN_TRY(const fs::path jobs_root, kestrin_store::path::jobs_root(app));
  KESTRIN_TRY(const fs::path job_dir, kestrin_store::path::checked_job_dir(jobs_root, job_id));
  // Nothing is written before the target is known to lie outside the store.
  KESTRIN_CHECK(export_::refuse_store_target(jobs_root, target_path, kestrin_store::path::own_data_dirs(app)));
  KESTRIN_TRY(const kestrin_store::model::KestrinJobBundle bundle,
              kestrin_common::message_only(kestrin_store::store::load_job_bundle(jobs_root, job_id)));
  const std::string lang = resolve_pdf_target_lang(bundle, target_lang);

  const std::lock_guard turn(export_turn());
  KESTRIN_TRY(const auto state,
              pdf::page_state::read_pdf_page_translation_state(job_dir, *page_count, lang));
  KESTRIN_TRY(const fs::path output, kestrin_store::store::translated_pdf_output_path(app, job_id));
  // The assembled file is written inside the job like every other file of
  // it: never through a link (an "exports" folder that points elsewhere).
  KESTRIN_CHECK(kestrin_store::store::check_job_write_target(job_dir, output));
  if (const auto ec = kestrin_store::path::create_dirs_below(job_dir, output.parent_path())) {
    return std::unexpected(fmt::format("无法创建导出目录: {}", ec.message()));
  }
  // With the pack's faces at hand, the pages' subsets of each added face
  // become one subset for the whole document.
  KESTRIN_TRY(const pdf::page_assemble::AssemblyReport assembled,
              pdf::page_assemble::assemble_pdf_with_page_translations(
                  source_pdf, job_dir, state, output,
                  {.font_dirs = pdf::page_assemble::layout_pack_font_dirs(app)}));

  const fs::path target(target_path);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("无法创建导出目录: {}", ec.message()));
  }
  auto copied = kestrin_common::atomic_file::copy_with_unique_temp(output, target);
  if (!copied) {
    return std::unexpected(fmt::format("复制翻译后 PDF 失败: {}", errno_text(copied.error())));
  }

  // The user's file is in place from here: a failure to record the export
  // says so rather than reporting the export as failed.
  const std::string shown_target = text::to_utf8_lossy(target.native());
  auto edit = kestrin_store::store::JobEdit::open(jobs_root, job_id);
  if (!edit) return std::unexpected(export_::recorded_export_failure(shown_target, edit.error()));
  if (auto found = edit->find_summary("项目索引不存在，无法记录导出状态。"); !found) {
    return std::unexpected(export_::recorded_export_failure(shown_target, found.error()));
  }
  const std::string now = kestrin_store::path::timestamp_ms_string();
  edit->summary.exported_at = now;
  edit->summary.updated_at = now;
  edit->changed(kestrin_store::store::JobFile::Index);
  if (auto committed = edit->commit(); !committed) {
    return std::unexpected(export_::recorded_export_failure(shown_target, committed.error()));
  }

  export_::KestrinExportResult result;
  result.job = std::move(edit->summary);
  result.target_path = shown_target;
  result.kind = export_::KestrinExportKind::Translation;
  result.bytes_written = *copied;
  result.files_written = 1;
  result.message = "翻译后 PDF 已导出。" + navigation_notice(assembled);
  return result;
}

std::expected<void, std::string> generate_kestrin_translated_pdf(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    const std::optional<std::string>&, const std::optional<std::string>&,
    const std::optional<std::string>&, const std::optional<std::string>&,
    const std::optional<std::string>&, const std::optional<std::string>&,
    const std::optional<std::string>&, const std::optional<std::uint64_t>&,
    const std::optional<bool>&, PdfTranslationCancelState&) {
  KESTRIN_TRY(const fs::path jobs_root, kestrin_store::path::jobs_root(app));
  KESTRIN_TRY(const kestrin_store::model::KestrinJobBundle bundle,
              kestrin_common::message_only(kestrin_store::store::load_job_bundle(jobs_root, job_id)));
  if (bundle.document.format != "pdf") {
    return std::unexpected(std::string("当前文档不是 PDF，无法生成翻译后 PDF。"));
  }
  KESTRIN_TRY(const fs::path source_pdf, kestrin_store::store::cached_pdf_source_path(app, job_id));
  std::error_code ec;
  if (!fs::exists(source_pdf, ec)) {
    return std::unexpected(std::string("项目缓存里找不到源 PDF，请重新导入。"));
  }
  return std::unexpected(
      std::string("PDF v2 已移除整本 pdf2zh/shim 生成路径；请使用按页 PDF 翻译完成后导出。"));
}

}  // namespace kestrin_jobs::pdf_export
