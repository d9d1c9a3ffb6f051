#include "kestrin_jobs/pdf_artifact_repair.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <vector>
#include <system_error>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/text.h"
#include "pdf/page_artifact_compression.h"
#include "pdf/page_artifacts.h"
#include "store/path.h"

namespace kestrin_jobs {

namespace {

namespace fs = std::filesystem;
namespace text = kestrin_common::text;
namespace page_state = kestrin_pdf::page_state;
namespace artifacts = kestrin_pdf::page_artifacts;
namespace compression = kestrin_pdf::page_artifact_compression;
using page_state::PdfPageTranslation;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// True when every component of `relative` below `job_dir` is a directory and
// none is a link: files below it are the job's own.
bool real_dir_below(const fs::path& job_dir, const fs::path& relative) {
  fs::path at = job_dir;
  for (const auto& part : relative) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

bool regular_file_no_follow(const fs::path& file, std::uint64_t* size = nullptr) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

std::expected<std::string, int> read_whole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The page number of a file name "page-{n}.pdf", where {n} is digits with at
// most one leading "+" and fits in 32 bits.
std::optional<std::uint32_t> page_number_of_file_name(std::string_view name) {
  if (!name.starts_with("page-") || !name.ends_with(".pdf") || name.size() <= 9) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(5, name.size() - 9);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// The entry names of a folder; empty when it cannot be listed.
std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

void clear_artifact_fields(PdfPageTranslation& page) {
  page.translated_pdf_path.reset();
  page.artifact_version.reset();
  page.artifact_compression.reset();
  page.artifact_bytes.reset();
  page.artifact_compression_error.reset();
  page.error.reset();
}

bool has_artifact_fields(const PdfPageTranslation& page) {
  return page.translated_pdf_path || page.artifact_version || page.artifact_compression ||
         page.artifact_bytes || page.artifact_compression_error || page.error;
}

// Puts a copy of `from` at the current location `to`: a temporary file beside
// it, flushed, renamed over `to`. A reader finds the old file or the whole copy.
std::expected<void, std::string> install_copy(const fs::path& job_dir, const fs::path& from,
                                              const fs::path& to) {
  // Made below the job folder only, never through a link and never when the
  // job folder itself has gone (a deletion meanwhile).
  if (const auto ec = kestrin_store::path::create_dirs_below(job_dir, to.parent_path())) {
    return std::unexpected(fmt::format("无法创建 PDF 页译文目录: {}", ec.message()));
  }
  auto bytes = read_whole(from);
  if (!bytes) {
    return std::unexpected(fmt::format("无法迁移 PDF 页译文产物: {}", errno_text(bytes.error())));
  }
  if (auto written = kestrin_common::atomic_file::write_atomic(
          to, *bytes, kestrin_common::atomic_file::Parents::MustExist);
      !written) {
    return std::unexpected(fmt::format("无法迁移 PDF 页译文产物: {}", written.error()));
  }
  return {};
}

}  // namespace

std::expected<bool, std::string> repair_pdf_page_artifacts(const fs::path& job_dir,
                                                           PdfPageTranslationState& state,
                                                           std::string_view target_lang) {
  const std::string lang_dir = page_state::pdf_page_language_dir(target_lang);
  const fs::path current_dir_rel = fs::path("translated-pages") / lang_dir;
  const bool current_dir_is_ours = real_dir_below(job_dir, current_dir_rel);

  // One listing serves the clean-up of compression leftovers and the adoption
  // below; the folder is listed again only when the clean-up changed it.
  std::vector<std::string> names;
  if (current_dir_is_ours) names = list_names(job_dir / current_dir_rel);
  bool changed = false;
  const bool leftovers = std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return name.find(".compressing.tmp.pdf") != std::string::npos ||
           name.find(".precompress.bak") != std::string::npos;
  });
  if (leftovers) {
    auto cleaned = compression::cleanup_stale_compression_files(job_dir, target_lang);
    if (!cleaned) return std::unexpected(std::move(cleaned.error()));
    changed = *cleaned;
    names = list_names(job_dir / current_dir_rel);
  }

  artifacts::ArtifactFinder finder(job_dir, target_lang);
  const std::string current_dir_prefix = current_dir_rel.generic_string() + "/";
  std::set<std::uint32_t> known;
  for (PdfPageTranslation& page : state.pages) {
    known.insert(page.page_number);
    if (page.status != "translated") continue;

    if (page.result_kind == "no_text") {
      if (has_artifact_fields(page)) {
        clear_artifact_fields(page);
        page.updated_at = kestrin_store::path::timestamp_ms_string();
        changed = true;
      }
      continue;
    }

    const auto found = finder.find(page.page_number);
    if (!found) {
      // Nothing usable anywhere: the page is translated again. Its counts and
      // last run stay for the record.
      page.status = "pending";
      clear_artifact_fields(page);
      page.updated_at = kestrin_store::path::timestamp_ms_string();
      changed = true;
      continue;
    }

    const std::string current = found->location == artifacts::Location::Current
                                    ? found->relative
                                    : current_dir_prefix + page_state::pdf_page_file_name(page.page_number);
    bool copied = false;
    if (found->location != artifacts::Location::Current) {
      // Only reached when the current location holds no usable file, so an
      // older file never replaces a newer translation.
      auto installed = install_copy(job_dir, found->file, job_dir / current);
      if (!installed) return std::unexpected(std::move(installed.error()));
      copied = true;
      changed = true;
    }
    if (copied || page.translated_pdf_path != current) {
      const std::string now = kestrin_store::path::timestamp_ms_string();
      page.translated_pdf_path = current;
      page.artifact_version = now;
      page.error.reset();
      page.updated_at = now;
      changed = true;
    }
    std::uint64_t size = found->size;
    if ((!copied || regular_file_no_follow(job_dir / current, &size)) &&
        page.artifact_bytes != size) {
      page.artifact_bytes = size;
      changed = true;
    }
  }

  // Page files at the current location that no record knows of. Only a file
  // at the page's own name is adopted, so the record names the file it found.
  for (const std::string& name : names) {
    if (!text::is_valid_utf8(name)) continue;
    const auto number = page_number_of_file_name(name);
    if (!number || *number < 1 || *number > state.source_page_count || known.contains(*number)) {
      continue;
    }
    if (name != page_state::pdf_page_file_name(*number)) continue;
    const std::string relative = page_state::pdf_page_relative_path_for_lang(target_lang, *number);
    const auto size = finder.usable(relative);
    if (!size) continue;
    page_state::upsert_pdf_page_with_run(state, *number, "translated", relative, std::nullopt,
                                         std::nullopt);
    page_state::set_pdf_page_artifact_metadata(state, *number, std::string("fast"), *size,
                                               std::nullopt);
    known.insert(*number);
    changed = true;
  }
  return changed;
}

void clear_pdf_page_artifacts(const fs::path& job_dir, PdfPageTranslationState& state,
                              std::string_view target_lang, std::uint32_t page_number) {
  for (const auto& known : artifacts::known_artifact_locations(target_lang, page_number)) {
    if (known.location == artifacts::Location::LegacyLanguageLess) continue;
    const fs::path relative(known.relative);
    if (!real_dir_below(job_dir, relative.parent_path())) continue;
    if (regular_file_no_follow(job_dir / relative)) ::unlink((job_dir / relative).c_str());
  }

  const fs::path dir_rel =
      fs::path("translated-pages") / page_state::pdf_page_language_dir(target_lang);
  if (real_dir_below(job_dir, dir_rel)) {
    const std::string prefix = "." + page_state::pdf_page_file_name(page_number) + ".";
    std::error_code ec;
    fs::directory_iterator it(job_dir / dir_rel, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().native();
      if (!text::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
      if (name.find(".compressing.tmp.pdf") == std::string::npos &&
          name.find(".precompress.bak") == std::string::npos) {
        continue;
      }
      if (regular_file_no_follow(it->path())) ::unlink(it->path().c_str());
    }
  }

  page_state::upsert_pdf_page_with_run(state, page_number, "pending", std::nullopt, std::nullopt,
                                       std::nullopt);
  for (auto& page : state.pages) {
    if (page.page_number != page_number) continue;
    page.result_kind.reset();
    page.source_unit_count.reset();
    page.translated_unit_count.reset();
    page.fallback_unit_count.reset();
    page.source_chars.reset();
    page.translated_chars.reset();
    break;
  }
}

}  // namespace kestrin_jobs
