#include "kestrin_jobs/listing_cache.h"

#include <utility>

namespace kestrin_jobs::listing_cache {

namespace {

bool settled(const FileStamp& stamp, std::int64_t read_started_ns) {
  return kestrin_common::stamp_settled(stamp, read_started_ns);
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
  using kestrin_common::stamp_file;
  return {stamp_file(job_dir / "document.json"), stamp_file(job_dir / "segments.json"),
          stamp_file(job_dir / "translation_files.json")};
}

ListingCache::ListingCache() : clock_(kestrin_common::realtime_ns) {}

std::optional<bool> ListingCache::apply(const fs::path& job_dir, const JobStamps& stamps,
                                        model::KestrinJobSummary& summary) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(job_dir.native());
  if (it == entries_.end() || it->second.stamps != stamps) return std::nullopt;
  if (it->second.fields.matches(summary)) return false;
  it->second.fields.apply_to(summary);
  return true;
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
  clock_ = clock ? std::move(clock) : Clock(kestrin_common::realtime_ns);
}

ListingCache& listing_cache() {
  static ListingCache cache;
  return cache;
}

}  // namespace kestrin_jobs::listing_cache
