#include "pdf/page_artifacts.h"

#include <sys/stat.h>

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

}  // namespace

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
    if (regular_file_without_links(job_dir, known.relative)) {
      fs::path file = job_dir / known.relative;
      return FoundArtifact{known.location, std::move(known.relative), std::move(file)};
    }
  }
  return std::nullopt;
}

}  // namespace kestrin_jobs::formats::pdf::page_artifacts
