/*
 * Finds the file that holds a translated page by trying a fixed order of paths below a job
 * directory and taking the first that is a regular, complete-looking PDF. A lookup builds the
 * candidate paths, gets an open descriptor for each one's folder, stats the name relative to it,
 * and reads the file's two ends only when that version is not yet known to be whole. Folder
 * descriptors belong to one finder and stay open until it is destroyed, while the record of whole
 * files is shared by the process behind a mutex. The free functions make a finder for a single
 * call, so they reopen folders each time but still profit from that record. Listing or matching
 * known locations works on text alone and does not touch the disk.
 */
#include "pdf/page_artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/text.h"
#include "pdf/page_state.h"

namespace kestrin_pdf::page_artifacts {

namespace {

namespace text = kestrin_common::text;

// Case and surrounding blanks do not matter: " ZH-Hant" becomes "zh-hant" and matches. The hyphen
// is required after "zh", so "zh_cn" does not.
bool is_chinese_target(std::string_view lang) {
  const std::string lower = text::ascii_lower(text::trim(lang));
  return lower == "zh" || lower.starts_with("zh-");
}

// Reads up to `size` bytes at `offset`; the count read, or -1.
ssize_t read_at(int fd, char* out, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      // An interrupted read leaves `done` as it was, so the same range is asked for again.
      if (errno == EINTR) continue;
      return -1;
    }
    // Zero means end of file: a file shorter than the buffer gives a short count, not an error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// "%PDF-" near the start and "%%EOF" near the end, as readers look for them.
// `st` is the lstat of `name` in `dir_fd`; the file opened must be the same one.
bool looks_whole(int dir_fd, const char* name, const struct stat& st) {
  constexpr std::size_t kWindow = 1024;
  if (st.st_size <= 0) return false;
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat opened {};
  bool whole = false;
  // The name may have been renamed over since the lstat. The caller remembers the version taken
  // from `st`, so the bytes checked here must belong to that same inode.
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == st.st_ino &&
      opened.st_dev == st.st_dev) {
    std::array<char, kWindow> head{};
    std::array<char, kWindow> tail{};
    const off_t size = opened.st_size;
    // A 5000-byte file has its tail read from 3976; one of 600 bytes is read from 0 both times, so
    // the two windows may overlap.
    const off_t tail_at =
        size > static_cast<off_t>(kWindow) ? size - static_cast<off_t>(kWindow) : 0;
    const ssize_t h = read_at(fd, head.data(), head.size(), 0);
    const ssize_t t = read_at(fd, tail.data(), tail.size(), tail_at);
    // The counts are tested first because -1 cast to an unsigned length would make a view far
    // beyond the buffer.
    whole = h > 0 && t > 0 &&
            contains(std::string_view(head.data(), static_cast<std::size_t>(h)), "%PDF-") &&
            contains(std::string_view(tail.data(), static_cast<std::size_t>(t)), "%%EOF");
  }
  ::close(fd);
  return whole;
}

// Files found whole, by path and version (device, inode, size, times): a
// page's file is rewritten only by rename, which gives it a new inode, and a
// write in place changes its size or times, so a version once found whole
// stays whole. Bounded, not evicted one by one.
struct Version {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t modified_ns;
  std::int64_t changed_ns;
  bool operator==(const Version&) const = default;
};

Version version_of(const struct stat& st) {
  return Version{st.st_dev, st.st_ino, st.st_size,
                 st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

class WholeFiles {
 public:
  static WholeFiles& shared() {
    static WholeFiles files;
    return files;
  }
  bool known(const std::string& file, const Version& version) {
    std::lock_guard lock(mutex_);
    const auto it = versions_.find(file);
    return it != versions_.end() && it->second == version;
  }
  void remember(const std::string& file, const Version& version) {
    std::lock_guard lock(mutex_);
    // Replacing the version of a known path does not grow the map, so only a new path at the limit
    // empties it. Losing the entries costs no more than reading those files again.
    if (versions_.size() >= 200'000 && !versions_.contains(file)) versions_.clear();
    versions_.insert_or_assign(file, version);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Version> versions_;
};

}  // namespace

// `job_dir` is moved from by the first initialiser, so the text is taken from the member; this
// relies on `job_dir_` being declared before `job_dir_text_`.
ArtifactFinder::ArtifactFinder(fs::path job_dir, std::string_view target_lang)
    : job_dir_(std::move(job_dir)),
      job_dir_text_(job_dir_.native()),
      lang_dir_(page_state::pdf_page_language_dir(target_lang)),
      shared_dir_(page_state::legacy_pdf_page_language_dir(target_lang)),
      chinese_(is_chinese_target(target_lang)) {}

ArtifactFinder::~ArtifactFinder() {
  for (const auto& [relative, fd] : folders_) {
    if (fd >= 0) ::close(fd);
  }
}

// The finder keeps ownership of the descriptor returned, so callers must not close it. An empty
// `relative_folder` gives the job directory itself.
int ArtifactFinder::folder(std::string_view relative_folder) {
  for (const auto& [relative, fd] : folders_) {
    if (relative == relative_folder) return fd;
  }
  // Each component opened in the one before it, refusing links, so the
  // descriptor is a folder of the job's own.
  int fd = ::open(job_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 0;
  // For "translated-pages/zh" the parts are [0, 16) and [17, 19); `start` then becomes 20 and the
  // loop ends.
  while (fd >= 0 && start < relative_folder.size()) {
    std::size_t end = relative_folder.find('/', start);
    if (end == std::string_view::npos) end = relative_folder.size();
    const std::string part(relative_folder.substr(start, end - start));
    // The parent must stay open until this call returns, as the part is resolved against it. A
    // failure puts -1 in `fd`, which ends the loop.
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    start = end + 1;
  }
  // Failures are stored too: a folder missing at the first look stays missing for this finder,
  // even if it is created later.
  folders_.emplace_back(std::string(relative_folder), fd);
  return fd;
}

std::optional<std::uint64_t> ArtifactFinder::usable(std::string_view relative) {
  const auto slash = relative.rfind('/');
  const std::string_view folder_part =
      slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  const int dir_fd = folder(folder_part);
  if (dir_fd < 0 || name.empty() || name == "." || name == "..") return std::nullopt;
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW a link would be reported as its target and could pass as a regular
  // file.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  // The record is shared between jobs, whose relative paths may be the same, so the key includes
  // the job directory.
  std::string key;
  key.reserve(job_dir_text_.size() + 1 + relative.size());
  key.append(job_dir_text_).append("/").append(relative);
  const Version version = version_of(st);
  auto& whole = WholeFiles::shared();
  if (!whole.known(key, version)) {
    // A failed check is not remembered, so an incomplete file is read again at the next lookup.
    if (!looks_whole(dir_fd, name.c_str(), st)) return std::nullopt;
    whole.remember(key, version);
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<FoundArtifact> ArtifactFinder::find(std::uint32_t page_number) {
  const std::string name = page_state::pdf_page_file_name(page_number);
  // The order of known_artifact_locations, without building its strings
  // twice, and after the current place the folder earlier versions shared
  // between codes of one readable form (only read: the page's record, of this
  // very language, names the file there).
  const std::pair<Location, std::string> candidates[] = {
      {Location::Current, "translated-pages/" + lang_dir_ + "/" + name},
      {Location::LegacyPerLanguage,
       shared_dir_ != lang_dir_ ? "translated-pages/" + shared_dir_ + "/" + name : std::string()},
      {Location::LegacyLanguageLess, chinese_ ? "translated-pages/" + name : std::string()},
      {Location::LegacyPerLanguage, "pdf-pages/" + shared_dir_ + "/" + name},
      {Location::LegacyLanguageLess, chinese_ ? "pdf-pages/" + name : std::string()},
  };
  for (const auto& [location, candidate] : candidates) {
    // An empty string marks a location that does not apply to this language.
    if (candidate.empty()) continue;
    std::string relative = candidate;
    if (const auto size = usable(relative)) {
      // The full path is built before `relative` is moved into the result.
      fs::path file = job_dir_ / relative;
      return FoundArtifact{location, std::move(relative), std::move(file), *size};
    }
  }
  return std::nullopt;
}

bool usable_artifact_file(const fs::path& job_dir, std::string_view relative) {
  // The language has no effect here: `usable` works from the job directory and the folder
  // descriptors alone.
  return ArtifactFinder(job_dir, "").usable(relative).has_value();
}

// Gives four entries for a Chinese target and two for others, whether or not the files exist.
std::vector<KnownLocation> known_artifact_locations(std::string_view target_lang,
                                                    std::uint32_t page_number) {
  const bool chinese = is_chinese_target(target_lang);
  const std::string name = page_state::pdf_page_file_name(page_number);
  std::vector<KnownLocation> out;
  out.push_back(
      {Location::Current, page_state::pdf_page_relative_path_for_lang(target_lang, page_number)});
  if (chinese) out.push_back({Location::LegacyLanguageLess, "translated-pages/" + name});
  out.push_back({Location::LegacyPerLanguage,
                 page_state::legacy_pdf_page_relative_path_for_lang(target_lang, page_number)});
  if (chinese) out.push_back({Location::LegacyLanguageLess, "pdf-pages/" + name});
  return out;
}

std::optional<Location> known_location_of(std::string_view recorded, std::string_view target_lang,
                                          std::uint32_t page_number) {
  for (const auto& known : known_artifact_locations(target_lang, page_number)) {
    if (known.relative == recorded) return known.location;
  }
  return std::nullopt;
}

std::optional<FoundArtifact> find_page_artifact(const fs::path& job_dir,
                                                std::string_view target_lang,
                                                std::uint32_t page_number) {
  // The temporary finder closes its folders when the statement ends; the result holds its own
  // strings and no descriptor.
  return ArtifactFinder(job_dir, target_lang).find(page_number);
}

}  // namespace kestrin_pdf::page_artifacts
