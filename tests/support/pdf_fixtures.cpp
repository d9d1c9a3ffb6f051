#include "support/pdf_fixtures.h"

#include <fmt/format.h>

#include <thread>

#include "common/child_process.h"
#include "support/temp_dir.h"

namespace kestrin_test {

namespace {

std::string escape_pdf_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string make_pdf(const PdfSpec& spec) {
  // Objects: 1 catalog, 2 page root, 3 font, 4 intermediate node (when
  // inheriting), 5 outline root (when asked), then a page and its content per
  // page.
  std::vector<std::string> objects(5);
  const std::size_t n = spec.page_texts.size();
  const std::size_t first_page = 6;
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", first_page + 2 * i);
  const std::string box = fmt::format("[0 0 {} {}]", spec.width, spec.height);
  const std::string resources = "<< /Font << /F1 3 0 R >> >>";
  const std::string rotate = spec.rotate != 0 ? fmt::format(" /Rotate {}", spec.rotate) : "";

  objects[0] = spec.outlines ? "<< /Type /Catalog /Pages 2 0 R /Outlines 5 0 R /PageMode /UseOutlines >>"
                             : "<< /Type /Catalog /Pages 2 0 R >>";
  if (spec.inherit_attributes) {
    objects[1] = fmt::format("<< /Type /Pages /Kids [4 0 R] /Count {} /MediaBox {} /Resources {}{} >>",
                             n, box, resources, rotate);
    objects[3] = fmt::format("<< /Type /Pages /Parent 2 0 R /Kids [{}] /Count {} /CropBox {} >>",
                             kids, n, box);
  } else {
    objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n);
    objects[3] = "<< /Unused true >>";
  }
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  objects[4] = "<< /Type /Outlines /Count 0 >>";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string content =
        fmt::format("0 0 1 rg 50 50 200 100 re f\nBT /F1 24 Tf 0 g 72 {} Td ({}) Tj ET\n",
                    spec.height - 100, escape_pdf_text(spec.page_texts[i]));
    if (spec.inherit_attributes) {
      objects.push_back(fmt::format("<< /Type /Page /Parent 4 0 R /Contents {} 0 R >>",
                                    first_page + 2 * i + 1));
    } else {
      objects.push_back(fmt::format(
          "<< /Type /Page /Parent 2 0 R /MediaBox {} /Resources {}{} /Contents {} 0 R >>", box,
          resources, rotate, first_page + 2 * i + 1));
    }
    objects.push_back(
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }

  std::string out = "%PDF-1.4\n";
  if (spec.padding_bytes > 0) out += "%" + std::string(spec.padding_bytes, 'x') + "\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const auto offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return out;
}

std::filesystem::path write_pdf(const std::filesystem::path& path, const PdfSpec& spec) {
  write_file(path, make_pdf(spec));
  return path;
}

std::string make_empty_page_tree_pdf() {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>",
                           "<< /Type /Pages /Kids [] /Count 0 >>"};
  for (std::size_t i = 0; i < 2; ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += "xref\n0 3\n0000000000 65535 f \n";
  for (const auto offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
  return out;
}

ToolResult run_tool(const std::filesystem::path& program, const std::vector<std::string>& args) {
  kestrin_common::ChildProcess::Options options;
  options.program = program;
  options.args = args;
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stderr_mode = kestrin_common::ChildProcess::Stdio::Null;
  auto child = kestrin_common::ChildProcess::spawn(options);
  if (!child) return {};
  ToolResult result;
  result.out = kestrin_common::read_all(child->stdout_fd());
  result.exit_code = child->wait();
  return result;
}

}  // namespace kestrin_test
