#include "kestrin_jobs/pdf_repair.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include "common/record_fields.h"
#include "common/text.h"
#include "kestrin_jobs/pdf_artifact_repair.h"
#include "kestrin_jobs/pdf_summary.h"
#include "pdf/extract.h"
#include "pdf/page_artifact_compression.h"
#include "pdf/page_state.h"
#include "pdf/rasterize.h"
#include "pdf/run_state.h"
#include "pdf/source_state.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_jobs {

namespace {

namespace fs = std::filesystem;
namespace rf = kestrin_common::record_fields;
namespace sj = kestrin_common::strict_json;
namespace text = kestrin_common::text;
namespace page_state = kestrin_pdf::page_state;
namespace run_state = kestrin_pdf::run_state;
namespace source_state = kestrin_pdf::source_state;
namespace compression = kestrin_pdf::page_artifact_compression;
using kestrin_store::model::KestrinDocument;
using kestrin_store::model::KestrinJobSummary;
using kestrin_store::model::KestrinSourceFile;

constexpr const char* kMissingDirectory = "项目目录不存在，只能从列表移除。";
constexpr const char* kMissingIndexEntry = "项目索引不存在。";
constexpr const char* kMissingSource = "项目缓存里找不到 source.pdf，无法自动恢复 PDF 内容。";
constexpr const char* kRebuiltDocument =
    "document.json 缺失，已从索引和 source.pdf 重建 PDF 文档记录。";

PdfRepairResult unrecoverable(const std::string& job_id, std::string warning) {
  return PdfRepairResult{job_id, false, false, {std::move(warning)}};
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A real folder (not a link to one) at `path`.
bool real_dir_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A record file of the job folder, through no link, and never into a job
// folder that a deletion took away meanwhile.
template <class T>
std::expected<void, std::string> write_job_file(const fs::path& job_dir, std::string_view name,
                                                const T& value) {
  const fs::path target = job_dir / name;
  if (auto checked = kestrin_store::store::check_job_write_target(job_dir, target); !checked) return checked;
  return kestrin_store::store::write_json(target, value, kestrin_store::store::Parents::MustExist);
}

// Writes `text` to `target` unless the file already holds exactly that.
template <class T>
std::expected<void, std::string> write_json_if_changed(const fs::path& target, const T& value,
                                                       const std::string& text) {
  if (regular_file_at(target)) {
    if (auto stored = kestrin_store::store::read_json_text(target); stored && *stored == text) return {};
  }
  return kestrin_store::store::write_json(target, value);
}

// What a job's "source.pdf" tells when it is opened (its page count) and read
// whole (its fingerprint), kept per version of the file: its device, inode,
// size, modification and change times. Every listing, load and snapshot
// repairs the job, and neither answer changes while the file stays the same,
// so a large PDF is not counted and hashed again on every look at the job.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

struct SourceFacts {
  FileIdentity identity;
  std::optional<std::uint32_t> page_count;
  std::optional<std::string> fingerprint;
};

class SourceFactsCache {
 public:
  static SourceFactsCache& shared() {
    static SourceFactsCache cache;
    return cache;
  }

  template <class Member>
  auto find(const fs::path& file, const FileIdentity& identity, Member member)
      -> std::remove_cvref_t<decltype(std::declval<SourceFacts>().*member)> {
    std::lock_guard lock(mutex_);
    const auto it = facts_.find(file);
    if (it == facts_.end() || it->second.identity != identity) return std::nullopt;
    return it->second.*member;
  }

  template <class Member, class Value>
  void remember(const fs::path& file, const FileIdentity& identity, Member member, Value value) {
    std::lock_guard lock(mutex_);
    // A bound, not an eviction policy: the jobs of one user are far fewer.
    if (facts_.size() >= 4096 && !facts_.contains(file)) facts_.clear();
    SourceFacts& facts = facts_[file];
    if (facts.identity != identity) facts = SourceFacts{identity, std::nullopt, std::nullopt};
    facts.*member = std::move(value);
  }

 private:
  std::mutex mutex_;
  std::map<fs::path, SourceFacts> facts_;
};

// Refreshes "pdf_source.json" from the source's bytes; true when written.
std::expected<bool, std::string> refresh_source_metadata(const fs::path& job_dir,
                                                         const fs::path& source,
                                                         std::uint32_t page_count,
                                                         const KestrinJobSummary& summary) {
  auto stored = source_state::read_pdf_source_metadata(job_dir);
  // A file that no longer reads (a hand edit, a disk fault) is derived data:
  // it is rebuilt like a missing one rather than making the job unusable.
  const source_state::PdfSourceMetadata* known = stored && *stored ? &**stored : nullptr;
  const auto same_except_fingerprint = [&](const source_state::PdfSourceMetadata& m) {
    return m.page_count == page_count && m.filename == summary.filename &&
           m.original_path == summary.source_path;
  };
  const auto identity = identity_of(source);
  auto& cache = SourceFactsCache::shared();
  if (known != nullptr && identity && same_except_fingerprint(*known)) {
    if (auto fingerprint = cache.find(source, *identity, &SourceFacts::fingerprint);
        fingerprint && *fingerprint == known->source_fingerprint) {
      return false;
    }
  }
  auto fresh = source_state::build_pdf_source_metadata(source, page_count, summary.filename,
                                                       summary.source_path, summary.created_at);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (identity)
    cache.remember(source, *identity, &SourceFacts::fingerprint, fresh->source_fingerprint);
  if (known != nullptr && same_except_fingerprint(*known) &&
      known->source_fingerprint == fresh->source_fingerprint) {
    return false;
  }
  if (auto written = source_state::write_pdf_source_metadata(job_dir, *fresh); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

struct RepairContext {
  const kestrin_shell::AppHandle& app;
  PdfTranslationCancelState& runs;
  const std::string& job_id;
  const std::optional<std::string>& owned_run_key;
  fs::path jobs_root;
  fs::path job_dir;
  KestrinJobSummary summary;
  std::uint32_t page_count = 0;
  // "translation_files.json" as last read; empty when it could not be read.
  std::vector<kestrin_store::model::KestrinTranslationFile> translation_files;
  std::set<std::string> keep;
  bool repaired = false;
  bool synced = false;
  std::map<std::string, PdfPageTranslationState> page_states;
};

// True when the job's records already hold what a sync of `state` would
// write, so the two shared files need not be read again under the store lock.
bool records_agree(const RepairContext& ctx, const std::string& lang,
                   const PdfPageTranslationState& state) {
  const auto counts = page_state::pdf_page_status_summary(state);
  const std::string file_id = kestrin_store::path::translation_file_id("file-1", lang);
  const auto file =
      std::find_if(ctx.translation_files.begin(), ctx.translation_files.end(),
                   [&](const kestrin_store::model::KestrinTranslationFile& f) { return f.id == file_id; });
  if (file == ctx.translation_files.end() || file->status != counts.status ||
      file->segment_count != counts.source_page_count ||
      file->completed_segments != counts.translated || file->failed_segments != counts.failed) {
    return false;
  }
  if (page_state::pdf_page_language_dir(ctx.summary.target_lang) !=
      page_state::pdf_page_language_dir(lang)) {
    return true;
  }
  // The job's status word is left out: the job list derives it from the same
  // counts in words of its own ("ready" where the sync says "untranslated").
  return !ctx.summary.last_error && ctx.summary.segment_count == counts.source_page_count &&
         ctx.summary.completed_segments == counts.translated &&
         ctx.summary.failed_segments == counts.failed;
}

// A language of a live run of this process, not the caller's: read only.
std::expected<void, std::string> note_live_language(RepairContext& ctx, const std::string& lang) {
  auto run = run_state::read_pdf_run_state(ctx.job_dir, lang);
  if (!run) return std::unexpected(std::move(run.error()));
  if (*run && run_state::PdfTranslationRun::is_live_state((*run)->state) &&
      (*run)->owner_session_id == ctx.runs.owner_session_id()) {
    ctx.keep.insert((*run)->run_id);
  }
  return {};
}

std::expected<void, std::string> repair_language(RepairContext& ctx, const std::string& lang) {
  const std::string key = pdf_run_key(ctx.job_id, lang);
  const bool caller_owns = ctx.owned_run_key && *ctx.owned_run_key == key;
  std::optional<PdfTranslationCancelState::LanguageHold> hold;
  if (!caller_owns) {
    hold = ctx.runs.try_hold_language(key);
    if (!hold) return note_live_language(ctx, lang);
  }

  auto run = run_state::recover_stale_run(ctx.job_dir, lang, ctx.runs.owner_session_id());
  if (!run) return std::unexpected(std::move(run.error()));
  if (*run) {
    if ((*run)->state == "paused") ctx.repaired = true;
    if (run_state::PdfTranslationRun::is_live_state((*run)->state) &&
        (*run)->owner_session_id == ctx.runs.owner_session_id()) {
      ctx.keep.insert((*run)->run_id);
    }
  }

  // A compression pass of this language swaps files under its own names; its
  // temporary files and artifacts are left to it, and so is the page state it
  // rewrites. Holding its key also keeps a new pass from starting meanwhile.
  // The key is taken before the state is read: a state read while a pass still
  // ran and written after it ended would undo what the pass recorded.
  const std::string compression_key = compression::compression_key(ctx.job_id, lang);
  const bool compression_idle = compression::try_register_compression_task(compression_key);
  auto state = page_state::read_pdf_page_translation_state(ctx.job_dir, ctx.page_count, lang);
  if (!state) {
    if (compression_idle) compression::unregister_compression_task(compression_key);
    return std::unexpected(std::move(state.error()));
  }
  if (compression_idle) {
    auto changed = repair_pdf_page_artifacts(ctx.job_dir, *state, lang);
    if (changed && *changed) ctx.repaired = true;
    std::expected<void, std::string> written;
    if (changed) {
      // Rewritten only when the file does not already hold exactly this state.
      const fs::path target =
          ctx.job_dir / ("pdf_pages." + page_state::pdf_page_language_dir(lang) + ".json");
      auto stored = regular_file_at(target) ? kestrin_store::store::read_json_text(target)
                                            : std::expected<std::string, std::string>();
      if (!stored || *stored != sj::write_text(*state, sj::Form::Pretty)) {
        written = page_state::write_pdf_page_translation_state(ctx.job_dir, *state);
      }
    }
    compression::unregister_compression_task(compression_key);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (!written) return std::unexpected(std::move(written.error()));
  }
  hold.reset();

  if (!records_agree(ctx, lang, *state)) {
    auto synced = sync_pdf_page_translation_summary(ctx.jobs_root, ctx.job_id, lang, *state,
                                                    PdfSummarySync::Repair);
    if (!synced) return std::unexpected(std::move(synced.error()));
    ctx.synced = true;
    if (auto files = kestrin_store::store::read_translation_files(ctx.job_dir)) ctx.translation_files = *files;
  }
  if (compression_idle && !caller_owns) {
    compression::schedule_background_compression(ctx.app, ctx.job_id, lang, ctx.page_count,
                                                 std::nullopt);
  }
  ctx.page_states.insert_or_assign(lang, std::move(*state));
  return {};
}

std::vector<std::string> target_langs(const fs::path& job_dir, const KestrinJobSummary& summary,
                                      const std::vector<kestrin_store::model::KestrinTranslationFile>* files) {
  std::set<std::string> found;
  found.insert(summary.target_lang);
  for (const auto& file : summary.source_files) {
    if (file.target_lang) found.insert(*file.target_lang);
  }
  if (files != nullptr) {
    for (const auto& file : *files) found.insert(file.target_lang);
  }
  std::error_code ec;
  fs::directory_iterator it(job_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name)) continue;
    constexpr std::string_view kCurrent = "pdf_pages.";
    constexpr std::string_view kEarlier = "pdf_page_translations.";
    constexpr std::string_view kJson = ".json";
    if (name.size() >= kCurrent.size() + kJson.size() && name.starts_with(kCurrent) &&
        name.ends_with(kJson)) {
      const std::string dir =
          name.substr(kCurrent.size(), name.size() - kCurrent.size() - kJson.size());
      if (dir.find('~') == std::string::npos) {
        found.insert(dir);
      } else if (auto stored = kestrin_store::store::read_json<PdfPageTranslationState>(it->path());
                 stored && page_state::pdf_page_language_dir(stored->target_lang) == dir) {
        // A code that is not its own name: the file says which it is.
        found.insert(stored->target_lang);
      }
    }
    if (name.size() >= kEarlier.size() + kJson.size() && name.starts_with(kEarlier) &&
        name.ends_with(kJson)) {
      found.insert(name.substr(kEarlier.size(), name.size() - kEarlier.size() - kJson.size()));
    }
  }
  std::vector<std::string> langs;
  for (const auto& lang : found) {
    if (text::trim(lang).empty()) continue;
    // A file name without a readable language (every earlier file of a code
    // in another script was "unknown") stands for the job's own language.
    langs.push_back(
        page_state::legacy_pdf_page_language_dir(lang) == "unknown" ? summary.target_lang : lang);
  }
  return langs;
}

std::expected<PdfRepairDetails, std::string> repair_job(
    const kestrin_shell::AppHandle& app, PdfTranslationCancelState& runs, const std::string& job_id,
    const std::optional<std::string>& owned_run_key, const KestrinJobSummary* listed) {
  auto root = kestrin_store::path::jobs_root(app);
  if (!root) return std::unexpected(std::move(root.error()));
  auto job_dir = kestrin_store::path::checked_job_dir(*root, job_id);
  if (!job_dir) return std::unexpected(std::move(job_dir.error()));
  {
    std::error_code ec;
    const auto status = fs::status(*job_dir, ec);
    if (ec || !fs::exists(status))
      return PdfRepairDetails{unrecoverable(job_id, kMissingDirectory), {}};
  }

  KestrinJobSummary summary;
  if (listed != nullptr) {
    summary = *listed;
  } else {
    auto index = kestrin_store::store::read_index(*root);
    if (!index) return std::unexpected(std::move(index.error()));
    const KestrinJobSummary* found = kestrin_store::store::find_summary(*index, job_id);
    if (found == nullptr) return PdfRepairDetails{unrecoverable(job_id, kMissingIndexEntry), {}};
    summary = *found;
  }
  if (summary.format != "pdf")
    return PdfRepairDetails{PdfRepairResult{job_id, false, true, {}}, {}};

  auto source = kestrin_store::store::cached_pdf_source_path(app, job_id);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!regular_file_at(*source)) return PdfRepairDetails{unrecoverable(job_id, kMissingSource), {}};
  auto page_count = count_source_pages(app, *source);
  if (!page_count) return std::unexpected(page_count.error().user_message());

  PdfRepairResult result{job_id, false, true, {}};
  RepairContext ctx{app,         runs, job_id, owned_run_key, *root, *job_dir, summary,
                    *page_count, {},   {},     false,         false, {}};

  bool wrote_segments = false;
  if (!regular_file_at(*job_dir / "segments.json")) {
    auto written = write_job_file(*job_dir, "segments.json", std::vector<kestrin_store::model::Segment>{});
    if (!written) return std::unexpected(std::move(written.error()));
    wrote_segments = true;
  }
  if (!regular_file_at(*job_dir / "document.json")) {
    auto written = write_job_file(*job_dir, "document.json", repair_pdf_document_from_job(summary));
    if (!written) return std::unexpected(std::move(written.error()));
    result.warnings.emplace_back(kRebuiltDocument);
    ctx.repaired = true;
  } else {
    ctx.repaired = wrote_segments;
  }

  auto refreshed = refresh_source_metadata(*job_dir, *source, *page_count, summary);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  if (*refreshed) ctx.repaired = true;

  // The live run's scratch folder stays, whichever language it works on, even
  // one this job has no page state for yet.
  if (const auto live = runs.live_run(); live && live->run_key.starts_with(job_id + ":")) {
    ctx.keep.insert(live->run_id);
  }
  auto files = kestrin_store::store::read_translation_files(*job_dir);
  if (files) ctx.translation_files = *files;
  for (const std::string& lang : target_langs(*job_dir, summary, files ? &*files : nullptr)) {
    if (auto repaired = repair_language(ctx, lang); !repaired) {
      return std::unexpected(std::move(repaired.error()));
    }
  }

  auto cleaned = cleanup_stale_pdf_run_tmp_dirs(*job_dir, ctx.keep);
  if (!cleaned) return std::unexpected(std::move(cleaned.error()));
  if (*cleaned) ctx.repaired = true;

  if (ctx.repaired || ctx.synced) {
    // The index in its canonical form, with what the summary sync changed.
    const kestrin_store::store::StoreLock lock = kestrin_store::store::lock_store();
    auto again = kestrin_store::store::read_index(*root);
    if (!again) return std::unexpected(std::move(again.error()));
    auto written = write_json_if_changed(*root / "index.json", *again,
                                         sj::write_text(*again, sj::Form::Pretty));
    if (!written) return std::unexpected(std::move(written.error()));
  }

  result.repaired = ctx.repaired;
  return PdfRepairDetails{std::move(result), std::move(ctx.page_states)};
}

}  // namespace

KestrinDocument repair_pdf_document_from_job(const KestrinJobSummary& summary) {
  std::string source_lang = "en";
  if (!summary.source_files.empty() && summary.source_files.front().source_lang) {
    source_lang = *summary.source_files.front().source_lang;
  }
  KestrinSourceFile file;
  file.id = "file-1";
  file.filename = summary.source_filename;
  file.relative_path = summary.source_filename;
  file.format = "pdf";
  file.source_lang = source_lang;
  file.target_lang = summary.target_lang;
  file.translation_status = "untranslated";
  file.segment_count = summary.segment_count;
  file.completed_segments = summary.completed_segments;
  file.failed_segments = summary.failed_segments;
  file.translating_segments = 0;

  KestrinDocument document;
  document.schema_version = 1;
  document.id = "document-" + summary.id;
  document.filename = summary.filename;
  document.format = "pdf";
  document.source_lang = source_lang;
  document.target_lang = summary.target_lang;
  document.files.push_back(std::move(file));
  document.extraction_status = "done";
  return document;
}

std::vector<std::string> pdf_target_langs_for_repair(const fs::path& job_dir,
                                                     const KestrinJobSummary& summary) {
  auto files = kestrin_store::store::read_translation_files(job_dir);
  return target_langs(job_dir, summary, files ? &*files : nullptr);
}

std::expected<std::uint32_t, kestrin_pdf::PdfError> count_source_pages(
    const kestrin_shell::AppHandle& app, const fs::path& source) {
  const auto identity = identity_of(source);
  // No source over the import limit became a job: one that grew past it since
  // (a damaged or tampered file, possibly a sparse one of many gigabytes) is
  // refused from its size alone. Opened, its missing cross-reference table
  // would have the renderer scan it whole, on every look at the job.
  if (identity &&
      static_cast<std::uint64_t>(identity->size) > kestrin_pdf::extract::kMaxPdfBytes) {
    return std::unexpected(kestrin_pdf::PdfError::limit_exceeded(
        kestrin_pdf::extract::size_limit_detail(static_cast<std::uint64_t>(identity->size))));
  }
  auto& cache = SourceFactsCache::shared();
  if (identity) {
    if (auto known = cache.find(source, *identity, &SourceFacts::page_count)) return *known;
  }
  auto counted = kestrin_pdf::rasterize::count_pages(app, source);
  if (counted && identity) cache.remember(source, *identity, &SourceFacts::page_count, *counted);
  return counted;
}

std::expected<bool, std::string> cleanup_stale_pdf_run_tmp_dirs(const fs::path& job_dir,
                                                                const std::set<std::string>& keep) {
  const fs::path tmp = job_dir / ".tmp";
  const fs::path runs_dir = tmp / "pdf-runs";
  // Only the job's own folders: a link in their place leads elsewhere.
  if (!real_dir_at(tmp) || !real_dir_at(runs_dir)) return false;
  std::error_code ec;
  fs::directory_iterator it(runs_dir, ec);
  if (ec) return std::unexpected(fmt::format("无法读取 PDF run 临时目录: {}", ec.message()));
  bool removed = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("无法读取 PDF run 临时项: {}", ec.message()));
    const fs::path entry = it->path();
    const std::string name = entry.filename().native();
    if (!text::is_valid_utf8(name) || keep.contains(name)) continue;
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(fmt::format("无法读取 PDF run 临时项: {}", ec.message()));
    if (fs::is_directory(status)) {
      // remove_all removes links inside as links, never what they point to.
      fs::remove_all(entry, ec);
      if (ec) return std::unexpected(fmt::format("无法清理旧 PDF run 临时目录: {}", ec.message()));
      removed = true;
    } else if (fs::is_regular_file(status)) {
      fs::remove(entry, ec);
      if (ec) return std::unexpected(fmt::format("无法清理旧 PDF run 临时文件: {}", ec.message()));
      removed = true;
    }
  }
  fs::directory_iterator again(runs_dir, ec);
  if (ec) return std::unexpected(fmt::format("无法检查 PDF run 临时目录: {}", ec.message()));
  if (again == fs::directory_iterator()) {
    std::error_code ignored;
    fs::remove(runs_dir, ignored);
    if (fs::is_empty(tmp, ignored) && !ignored) fs::remove(tmp, ignored);
  }
  return removed;
}

std::expected<PdfRepairResult, std::string> repair_pdf_job_inner(
    const kestrin_shell::AppHandle& app, PdfTranslationCancelState& runs, const std::string& job_id,
    const std::optional<std::string>& owned_run_key) {
  auto details = repair_job(app, runs, job_id, owned_run_key, nullptr);
  if (!details) return std::unexpected(std::move(details.error()));
  return std::move(details->result);
}

std::expected<PdfRepairDetails, std::string> repair_pdf_job_with_states(
    const kestrin_shell::AppHandle& app, PdfTranslationCancelState& runs,
    const std::string& job_id) {
  return repair_job(app, runs, job_id, std::nullopt, nullptr);
}

std::expected<PdfRepairResult, std::string> repair_kestrin_pdf_job(
    const kestrin_shell::AppHandle& app, const std::string& job_id,
    PdfTranslationCancelState& runs) {
  return repair_pdf_job_inner(app, runs, job_id);
}

PdfRepairHook PdfRepairHook::from_app(const kestrin_shell::AppHandle& app) {
  PdfRepairHook hook;
  hook.app_ = &app;
  hook.runs_ = app.try_state<PdfTranslationCancelState>();
  return hook;
}

void PdfRepairHook::repair_job(const std::string& job_id) const {
  if (app_ == nullptr || runs_ == nullptr) return;
  if (auto repaired = repair_pdf_job_inner(*app_, *runs_, job_id); !repaired) {
    std::fprintf(stderr, "[kestrin-jobs] PDF repair of %s failed: %s\n", job_id.c_str(),
                 repaired.error().c_str());
  }
}

void PdfRepairHook::repair_listed_jobs() const {
  if (app_ != nullptr && runs_ != nullptr) repair_listed_pdf_jobs(*app_, *runs_);
}

void repair_listed_pdf_jobs(const kestrin_shell::AppHandle& app, PdfTranslationCancelState& runs) {
  auto root = kestrin_store::path::jobs_root(app);
  if (!root) return;
  // Shared, not copied: only the PDF jobs' ids are wanted of it.
  auto index = kestrin_store::store::read_index_shared(*root);
  if (!index) return;
  for (const auto& summary : (*index)->jobs) {
    if (summary.format != "pdf") continue;
    if (auto repaired = repair_job(app, runs, summary.id, std::nullopt, &summary); !repaired) {
      std::fprintf(stderr, "[kestrin-jobs] PDF repair of %s failed: %s\n", summary.id.c_str(),
                   repaired.error().c_str());
    }
  }
}

}  // namespace kestrin_jobs
