#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "pdf/page_state.h"
#include "shell/app_handle.h"

// The whole translated PDF of a job language, built from the source's pages
// and the translated single-page artifacts, and the page-tree counter that
// checks an artifact. Runs on the caller's thread and takes no lock.
namespace kestrin_pdf::page_assemble {

namespace fs = std::filesystem;

struct AssemblyOptions {
  // Directories holding the faces the layout engine sets translations in.
  // Pages of one face written by the engine each carry a subset of it; when
  // the face itself is found here (by its digest), all those subsets are
  // replaced by one subset shared by every page. Without it each page keeps
  // its own subset: the document is larger but reads the same.
  std::vector<fs::path> font_dirs;
};

// The font directory of the installed layout pack, for AssemblyOptions;
// empty when the application data directory cannot be found.
std::vector<fs::path> layout_pack_font_dirs(const kestrin_shell::AppHandle& app);

// Navigation of the source that the assembled file leaves out, wholly or in
// part, because it is malformed past what can be followed safely: an outline
// or a name tree that loops or nests deeper (or runs longer) than the bounds
// below, a destination that leads back to itself, an entry that would take
// more than its share of objects along. The pages themselves are never left
// out for it. A destination naming a page the document lacks is not counted:
// it is simply dropped, as it always was.
struct AssemblyReport {
  bool outline_left_out = false;
  bool named_destinations_left_out = false;
  std::size_t links_left_out = 0;

  bool any_left_out() const {
    return outline_left_out || named_destinations_left_out || links_left_out > 0;
  }
};

// Bounds on the source's navigation. An outline or name tree over them is
// left out of the output as a whole.
inline constexpr std::size_t kMaxOutlineItems = 20'000;
inline constexpr std::size_t kMaxOutlineDepth = 64;
inline constexpr std::size_t kMaxNameTreeDepth = 32;
// Objects one navigation entry (a link, an outline item's action, a named
// destination) may take along into the output; a legitimate one takes a few.
inline constexpr std::size_t kMaxObjectsPerNavigationEntry = 256;

// Writes a PDF with the source's page order and count: each page comes from its
// translated artifact when one exists on disk, else from the source. The file
// is written beside `output` under a name of its own first and renamed into
// place, so two writers never share a temporary file and a failure leaves
// an earlier output untouched. Every page taken carries its size, crop box,
// resources and rotation itself, even where its source inherited them.
//
// The source's outline, named destinations and every page's links are kept,
// with destinations pointing at the pages of the new document. Objects that
// are byte for byte the same in several inputs (the source's fonts and images
// copied into each artifact) are written once. The report says which of the
// navigation was left out (see AssemblyReport).
std::expected<AssemblyReport, std::string> assemble_pdf_with_page_translations(
    const fs::path& source_pdf, const fs::path& job_dir,
    const page_state::PdfPageTranslationState& state, const fs::path& output,
    const AssemblyOptions& options = {});

// The number of leaf pages of a file's page tree. "无法读取 PDF {}: {}".
std::expected<std::uint32_t, std::string> count_pdf_pages_by_tree(const fs::path& pdf);

}  // namespace kestrin_pdf::page_assemble
