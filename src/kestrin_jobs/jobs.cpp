#include "kestrin_jobs/jobs.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "common/thread_pool.h"
#include "common/try.h"
#include "kestrin_jobs/deletion.h"
#include "kestrin_jobs/listing_cache.h"
#include "store/document.h"
#include "store/job_edit.h"
#include "store/path.h"
#include "store/revisions.h"
#include "store/segmenter.h"
#include "store/store.h"
#include "store/translation_files.h"

namespace kestrin_jobs::jobs {

namespace fs = std::filesystem;
namespace sj = kestrin_common::strict_json;
namespace text = kestrin_common::text;
using kestrin_store::model::KestrinDocument;
using kestrin_store::model::KestrinJobIndex;
using kestrin_store::model::KestrinSourceFile;
using kestrin_store::model::KestrinTranslationFile;
using kestrin_store::model::TranslationRevision;

namespace {

// Brings `summary` in line with the job's document, segments and translation
// files (an error when its list of them cannot be read); answers whether the
// counts and status were set (they pass through for a job without files).
bool sync_listed_summary(
    KestrinJobSummary& summary, KestrinDocument& document, const std::vector<Segment>& segments,
    const std::expected<std::vector<KestrinTranslationFile>, std::string>& files) {
  kestrin_store::document::sync_document_file_statuses(document, segments);
  if (!files) {
    kestrin_store::document::sync_job_counts(summary, segments);
    kestrin_store::document::sync_job_source_files(summary, document);
    return true;
  }
  kestrin_store::document::sync_document_file_translation_statuses(document, *files);
  kestrin_store::document::sync_job_source_files(summary, document);
  const bool counts_set = !summary.source_files.empty();
  kestrin_store::document::sync_job_counts_from_source_files(summary);
  return counts_set;
}

// How the listing dealt with a job it read.
enum class ListedJob {
  AsStored,        // folder gone, or its document or segments unreadable: summary as stored
  Synced,          // summary brought in line with the files
  NeedsMigration,  // no list of translation files yet: migrated under the store lock
};

// Reads one job and brings a copy of its summary in line, into `synced` when
// that changed it. Safe on several threads at once: it reads files and the
// shared index and touches only `synced` and the listing cache. The parsed
// files are dropped before it returns, so a listing holds no more of them
// than it has threads.
ListedJob sync_listed_job(const fs::path& dir, const KestrinJobSummary& stored,
                          const listing_cache::JobStamps& stamps, std::int64_t read_started,
                          std::optional<KestrinJobSummary>& synced) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return ListedJob::AsStored;
  auto document = kestrin_store::store::read_document(dir);
  if (!document) return ListedJob::AsStored;
  auto segments = kestrin_store::store::read_segments(dir);
  if (!segments) return ListedJob::AsStored;
  const fs::path list = dir / "translation_files.json";
  if (!kestrin_store::store::metadata_readable(list)) return ListedJob::NeedsMigration;
  const auto files = kestrin_store::store::read_json<std::vector<KestrinTranslationFile>>(list);
  KestrinJobSummary summary = stored;
  const bool counts_set = sync_listed_summary(summary, *document, *segments, files);
  listing_cache::listing_cache().keep(
      dir, stamps, listing_cache::SyncedFields::of(summary, counts_set), read_started);
  if (summary != stored) synced = std::move(summary);
  return ListedJob::Synced;
}

// Calls `work(i)` for every i below `count`, on up to eight threads; a few
// items are done on the calling thread alone.
void read_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
  const std::size_t threads =
      std::min<std::size_t>({8, std::max(1u, std::thread::hardware_concurrency()), count / 16});
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  const auto loop = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  // Helpers the system cannot start now leave their share to the others.
  std::vector<kestrin_common::SideThread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    auto helper = kestrin_common::SideThread::start(loop);
    if (!helper) break;
    helpers.push_back(std::move(*helper));
  }
  loop();
}

}  // namespace

// ---- Listing ------------------------------------------------------------------------------

namespace {

// The index as the listing answers it: brought in line with the jobs' files,
// and written back when that changed it. Shared with what the store keeps of
// the index, and copied only when a summary changed.
std::expected<std::shared_ptr<const KestrinJobIndex>, std::string> listed_index(
    const kestrin_store::path::JobsRoot& jobs, const PdfRepairHook& pdf_repair) {
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());
  // Before the store lock: each repair takes it for its own index rewrite, and
  // the lock is not held across the repairs' page counting and hashing.
  pdf_repair.repair_listed_jobs();
  const kestrin_store::store::StoreLock lock = kestrin_store::store::lock_store();
  if (auto cleaned = deletion::cleanup_pending_job_deletions(jobs_root); !cleaned) {
    std::fprintf(stderr, "[jobs] pending clean-up failed: %s\n", cleaned.error().c_str());
  }

  KESTRIN_TRY(std::shared_ptr<const KestrinJobIndex> index, kestrin_store::store::read_index_shared(jobs_root));
  listing_cache::ListingCache& cache = listing_cache::listing_cache();
  cache.load_kept(jobs_root);
  // First every job's folder is checked and its files stamped; a job whose
  // files are as a listing (of this run or an earlier one) left them, with
  // its summary as that listing made it, needs no reading.
  struct Pending {
    std::size_t at = 0;
    fs::path dir;
    listing_cache::JobStamps stamps;
    std::int64_t read_started = 0;
    ListedJob outcome = ListedJob::AsStored;
    std::optional<KestrinJobSummary> synced;  // set when the summary changed
  };
  std::vector<Pending> pending;
  for (std::size_t at = 0; at < index->jobs.size(); ++at) {
    const KestrinJobSummary& summary = index->jobs[at];
    auto dir = kestrin_store::path::checked_job_dir(jobs_root, summary.id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const std::int64_t read_started = cache.now_ns();
    listing_cache::JobStamps stamps = listing_cache::stamp_job(*dir);
    if (stamps.document.present && cache.apply(*dir, stamps, summary)) continue;
    pending.push_back(
        {at, std::move(*dir), stamps, read_started, ListedJob::AsStored, std::nullopt});
  }
  // The others are read on several threads (reads only: the store lock held
  // here keeps this process's writers out).
  read_in_parallel(pending.size(), [&](std::size_t i) {
    Pending& job = pending[i];
    job.outcome =
        sync_listed_job(job.dir, index->jobs[job.at], job.stamps, job.read_started, job.synced);
  });
  for (Pending& job : pending) {
    if (job.outcome != ListedJob::NeedsMigration) continue;
    // A job without a list of translation files yet is migrated here, under
    // the store lock, as any reader of the list does.
    auto document = kestrin_store::store::read_document(job.dir);
    if (!document) continue;
    auto segments = kestrin_store::store::read_segments(job.dir);
    if (!segments) continue;
    KestrinJobSummary summary = index->jobs[job.at];
    const auto files =
        kestrin_store::translation_files::read_or_migrate_translation_files(job.dir, *document, *segments);
    const bool counts_set = sync_listed_summary(summary, *document, *segments, files);
    cache.keep(job.dir, job.stamps, listing_cache::SyncedFields::of(summary, counts_set),
               job.read_started);
    if (summary != index->jobs[job.at]) job.synced = std::move(summary);
  }
  cache.save_kept(jobs_root, index->jobs);

  const bool changed = std::any_of(pending.begin(), pending.end(),
                                   [](const Pending& job) { return job.synced.has_value(); });
  // The listing is a read: the index is written back only when the refresh
  // changed a summary (or there is none yet), so a full or read-only disk
  // still shows every job.
  if (!changed && kestrin_store::store::metadata_readable(jobs_root / "index.json")) return index;
  auto updated = std::make_shared<KestrinJobIndex>(*index);
  for (Pending& job : pending) {
    if (job.synced) updated->jobs[job.at] = std::move(*job.synced);
  }
  index = std::move(updated);
  // A listing answers from what it read: a full or read-only disk loses only
  // the refreshed figures on disk, and the next listing writes them.
  if (auto written = kestrin_store::store::write_index_shared(jobs_root, index); !written) {
    std::fprintf(stderr, "[jobs] the refreshed index could not be written: %s\n",
                 written.error().c_str());
  }
  return index;
}

}  // namespace

std::expected<std::vector<KestrinJobSummary>, std::string> list_kestrin_jobs(
    const kestrin_store::path::JobsRoot& jobs, const PdfRepairHook& pdf_repair) {
  KESTRIN_TRY(const std::shared_ptr<const KestrinJobIndex> index, listed_index(jobs, pdf_repair));
  return index->jobs;
}

std::expected<kestrin_common::JsonTextOf<std::vector<KestrinJobSummary>>, std::string>
list_kestrin_jobs_text(const kestrin_store::path::JobsRoot& jobs, const PdfRepairHook& pdf_repair) {
  KESTRIN_TRY(const std::shared_ptr<const KestrinJobIndex> index, listed_index(jobs, pdf_repair));
  // The index file, in the pretty form, is longer than the compact answer: its
  // size makes room for all of it at once, so the answer is never copied as
  // it grows (room not written to takes no memory).
  sj::Writer writer(sj::Form::Compact);
  if (auto root = jobs.resolve()) {
    std::error_code ec;
    const auto size = fs::file_size(*root / "index.json", ec);
    if (!ec) writer.reserve(static_cast<std::size_t>(size));
  }
  sj::write_value(writer, index->jobs);
  return kestrin_common::JsonTextOf<std::vector<KestrinJobSummary>>{writer.take()};
}

std::expected<KestrinJobBundle, kestrin_common::Error> load_kestrin_job(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const PdfRepairHook& pdf_repair,
    const std::optional<KestrinJobWindow>& window) {
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());
  // Jobs of other formats pass the repair untouched.
  pdf_repair.repair_job(job_id);
  if (!window) return kestrin_store::store::load_job_bundle(jobs_root, job_id);
  // Only the window's blocks and segments are kept as the job is read.
  auto bundle = kestrin_store::store::load_job_bundle_window(jobs_root, job_id, window->file_id, window->blocks);
  if (!bundle) return bundle;
  auto cut = cut_to_window(std::move(*bundle), *window);
  if (!cut)
    return kestrin_common::fail(kestrin_common::ErrorCode::NotFound, std::move(cut.error()));
  return std::move(*cut);
}

std::expected<KestrinJobBundle, std::string> cut_to_window(KestrinJobBundle bundle,
                                                           const KestrinJobWindow& window) {
  const auto& files = bundle.document.files;
  if (std::none_of(files.begin(), files.end(),
                   [&](const KestrinSourceFile& f) { return f.id == window.file_id; })) {
    return std::unexpected("当前文件不存在。");
  }
  // The blocks are moved, not copied: the whole list is dropped with them.
  std::vector<kestrin_store::model::KestrinBlock> kept;
  std::unordered_set<std::string_view> kept_ids;
  for (auto& block : bundle.document.blocks) {
    if (kept.size() >= window.blocks) break;
    if (!kestrin_store::store::of_file(block.file_id, window.file_id)) continue;
    kept.push_back(std::move(block));
  }
  for (const auto& block : kept) kept_ids.insert(block.id);
  std::erase_if(bundle.segments, [&](const Segment& s) { return !kept_ids.contains(s.block_id); });
  bundle.document.blocks = std::move(kept);
  bundle.translation_revisions.clear();
  return bundle;
}

// ---- Job edits ------------------------------------------------------------------------------

std::expected<std::vector<KestrinJobSummary>, std::string> rename_kestrin_job(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& name) {
  // The name is checked before anything else, the jobs root included.
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) return std::unexpected("项目名不能为空。");
  if (text::scalar_count(trimmed) > 80) return std::unexpected("项目名不能超过 80 个字符。");
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());

  KESTRIN_TRY(kestrin_store::store::JobEdit edit, kestrin_store::store::JobEdit::open(jobs_root, job_id));
  KESTRIN_CHECK(edit.load_document(kestrin_store::store::DocumentForm::AsStored));
  KESTRIN_CHECK(edit.find_summary("项目不存在，无法重命名。"));
  edit.document.filename = trimmed;
  edit.summary.filename = trimmed;
  edit.summary.updated_at = kestrin_store::path::timestamp_ms_string();
  edit.changed(kestrin_store::store::JobFile::Document);
  edit.changed(kestrin_store::store::JobFile::Index);
  KESTRIN_CHECK(edit.commit());
  return std::move(edit.index.jobs);
}

namespace {

// A revision after `previous` (a millisecond timestamp): now, or one past the
// previous one when the clock has not moved on since.
std::string next_revision(const std::string& previous) {
  std::string now = kestrin_store::path::timestamp_ms_string();
  std::uint64_t prev = 0;
  std::uint64_t current = 0;
  const auto [prev_end, prev_ec] =
      std::from_chars(previous.data(), previous.data() + previous.size(), prev);
  const auto [now_end, now_ec] = std::from_chars(now.data(), now.data() + now.size(), current);
  if (prev_ec != std::errc() || prev_end != previous.data() + previous.size() ||
      now_ec != std::errc() || current > prev) {
    return now;
  }
  return std::to_string(prev + 1);
}

}  // namespace

std::expected<KestrinJobBundle, kestrin_common::Error> save_kestrin_segments(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, std::vector<Segment> segments,
    const std::optional<std::string>& base_revision) {
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());
  KESTRIN_TRY(kestrin_store::store::JobEdit edit, kestrin_store::store::JobEdit::open(jobs_root, job_id));
  KESTRIN_CHECK(edit.load_document());
  KESTRIN_CHECK(edit.load_revisions());
  // The translation files follow the segments being saved, not those stored.
  edit.segments = std::move(segments);
  KESTRIN_CHECK(edit.load_translation_files());
  KESTRIN_CHECK(edit.find_summary("项目索引不存在，无法保存翻译结果。"));
  // Checked under the store lock the edit holds, so no other save slips in
  // between the check and the write.
  if (base_revision && *base_revision != edit.summary.updated_at) {
    return kestrin_common::fail(kestrin_common::ErrorCode::Conflict,
                                std::string(kStaleSaveMessage));
  }

  kestrin_store::document::apply_segment_translations_to_document(edit.document, edit.segments);
  edit.summary.updated_at = next_revision(edit.summary.updated_at);
  edit.summary.last_error = std::nullopt;
  edit.changed(kestrin_store::store::JobFile::Document);
  edit.changed(kestrin_store::store::JobFile::Segments);
  edit.changed(kestrin_store::store::JobFile::Index);
  KESTRIN_CHECK(edit.commit());
  return std::move(edit).into_bundle();
}

std::expected<KestrinJobFileDeleteResult, std::string> delete_kestrin_job_file(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& file_id,
    PdfTranslationCancelState& cancel_state) {
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());
  KESTRIN_TRY(kestrin_store::store::JobEdit edit, kestrin_store::store::JobEdit::open(jobs_root, job_id));
  KESTRIN_CHECK(edit.find_summary("项目不存在，无法删除文件。"));
  KESTRIN_CHECK(edit.load_document());
  KESTRIN_CHECK(edit.load_segments());
  KESTRIN_CHECK(edit.load_revisions());
  KestrinDocument& document = edit.document;
  const auto file = std::find_if(document.files.begin(), document.files.end(),
                                 [&](const KestrinSourceFile& f) { return f.id == file_id; });
  if (file == document.files.end()) return std::unexpected("当前文件不存在，无法删除。");

  KestrinJobFileDeleteResult result;
  if (document.files.size() <= 1) {
    // The job's PDF run (if any) owns files in the folder: it is stopped
    // first, as for a deletion of the whole job.
    auto deleted = deletion::delete_job_stopping_writers(jobs_root, job_id, cancel_state);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    result.deleted_job = true;
    result.jobs = std::move(deleted->jobs);
    result.message = "项目只包含一个文件，已删除整个项目。";
    return result;
  }

  const std::string relative = file->relative_path;
  document.files.erase(file);
  std::erase_if(document.blocks,
                [&](const kestrin_store::model::KestrinBlock& b) { return kestrin_store::store::of_file(b.file_id, file_id); });
  std::erase_if(edit.segments,
                [&](const Segment& s) { return kestrin_store::store::of_file(s.file_id, file_id); });
  std::erase_if(edit.revisions, [&](const TranslationRevision& r) { return r.file_id == file_id; });
  std::uint64_t next_block = 1;
  std::uint64_t next_segment = 1;
  kestrin_store::segmenter::renumber_blocks_and_segments(document.blocks, edit.segments, next_block, next_segment);
  kestrin_store::document::apply_segment_translations_to_document(document, edit.segments);
  edit.summary.updated_at = kestrin_store::path::timestamp_ms_string();
  edit.summary.last_error = std::nullopt;

  // The cached source copy. The stored relative path is refused when it holds
  // "." or ".." components, and a linked directory on the way is never followed.
  auto relative_path = kestrin_store::path::path_from_relative(relative);
  if (!relative_path) return std::unexpected(std::move(relative_path.error()));
  const fs::path sources = edit.dir() / "sources";
  const fs::path cached = sources / *relative_path;
  if (auto removed = deletion::remove_unlinked(edit.dir(), cached); !removed) {
    return std::unexpected(
        fmt::format("无法删除源文件缓存 {}: {}", kestrin_store::path::display(cached), removed.error()));
  }
  if (kestrin_store::path::no_link_below(edit.dir(), cached)) {
    if (auto cleaned = kestrin_store::path::cleanup_empty_dirs(cached.parent_path(), sources); !cleaned) {
      return std::unexpected(std::move(cleaned.error()));
    }
  }

  // The document, the segments and the revisions are written before the
  // translation files are read: a job from before translation files is
  // migrated from what remains.
  edit.changed(kestrin_store::store::JobFile::Document);
  edit.changed(kestrin_store::store::JobFile::Segments);
  edit.changed(kestrin_store::store::JobFile::Revisions);
  KESTRIN_CHECK(edit.commit_through(kestrin_store::store::JobFile::Revisions));
  KESTRIN_CHECK(edit.load_translation_files());
  for (const KestrinTranslationFile& tf : edit.translation_files) {
    if (tf.source_file_id != file_id) continue;
    auto segment_file = kestrin_store::translation_files::translation_segments_path(edit.dir(), tf.id);
    if (!segment_file) return std::unexpected(std::move(segment_file.error()));
    if (auto removed = deletion::remove_unlinked(edit.dir(), *segment_file); !removed) {
      return std::unexpected(fmt::format("无法删除译文文件缓存: {}", removed.error()));
    }
  }
  std::erase_if(edit.translation_files,
                [&](const KestrinTranslationFile& tf) { return tf.source_file_id == file_id; });
  edit.changed(kestrin_store::store::JobFile::TranslationFiles);
  edit.changed(kestrin_store::store::JobFile::Index);
  KESTRIN_CHECK(edit.commit());

  result.deleted_job = false;
  result.jobs = edit.index.jobs;
  result.bundle = std::move(edit).into_bundle();
  result.message = "文件已删除。";
  return result;
}

std::expected<KestrinJobBundle, std::string> update_kestrin_job_file_languages(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& file_id,
    const std::optional<std::string>& source_lang_arg, const std::string& target_lang_arg) {
  std::optional<std::string> new_source;
  if (source_lang_arg) {
    const std::string_view trimmed = text::trim(*source_lang_arg);
    if (!trimmed.empty() && trimmed != "auto") new_source = std::string(trimmed);
  }
  // The target language is checked before anything is read.
  auto new_target = kestrin_store::translation_files::normalize_required_lang(target_lang_arg);
  if (!new_target) return std::unexpected(std::move(new_target.error()));
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());

  KESTRIN_TRY(kestrin_store::store::JobEdit edit, kestrin_store::store::JobEdit::open(jobs_root, job_id));
  KESTRIN_CHECK(edit.load_document());
  KESTRIN_CHECK(edit.load_segments());
  KESTRIN_CHECK(edit.load_revisions());
  KESTRIN_CHECK(edit.find_summary("项目索引不存在，无法保存语言设置。"));
  KestrinDocument& document = edit.document;
  const auto file = std::find_if(document.files.begin(), document.files.end(),
                                 [&](const KestrinSourceFile& f) { return f.id == file_id; });
  if (file == document.files.end()) return std::unexpected("当前文件不存在，无法保存语言设置。");

  const std::optional<std::string> old_source =
      file->source_lang ? file->source_lang : document.source_lang;
  const std::string old_target = file->target_lang.value_or(document.target_lang);
  const bool changed = old_source != new_source || old_target != *new_target;

  if (changed) {
    auto snapshot = kestrin_store::revisions::create_revision_snapshot(job_id, file_id, "language-change",
                                                        std::nullopt, document, edit.segments);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    if (*snapshot) edit.revisions.push_back(std::move(**snapshot));
  }

  file->source_lang = new_source;
  file->target_lang = *new_target;
  if (document.files.size() == 1) {
    document.source_lang = new_source;
    document.target_lang = *new_target;
  }
  kestrin_store::document::sync_document_default_language_from_files(document);
  edit.summary.target_lang = document.target_lang;

  const std::string run_id = fmt::format("run-{}", kestrin_store::path::timestamp_ms_string());
  for (Segment& segment : edit.segments) {
    if (!kestrin_store::store::of_file(segment.file_id, file_id)) continue;
    if (changed) kestrin_store::revisions::archive_segment_translation(segment, run_id);
    segment.source_lang = new_source;
    segment.target_lang = *new_target;
    if (changed) {
      segment.translated_text = std::nullopt;
      segment.error = std::nullopt;
      if (segment.status != "skipped") segment.status = "pending";
    }
  }
  if (changed) {
    for (auto& block : document.blocks) {
      if (!kestrin_store::store::of_file(block.file_id, file_id) || !block.should_translate) continue;
      block.translated_text = std::nullopt;
      block.status = "pending";
    }
  }
  edit.summary.updated_at = kestrin_store::path::timestamp_ms_string();
  edit.summary.last_error = std::nullopt;

  // The revisions are written even when the languages did not change. The
  // translation files are read (a job from before them migrated) once the
  // edited document and segments are stored.
  edit.changed(kestrin_store::store::JobFile::Document);
  edit.changed(kestrin_store::store::JobFile::Segments);
  edit.changed(kestrin_store::store::JobFile::Revisions);
  KESTRIN_CHECK(edit.commit_through(kestrin_store::store::JobFile::Revisions));
  KESTRIN_CHECK(edit.load_translation_files());
  edit.changed(kestrin_store::store::JobFile::Index);
  KESTRIN_CHECK(edit.commit());
  return std::move(edit).into_bundle();
}

}  // namespace kestrin_jobs::jobs
