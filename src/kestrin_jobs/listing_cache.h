#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/file_stamp.h"
#include "store/model.h"

// What the listing derived from each job's files, kept for the next listing.
//
// Bringing a job's summary in line with its files means reading and parsing
// "document.json", "segments.json" and "translation_files.json"; for thousands
// of jobs that is most of a listing. The result only depends on those three
// files and on the summary's own counts (which pass through when the job has
// no files), so the listing keeps, per job folder, the fields the re-sync set
// together with each file's stamp (common/file_stamp.h: device, inode, size,
// modification and change times). A later listing whose files show the same
// stamps applies the kept fields instead of reading them again; any write,
// rename over, removal or change of times behind the store's back changes a
// stamp.
//
// A file changed within the last moments is never trusted (its stamp is not
// settled): such a job is read again on the next listing, and kept once its
// files settle.
namespace kestrin_jobs::listing_cache {

namespace fs = std::filesystem;

using kestrin_common::FileStamp;

// The files a listing reads for one job.
struct JobStamps {
  FileStamp document;
  FileStamp segments;
  FileStamp translation_files;

  bool operator==(const JobStamps&) const = default;
};

// The summary fields the re-sync sets. `counts` is empty when the re-sync left
// the summary's counts and status as they were (a job without files).
struct SyncedFields {
  std::vector<model::KestrinSourceFile> source_files;
  std::uint64_t file_count = 0;
  struct Counts {
    std::uint64_t segment_count = 0;
    std::uint64_t completed_segments = 0;
    std::uint64_t failed_segments = 0;
    std::string status;
  };
  std::optional<Counts> counts;

  // What the re-sync set in `summary`.
  static SyncedFields of(const model::KestrinJobSummary& summary, bool counts_set);
  void apply_to(model::KestrinJobSummary& summary) const;
  // True when apply_to would leave `summary` as it is.
  bool matches(const model::KestrinJobSummary& summary) const;
};

// The stamps of the three files of `job_dir` (common/file_stamp.h).
JobStamps stamp_job(const fs::path& job_dir);

class ListingCache {
 public:
  using Clock = std::function<std::int64_t()>;  // nanoseconds since the epoch
  ListingCache();

  // When the files of `job_dir` still show `stamps`: brings `summary` in line
  // with the fields kept for them and answers whether that changed it; empty
  // when nothing is kept for these stamps.
  std::optional<bool> apply(const fs::path& job_dir, const JobStamps& stamps,
                            model::KestrinJobSummary& summary) const;
  // Keeps `fields` for `job_dir` when every present file in `stamps` settled
  // before `read_started_ns` (the clock's time before the files were stamped);
  // forgets the folder's entry otherwise.
  void keep(const fs::path& job_dir, const JobStamps& stamps, SyncedFields fields,
            std::int64_t read_started_ns);
  void forget(const fs::path& job_dir);
  void clear();

  std::int64_t now_ns() const;
  // Replaces the clock (tests: a clock far ahead trusts every file at once).
  void set_clock(Clock clock);

 private:
  struct Entry {
    JobStamps stamps;
    SyncedFields fields;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  Clock clock_;
};

// The one cache of this process's listings.
ListingCache& listing_cache();

}  // namespace kestrin_jobs::listing_cache
