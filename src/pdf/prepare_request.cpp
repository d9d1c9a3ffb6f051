/*
 * Builds the JSON request for preparing pages of a PDF, and manages the scratch directory and
 * error-line buffer used around it. The cache key text is derived first from the source file's
 * state, the pages and the languages; its SHA-256 then names the cache directory, and both go into
 * the request. A failure along that path is returned as a PdfError. The scratch directory belongs
 * to a move-only owner that deletes it, and the line buffer is guarded by its own mutex.
 */
#include "pdf/prepare_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/sha256.h"
#include "common/text.h"
#include "pdf/source_state.h"

namespace kestrin_pdf::pdf2zh_invoke {

namespace {

// Shared by all threads. Each attempt takes a new number, retries included, so two calls in the
// same millisecond still try different names.
std::atomic<std::size_t> g_scratch_sequence{0};

constexpr std::size_t kScratchAttempts = 32;

std::string path_text(const fs::path& path) { return kestrin_common::atomic_file::display(path); }

// An absent list becomes null while an empty one becomes [], so the two give different cache keys.
nlohmann::json pages_json(const std::optional<std::vector<std::uint32_t>>& pages) {
  return pages ? nlohmann::json(*pages) : nlohmann::json(nullptr);
}

std::string system_error_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

}  // namespace

std::string scratch_dir_name(std::uint64_t pid, std::uint64_t ms, std::uint64_t sequence) {
  return fmt::format("{:x}-{:x}-{:x}", pid, ms, sequence);
}

std::expected<PdfEngineScratchDir, PdfError> PdfEngineScratchDir::create(
    const kestrin_shell::AppHandle& app) {
  auto local = app.app_local_data_dir();
  if (!local) {
    return std::unexpected(PdfError::read(fmt::format("无法定位 PDF engine 临时目录: {}", local.error())));
  }
  return create_in(*local);
}

std::expected<PdfEngineScratchDir, PdfError> PdfEngineScratchDir::create_in(
    const fs::path& local_data_dir) {
  const fs::path root = local_data_dir / "pdf-engine-scratch";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    return std::unexpected(PdfError::read(fmt::format("无法创建 PDF engine 临时目录: {}", ec.message())));
  }
  const std::uint64_t ms = kestrin_common::now_ms();
  const auto pid = static_cast<std::uint64_t>(::getpid());
  for (std::size_t attempt = 0; attempt < kScratchAttempts; ++attempt) {
    const std::uint64_t sequence = g_scratch_sequence.fetch_add(1);
    fs::path dir = root / scratch_dir_name(pid, ms, sequence);
    // mkdir reports EEXIST for a name that is already taken, so success proves that this call made
    // the directory and may own and later delete it. Checking for existence first would leave a
    // gap between the check and the creation. Only EEXIST is worth another attempt; other errors
    // would not be cured by a new name.
    if (::mkdir(dir.c_str(), 0777) == 0) return PdfEngineScratchDir(std::move(dir));
    if (errno == EEXIST) continue;
    return std::unexpected(
        PdfError::read(fmt::format("无法创建 PDF engine 临时目录: {}", system_error_text(errno))));
  }
  return std::unexpected(PdfError::read(
      "无法创建 PDF engine 临时目录: could not allocate a unique PDF engine scratch directory"));
}

PdfEngineScratchDir::PdfEngineScratchDir(PdfEngineScratchDir&& other) noexcept
    : path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value, so it is cleared explicitly. An empty path means
  // "owns nothing"; without this, the old owner's destructor could delete the directory that now
  // belongs to the new one.
  other.path_.clear();
}

PdfEngineScratchDir& PdfEngineScratchDir::operator=(PdfEngineScratchDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far is deleted before the new path overwrites it, since nothing else
    // would remember to remove it. The self-assignment check above keeps an owner from deleting
    // its own directory here.
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

PdfEngineScratchDir::~PdfEngineScratchDir() {
  if (path_.empty()) return;
  // The error_code overload reports a failed removal through ec instead of throwing a filesystem
  // error out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string pdf2zh_lang(std::string_view lang) {
  if (lang == "zh-CN" || lang == "zh-TW") return "zh";
  return std::string(lang);
}

// A path without a parent, a failed metadata read and missing metadata all give the same empty
// string, so callers cannot tell these cases apart.
std::string persistent_source_fingerprint(const fs::path& source_pdf) {
  if (!source_pdf.has_parent_path()) return {};
  auto metadata = source_state::read_pdf_source_metadata(source_pdf.parent_path());
  if (!metadata || !*metadata) return {};
  return (*metadata)->source_fingerprint;
}

std::expected<std::string, PdfError> pdf_prepare_cache_key(
    const fs::path& source_pdf, const std::optional<std::vector<std::uint32_t>>& pages,
    std::string_view source_lang, std::string_view target_lang) {
  struct stat st {};
  if (::stat(source_pdf.c_str(), &st) != 0) {
    return std::unexpected(
        PdfError::read(fmt::format("无法读取 PDF 源文件元数据: {}", system_error_text(errno))));
  }
  // Stays 0 for times before 1970, which would wrap if cast to unsigned. Otherwise seconds and
  // nanoseconds are combined: 2 s and 5 ns give 2000000005.
  std::uint64_t modified_ns = 0;
  if (st.st_mtim.tv_sec >= 0) {
    modified_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  }
  // nlohmann's object keeps its keys sorted, which is the byte order the key
  // text must have.
  const nlohmann::json key = {
      {"schemaVersion", 1},
      {"sourcePath", path_text(source_pdf)},
      {"sourceBytes", static_cast<std::uint64_t>(st.st_size)},
      {"sourceModifiedNs", modified_ns},
      {"sourceFingerprint", persistent_source_fingerprint(source_pdf)},
      {"pages", pages_json(pages)},
      {"sourceLang", std::string(source_lang)},
      {"targetLang", std::string(target_lang)},
      {"thread", 1},
  };
  // An indent of -1 gives one line without extra whitespace. The replace handler substitutes
  // invalid UTF-8, for example in a path, where the default handler would throw. Any change to
  // this text also changes the cache directory derived from it.
  return key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<fs::path, PdfError> persistent_layout_cache_dir(const fs::path& source_pdf,
                                                              std::string_view cache_key) {
  if (!source_pdf.has_parent_path()) {
    return std::unexpected(PdfError::read("无法定位 PDF 项目目录，不能创建预解析缓存。"));
  }
  kestrin_common::sha256::Hasher hasher;
  hasher.update(cache_key);
  return source_pdf.parent_path() / "pdf-prepare-cache" / "v1" / hasher.hex_digest();
}

// The key is built from the job's original language codes, while langIn and langOut carry the
// engine's. Jobs into zh-CN and zh-TW therefore both send "zh" but keep separate cache entries.
std::expected<nlohmann::json, PdfError> build_prepare_request(const PrepareRequestInputs& in) {
  auto key = pdf_prepare_cache_key(in.source_pdf, in.pages, in.source_lang, in.target_lang);
  if (!key) return std::unexpected(std::move(key.error()));
  auto cache_dir = persistent_layout_cache_dir(in.source_pdf, *key);
  if (!cache_dir) return std::unexpected(std::move(cache_dir.error()));
  const std::string fingerprint = persistent_source_fingerprint(in.source_pdf);
  return nlohmann::json{
      {"file", path_text(in.source_pdf)},
      {"outputDir", path_text(in.output_dir)},
      {"tmpDir", path_text(in.scratch_dir)},
      {"pages", pages_json(in.pages)},
      {"langIn", pdf2zh_lang(in.source_lang)},
      {"langOut", pdf2zh_lang(in.target_lang)},
      {"thread", 1},
      {"cacheKey", *key},
      {"cacheOwnerKey", in.job_id},
      {"options",
       {{"cleanupScratchDir", true},
        {"persistentLayoutCacheDir", path_text(*cache_dir)},
        {"persistentLayoutCacheKey", *key},
        {"persistentSourceFingerprint", fingerprint}}},
  };
}

void StderrTail::push(std::string_view line) {
  std::lock_guard lock(mutex_);
  // Making room before adding keeps the deque from ever exceeding kCapacity.
  if (lines_.size() >= kCapacity) lines_.pop_front();
  lines_.emplace_back(kestrin_common::text::trim(line));
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  // Copies the lines while the lock is held, so the caller's list is unaffected by later pushes.
  return {lines_.begin(), lines_.end()};
}

std::function<void(const std::string&)> StderrTail::sink() {
  return [this](const std::string& line) { push(line); };
}

}  // namespace kestrin_pdf::pdf2zh_invoke
