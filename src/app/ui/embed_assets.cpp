// Build tool: turns the interface build's output directory into a C++ source
// with every file brotli-compressed, sorted by request path. The output is
// rewritten only when its content changes, so an unchanged interface does not
// recompile anything.
//   kestrin_embed_assets DIST_DIR OUTPUT.cpp
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

static std::string compress(const std::string& raw) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 1024);
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             raw.size(), reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             out.data())) {
    std::fprintf(stderr, "[embed] brotli compression failed\n");
    std::exit(1);
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kestrin_embed_assets DIST_DIR OUTPUT.cpp\n");
    return 2;
  }
  const fs::path dist = argv[1];
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    files.emplace_back("/" + fs::relative(entry.path(), dist).generic_string(), entry.path());
  }
  if (files.empty()) {
    std::fprintf(stderr, "[embed] %s holds no files\n", argv[1]);
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::ostringstream out;
  out << "// Generated from the interface build; do not edit.\n"
      << "#include \"app/ui/ui_assets.h\"\n\nnamespace kestrin_app::ui {\nnamespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string packed = compress(read_file(files[i].second));
    out << "const unsigned char kData" << i << "[] = {";
    for (std::size_t b = 0; b < packed.size(); ++b) {
      if (b % 32 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
    }
    out << "};\n";
  }
  out << "const EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto raw_size = fs::file_size(files[i].second);
    out << "  {\"" << files[i].first << "\", kData" << i << ", sizeof kData" << i << ", "
        << raw_size << "},\n";
  }
  out << "};\n}  // namespace\n\nstd::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n"
      << "\n}  // namespace kestrin_app::ui\n";

  const std::string text = out.str();
  if (fs::exists(argv[2]) && read_file(argv[2]) == text) return 0;
  std::ofstream(argv[2], std::ios::binary) << text;
  return 0;
}
