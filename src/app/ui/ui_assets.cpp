/*
 * Looks up the interface files built into the program and gives them out decompressed, with their
 * content type. The table is generated with each file brotli-compressed and the entries sorted by
 * request path; find_embedded searches it with the decoded path, and find_asset unpacks what that
 * finds. accepts_encoding reads an Accept-Encoding value for one coding, so a caller can tell
 * whether a client takes the compressed bytes as they are.
 */
#include "app/ui/ui_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kestrin_app::ui {

namespace {

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a complete escape is decoded: "%41" gives 4 * 16 + 1 = 65, "A", while "%zz" or a
    // cut-off "%4" stays as written. The result is not scanned again, so "%2541" ends as "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

const std::string& content_security_policy() {
  static const std::string policy =
      "default-src 'self'; script-src 'self' blob:; worker-src 'self' blob:; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: asset: http://asset.localhost; "
      "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost asset: "
      "http://asset.localhost";
  return policy;
}

const EmbeddedAsset* find_embedded(std::string_view request_path) {
  std::string path = percent_decode(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  const auto assets = embedded_assets();
  // The search relies on the table being sorted by path. lower_bound stops at the first path not
  // less than the wanted one, which may be another file, hence the comparison below.
  const auto it = std::lower_bound(
      assets.begin(), assets.end(), path,
      [](const EmbeddedAsset& asset, const std::string& wanted) { return asset.path < wanted; });
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

bool accepts_encoding(std::string_view accept_encoding, std::string_view coding) {
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    // The last item has no comma, and then everything is removed: npos + 1 would wrap to 0, remove
    // nothing and keep the loop running forever.
    accept_encoding.remove_prefix(comma == std::string_view::npos ? accept_encoding.size() : comma + 1);
    const auto semicolon = item.find(';');
    std::string name(trim(item.substr(0, semicolon)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != coding) continue;
    if (semicolon == std::string_view::npos) return true;
    // Only "q=0", "q=0.", "q=0.0"… refuse the coding; any other weight admits it.
    std::string_view weight = trim(item.substr(semicolon + 1));
    if (!(weight.starts_with("q=") || weight.starts_with("Q="))) return true;
    weight.remove_prefix(2);
    if (weight.empty() || weight.front() != '0') return true;
    // A character other than "0" and "." means a weight above zero: "0.05" stops at the 5 and
    // admits the coding, "0.000" finds nothing and refuses it.
    return weight.find_first_not_of("0.", 0) != std::string_view::npos;
  }
  return false;
}

bool is_hashed_asset(std::string_view request_path) {
  // Goes by the folder alone, after the same decoding as find_embedded; whether the file exists is
  // not checked.
  return percent_decode(request_path).starts_with("/assets/");
}

std::optional<ServedAsset> find_asset(std::string_view request_path) {
  const EmbeddedAsset* it = find_embedded(request_path);
  if (it == nullptr) return std::nullopt;
  const std::string path(it->path);

  ServedAsset out;
  out.body.resize(it->raw_size);
  // Goes in as the room in the body and comes back as the number of bytes written, which must
  // equal the recorded size.
  std::size_t decoded = out.body.size();
  const auto result = BrotliDecoderDecompress(
      it->size, it->data, &decoded, reinterpret_cast<std::uint8_t*>(out.body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->raw_size) {
    std::fprintf(stderr, "[ui] embedded file %s cannot be decompressed\n", path.c_str());
    return std::nullopt;
  }
  // Taken from the table's path, not the request's: "/" is answered with "/index.html" and so gets
  // text/html.
  out.content_type = content_type_for(path);
  out.is_html = path.ends_with(".html");
  return out;
}

}  // namespace kestrin_app::ui
