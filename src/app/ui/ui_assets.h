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

// The embedded file at a request path ("/" means "/index.html"), still
// compressed; nothing for a path that is not in the table.
const EmbeddedAsset* find_embedded(std::string_view request_path);

// The decompressed file at a request path ("/" means "/index.html"); nothing
// for a path that is not in the table.
std::optional<ServedAsset> find_asset(std::string_view request_path);

// Whether an Accept-Encoding value admits `coding` (lower case): named without
// a weight of zero. "*" is not taken as a promise to read brotli.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding);

// Whether the file at a request path carries a content hash in its name (the
// build's "/assets/" files), so that its bytes never change under that name.
bool is_hashed_asset(std::string_view request_path);

// The content type for a file name's extension.
std::string content_type_for(std::string_view path);

// The content security policy attached to every HTML page served.
const std::string& content_security_policy();

}  // namespace kestrin_app::ui
