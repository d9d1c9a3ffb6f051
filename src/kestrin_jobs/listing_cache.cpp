#include "kestrin_jobs/listing_cache.h"

#include <algorithm>
#include <utility>

namespace kestrin_jobs::listing_cache {

namespace {

// File times come from a clock that ticks every few milliseconds (a jiffy) and
// may lag the precise clock by one tick; a file whose times are at least this
// much older than the moment its stamp was taken cannot be rewritten within
// the same tick of its recorded times any more.
constexpr std::int64_t kSettleNs = 100'000'000;

std::int64_t ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStamp stamp_file(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  FileStamp stamp;
  stamp.present = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modified_ns = ns_of(info.st_mtim);
  stamp.changed_ns = ns_of(info.st_ctim);
  return stamp;
}

bool settled(const FileStamp& stamp, std::int64_t read_started_ns) {
  if (!stamp.present) return true;
  const std::int64_t latest = std::max(stamp.modified_ns, stamp.changed_ns);
  return latest < read_started_ns - kSettleNs;
}

std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

}  // namespace

SyncedFields SyncedFields::of(const model::KestrinJobSummary& summary, bool counts_set) {
  SyncedFields fields;
  fields.source_files = summary.source_files;
  fields.file_count = summary.file_count;
  if (counts_set) {
    fields.counts = Counts{summary.segment_count, summary.completed_segments,
                           summary.failed_segments, summary.status};
  }
  return fields;
}

void SyncedFields::apply_to(model::KestrinJobSummary& summary) const {
  summary.source_files = source_files;
  summary.file_count = file_count;
  if (counts) {
    summary.segment_count = counts->segment_count;
    summary.completed_segments = counts->completed_segments;
    summary.failed_segments = counts->failed_segments;
    summary.status = counts->status;
  }
}

bool SyncedFields::matches(const model::KestrinJobSummary& summary) const {
  if (summary.file_count != file_count || summary.source_files != source_files) return false;
  return !counts || (summary.segment_count == counts->segment_count &&
                     summary.completed_segments == counts->completed_segments &&
                     summary.failed_segments == counts->failed_segments &&
                     summary.status == counts->status);
}

JobStamps stamp_job(const fs::path& job_dir) {
  return {stamp_file(job_dir / "document.json"), stamp_file(job_dir / "segments.json"),
          stamp_file(job_dir / "translation_files.json")};
}

ListingCache::ListingCache() : clock_(realtime_ns) {}

std::optional<SyncedFields> ListingCache::find(const fs::path& job_dir,
                                               const JobStamps& stamps) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(job_dir.native());
  if (it == entries_.end() || it->second.stamps != stamps) return std::nullopt;
  return it->second.fields;
}

void ListingCache::keep(const fs::path& job_dir, const JobStamps& stamps, SyncedFields fields,
                        std::int64_t read_started_ns) {
  std::lock_guard lock(mutex_);
  if (!settled(stamps.document, read_started_ns) || !settled(stamps.segments, read_started_ns) ||
      !settled(stamps.translation_files, read_started_ns)) {
    entries_.erase(job_dir.native());
    return;
  }
  entries_.insert_or_assign(job_dir.native(), Entry{stamps, std::move(fields)});
}

void ListingCache::forget(const fs::path& job_dir) {
  std::lock_guard lock(mutex_);
  entries_.erase(job_dir.native());
}

void ListingCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::int64_t ListingCache::now_ns() const {
  std::lock_guard lock(mutex_);
  return clock_();
}

void ListingCache::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock ? std::move(clock) : Clock(realtime_ns);
}

ListingCache& listing_cache() {
  static ListingCache cache;
  return cache;
}

}  // namespace kestrin_jobs::listing_cache
