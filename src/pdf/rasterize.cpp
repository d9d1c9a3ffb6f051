#include "pdf/rasterize.h"

#include <png.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/resources.h"
#include "common/text.h"

namespace kestrin_pdf::rasterize {

namespace {

constexpr int kBitmapBgra = 4;
constexpr int kRenderAnnotations = 0x01;
constexpr int kRenderReverseByteOrder = 0x10;
constexpr unsigned long kOpaqueWhite = 0xFFFFFFFFUL;

// Releases what a render opened, in reverse order, on every path.
struct RenderHandles {
  const runtime::PdfiumApi* api;
  void* document = nullptr;
  void* page = nullptr;
  void* bitmap = nullptr;
  void* form = nullptr;
  ~RenderHandles() {
    if (bitmap != nullptr) api->bitmap_destroy(bitmap);
    if (page != nullptr) api->close_page(page);
    if (form != nullptr) api->exit_form_fill_environment(form);
    if (document != nullptr) api->close_document(document);
  }
};

// A document that needs more work than the renderer gives it (a decompression
// bomb, a page that draws without end) is over a limit of this version.
PdfError over_budget() {
  return PdfError::limit_exceeded(
      "这份 PDF 需要的处理量超过了渲染器给每份文档的上限（解压后的数据量或处理时间）。");
}

std::expected<void*, PdfError> open_document(const runtime::PdfiumApi& api, const fs::path& pdf) {
  void* document = api.load_document(pdf.c_str(), nullptr);
  if (document != nullptr) return document;
  const unsigned long code = api.get_last_error();
  if (code == runtime::kPdfiumErrPassword) return std::unexpected(PdfError::encrypted());
  if (code == runtime::kPdfiumErrBudget) return std::unexpected(over_budget());
  return std::unexpected(
      PdfError::parse(fmt::format("打开 PDF 失败: {}", runtime::pdfium_error_text(code))));
}

std::string cache_key(const fs::path& pdf, std::uint32_t page_index, std::uint32_t width) {
  // The file's identity is part of the key: a file rewritten under the same
  // path must not be answered with its old images. Size and modification time
  // alone miss a page committed again within one clock tick with the same
  // size; a commit renames a new file into place, so its inode and change time
  // differ even then.
  struct stat st {};
  if (::stat(pdf.c_str(), &st) != 0) return {};
  std::string key = pdf.native();
  key.push_back('\0');
  key += fmt::format("{}\x1f{}\x1f{}\x1f{}.{}\x1f{}:{}\x1f{}.{}", page_index, width,
                     static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino), st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return key;
}

struct PngSink {
  std::vector<std::uint8_t>* out;
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}
void png_flush_nothing(png_structp) {}

void png_error_to_text(png_structp png, png_const_charp message) {
  auto* text = static_cast<char*>(png_get_error_ptr(png));
  std::snprintf(text, 256, "%s", message != nullptr ? message : "libpng error");
  std::longjmp(png_jmpbuf(png), 1);
}
void png_warning_ignored(png_structp, png_const_charp) {}

// How a bitmap is stored in the file: the narrowest colour type that keeps
// every pixel. Rendered pages are drawn on opaque paper and are mostly text,
// so most of them need one byte per pixel instead of four.
enum class PngLayout { Grey, Palette, Rgb, Rgba };

// The distinct colours of an opaque image while there are at most 256 of them,
// in order of first appearance.
struct PaletteTable {
  static constexpr std::size_t kSlots = 1024;  // open addressing, at most a quarter full
  std::array<std::uint32_t, kSlots> keys{};    // 0 is a free slot
  std::array<std::uint8_t, kSlots> index{};
  std::array<png_color, 256> colours{};
  std::size_t count = 0;

  // The colour's index, entered if new; -1 once a 257th colour shows up.
  int find_or_add(const std::uint8_t* rgb) {
    const std::uint32_t key = 0x1000000u | (std::uint32_t{rgb[0]} << 16) |
                              (std::uint32_t{rgb[1]} << 8) | std::uint32_t{rgb[2]};
    std::size_t slot = (key * 2654435761u) >> 22;
    for (;; slot = (slot + 1) % kSlots) {
      if (keys[slot] == key) return index[slot];
      if (keys[slot] == 0) break;
    }
    if (count == colours.size()) return -1;
    keys[slot] = key;
    index[slot] = static_cast<std::uint8_t>(count);
    colours[count] = png_color{rgb[0], rgb[1], rgb[2]};
    return static_cast<int>(count++);
  }
};

PngLayout layout_of(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                    std::size_t stride, PaletteTable& palette) {
  bool grey = true;
  bool few_colours = true;
  // A run of one colour is looked at once.
  bool any = false;
  std::uint32_t last = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* p = pixels + static_cast<std::size_t>(y) * stride;
    const std::uint8_t* end = p + static_cast<std::size_t>(width) * 4;
    for (; p != end; p += 4) {
      std::uint32_t value;
      std::memcpy(&value, p, 4);
      if (any && value == last) continue;
      any = true;
      last = value;
      if (p[3] != 255) return PngLayout::Rgba;
      grey = grey && p[0] == p[1] && p[1] == p[2];
      few_colours = few_colours && palette.find_or_add(p) >= 0;
    }
  }
  if (grey) return PngLayout::Grey;
  return few_colours ? PngLayout::Palette : PngLayout::Rgb;
}

// Only plain values live in this frame: libpng reports errors by longjmp.
// `narrow_row` holds `width` bytes for the grey and palette layouts.
bool encode_into(PngSink* sink, const std::uint8_t* pixels, std::size_t stride, std::uint32_t width,
                 std::uint32_t height, PngLayout layout, PaletteTable* palette,
                 std::uint8_t* narrow_row, char* error_text) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error_text, png_error_to_text,
                                            png_warning_ignored);
  if (png == nullptr) {
    std::snprintf(error_text, 256, "%s", "cannot create the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    if (info == nullptr) std::snprintf(error_text, 256, "%s", "cannot create the PNG header");
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, sink, png_write_bytes, png_flush_nothing);
  const int colour_type = layout == PngLayout::Grey      ? PNG_COLOR_TYPE_GRAY
                          : layout == PngLayout::Palette ? PNG_COLOR_TYPE_PALETTE
                          : layout == PngLayout::Rgb     ? PNG_COLOR_TYPE_RGB
                                                         : PNG_COLOR_TYPE_RGBA;
  png_set_IHDR(png, info, width, height, 8, colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (layout == PngLayout::Palette) {
    png_set_PLTE(png, info, palette->colours.data(), static_cast<int>(palette->count));
  }
  // Antialiased text on white compresses best unfiltered: every row filter
  // measured (sub, up, paeth, adaptive) made page images larger and slower at
  // fast deflate levels.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  // The writer drops the constant alpha byte of each RGBA pixel itself.
  if (layout == PngLayout::Rgb) png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
    if (layout == PngLayout::Grey) {
      for (std::uint32_t x = 0; x < width; ++x) narrow_row[x] = row[static_cast<std::size_t>(x) * 4];
      row = narrow_row;
    } else if (layout == PngLayout::Palette) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
        narrow_row[x] = x > 0 && std::memcmp(p, p - 4, 3) == 0
                            ? narrow_row[x - 1]
                            : static_cast<std::uint8_t>(palette->find_or_add(p));
      }
      row = narrow_row;
    }
    png_write_row(png, const_cast<png_bytep>(row));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::uint32_t clamp_png_width(std::uint32_t target_width) {
  std::uint32_t w = target_width > 200 ? target_width : 200;
  if (w >= 1800) w = 1800;
  return w;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_png(const std::uint8_t* pixels,
                                                                      std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      std::size_t stride) {
  std::vector<std::uint8_t> out;
  out.reserve(65536);
  auto palette = std::make_unique<PaletteTable>();
  const PngLayout layout = layout_of(pixels, width, height, stride, *palette);
  std::vector<std::uint8_t> narrow_row(
      layout == PngLayout::Grey || layout == PngLayout::Palette ? width : 0);
  PngSink sink{&out};
  char error_text[256] = {0};
  if (!encode_into(&sink, pixels, stride, width, height, layout, palette.get(),
                   narrow_row.data(), error_text)) {
    return std::unexpected(std::string(error_text));
  }
  return out;
}

std::expected<std::uint32_t, PdfError> count_pages_with(
    runtime::PdfiumLibrary& library, const std::optional<fs::path>& resource_dir,
    const fs::path& pdf) {
  std::string error;
  const auto session = library.lock_and_bind(resource_dir, &error);
  if (session.api == nullptr) return std::unexpected(PdfError::runtime_not_ready(error));
  if (!kestrin_common::text::is_valid_utf8(pdf.native())) {
    return std::unexpected(PdfError::read("PDF 路径包含无效字符。"));
  }
  auto document = open_document(*session.api, pdf);
  if (!document) return std::unexpected(document.error());
  RenderHandles handles{session.api, *document};
  const int count = session.api->get_page_count(*document);
  return static_cast<std::uint32_t>(count < 0 ? 0 : count);
}

std::expected<std::vector<std::uint8_t>, PdfError> render_page_as_png_with(
    runtime::PdfiumLibrary& library, const std::optional<fs::path>& resource_dir,
    PngCache* cache, const fs::path& pdf, std::uint32_t page_index, std::uint32_t target_width) {
  const std::uint32_t w = clamp_png_width(target_width);
  if (!kestrin_common::text::is_valid_utf8(pdf.native())) {
    return std::unexpected(PdfError::read("PDF 路径包含无效字符。"));
  }
  const std::string key = cache != nullptr ? cache_key(pdf, page_index, w) : std::string();
  if (!key.empty()) {
    if (auto hit = cache->get(key)) return *hit;
  }

  std::string error;
  const auto session = library.lock_and_bind(resource_dir, &error);
  if (session.api == nullptr) return std::unexpected(PdfError::runtime_not_ready(error));
  const runtime::PdfiumApi& api = *session.api;
  auto document = open_document(api, pdf);
  if (!document) return std::unexpected(document.error());
  RenderHandles handles{&api, *document};

  const int count = api.get_page_count(*document);
  const std::uint32_t page_count = static_cast<std::uint32_t>(count < 0 ? 0 : count);
  if (page_index >= page_count) {
    return std::unexpected(PdfError::read(fmt::format("页码越界：请求第 {} 页，共 {} 页",
                                                      std::uint64_t{page_index} + 1, page_count)));
  }
  handles.page = api.load_page(*document, static_cast<int>(page_index));
  if (handles.page == nullptr) {
    if (api.get_last_error() == runtime::kPdfiumErrBudget) return std::unexpected(over_budget());
    return std::unexpected(PdfError::parse(fmt::format(
        "读取第 {} 页失败: {}", std::uint64_t{page_index} + 1,
        runtime::pdfium_error_text(api.get_last_error()))));
  }

  const double page_width = api.get_page_width_f(handles.page);
  const double page_height = api.get_page_height_f(handles.page);
  const double scale = page_width > 0 ? static_cast<double>(w) / page_width : 0.0;
  const double bitmap_width = std::round(page_width * scale);
  const double bitmap_height = std::round(page_height * scale);
  const auto render_failed = [&](std::string_view why) {
    return PdfError::parse(
        fmt::format("渲染第 {} 页失败: {}", std::uint64_t{page_index} + 1, why));
  };
  if (!(bitmap_width >= 1 && bitmap_height >= 1 && bitmap_height <= 1'000'000)) {
    return std::unexpected(render_failed("page has no usable size"));
  }
  const int bw = static_cast<int>(bitmap_width);
  const int bh = static_cast<int>(bitmap_height);
  handles.bitmap = api.bitmap_create_ex(bw, bh, kBitmapBgra, nullptr, 0);
  if (handles.bitmap == nullptr) return std::unexpected(render_failed("cannot create the bitmap"));
  api.bitmap_fill_rect(handles.bitmap, 0, 0, bw, bh, kOpaqueWhite);
  const int flags = kRenderAnnotations | kRenderReverseByteOrder;
  if (api.get_form_type(*document) != 0) {
    // A zeroed, generously sized callback table: the form environment is only
    // asked to draw the fields, never to call back.
    static thread_local std::uint64_t form_info[128];
    std::memset(form_info, 0, sizeof(form_info));
    form_info[0] = 2;  // table version
    handles.form = api.init_form_fill_environment(*document, form_info);
  }
  api.render_page_bitmap(handles.bitmap, handles.page, 0, 0, bw, bh, 0, flags);
  if (handles.form != nullptr) {
    api.ffl_draw(handles.form, handles.bitmap, handles.page, 0, 0, bw, bh, 0, flags);
  }
  // A drawing stopped by the budget is incomplete: never shown or cached.
  if (api.get_last_error() == runtime::kPdfiumErrBudget) return std::unexpected(over_budget());

  const auto* buffer = static_cast<const std::uint8_t*>(api.bitmap_get_buffer(handles.bitmap));
  const int format = api.bitmap_get_format(handles.bitmap);
  const int got_width = api.bitmap_get_width(handles.bitmap);
  const int got_height = api.bitmap_get_height(handles.bitmap);
  if (buffer == nullptr || format != kBitmapBgra || got_width != bw || got_height != bh) {
    return std::unexpected(PdfError::parse(fmt::format(
        "位图转换失败: {}",
        fmt::format("Bitmap {{ format: {}, width: {}, height: {}, buffer: {} }}", format,
                    got_width, got_height, buffer == nullptr ? "null" : "set"))));
  }
  auto png = encode_rgba_png(buffer, static_cast<std::uint32_t>(bw),
                             static_cast<std::uint32_t>(bh), static_cast<std::size_t>(bw) * 4);
  if (!png) return std::unexpected(PdfError::parse(fmt::format("PNG 编码失败: {}", png.error())));
  if (!key.empty()) {
    cache->put(key, std::make_shared<const std::vector<std::uint8_t>>(*png));
  }
  return std::move(*png);
}

std::expected<std::uint32_t, PdfError> count_pages(const kestrin_shell::AppHandle&,
                                                   const fs::path& pdf) {
  return count_pages_with(runtime::shared_pdfium(), kestrin_common::resource_dir(), pdf);
}

std::expected<std::vector<std::uint8_t>, PdfError> render_page_as_png(
    const kestrin_shell::AppHandle& app, const fs::path& pdf, std::uint32_t page_index,
    std::uint32_t target_width) {
  return render_page_as_png_with(runtime::shared_pdfium(),
                                 kestrin_common::resource_dir(),
                                 app.try_state<PngCache>(), pdf, page_index, target_width);
}

}  // namespace kestrin_pdf::rasterize
