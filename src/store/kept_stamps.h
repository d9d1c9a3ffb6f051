#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/file_stamp.h"

// Stamps of job files kept from one run of the application to the next.
//
// Two start-up paths would otherwise read every job of the store before the
// first command is answered or the sidebar is filled: the recovery of
// interrupted translation runs and the first listing. Each keeps, per job, the
// stamps of the files it looked at (common/file_stamp.h) with a short tag of
// what it learnt from them, in a file of its own in the jobs root; a later run
// whose files still show the same stamps takes the tag instead of reading the
// files again. The file is a cache: nothing else depends on it, a missing or
// damaged one is read as empty, and a stamp is only kept once it is settled.
//
// The file is plain text, one job a line: the job id, the tag (no white
// space), the number of stamps and six figures per stamp. It begins with a
// line naming its form, so a file of another form reads as empty.
namespace kestrin_store::kept_stamps {

namespace fs = std::filesystem;
using kestrin_common::FileStamp;

struct Kept {
  std::vector<FileStamp> stamps;
  std::string tag;

  bool operator==(const Kept&) const = default;
};

// Job id to what is kept for it.
using KeptJobs = std::unordered_map<std::string, Kept>;

// What the file holds; empty when it is missing, damaged or of another form.
KeptJobs read_kept(const fs::path& file);

// Replaces the file by `jobs` (the store's atomic write). A job id or tag that
// would break the line form (empty, or holding white space) is left out.
std::expected<void, std::string> write_kept(const fs::path& file, const KeptJobs& jobs);

}  // namespace kestrin_store::kept_stamps
