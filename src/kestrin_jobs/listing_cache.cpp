/*
 * Decides whether a job's summary in the index still matches the job's three files or has to be
 * derived from them again. A jobs root is first taken up with load_kept; then stamp_job and apply
 * test a job, keep records what a fresh read gave, and save_kept prunes the entries and writes
 * them out. Entries are keyed by job folder, and a second map holds a flag per jobs root saying
 * whether its file is behind memory. Both maps and the clock are guarded by one mutex, which is
 * released for hashing and for reading or writing the stamps file.
 */
#include "kestrin_jobs/listing_cache.h"

#include <fmt/core.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/strict_json.h"
#include "store/kept_stamps.h"

namespace kestrin_jobs::listing_cache {

namespace {

bool settled(const FileStamp& stamp, std::int64_t read_started_ns) {
  return kestrin_common::stamp_settled(stamp, read_started_ns);
}

}  // namespace

// A summary alone does not show whether its counts came from the files, so the caller passes that
// in; apply passes the kept flag, so that both digests cover the same fields.
SyncedFields SyncedFields::of(const kestrin_store::model::KestrinJobSummary& summary, bool counts_set) {
  SyncedFields fields;
  fields.source_files = summary.source_files;
  fields.file_count = summary.file_count;
  if (counts_set) {
    fields.counts = Counts{summary.segment_count, summary.completed_segments,
                           summary.failed_segments, summary.status};
  }
  return fields;
}

std::string SyncedFields::digest() const {
  // Every listing takes the digest of every summary it finds kept, so it is a
  // fast hash rather than a cryptographic one: it only has to tell a summary
  // changed by mistake or by another writer from the one kept, and a digest
  // that differs (another build's, say) only costs the job a second read.
  std::string text = kestrin_common::strict_json::compact_text(source_files);
  // The bars keep neighbouring numbers apart: file count 1 with segment count 12 gives "|1|12|",
  // 11 with 2 gives "|11|2|".
  fmt::format_to(std::back_inserter(text), "|{}|", file_count);
  if (counts) {
    fmt::format_to(std::back_inserter(text), "{}|{}|{}|{}", counts->segment_count,
                   counts->completed_segments, counts->failed_segments, counts->status);
  } else {
    text += '-';
  }
  return fmt::format("{:016x}", std::hash<std::string_view>{}(text));
}

JobStamps stamp_job(const fs::path& job_dir) {
  using kestrin_common::stamp_file;
  // The order follows the members of JobStamps; load_kept and save_kept rely on the same order on
  // disk.
  return {stamp_file(job_dir / "document.json"), stamp_file(job_dir / "segments.json"),
          stamp_file(job_dir / "translation_files.json")};
}

ListingCache::ListingCache() : clock_(kestrin_common::realtime_ns) {}

std::optional<bool> ListingCache::apply(const fs::path& job_dir, const JobStamps& stamps,
                                        const kestrin_store::model::KestrinJobSummary& summary) const {
  bool counts_set = false;
  std::string digest;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(job_dir.native());
    if (it == entries_.end() || it->second.stamps != stamps) return std::nullopt;
    counts_set = it->second.counts_set;
    digest = it->second.digest;
  }
  if (SyncedFields::of(summary, counts_set).digest() != digest) return std::nullopt;
  // A match shows in the optional holding a value, not in the bool, which is false.
  return false;
}

void ListingCache::keep(const fs::path& job_dir, const JobStamps& stamps,
                        const SyncedFields& fields, std::int64_t read_started_ns) {
  // One unsettled file drops the whole entry: a further write could leave its stamp unchanged, and
  // apply would then match outdated fields.
  const bool trusted = settled(stamps.document, read_started_ns) &&
                       settled(stamps.segments, read_started_ns) &&
                       settled(stamps.translation_files, read_started_ns);
  std::optional<Entry> entry;
  if (trusted) entry = Entry{stamps, fields.counts.has_value(), fields.digest()};
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(job_dir.native());
  if (!entry) {
    if (it == entries_.end()) return;
    entries_.erase(it);
  } else if (it == entries_.end()) {
    entries_.emplace(job_dir.native(), std::move(*entry));
  } else if (it->second == *entry) {
    // An equal entry leaves the root unmarked, so a listing that learnt nothing new does not
    // rewrite the file.
    return;
  } else {
    it->second = std::move(*entry);
  }
  mark_dirty(job_dir);
}

// Uses find rather than operator[], because an inserted root would count as loaded and load_kept
// would skip its file.
void ListingCache::mark_dirty(const fs::path& job_dir) {
  // A jobs root not taken up yet is written by its first listing anyway.
  const auto it = loaded_dirty_.find(job_dir.parent_path().native());
  if (it != loaded_dirty_.end()) it->second = true;
}

void ListingCache::forget(const fs::path& job_dir) {
  std::lock_guard lock(mutex_);
  if (entries_.erase(job_dir.native()) > 0) mark_dirty(job_dir);
}

// Both maps go together: with the root still marked as loaded, load_kept would return early and
// the entries would stay empty.
void ListingCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  loaded_dirty_.clear();
}

namespace {

constexpr std::string_view kCountsSet = "counts-";

// Job folders are known by their full path; their jobs root is its parent.
std::string root_key(const fs::path& jobs_root) {
  // Appending a name and taking the parent drops a trailing slash, so "/data/jobs/" and
  // "/data/jobs" give one key.
  return (jobs_root / "job").parent_path().native();
}
constexpr std::string_view kFilesOnly = "files-";

}  // namespace

void ListingCache::load_kept(const fs::path& jobs_root) {
  {
    std::lock_guard lock(mutex_);
    if (loaded_dirty_.contains(root_key(jobs_root))) return;
  }
  kestrin_store::kept_stamps::KeptJobs kept = kestrin_store::kept_stamps::read_kept(jobs_root / kListingStampsFile);
  std::lock_guard lock(mutex_);
  loaded_dirty_.emplace(root_key(jobs_root), false);
  for (auto& [id, job] : kept) {
    // An entry with another number of stamps or an unknown tag is skipped, which only means that
    // job is read again.
    if (job.stamps.size() != 3) continue;
    Entry entry;
    entry.stamps = {job.stamps[0], job.stamps[1], job.stamps[2]};
    if (job.tag.starts_with(kCountsSet)) {
      entry.counts_set = true;
      entry.digest = job.tag.substr(kCountsSet.size());
    } else if (job.tag.starts_with(kFilesOnly)) {
      entry.digest = job.tag.substr(kFilesOnly.size());
    } else {
      continue;
    }
    // What this process learnt itself stands over what an earlier run kept.
    entries_.emplace((jobs_root / id).native(), std::move(entry));
  }
}

void ListingCache::save_kept(const fs::path& jobs_root,
                             const std::vector<kestrin_store::model::KestrinJobSummary>& listed) {
  const std::string root = root_key(jobs_root);
  std::unordered_set<std::string_view> ids;
  // The set holds views into the strings of `listed`, which must stay unchanged during the call.
  for (const auto& job : listed) ids.insert(job.id);
  kestrin_store::kept_stamps::KeptJobs kept;
  {
    std::lock_guard lock(mutex_);
    bool& dirty = loaded_dirty_[root];
    // Jobs gone from the index are forgotten.
    for (auto it = entries_.begin(); it != entries_.end();) {
      const fs::path job_dir(it->first);
      if (job_dir.parent_path().native() == root && !ids.contains(job_dir.filename().native())) {
        it = entries_.erase(it);
        dirty = true;
      } else {
        ++it;
      }
    }
    if (!dirty) return;
    for (const auto& [dir, entry] : entries_) {
      const fs::path job_dir(dir);
      if (job_dir.parent_path().native() != root) continue;
      kept.emplace(
          job_dir.filename().string(),
          kestrin_store::kept_stamps::Kept{
              {entry.stamps.document, entry.stamps.segments, entry.stamps.translation_files},
              std::string(entry.counts_set ? kCountsSet : kFilesOnly) + entry.digest});
    }
    // Reset before the write, still under the lock, so that a change made by another thread during
    // the write marks the root again and is not lost.
    dirty = false;
  }
  if (auto written = kestrin_store::kept_stamps::write_kept(jobs_root / kListingStampsFile, kept); !written) {
    std::fprintf(stderr, "[jobs] the listing could not keep its stamps: %s\n",
                 written.error().c_str());
    std::lock_guard lock(mutex_);
    // The next save_kept tries again, even if no entry changes until then.
    loaded_dirty_[root] = true;
  }
}

std::int64_t ListingCache::now_ns() const {
  std::lock_guard lock(mutex_);
  // The clock runs with the mutex held, so it must not call back into the cache.
  return clock_();
}

void ListingCache::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  // An empty clock restores the real one.
  clock_ = clock ? std::move(clock) : Clock(kestrin_common::realtime_ns);
}

ListingCache& listing_cache() {
  static ListingCache cache;
  return cache;
}

}  // namespace kestrin_jobs::listing_cache
