/*
 * Answers questions about a PDF job's files by turning a job id and a kind word into a path,
 * checking that a regular file lies there, and then reading its bytes, counting its pages or
 * rendering one of them. The source and the assembled PDF go through existing_pdf_of_kind, while a
 * single page's translation is found through the job's saved page state and the resolved language.
 * No state is kept here between calls: each command resolves its paths again, so a file that
 * appeared or vanished in the meantime is noticed.
 */
#include "kestrin_jobs/pdf_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/record_fields.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "common/try.h"
#include "kestrin_jobs/pdf_export.h"
#include "pdf/page_artifacts.h"
#include "pdf/rasterize.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_jobs::pdf_files {

namespace pdf = kestrin_pdf;
namespace rf = kestrin_common::record_fields;
namespace sj = kestrin_common::strict_json;

namespace {

// The error_code overload reports a failed status call as false instead of throwing, so a missing
// path simply counts as no file. Links are followed here, unlike in the check on worker output in
// pdf_page_commit.cpp.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The path of a kind that must be there as a regular file.
std::expected<fs::path, std::string> existing_pdf_of_kind(const kestrin_shell::AppHandle& app,
                                                          const std::string& job_id,
                                                          std::string_view kind) {
  KESTRIN_TRY(fs::path file, pdf_path_for_kind(app, job_id, kind));
  if (!regular_file_at(file)) {
    return std::unexpected(fmt::format("文件不存在: {}", kestrin_store::path::display(file)));
  }
  return file;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The whole file, read through one descriptor.
std::expected<std::vector<std::uint8_t>, int> read_whole_file(const fs::path& file) {
  // O_CLOEXEC keeps the descriptor from leaking into a program that is started while the read
  // runs.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // Closes the descriptor on every return below. The errno of a failed call is copied into the
  // result before this destructor runs, so close() cannot overwrite it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  std::vector<std::uint8_t> bytes;
  // The size only guides the allocation. The loop below reads to the end of the file, so a size
  // that is zero or out of date costs at most some reallocation.
  bytes.reserve(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      // A signal interrupted the call before any byte arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Only zero means the end; a short read does not. A file of 70000 bytes can arrive as 65536,
    // then 4464, then 0.
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

}  // namespace

std::expected<fs::path, std::string> pdf_path_for_kind(const kestrin_shell::AppHandle& app,
                                                       const std::string& job_id,
                                                       std::string_view kind) {
  if (kind == "source") return kestrin_store::store::cached_pdf_source_path(app, job_id);
  if (kind == "translated") return kestrin_store::store::translated_pdf_output_path(app, job_id);
  return std::unexpected(fmt::format("未知的 PDF 类型: {}", kind));
}

std::optional<fs::path> translated_page_artifact_path(
    const fs::path& job_dir, const pdf::page_state::PdfPageTranslationState& state,
    std::string_view target_lang, std::uint32_t page_number) {
  // Untranslated and failed pages, and translated pages without text (which
  // have no artifact), have no image of their translation.
  const auto entry = std::find_if(state.pages.begin(), state.pages.end(), [&](const auto& page) {
    return page.page_number == page_number && page.status == "translated" &&
           page.translated_pdf_path.has_value();
  });
  if (entry == state.pages.end()) return std::nullopt;
  // The recorded path is data: the one shared lookup decides which of the
  // page's known locations holds its file, for this language only.
  auto found = pdf::page_artifacts::find_page_artifact(job_dir, target_lang, page_number);
  // The state may still name an artifact whose file is gone; the page then counts as having no
  // translation.
  if (!found) return std::nullopt;
  return std::move(found->file);
}

std::expected<KestrinPdfAssets, std::string> get_kestrin_pdf_assets(
    const kestrin_shell::AppHandle& app, const std::string& job_id) {
  KESTRIN_TRY(const fs::path source, kestrin_store::store::cached_pdf_source_path(app, job_id));
  // A missing source fails the whole answer, while a missing translated PDF further down just
  // leaves its field empty, since a job without an export is a normal case.
  if (!regular_file_at(source)) return std::unexpected(std::string("项目缓存里找不到源 PDF。"));
  KESTRIN_TRY(const fs::path translated, kestrin_store::store::translated_pdf_output_path(app, job_id));
  KestrinPdfAssets assets;
  assets.source_pdf = kestrin_store::path::display(source);
  if (regular_file_at(translated)) assets.translated_pdf = kestrin_store::path::display(translated);
  return assets;
}

std::expected<kestrin_common::BinaryResult, std::string> read_kestrin_pdf_bytes(
    const kestrin_shell::AppHandle& app, const std::string& job_id, const std::string& kind) {
  KESTRIN_TRY(const fs::path file, existing_pdf_of_kind(app, job_id, kind));
  auto bytes = read_whole_file(file);
  if (!bytes) return std::unexpected(fmt::format("读取 PDF 失败: {}", errno_text(bytes.error())));
  return kestrin_common::BinaryResult{std::move(*bytes)};
}

std::expected<std::uint32_t, kestrin_common::Error> count_kestrin_pdf_pages(
    const kestrin_shell::AppHandle& app, const std::string& job_id, const std::string& kind) {
  KESTRIN_TRY(const fs::path file, existing_pdf_of_kind(app, job_id, kind));
  auto count = pdf::rasterize::count_pages(app, file);
  // The renderer's own error is handed on here, because this command answers with a structured
  // error. The translated page command below answers with a plain string and so takes
  // user_message() instead.
  if (!count) return std::unexpected(count.error().error());
  return *count;
}

std::expected<kestrin_common::BinaryResult, kestrin_common::Error> render_kestrin_pdf_page_as_png(
    const kestrin_shell::AppHandle& app, const std::string& job_id, const std::string& kind,
    std::uint32_t page_index, std::uint32_t target_width) {
  KESTRIN_TRY(const fs::path file, existing_pdf_of_kind(app, job_id, kind));
  auto png = pdf::rasterize::render_page_as_png(app, file, page_index, target_width);
  if (!png) return std::unexpected(png.error().error());
  return kestrin_common::BinaryResult{std::move(*png)};
}

std::expected<kestrin_common::BinaryResult, std::string> render_kestrin_pdf_translated_page_as_png(
    const kestrin_shell::AppHandle& app, const std::string& job_id, std::uint32_t page_number,
    const std::optional<std::string>& target_lang, std::uint32_t target_width) {
  if (page_number == 0) return std::unexpected(std::string("页码必须从 1 开始。"));
  KESTRIN_TRY(const fs::path jobs_root, kestrin_store::path::jobs_root(app));
  KESTRIN_TRY(const fs::path job_dir, kestrin_store::path::checked_job_dir(jobs_root, job_id));
  KESTRIN_TRY(const auto bundle,
              kestrin_common::message_only(kestrin_store::store::load_job_bundle(jobs_root, job_id)));
  // The export's language rule is used here too, so that the preview and the export look at the
  // same pages for the same argument.
  const std::string lang = pdf_export::resolve_pdf_target_lang(bundle, target_lang);
  KESTRIN_TRY(const fs::path source, kestrin_store::store::cached_pdf_source_path(app, job_id));
  // The page state is read against the source's page count, so the source must be countable even
  // though the image comes from another file.
  auto page_count = pdf::rasterize::count_pages(app, source);
  if (!page_count) return std::unexpected(page_count.error().user_message());
  KESTRIN_TRY(const auto state,
              pdf::page_state::read_pdf_page_translation_state(job_dir, *page_count, lang));
  const auto artifact = translated_page_artifact_path(job_dir, state, lang, page_number);
  if (!artifact) return std::unexpected(fmt::format("第 {} 页还没有译文 PDF。", page_number));
  // The artifact holds a single page, so the index is 0 whatever the page number: page 7 of the
  // source is page 0 of its own file.
  auto png = pdf::rasterize::render_page_as_png(app, *artifact, 0, target_width);
  if (!png) return std::unexpected(png.error().user_message());
  return kestrin_common::BinaryResult{std::move(*png)};
}

}  // namespace kestrin_jobs::pdf_files
