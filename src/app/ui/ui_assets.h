#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The interface files, compiled into the executable brotli-compressed and
// served from memory by both the desktop window and the browser transport.
namespace kestrin_app::ui {

struct EmbeddedAsset {
  std::string_view path;  // request path, beginning with "/"
  const unsigned char* data;
  std::size_t size;      // compressed
  std::size_t raw_size;  // decompressed
};

// Every embedded file, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

struct ServedAsset {
  std::string body;
  std::string content_type;
  bool is_html = false;
};

// The decompressed file at a request path ("/" means "/index.html"); nothing
// for a path that is not in the table.
std::optional<ServedAsset> find_asset(std::string_view request_path);

// The content type for a file name's extension.
std::string content_type_for(std::string_view path);

// The content security policy attached to every HTML page served.
const std::string& content_security_policy();

}  // namespace kestrin_app::ui
