/*
 * Takes the results a worker reports for a chunk of PDF pages and makes them lasting: the
 * single-page PDF is checked and copied into the job folder, the page state is updated and saved,
 * and progress and timeline events follow. PdfPageCommitter::commit filters out foreign and
 * repeated pages, then calls commit_pdf_page_result, which installs the file through
 * commit_pdf_page_artifact before it touches the record. A refusal goes to reject, which keeps the
 * first error and decides what the page's record may lose. Run totals are shared through atomic
 * counters, and the first error is guarded by a mutex.
 */
#include "kestrin_jobs/pdf_page_commit.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/text.h"
#include "pdf/diagnostics.h"
#include "pdf/page_assemble.h"
#include "pdf/progress.h"
#include "store/path.h"

namespace kestrin_jobs {

namespace page_state = kestrin_pdf::page_state;
namespace diagnostics = kestrin_pdf::diagnostics;
namespace atomic_file = kestrin_common::atomic_file;
using Json = nlohmann::ordered_json;

namespace {

std::string system_message(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// True when `file` is a regular file (not a link) strictly inside `dir`, and
// no folder between them is a link: the worker's output of this window, and
// nothing a worker (or anyone who wrote into the window's folder) could point
// elsewhere.
bool regular_file_inside(const fs::path& dir, const fs::path& file) {
  if (!file.is_absolute()) return false;
  const fs::path base = dir.lexically_normal();
  // Yields the part of the file's path after the folder's components. With the folder /j/chunk,
  // the file /j/chunk/p1.pdf leaves "p1.pdf", while /j/chunk2/p1.pdf does not match, because whole
  // components are compared and not characters. An empty rest means the path is the folder itself.
  const auto rest = kestrin_store::path::rest_after_components(file, base);
  if (!rest || *rest == file.end()) return false;
  for (auto it = *rest; it != file.end(); ++it) {
    // A path such as /j/chunk/../x.pdf starts with the right components and still leads out of the
    // folder, so dot components are refused rather than resolved.
    if (*it == ".." || *it == ".") return false;
  }
  if (!kestrin_store::path::no_link_below(base, file)) return false;
  std::error_code ec;
  // symlink_status does not follow a link at the last component, so a link to a regular file is
  // refused as well.
  return fs::is_regular_file(fs::symlink_status(file, ec));
}

// True when the page's first record is a translation of an earlier run that a
// failed result of this run must leave in place: translated, with its file or
// as a page without text.
bool keeps_earlier_translation(const PdfPageTranslationState& state, std::uint32_t page,
                               std::string_view run_id) {
  for (const auto& record : state.pages) {
    if (record.page_number != page) continue;
    // The run id matters: a record written by this same run is not an earlier translation and may
    // be overwritten with the failure. Only the page's first record is judged, the same one that
    // reject() then updates.
    return record.status == "translated" && record.last_run_id != run_id &&
           (record.translated_pdf_path.has_value() || record.result_kind == "no_text");
  }
  return false;
}

// Telling the interface and the timeline about a page: a listener that
// throws is a failure of the telling, never of the page, which is installed
// and recorded already (or failed for its own reason).
template <class Tell>
void announce(Tell&& tell) noexcept {
  // The function is noexcept, so an exception that got past this catch would end the program.
  try {
    tell();
  } catch (...) {
  }
}

// Adds in 64 bits and stops at the largest 32-bit value, so that huge counts cannot wrap round to
// a small sum that happens to match: 4294967295 + 1 stays 4294967295 instead of becoming 0.
std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(sum);
}

}  // namespace

void emit_pdf_page_progress(const kestrin_shell::AppHandle& app,
                            const PdfPageProgressPayload& payload) {
  // The result of emit is dropped on purpose: a page's outcome does not depend on whether the
  // interface heard of it.
  announce([&] { (void)app.emit(kPdfPageProgressEvent, payload); });
}

void emit_pdf_page_progress_for_run(const kestrin_shell::AppHandle& app, std::string_view job_id,
                                    std::string_view target_lang, std::string_view run_id,
                                    std::uint32_t page_number, std::string_view status) {
  PdfPageProgressPayload payload;
  payload.job_id = std::string(job_id);
  payload.target_lang = std::string(target_lang);
  payload.run_id = std::string(run_id);
  payload.page_number = page_number;
  payload.status = std::string(status);
  emit_pdf_page_progress(app, payload);
}

// Installs a page in three steps: the artifact is copied beside nothing the reader uses yet, the
// copy is checked, and only then does it take the target's place. A failure in copying or checking
// therefore leaves an earlier page file as it was.
std::expected<void, std::string> commit_pdf_page_artifact(const fs::path& job_dir,
                                                          const fs::path& artifact,
                                                          const fs::path& target) {
  if (!target.has_parent_path()) return std::unexpected(std::string("译文页目标路径无父目录。"));
  if (const auto ec = kestrin_store::path::create_dirs_below(job_dir, target.parent_path())) {
    return std::unexpected(fmt::format("无法创建译文页目录: {}", ec.message()));
  }
  // The copy must be one page before it may replace anything.
  const atomic_file::CopyCheck single_page =
      [](const fs::path& copy) -> std::expected<void, std::string> {
    // Counts the pages of the copy, not of the artifact, so the bytes that were checked are the
    // bytes that get installed. A count of 0 is refused just like a count of 2.
    auto pages = kestrin_pdf::page_assemble::count_pdf_pages_by_tree(copy);
    if (!pages) return std::unexpected(fmt::format("译文页 PDF 无法打开: {}", pages.error()));
    if (*pages != 1) {
      return std::unexpected(fmt::format("译文页 PDF 页数异常: 期望 1 页，实际 {} 页。", *pages));
    }
    return {};
  };
  auto copied = atomic_file::replace_with_checked_copy(artifact, target, single_page);
  if (copied) return {};
  // Each failing stage has its own message. Copy and rename failures carry an errno number that is
  // turned into text, while a failed check already carries the finished message from the lambda
  // above; the rename case leaves the switch for the return below it.
  switch (copied.error().at) {
    case atomic_file::CopyFailure::At::Copy:
      return std::unexpected(
          fmt::format("无法保存译文页临时文件: {}", system_message(copied.error().error)));
    case atomic_file::CopyFailure::At::Check:
      return std::unexpected(std::move(copied.error().message));
    case atomic_file::CopyFailure::At::Rename:
      break;
  }
  return std::unexpected(fmt::format("无法提交译文页: {}", system_message(copied.error().error)));
}

// Checks one result and, when it holds, installs its file and updates the state in memory; saving
// the state is left to the caller. Every error return comes before the first change to the state,
// so a refused result leaves the record for reject() to decide on.
std::expected<PdfCommittedPage, std::string> commit_pdf_page_result(
    const fs::path& job_dir, PdfPageTranslationState& state, std::string_view target_lang,
    std::string_view run_id, const PdfPageResult& r, const fs::path& chunk_dir) {
  const std::uint32_t page = r.page_number;
  if (r.status == "translated") {
    // Each source unit must be either translated or fallen back to the original: 10 units with 8
    // and 2 pass, with 8 and 1 they are refused. A source count of 0 skips the comparison.
    if (r.source_unit_count != 0 &&
        r.source_unit_count != saturating_sum(r.translated_unit_count, r.fallback_unit_count)) {
      return std::unexpected(fmt::format(
          "PDF 第 {} 页渲染单元数量不一致：期望 {}，译文 {}，原文回退 {}。", page,
          r.source_unit_count, r.translated_unit_count, r.fallback_unit_count));
    }
    // Units with an empty translation or broken placeholders must be among the fallbacks. One
    // empty and two mismatched against 2 fallbacks gives 3 > 2 and is refused. The cast makes the
    // sum 64 bits wide, so it cannot wrap at 32.
    if (static_cast<std::uint64_t>(r.empty_translation_count) + r.placeholder_mismatch_count >
        r.fallback_unit_count) {
      return std::unexpected(fmt::format("PDF 第 {} 页报告了未回退的无效译文单元。", page));
    }
    if (!r.artifact_path || kestrin_common::text::trim(*r.artifact_path).empty()) {
      return std::unexpected(
          fmt::format("PDF 第 {} 页已标记 translated，但缺少单页 artifact。", page));
    }
    const fs::path artifact(*r.artifact_path);
    std::error_code ec;
    // Existence is tested before the location, so that a missing file gets its own message instead
    // of being reported as lying outside the folder.
    if (!fs::is_regular_file(fs::symlink_status(artifact, ec))) {
      return std::unexpected(
          fmt::format("PDF 第 {} 页 artifact 不存在或不可读: {}", page, *r.artifact_path));
    }
    if (!regular_file_inside(chunk_dir, artifact)) {
      return std::unexpected(
          fmt::format("PDF 第 {} 页 artifact 不在本批次输出目录内: {}", page, *r.artifact_path));
    }
    // The state records the path relative to the job folder; the absolute target is used just for
    // the installation.
    const std::string relative = page_state::pdf_page_relative_path_for_lang(target_lang, page);
    const fs::path target = job_dir / relative;
    if (auto installed = commit_pdf_page_artifact(job_dir, artifact, target); !installed) {
      return std::unexpected(std::move(installed.error()));
    }
    std::optional<std::uint64_t> output_bytes;
    // The size of the installed file is preferred, and the size the worker reported is used only
    // when the file cannot be measured.
    const auto size = fs::file_size(target, ec);
    if (!ec) {
      output_bytes = static_cast<std::uint64_t>(size);
    } else if (r.artifact_bytes) {
      output_bytes = r.artifact_bytes;
    } else {
      return std::unexpected(
          fmt::format("PDF 第 {} 页 artifact 已提交但无法读取文件大小。", page));
    }
    page_state::upsert_pdf_page_with_run(state, page, "translated", relative, std::nullopt,
                                         std::string(run_id));
    // A single fallback unit is enough for "partial": 9 translated and 1 fallen back is partial,
    // 10 and 0 is translated.
    const std::string kind = r.fallback_unit_count != 0 ? "partial" : "translated";
    page_state::set_pdf_page_result_metadata(state, page, kind, r.source_unit_count,
                                             r.translated_unit_count, r.fallback_unit_count,
                                             r.source_chars, r.translated_chars);
    page_state::set_pdf_page_artifact_metadata(state, page, "fast", output_bytes, std::nullopt);
    return PdfCommittedPage{output_bytes, kind, relative};
  }
  if (r.status == "no_text") {
    // A page without text is finished work, so its status is "translated" too, but it has no path.
    // Code that looks for an artifact must therefore test the path as well as the status.
    page_state::upsert_pdf_page_with_run(state, page, "translated", std::nullopt, std::nullopt,
                                         std::string(run_id));
    page_state::set_pdf_page_result_metadata(state, page, "no_text", r.source_unit_count,
                                             r.translated_unit_count, r.fallback_unit_count,
                                             r.source_chars, r.translated_chars);
    return PdfCommittedPage{std::nullopt, "no_text", std::nullopt};
  }
  if (r.status == "failed") {
    // The worker's own reason is passed on when it gave one; the general message is only a
    // fallback.
    if (r.error) return std::unexpected(*r.error);
    return std::unexpected(fmt::format("PDF 第 {} 页 engine render failed。", page));
  }
  return std::unexpected(fmt::format("PDF 第 {} 页返回未知 PageResult 状态 `{}`。", page, r.status));
}

// The page list decides which results commit() accepts, and the folder is where their artifacts
// must lie; both belong to one chunk, whereas the totals are those of the run.
PdfPageCommitter::PdfPageCommitter(Context context, PdfPageTranslationState& state,
                                   PdfRunCommitTotals& totals,
                                   std::vector<std::uint32_t> chunk_pages, fs::path chunk_dir)
    : context_(std::move(context)),
      state_(state),
      totals_(totals),
      chunk_pages_(std::move(chunk_pages)),
      chunk_dir_(std::move(chunk_dir)) {}

// Returns a copy made under the lock, so the caller can keep it while reject() runs on another
// thread.
std::optional<std::string> PdfPageCommitter::first_error() const {
  std::lock_guard lock(first_error_mutex_);
  return first_error_;
}

std::uint64_t PdfPageCommitter::source_units() const { return source_units_; }

// The order matters: the file is installed and the state updated and written before the totals
// rise and anyone is told, so a listener that reacts to the event finds the page in place.
void PdfPageCommitter::commit(PdfPageResult result) {
  const std::uint32_t page = result.page_number;
  const bool of_chunk =
      std::find(chunk_pages_.begin(), chunk_pages_.end(), page) != chunk_pages_.end();
  if (!of_chunk) {
    // The last argument is false, so the page's record stays untouched: a page of another chunk is
    // not this committer's to change.
    reject(result, fmt::format("PDF 第 {} 页不属于当前批次，已拒绝该页结果。", page), false);
    return;
  }
  // The page is marked as answered before its result is checked, so the first answer counts even
  // if it fails. A repeat is refused without touching what the first one recorded.
  if (!answered_.insert(page).second) {
    reject(result, fmt::format("PDF 第 {} 页重复返回结果，已拒绝。", page), false);
    return;
  }
  // Counted before the checks, so the units of a result that is then refused are included; foreign
  // and repeated results never get this far.
  source_units_ += result.source_unit_count;

  auto committed = commit_pdf_page_result(context_.job_dir, state_, context_.target_lang,
                                          context_.run_id, result, chunk_dir_);
  if (!committed) {
    reject(result, committed.error(), true);
    return;
  }
  // A failed write is carried by the next one: the state in memory goes on.
  (void)page_state::write_pdf_page_translation_state(context_.job_dir, state_);
  // fetch_add returns the value before the addition, so adding the same amount again gives the
  // total as of this page: with 4 pages committed before, count is 5. Chunks that commit at the
  // same time thus each get a different count.
  const std::uint32_t count = totals_.committed_pages.fetch_add(1) + 1;
  const std::uint64_t chars = totals_.translated_chars.fetch_add(result.translated_chars) +
                              result.translated_chars;
  const auto& app = *context_.app;
  announce([&] {
    kestrin_pdf::pdf2zh_invoke::emit_completed_page_progress(
        app, context_.job_id, context_.pages_to_process, count, page, chars);
  });
  PdfPageProgressPayload payload{context_.job_id,        context_.target_lang,
                                 context_.run_id,        page,
                                 "translated",           committed->result_kind,
                                 result.translated_unit_count, result.fallback_unit_count};
  emit_pdf_page_progress(app, payload);
  diagnostics::append_timeline_event(
      context_.job_dir,
      diagnostics::PdfTimelineEvent::create(context_.job_id, "translation", "page.committed")
          .with_run_id(context_.run_id)
          .with_target_lang(context_.target_lang)
          .with_page_number(page)
          .with_details(nlohmann::json{
              {"resultKind", committed->result_kind},
              {"translatedPdfPath", committed->translated_pdf_path
                                        ? nlohmann::json(*committed->translated_pdf_path)
                                        : nlohmann::json()},
              {"outputBytes", committed->output_bytes ? nlohmann::json(*committed->output_bytes)
                                                      : nlohmann::json()},
              {"sourceUnitCount", result.source_unit_count},
              {"translatedUnitCount", result.translated_unit_count},
              {"fallbackUnitCount", result.fallback_unit_count},
              {"sourceChars", result.source_chars},
              {"translatedChars", result.translated_chars}}));
}

// For a page whose failure is known without going through commit(). It adds neither to the
// answered pages nor to the source units, and it records the failure only if the page belongs to
// this chunk.
void PdfPageCommitter::commit_failed(const PdfPageResult& result, const std::string& message) {
  const bool of_chunk = std::find(chunk_pages_.begin(), chunk_pages_.end(),
                                  result.page_number) != chunk_pages_.end();
  reject(result, message, of_chunk);
}

void PdfPageCommitter::reject(const PdfPageResult& result, const std::string& message,
                              bool record_page) {
  {
    std::lock_guard lock(first_error_mutex_);
    // Only the first message is kept, so later failures that follow from it do not hide the cause.
    // The block ends here to release the lock before any file is written.
    if (!first_error_) first_error_ = message;
  }
  const std::uint32_t page = result.page_number;
  if (record_page && keeps_earlier_translation(state_, page, context_.run_id)) {
    // A forced run's new page that fails its checks never costs the page its
    // earlier translation: the file was not replaced, and the record keeps
    // naming it, with the reason this run did not redo it.
    for (auto& record : state_.pages) {
      if (record.page_number != page) continue;
      // Only the reason and the time change; status, path and run id stay those of the earlier
      // translation, so the page can still be shown and exported. No "failed" progress event is
      // sent on this branch.
      record.error = message;
      record.updated_at = kestrin_store::path::timestamp_ms_string();
      break;
    }
    (void)page_state::write_pdf_page_translation_state(context_.job_dir, state_);
  } else if (record_page) {
    // Nothing worth keeping exists for the page, so its record becomes "failed" with no path, and
    // the message is stored as the reason.
    page_state::upsert_pdf_page_with_run(state_, page, "failed", std::nullopt, message,
                                         context_.run_id);
    page_state::set_pdf_page_result_metadata(state_, page, "failed", result.source_unit_count,
                                             result.translated_unit_count,
                                             result.fallback_unit_count, result.source_chars,
                                             result.translated_chars);
    (void)page_state::write_pdf_page_translation_state(context_.job_dir, state_);
    PdfPageProgressPayload payload{context_.job_id,        context_.target_lang,
                                   context_.run_id,        page,
                                   "failed",               std::string("failed"),
                                   result.translated_unit_count, result.fallback_unit_count};
    emit_pdf_page_progress(*context_.app, payload);
  }
  // Written for every refusal, also when the record was left alone, so the timeline shows foreign
  // and repeated results that the page state does not mention.
  diagnostics::append_timeline_event(
      context_.job_dir,
      diagnostics::PdfTimelineEvent::create(context_.job_id, "translation", "page.commitRejected")
          .with_run_id(context_.run_id)
          .with_target_lang(context_.target_lang)
          .with_page_number(page)
          .with_details(nlohmann::json{{"error", message},
                                       {"engineStatus", result.status},
                                       {"sourceUnitCount", result.source_unit_count},
                                       {"translatedUnitCount", result.translated_unit_count},
                                       {"sourceChars", result.source_chars},
                                       {"translatedChars", result.translated_chars},
                                       {"emptyTranslationCount", result.empty_translation_count},
                                       {"placeholderMismatchCount",
                                        result.placeholder_mismatch_count}}));
}

}  // namespace kestrin_jobs
