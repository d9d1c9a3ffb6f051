#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin_jobs/formats/parse_result.h"

// Source formats, the folder walk of the folder import, and the entry point
// of the text and Markdown parsers. Nothing here writes to disk.
namespace kestrin_jobs::formats {

enum class SourceFormat { Txt, Markdown, Pdf };

// "txt", "markdown" or "pdf": the text stored in the records' `format`.
std::string_view source_format_name(SourceFormat format);

// Only the extension decides (ASCII case-insensitive): txt, md/markdown, pdf.
std::expected<SourceFormat, std::string> document_format(const std::filesystem::path& path);

// Parses plain text or Markdown. Calling it with Pdf is a programming error.
ParseResult parse_source(SourceFormat format, std::string_view id_prefix, std::string_view text);

// The most importable files one folder may hold.
inline constexpr std::size_t kMaxFolderFiles = 200;

// Appends to `found` the importable text files under `folder`, depth first in
// byte order of names. Hidden folders and symbolic links are not entered, so a
// link loop cannot trap the walk. Stops at the 201st file. On error `found`
// holds a partial list that the caller drops. The paths are `folder` joined
// with the names met on the way; the caller checks each one's relative path
// (path::relative_path_string) before using it.
std::expected<void, std::string> collect_supported_source_paths(
    const std::filesystem::path& folder, std::vector<std::filesystem::path>& found);

}  // namespace kestrin_jobs::formats
