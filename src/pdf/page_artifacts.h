#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

// Where a translated page's single-page PDF may lie, and the one lookup of it
// that the repair, the page images and the assembly share.
//
// A page of a language has up to four known locations, in the order they are
// looked at: the current "translated-pages/{dir}/page-{:04}.pdf"; for Chinese
// targets only, the language-less "translated-pages/page-{:04}.pdf"; the
// earlier per-language "pdf-pages/{dir}/page-{:04}.pdf"; and, for Chinese
// targets only, the earliest language-less "pdf-pages/page-{:04}.pdf" (the
// language-less layouts held Chinese pages alone, so an English page never
// becomes a Chinese one). A stored
// `translatedPdfPath` is data, not an order: it counts only when it is one of
// these locations, so "source.pdf", "../x", absolute paths and other pages'
// files are never taken for a page.
namespace kestrin_pdf::page_artifacts {

namespace fs = std::filesystem;

enum class Location { Current, LegacyPerLanguage, LegacyLanguageLess };

struct KnownLocation {
  Location location;
  std::string relative;  // below the job directory, '/'-separated
};

// The known locations of a page of `target_lang`, in the order they are looked at.
std::vector<KnownLocation> known_artifact_locations(std::string_view target_lang,
                                                    std::uint32_t page_number);

// Which known location a stored path names, if any (exact text, no
// normalisation: "./translated-pages/…" is not a known location).
std::optional<Location> known_location_of(std::string_view recorded, std::string_view target_lang,
                                          std::uint32_t page_number);

struct FoundArtifact {
  Location location;
  std::string relative;
  fs::path file;
  std::uint64_t size = 0;  // bytes, as found
};

// True when `relative` (below `job_dir`) is a regular file reached through
// folders only, with no symbolic link anywhere on the way or at its end, and
// looks whole: "%PDF-" within its first kilobyte and "%%EOF" within its last.
// A file cut short (a crash in the middle of an old copy, a full disk) is not a
// page's translation. The PDF itself is not opened.
bool usable_artifact_file(const fs::path& job_dir, std::string_view relative);

// The page's artifact: the newest known location that holds a usable file
// (usable_artifact_file). The current location always wins over an older one,
// unless the current file is cut short.
std::optional<FoundArtifact> find_page_artifact(const fs::path& job_dir,
                                                std::string_view target_lang,
                                                std::uint32_t page_number);

// The same lookup for many pages of one job language (the repair):
// each folder on the way is checked once per finder, and a file already found
// whole is not read again while its inode, size and times stay the same. One
// thread at a time; make a new finder for each pass, so a folder replaced by
// a link between passes is seen.
class ArtifactFinder {
 public:
  ArtifactFinder(fs::path job_dir, std::string_view target_lang);
  ~ArtifactFinder();
  ArtifactFinder(const ArtifactFinder&) = delete;
  ArtifactFinder& operator=(const ArtifactFinder&) = delete;

  std::optional<FoundArtifact> find(std::uint32_t page_number);
  // usable_artifact_file with this finder's folder checks; the file's size
  // when it is usable.
  std::optional<std::uint64_t> usable(std::string_view relative);

 private:
  // An open descriptor of a folder below the job directory reached without
  // links (each component opened with O_NOFOLLOW), or -1.
  int folder(std::string_view relative_folder);

  fs::path job_dir_;
  std::string job_dir_text_;
  std::string lang_dir_;
  std::string shared_dir_;
  bool chinese_ = false;
  std::vector<std::pair<std::string, int>> folders_;
};

}  // namespace kestrin_pdf::page_artifacts
