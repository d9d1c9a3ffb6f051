/*
 * Maps a file name to a source format, hands source text to the matching parser, and gathers
 * importable files from a folder tree. The walk puts every regular file through document_format,
 * so it follows the same extension rule but leaves PDFs out. Failures come back as message text,
 * except that parse_source ends the process when given Pdf.
 */
#include "kestrin_jobs/formats/formats.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/text.h"
#include "kestrin_jobs/formats/markdown.h"
#include "kestrin_jobs/formats/txt.h"
#include "store/path.h"

namespace kestrin_jobs::formats {

namespace fs = std::filesystem;
namespace text = kestrin_common::text;

namespace {

constexpr const char* kUnsupportedFormat = "当前只支持导入 .txt、.md、.markdown、.pdf 文件。";


}  // namespace

std::string_view source_format_name(SourceFormat format) {
  switch (format) {
    case SourceFormat::Txt:
      return "txt";
    case SourceFormat::Markdown:
      return "markdown";
    case SourceFormat::Pdf:
      return "pdf";
  }
  return "txt";
}

std::expected<SourceFormat, std::string> document_format(const fs::path& path) {
  // filesystem's extension() already treats a leading dot as part of the
  // name, so ".md" has no extension.
  const std::string extension = path.filename().extension().native();
  // The extension includes its dot, so a size below 2 covers both no extension and a name ending
  // in a bare dot. "Notes.MD" gives ".MD", then "md", and so Markdown.
  if (extension.size() < 2 || !text::is_valid_utf8(extension)) {
    return std::unexpected(kUnsupportedFormat);
  }
  const std::string lower = text::ascii_lower(std::string_view(extension).substr(1));
  if (lower == "txt") return SourceFormat::Txt;
  if (lower == "md" || lower == "markdown") return SourceFormat::Markdown;
  if (lower == "pdf") return SourceFormat::Pdf;
  return std::unexpected(kUnsupportedFormat);
}

ParseResult parse_source(SourceFormat format, std::string_view id_prefix, std::string_view source) {
  switch (format) {
    case SourceFormat::Txt:
      return txt::parse_txt(id_prefix, source);
    case SourceFormat::Markdown:
      return markdown::parse_markdown(id_prefix, source);
    case SourceFormat::Pdf:
      break;
  }
  std::fputs("parse_source called with SourceFormat::Pdf\n", stderr);
  std::abort();
}

std::expected<void, std::string> collect_supported_source_paths(const fs::path& folder,
                                                                std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("无法读取文件夹 {}: {}", kestrin_store::path::display(folder), ec.message()));
  }
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // A failed increment is reported here, before a partial listing can be sorted and used.
  if (ec) return std::unexpected(fmt::format("无法读取文件夹条目: {}", ec.message()));

  // Entries of one folder share their parent, so comparing the names as bytes
  // is the component-wise byte order of the full paths.
  std::stable_sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    // Directory iteration has no promised order, so sorting makes the result repeatable. Bytes
    // decide: "B.txt" comes before "a.txt".
    return a.filename().native() < b.filename().native();
  });

  for (const fs::path& entry : entries) {
    // Examines the entry itself rather than a link's target, so a link is neither a regular file
    // nor a directory below.
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("无法读取文件类型 {}: {}", kestrin_store::path::display(entry), ec.message()));
    }
    if (fs::is_regular_file(status)) {
      const auto format = document_format(entry);
      if (!format || *format == SourceFormat::Pdf) continue;
      // `found` is shared by the whole recursion, so the limit counts the full tree. With 200
      // files already held, the next one is appended and then refused.
      const std::size_t before = found.size();
      found.push_back(entry);
      if (before >= kMaxFolderFiles) {
        return std::unexpected(
            fmt::format("这个文件夹包含超过 {} 个可导入文件，请先拆分项目。", kMaxFolderFiles));
      }
    } else if (fs::is_directory(status)) {
      const std::string name = entry.filename().native();
      // Only directories are tested for a leading dot; a file such as ".notes.txt" is still
      // collected.
      if (!name.empty() && name.front() == '.' && text::is_valid_utf8(name)) continue;
      if (auto walked = collect_supported_source_paths(entry, found); !walked) {
        return walked;
      }
    }
    // Symbolic links, devices, sockets and pipes are skipped.
  }
  return {};
}

}  // namespace kestrin_jobs::formats
