#include "pdf/page_artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>

#include "common/text.h"
#include "pdf/page_state.h"

namespace kestrin_jobs::formats::pdf::page_artifacts {

namespace {

namespace text = kestrin_common::text;

bool is_chinese_target(std::string_view lang) {
  const std::string lower = text::ascii_lower(text::trim(lang));
  return lower == "zh" || lower.starts_with("zh-");
}

// A regular file reached from `job_dir` through folders only: no component,
// the file included, is a symbolic link.
bool regular_file_without_links(const fs::path& job_dir, std::string_view relative) {
  const fs::path rel(relative);
  fs::path at = job_dir;
  std::size_t left = static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
  for (const auto& part : rel) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;
    const bool last = --left == 0;
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// Reads up to `size` bytes at `offset`; the count read, or -1.
ssize_t read_at(int fd, char* out, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// "%PDF-" near the start and "%%EOF" near the end, as readers look for them.
bool looks_whole(const fs::path& file) {
  constexpr std::size_t kWindow = 1024;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool whole = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    std::array<char, kWindow> head{};
    std::array<char, kWindow> tail{};
    const off_t size = st.st_size;
    const off_t tail_at = size > static_cast<off_t>(kWindow) ? size - static_cast<off_t>(kWindow) : 0;
    const ssize_t h = read_at(fd, head.data(), head.size(), 0);
    const ssize_t t = read_at(fd, tail.data(), tail.size(), tail_at);
    whole = h > 0 && t > 0 && contains(std::string_view(head.data(), static_cast<std::size_t>(h)), "%PDF-") &&
            contains(std::string_view(tail.data(), static_cast<std::size_t>(t)), "%%EOF");
  }
  ::close(fd);
  return whole;
}

}  // namespace

bool usable_artifact_file(const fs::path& job_dir, std::string_view relative) {
  return regular_file_without_links(job_dir, relative) && looks_whole(job_dir / relative);
}

std::vector<KnownLocation> known_artifact_locations(std::string_view target_lang,
                                                    std::uint32_t page_number) {
  std::vector<KnownLocation> out = {
      {Location::Current, page_state::pdf_page_relative_path_for_lang(target_lang, page_number)},
      {Location::LegacyPerLanguage,
       page_state::legacy_pdf_page_relative_path_for_lang(target_lang, page_number)},
  };
  if (is_chinese_target(target_lang)) {
    out.push_back({Location::LegacyLanguageLess,
                   "pdf-pages/" + page_state::pdf_page_file_name(page_number)});
  }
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
  for (auto& known : known_artifact_locations(target_lang, page_number)) {
    if (usable_artifact_file(job_dir, known.relative)) {
      fs::path file = job_dir / known.relative;
      return FoundArtifact{known.location, std::move(known.relative), std::move(file)};
    }
  }
  return std::nullopt;
}

}  // namespace kestrin_jobs::formats::pdf::page_artifacts
