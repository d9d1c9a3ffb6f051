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
//
// What is kept for a job is its stamps and a digest of the fields: a summary
// in the index whose fields give the same digest is in line with the files,
// and any other is read again. The entries of a jobs root are also kept in
// `kListingStampsFile` there (store/kept_stamps.h), so the first listing of
// the next run of the application reads only the jobs changed in between.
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
  std::vector<kestrin_store::model::KestrinSourceFile> source_files;
  std::uint64_t file_count = 0;
  struct Counts {
    std::uint64_t segment_count = 0;
    std::uint64_t completed_segments = 0;
    std::uint64_t failed_segments = 0;
    std::string status;
  };
  std::optional<Counts> counts;

  // What the re-sync set in `summary`.
  static SyncedFields of(const kestrin_store::model::KestrinJobSummary& summary, bool counts_set);
  // A 64-bit hash of the fields' compact JSON text, in hexadecimal.
  std::string digest() const;
};

inline constexpr const char* kListingStampsFile = ".listing-stamps";

// The stamps of the three files of `job_dir` (common/file_stamp.h).
JobStamps stamp_job(const fs::path& job_dir);

class ListingCache {
 public:
  using Clock = std::function<std::int64_t()>;  // nanoseconds since the epoch
  ListingCache();

  // Answers false when the files of `job_dir` still show `stamps` and
  // `summary` holds the fields kept for them (it is in line with its files);
  // empty when nothing is kept for these stamps or the summary differs (the
  // job is to be read again).
  std::optional<bool> apply(const fs::path& job_dir, const JobStamps& stamps,
                            const kestrin_store::model::KestrinJobSummary& summary) const;
  // Keeps `fields` for `job_dir` when every present file in `stamps` settled
  // before `read_started_ns` (the clock's time before the files were stamped);
  // forgets the folder's entry otherwise.
  void keep(const fs::path& job_dir, const JobStamps& stamps, const SyncedFields& fields,
            std::int64_t read_started_ns);
  void forget(const fs::path& job_dir);
  // Forgets everything this process holds; what a jobs root keeps on disk is
  // taken up again by its next listing.
  void clear();

  // Takes up what `jobs_root` keeps on disk, once per jobs root and process
  // (after clear(), once again). Called by the listing under the store lock.
  void load_kept(const fs::path& jobs_root);
  // Forgets the jobs of `jobs_root` that are not `listed`, and writes the
  // entries of the others to its file when they changed since it was read or
  // written. A failed write is reported on standard error; the listing does
  // not depend on it.
  void save_kept(const fs::path& jobs_root, const std::vector<kestrin_store::model::KestrinJobSummary>& listed);

  std::int64_t now_ns() const;
  // Replaces the clock (tests: a clock far ahead trusts every file at once).
  void set_clock(Clock clock);

 private:
  struct Entry {
    JobStamps stamps;
    bool counts_set = false;
    std::string digest;

    bool operator==(const Entry&) const = default;
  };
  // Notes that the jobs root of `job_dir` has entries to write. Under mutex_.
  void mark_dirty(const fs::path& job_dir);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  // Jobs roots taken up from disk, and those whose entries changed since.
  std::unordered_map<std::string, bool> loaded_dirty_;
  Clock clock_;
};

// The one cache of this process's listings.
ListingCache& listing_cache();

}  // namespace kestrin_jobs::listing_cache
