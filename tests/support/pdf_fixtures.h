// PDFs made on the fly for the tests and benchmarks, and a runner for the
// independent PDF tools (mutool, qpdf, pdftotext) that check what we write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrin_test {

struct PdfSpec {
  // One page per entry, each showing its text in Helvetica and a blue box.
  std::vector<std::string> page_texts = {"Hello"};
  double width = 612;
  double height = 792;
  int rotate = 0;
  // Size, crop box, fonts and rotation given on the page tree's nodes instead
  // of the pages, which inherit them through an intermediate node.
  bool inherit_attributes = false;
  // Adds an outline and a page mode to the catalog.
  bool outlines = false;
  // A comment of this many bytes after the header (the file grows by 2 more).
  std::size_t padding_bytes = 0;
  // Comment lines of about this many bytes in every page's content stream
  // (stored uncompressed, so a compressor has something to save).
  std::size_t content_padding = 0;
};

std::string make_pdf(const PdfSpec& spec);
// Writes make_pdf(spec) to `path` and returns the path.
std::filesystem::path write_pdf(const std::filesystem::path& path, const PdfSpec& spec);
// A PDF of two pages showing "Page one" and "Page two" (objects 3 and 4)
// whose catalog carries `catalog_entries`, whose first page carries the
// annotations `page_one_annots`, and whose further objects, numbered from 8,
// are `extra`: for links, outlines and named destinations of any shape.
std::string make_navigation_pdf(const std::string& catalog_entries,
                                const std::string& page_one_annots,
                                const std::vector<std::string>& extra = {});
// A PDF whose page tree has no pages.
std::string make_empty_page_tree_pdf();
// A PDF whose page tree holds `pages` pages while its root claims `count`.
std::string make_miscounted_page_tree_pdf(int pages, int count);
// A PDF whose catalog is not a dictionary.
std::string make_unreadable_catalog_pdf();
// A PDF of one page whose catalog, page tree and page sit in an object stream
// behind two layers of Flate: the stream is a few kilobytes but inflates to
// about `inflated_bytes` before the catalog is reached.
std::string make_decompression_bomb_pdf(std::uint64_t inflated_bytes);
// A PDF of one page that draws a form, which draws the next form `fan_out`
// times, `depth` levels deep: a small file whose drawing takes fan_out^depth
// fills.
std::string make_endless_drawing_pdf(int fan_out, int depth);
// A PDF of one page that fills one path of `segments` line segments, all of
// them crossing the same band of the page: a small file (the content is
// compressed) whose single fill is a long job for a rasterizer.
std::string make_huge_path_pdf(std::uint64_t segments);

struct ToolResult {
  int exit_code = -1;
  std::string out;
};
// Runs a program with arguments (no shell) and collects its standard output.
ToolResult run_tool(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kestrin_test
