// JSON files, the job index, the per-job document and list files and the store lock.
#include "store/store.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "common/file_stamp.h"
#include "common/text.h"
#include "store/document.h"
#include "store/path.h"

namespace kestrin_store::store {

namespace {

constexpr const char* kIndexFile = "index.json";
constexpr const char* kTranslationFilesFile = "translation_files.json";
constexpr const char* kTranslationRevisionsFile = "translation_revisions.json";

template <class T>
std::expected<T, std::string> read_or_default(const fs::path& path, T fallback) {
  if (!metadata_readable(path)) return fallback;
  return read_json<T>(path);
}

// The last index read or written in each jobs root, with the stamp of its file
// (common/file_stamp.h). A read whose file still shows that stamp answers a
// copy instead of parsing the file again: with thousands of jobs the index
// runs to megabytes, and the listing, the PDF repair pass and every job edit
// read it. A read keeps what it parsed only once the file's stamp is settled;
// a write of this process keeps what it wrote, under the stamp the file shows
// right after the write (every store write replaces the file, so a later
// write gets another inode; only an outside write in place, of the same size,
// within the same tick of the file clock, could go unseen).
class IndexCache {
 public:
  using Shared = std::shared_ptr<const KestrinJobIndex>;
  Shared find(const fs::path& root, const kestrin_common::FileStamp& stamp) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(root.native());
    if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
    return it->second.index;
  }
  void keep(const fs::path& root, const kestrin_common::FileStamp& stamp, Shared index) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(root.native(), Entry{stamp, std::move(index)});
  }
  void forget(const fs::path& root) {
    std::lock_guard lock(mutex_);
    entries_.erase(root.native());
  }

 private:
  struct Entry {
    kestrin_common::FileStamp stamp;
    Shared index;  // never changed once kept: readers share it
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

IndexCache& index_cache() {
  static IndexCache cache;
  return cache;
}

}  // namespace

StoreLock lock_store() {
  static std::recursive_mutex mutex;
  return StoreLock(mutex);
}

std::expected<std::string, std::string> read_json_text(const fs::path& path) {
  auto fail = [&](const std::string& reason) {
    return std::unexpected(fmt::format("无法读取 JSON 文件 {}: {}", kestrin_store::path::display(path), reason));
  };
  std::error_code ec;
  if (fs::is_directory(path, ec))
    return fail(std::error_code(EISDIR, std::generic_category()).message());
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno != 0 ? errno : ENOENT;
    return fail(std::error_code(error, std::generic_category()).message());
  }
  // One read of the whole file; store files run to tens of megabytes.
  std::string text;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0) {
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), size);
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return fail("read error");
  if (!kestrin_common::text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

std::string parse_error_message(const fs::path& path, std::string_view reason) {
  return fmt::format("JSON 文件格式错误 {}: {}", kestrin_store::path::display(path), reason);
}

bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::expected<void, std::string> check_job_write_target(const fs::path& job_dir,
                                                        const fs::path& target) {
  if (!kestrin_store::path::no_link_below(job_dir.parent_path(), target)) {
    return std::unexpected(
        fmt::format("项目路径包含符号链接，已拒绝写入: {}", kestrin_store::path::display(target)));
  }
  return {};
}

namespace {

// The index file as read, a damaged summary left out (see read_index).
std::expected<KestrinJobIndex, std::string> read_index_file(const fs::path& jobs_root,
                                                            const fs::path& file) {
  namespace sj = kestrin_common::strict_json;
  if (!metadata_readable(file)) return KestrinJobIndex{};
  auto text = read_json_text(file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto whole = sj::read_text<KestrinJobIndex>(*text);
  if (whole) return whole;
  // One damaged summary costs its own job only: the others stay listed and
  // editable. The file as it was is kept once beside the index, since the next
  // write of the index leaves the damaged summary out.
  auto tree = sj::parse(*text);
  if (!tree || !tree->is_object()) {
    return std::unexpected(parse_error_message(file, whole.error()));
  }
  const sj::Source source(*text);
  std::size_t dropped = 0;
  for (sj::Member& member : tree->members) {
    if (member.key != "jobs" || !member.value.is_array()) continue;
    std::erase_if(member.value.elements, [&](const sj::Value& element) {
      auto summary = sj::read_value<KestrinJobSummary>(element, source);
      if (summary) return false;
      std::fprintf(stderr, "[kestrin-jobs] a damaged job summary in %s is skipped: %s\n",
                   kestrin_store::path::display(file).c_str(), summary.error().c_str());
      ++dropped;
      return true;
    });
  }
  if (dropped == 0) return std::unexpected(parse_error_message(file, whole.error()));
  auto rest = sj::read_value<KestrinJobIndex>(*tree, source);
  if (!rest) return std::unexpected(parse_error_message(file, whole.error()));
  const fs::path kept = jobs_root / "index.json.damaged";
  if (!metadata_readable(kept)) {
    if (auto copied = kestrin_common::atomic_file::write_atomic(kept, *text); !copied) {
      std::fprintf(stderr, "[kestrin-jobs] could not keep the damaged index: %s\n",
                   copied.error().c_str());
    }
  }
  return rest;
}

}  // namespace

std::expected<std::shared_ptr<const KestrinJobIndex>, std::string> read_index_shared(
    const fs::path& jobs_root) {
  const fs::path file = jobs_root / kIndexFile;
  const std::int64_t started = kestrin_common::realtime_ns();
  const kestrin_common::FileStamp stamp = kestrin_common::stamp_file(file);
  if (stamp.present) {
    if (auto kept = index_cache().find(jobs_root, stamp)) return kept;
  }
  auto index = read_index_file(jobs_root, file);
  if (!index) {
    index_cache().forget(jobs_root);
    return std::unexpected(std::move(index.error()));
  }
  auto shared = std::make_shared<const KestrinJobIndex>(std::move(*index));
  if (stamp.present && kestrin_common::stamp_settled(stamp, started)) {
    index_cache().keep(jobs_root, stamp, shared);
  } else {
    index_cache().forget(jobs_root);
  }
  return shared;
}

std::expected<KestrinJobIndex, std::string> read_index(const fs::path& jobs_root) {
  auto shared = read_index_shared(jobs_root);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return **shared;
}

std::expected<void, std::string> write_index_shared(const fs::path& jobs_root,
                                                    std::shared_ptr<const KestrinJobIndex> index) {
  const fs::path file = jobs_root / kIndexFile;
  auto written = write_json(file, *index);
  const kestrin_common::FileStamp stamp = kestrin_common::stamp_file(file);
  if (written && stamp.present) {
    index_cache().keep(jobs_root, stamp, std::move(index));
  } else {
    index_cache().forget(jobs_root);
  }
  return written;
}

std::expected<void, std::string> write_index(const fs::path& jobs_root,
                                             const KestrinJobIndex& index) {
  return write_index_shared(jobs_root, std::make_shared<const KestrinJobIndex>(index));
}

void replace_index_job(KestrinJobIndex& index, KestrinJobSummary summary) {
  std::erase_if(index.jobs, [&](const KestrinJobSummary& job) { return job.id == summary.id; });
  index.jobs.push_back(std::move(summary));
  // Descending by the `updatedAt` text (not its number); std::string compares
  // bytes over the common length and then by length, which is the order wanted.
  std::stable_sort(index.jobs.begin(), index.jobs.end(),
                   [](const KestrinJobSummary& a, const KestrinJobSummary& b) {
                     return a.updated_at > b.updated_at;
                   });
}

std::expected<void, std::string> upsert_index_job(const fs::path& jobs_root,
                                                  KestrinJobSummary summary) {
  const StoreLock lock = lock_store();
  auto index = read_index(jobs_root);
  if (!index) return std::unexpected(std::move(index.error()));
  replace_index_job(*index, std::move(summary));
  return write_index(jobs_root, *index);
}

std::expected<kestrin_store::model::KestrinDocument, std::string> read_document(const fs::path& job_dir) {
  auto document = read_json<kestrin_store::model::KestrinDocument>(job_dir / "document.json");
  if (document) kestrin_store::document::ensure_document_files(*document);
  return document;
}

// ---- Steps of the job edits and of deleting a job ---------------------------------------

std::expected<JobRead, std::string> read_job(const fs::path& jobs_root, const std::string& job_id) {
  auto dir = kestrin_store::path::checked_job_dir(jobs_root, job_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto index = read_index(jobs_root);
  if (!index) return std::unexpected(std::move(index.error()));
  return JobRead{std::move(*dir), std::move(*index)};
}

KestrinJobSummary* find_summary(KestrinJobIndex& index, const std::string& job_id) {
  const auto it = std::find_if(index.jobs.begin(), index.jobs.end(),
                               [&](const KestrinJobSummary& s) { return s.id == job_id; });
  return it == index.jobs.end() ? nullptr : &*it;
}

std::expected<std::vector<kestrin_store::model::Segment>, std::string> read_segments(const fs::path& job_dir) {
  return read_json<std::vector<kestrin_store::model::Segment>>(job_dir / "segments.json");
}

bool of_file(const std::optional<std::string>& id, const std::string& file_id) {
  return id.value_or("file-1") == file_id;
}

std::expected<std::vector<KestrinTranslationFile>, std::string> read_translation_files(
    const fs::path& job_dir) {
  return read_or_default(job_dir / kTranslationFilesFile, std::vector<KestrinTranslationFile>{});
}

std::expected<void, std::string> write_translation_files(
    const fs::path& job_dir, const std::vector<KestrinTranslationFile>& files) {
  return write_job_json(job_dir, job_dir / kTranslationFilesFile, files);
}

std::expected<std::vector<TranslationRevision>, std::string> read_translation_revisions(
    const fs::path& job_dir) {
  return read_or_default(job_dir / kTranslationRevisionsFile, std::vector<TranslationRevision>{});
}

std::expected<void, std::string> write_translation_revisions(
    const fs::path& job_dir, const std::vector<TranslationRevision>& revisions) {
  return write_job_json(job_dir, job_dir / kTranslationRevisionsFile, revisions);
}

std::expected<CreatedJobDir, std::string> create_job_dir_exclusive(const fs::path& jobs_root,
                                                                   const fs::path& source_path) {
  // Job ids carry a millisecond timestamp, so two imports of same-named files
  // within one millisecond would get one id and write into one directory.
  // mkdir(2) is the arbiter: whoever creates the directory owns the id, and the
  // loser waits for the clock to move on and takes the next id.
  // The building folder is taken first; the id is ours once that succeeded
  // and no finished job of that id exists (one that finished earlier moved its
  // building folder away, so only the finished folder tells of it).
  constexpr int kAttempts = 200;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::uint64_t started = kestrin_common::now_ms();
    std::string id = kestrin_store::path::new_job_id(source_path);
    auto dir = kestrin_store::path::checked_job_dir(jobs_root, id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const fs::path building = jobs_root / (std::string(kNewJobDirPrefix) + id);
    if (::mkdir(building.c_str(), 0755) == 0) {
      struct stat info {};
      if (::lstat(dir->c_str(), &info) != 0 && errno == ENOENT) {
        return CreatedJobDir{std::move(id), building, std::move(*dir)};
      }
      ::rmdir(building.c_str());
    } else if (errno != EEXIST) {
      return std::unexpected(fmt::format(
          "无法创建项目目录: {}", std::error_code(errno, std::generic_category()).message()));
    }
    while (kestrin_common::now_ms() == started)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::unexpected(fmt::format("无法创建项目目录: {}",
                                     std::error_code(EEXIST, std::generic_category()).message()));
}

std::expected<void, std::string> commit_new_job_dir(const CreatedJobDir& created) {
  if (::renameat2(AT_FDCWD, created.dir.c_str(), AT_FDCWD, created.final_dir.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return std::unexpected(fmt::format("无法创建项目目录: {}",
                                       std::error_code(errno, std::generic_category()).message()));
  }
  // The move itself survives a power cut.
  if (const int fd =
          ::open(created.final_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

void discard_new_job_dir(const CreatedJobDir& created) {
  std::error_code ec;
  for (const fs::path& dir : {created.dir, created.final_dir}) {
    // The finished folder is only ours to remove when the building one is
    // gone, that is when this job moved it into place.
    if (dir == created.final_dir && fs::exists(fs::symlink_status(created.dir, ec))) continue;
    fs::remove_all(dir, ec);
    if (ec) {
      std::fprintf(stderr, "[kestrin-jobs] could not remove %s: %s\n", kestrin_store::path::display(dir).c_str(),
                   ec.message().c_str());
    }
  }
}

void remove_unfinished_new_job_dirs(const fs::path& jobs_root) {
  std::error_code ec;
  fs::directory_iterator it(jobs_root, ec);
  if (ec) return;  // no jobs yet
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().native().starts_with(kNewJobDirPrefix)) {
      leftovers.push_back(it->path());
    }
  }
  for (const fs::path& dir : leftovers) {
    std::error_code rm;
    // A link is removed itself, never followed.
    fs::remove_all(dir, rm);
    std::fprintf(stderr, "[kestrin-jobs] removed an import that never finished: %s%s%s\n",
                 kestrin_store::path::display(dir).c_str(), rm ? ": " : "", rm ? rm.message().c_str() : "");
  }
}

}  // namespace kestrin_store::store
