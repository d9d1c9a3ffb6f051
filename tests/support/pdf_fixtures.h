// PDFs made on the fly for the tests and benchmarks, and a runner for the
// independent PDF tools (mutool, qpdf, pdftotext) that check what we write.
#pragma once

#include <cstddef>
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
};

std::string make_pdf(const PdfSpec& spec);
// Writes make_pdf(spec) to `path` and returns the path.
std::filesystem::path write_pdf(const std::filesystem::path& path, const PdfSpec& spec);
// A PDF whose page tree has no pages.
std::string make_empty_page_tree_pdf();

struct ToolResult {
  int exit_code = -1;
  std::string out;
};
// Runs a program with arguments (no shell) and collects its standard output.
ToolResult run_tool(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kestrin_test
