/*
 * Turns a text file, a PDF, a folder, a built-in welcome text or a bare name into a new
 * translation job, and replaces the text of an existing single-file TXT job. Text files and
 * folders are checked first, then get a job directory, are parsed into blocks and segments, pass
 * through finish_bundle and go to write_new_job. The directory precedes parsing because block ids
 * carry the job id, so a text without segments has its directory discarded again. A PDF is copied
 * and gets no blocks. Edits load, change and commit the stored job through a JobEdit.
 */
#include "kestrin_jobs/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/resources.h"
#include "common/text.h"
#include "pdf/diagnostics.h"
#include "pdf/extract.h"
#include "pdf/source_state.h"
#include "kestrin_jobs/formats/formats.h"
#include "kestrin_jobs/formats/txt.h"
#include "common/try.h"
#include "common/write_all.h"
#include "shell/dialogs.h"
#include "store/path.h"
#include "store/segmenter.h"
#include "store/store.h"
#include "store/translation_files.h"
#include "store/document.h"
#include "store/job_edit.h"

namespace kestrin_jobs::import {

namespace text = kestrin_common::text;
using formats::SourceFormat;
using kestrin_store::model::KestrinJobSummary;
using kestrin_store::model::KestrinSourceFile;

namespace {

// Serves both the size measured up front and a file that proves longer while it is read.
constexpr const char* kTooLarge = "文件超过 5 MB，当前原型暂不导入超大文件。";

// Why a file's bytes are not importable text, in the words a system error
// would use, for the "{}" of the read-failure messages.
enum class TextProblem { None, InvalidUtf8, NulByte };

// The NUL test comes first, so bytes that fail both tests are reported as binary. Empty input
// passes here; import_text_file turns it away later with its blank check, while a folder import
// keeps such a file.
TextProblem check_text(std::string_view bytes) {
  // A NUL byte is valid UTF-8 but never part of a text document: it is the
  // surest sign of a binary file that happens to carry a text extension.
  if (bytes.find('\0') != std::string_view::npos) return TextProblem::NulByte;
  if (!text::is_valid_utf8(bytes)) return TextProblem::InvalidUtf8;
  return TextProblem::None;
}

// Call it only for a real problem: None would also get the UTF-8 wording. Both callers test for
// None first.
std::string describe(TextProblem problem) {
  return problem == TextProblem::NulByte ? "the file contains NUL bytes and is not a text file"
                                         : "the file is not valid UTF-8 text";
}

// When too_large is set, bytes holds only the part read so far, so callers look at the flag before
// they check or parse the bytes.
struct ReadResult {
  std::string bytes;
  bool too_large = false;
};

// Reads at most `limit` + 1 bytes, so a file that grew after its size was
// checked is still refused instead of being read without bound.
std::expected<ReadResult, std::string> read_limited(const fs::path& file, std::uintmax_t limit) {
  std::FILE* stream = std::fopen(file.c_str(), "rb");
  if (stream == nullptr)
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  ReadResult result;
  char buffer[64 * 1024];
  while (true) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stream);
    result.bytes.append(buffer, got);
    // Tested after each chunk and with a strict comparison, so a file of exactly limit bytes is
    // still accepted.
    if (result.bytes.size() > limit) {
      result.too_large = true;
      break;
    }
    // A short read means end of file or an error, and only ferror tells them apart. A file of
    // exactly 64 KiB fills the buffer once, so it takes a second read, returning 0, to end the
    // loop.
    if (got < sizeof buffer) {
      if (std::ferror(stream)) {
        // Saved before fclose, which may overwrite errno.
        const int err = errno;
        std::fclose(stream);
        return std::unexpected(std::error_code(err, std::generic_category()).message());
      }
      break;
    }
  }
  std::fclose(stream);
  return result;
}

// The last component when it is UTF-8, else `fallback`.
std::string utf8_file_name(const fs::path& p, std::string_view fallback) {
  const std::string name = p.filename().native();
  // The name is empty for a root path such as "/" or one that ends in a separator. Names go into
  // the job as UTF-8 text, so other bytes are replaced by the fallback as a whole and not
  // repaired.
  if (name.empty() || !text::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

// The default languages suit imported texts; the welcome document is the one caller that passes
// them the other way round. They are set per file as well as on the document and the summary, so a
// caller that departs from the defaults has to change all three.
KestrinSourceFile new_source_file(std::string id, std::string filename, std::string relative,
                                  std::string_view format, std::vector<std::string> block_ids,
                                  std::optional<std::string> source_lang = "en",
                                  std::optional<std::string> target_lang = "zh-CN") {
  KestrinSourceFile file;
  file.id = std::move(id);
  file.filename = std::move(filename);
  file.relative_path = std::move(relative);
  file.format = std::string(format);
  file.source_lang = std::move(source_lang);
  file.target_lang = std::move(target_lang);
  file.translation_status = kestrin_store::model::default_file_translation_status();
  file.block_ids = std::move(block_ids);
  return file;
}

// Keeps the order of the blocks, so a file lists its ids in reading order. It has to run before
// the blocks are moved into the document, and after any renumbering.
std::vector<std::string> block_ids_of(const std::vector<kestrin_store::model::KestrinBlock>& blocks) {
  std::vector<std::string> ids;
  ids.reserve(blocks.size());
  for (const auto& block : blocks) ids.push_back(block.id);
  return ids;
}

// Describes a job of one file that is ready to translate, with creation and update time equal. The
// folder import overwrites file_count afterwards. A source_path of nullopt marks a job that came
// from no file on disk, as the welcome and blank documents do.
KestrinJobSummary new_summary(const std::string& job_id, const std::string& filename,
                              std::string_view format, std::optional<std::string> source_path,
                              std::string_view source_kind, const std::string& now,
                              std::string target_lang = "zh-CN") {
  KestrinJobSummary summary;
  summary.schema_version = 1;
  summary.id = job_id;
  summary.filename = filename;
  summary.format = std::string(format);
  summary.source_path = std::move(source_path);
  summary.source_filename = filename;
  summary.source_kind = std::string(source_kind);
  summary.file_count = 1;
  summary.status = "ready";
  summary.created_at = now;
  summary.updated_at = now;
  summary.exported_at = std::nullopt;
  summary.last_error = std::nullopt;
  summary.target_lang = std::move(target_lang);
  return summary;
}

// Runs the three synchronisations every new or rebuilt job goes through and
// assembles the bundle.
KestrinJobBundle finish_bundle(KestrinJobSummary summary, KestrinDocument document,
                               std::vector<Segment> segments) {
  // The document is updated first because the last call reads it to bring the summary in line. All
  // three calls must precede the moves below, which empty the arguments.
  kestrin_store::document::sync_document_file_statuses(document, segments);
  kestrin_store::document::sync_job_counts(summary, segments);
  kestrin_store::document::sync_job_source_files(summary, document);
  KestrinJobBundle bundle;
  bundle.schema_version = 1;
  bundle.job = std::move(summary);
  bundle.document = std::move(document);
  bundle.segments = std::move(segments);
  return bundle;
}

// Follows the document's format, so an import and a later edit of the same text job arrive at the
// same name, and the edit replaces the stored source instead of adding a second one. Any format
// but "markdown" gives "source.txt".
std::string single_source_name(const KestrinDocument& document) {
  return document.format == "markdown" ? "source.md" : "source.txt";
}

std::expected<KestrinJobBundle, kestrin_common::Error> import_text_file(const fs::path& jobs_root,
                                                                        const std::string& raw_path,
                                                                        SourceFormat format,
                                                                        std::uintmax_t size) {
  using kestrin_common::ErrorCode;
  const fs::path file(raw_path);
  // Refuses on the size the caller measured, before a byte is read. read_limited applies the same
  // limit again to what it really finds.
  if (size > kMaxTextBytes) return kestrin_common::fail(ErrorCode::LimitExceeded, kTooLarge);

  const std::string now = kestrin_store::path::timestamp_ms_string();
  const std::string filename = utf8_file_name(file, "untitled");

  auto read = read_limited(file, kMaxTextBytes);
  if (!read) return std::unexpected(fmt::format("无法按 UTF-8 读取文件: {}", read.error()));
  if (read->too_large) return kestrin_common::fail(ErrorCode::LimitExceeded, kTooLarge);
  if (const TextProblem problem = check_text(read->bytes); problem != TextProblem::None) {
    return kestrin_common::fail(ErrorCode::InvalidInput,
                                fmt::format("无法按 UTF-8 读取文件: {}", describe(problem)));
  }
  const std::string& source = read->bytes;
  // Covers an empty file as well as one of white space only.
  if (text::is_blank(source)) return std::unexpected("文件没有可导入的文本内容。");

  // Every check on the input has passed: only now take the job's directory.
  auto created = kestrin_store::store::create_job_dir_exclusive(jobs_root, file);
  if (!created) return std::unexpected(std::move(created.error()));
  const std::string document_id = fmt::format("document-{}", created->id);

  // The document id is the prefix of the block ids, so a single-file job gets ids like
  // "document-J-block-1" for a job id J. The folder import puts the file id in between.
  formats::ParseResult parsed = formats::parse_source(format, document_id, source);
  kestrin_store::segmenter::apply_file_id(parsed.blocks, parsed.segments, "file-1");
  // Text that is not blank can still yield nothing to translate, for instance Markdown made up of
  // skipped blocks alone. The job directory exists by now and has to be removed again.
  if (parsed.segments.empty()) {
    kestrin_store::store::discard_new_job_dir(*created);
    return std::unexpected("文件没有可翻译的文本段落。");
  }

  const std::string_view format_name = formats::source_format_name(format);
  KestrinDocument document;
  document.schema_version = 1;
  document.id = document_id;
  document.filename = filename;
  document.format = std::string(format_name);
  document.source_lang = "en";
  document.target_lang = "zh-CN";
  // The ids are copied out here because the next statement moves the blocks away.
  document.files.push_back(
      new_source_file("file-1", filename, filename, format_name, block_ids_of(parsed.blocks)));
  document.blocks = std::move(parsed.blocks);
  document.extraction_status = "done";

  // The path is stored for display and record only in its lossy form, since a path may hold bytes
  // that are not UTF-8 while the summary is text.
  KestrinJobSummary summary =
      new_summary(created->id, filename, format_name, text::to_utf8_lossy(raw_path), "file", now);
  KestrinJobBundle bundle =
      finish_bundle(std::move(summary), std::move(document), std::move(parsed.segments));

  // The source is stored exactly as it was read, without trimming or changed line ends, next to
  // the blocks parsed from it.
  auto written = kestrin_store::store::write_new_job(jobs_root, *created, bundle,
                                      {{single_source_name(bundle.document), source}});
  if (!written) return std::unexpected(std::move(written.error()));
  return bundle;
}

// Copies at most `limit` + 1 bytes from `from` into a new file `to`; answers
// the bytes copied (more than `limit` when the source holds more).
std::expected<std::uint64_t, std::string> copy_limited(int from, const fs::path& to,
                                                       std::uint64_t limit) {
  // O_EXCL makes the open fail when the name already exists, so an existing file is never
  // overwritten or continued.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::uint64_t copied = 0;
  std::vector<char> buffer(1 << 20);
  std::string failure;
  // Going on at copied == limit is what tells a full file from a longer one. With a limit of 10, a
  // file of 10 bytes takes one more read, which returns 0, and the answer is 10; a file of 11
  // bytes leaves the loop with 11, which the caller sees as over the limit.
  while (copied <= limit) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = std::error_code(errno, std::generic_category()).message();
      break;
    }
    if (got == 0) break;
    // write_all reports an error number as its result, so this branch uses that value and not
    // errno.
    if (const int error = kestrin_common::write_all(out, buffer.data(), static_cast<std::size_t>(got));
        error != 0) {
      failure = std::error_code(error, std::generic_category()).message();
      break;
    }
    copied += static_cast<std::uint64_t>(got);
  }
  // Close comes first in the condition, so the descriptor is closed on every path. It can report a
  // write error that surfaced late, but that must not replace an earlier and more telling failure.
  if (::close(out) != 0 && failure.empty()) {
    failure = std::error_code(errno, std::generic_category()).message();
  }
  // A partly written file stays behind on failure; import_pdf_file removes it along with the whole
  // job directory.
  if (!failure.empty()) return std::unexpected(failure);
  return copied;
}

// A PDF is copied into the new job and the copy is what is checked and kept:
// the file is opened once, so one replaced or rewritten under the same name
// while the import runs cannot slip past the checks. It gets no blocks and no
// segments, its pages being translated later one by one.
std::expected<KestrinJobBundle, kestrin_common::Error> import_pdf_file(
    const fs::path& jobs_root, const std::string& raw_path,
    std::chrono::steady_clock::time_point started) {
  using kestrin_pdf::PdfError;
  namespace extract = kestrin_pdf::extract;
  const fs::path file(raw_path);
  const int fd = ::open(raw_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(PdfError::read(fmt::format(
        "无法读取文件信息: {}", std::error_code(errno, std::generic_category()).message())).user_message());
  }
  // Closes the source on every return below, the early refusals included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Measured on the open descriptor and not by name, so type and size belong to the very file that
  // is copied. The caller's earlier check by path gives no such tie.
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(PdfError::read(fmt::format(
        "无法读取文件信息: {}", std::error_code(errno, std::generic_category()).message())).user_message());
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(PdfError::read("路径不是文件。").user_message());
  if (static_cast<std::uint64_t>(info.st_size) > extract::kMaxPdfBytes) {
    return std::unexpected(PdfError::limit_exceeded(
                               extract::size_limit_detail(static_cast<std::uint64_t>(info.st_size)))
                               .error());
  }

  auto created = kestrin_store::store::create_job_dir_exclusive(jobs_root, file);
  if (!created) return std::unexpected(std::move(created.error()));
  const fs::path copy = created->dir / "source.pdf";
  // Nothing has been read from fd yet, so the copy starts at the file's first byte. From here on
  // each failed check discards the job directory before it returns.
  auto copied = copy_limited(fd, copy, extract::kMaxPdfBytes);
  if (!copied) {
    kestrin_store::store::discard_new_job_dir(*created);
    return std::unexpected(fmt::format("无法复制源 PDF 到项目缓存: {}", copied.error()));
  }
  if (*copied > extract::kMaxPdfBytes) {
    // The file grew after it was measured.
    kestrin_store::store::discard_new_job_dir(*created);
    return std::unexpected(PdfError::limit_exceeded(extract::size_limit_detail(*copied)).error());
  }
  // Runs on the copy inside the job directory, so what passes is exactly what the job keeps.
  if (auto checked = extract::pre_flight_with(kestrin_pdf::runtime::shared_pdfium(),
                                              kestrin_common::resource_dir(), copy);
      !checked) {
    kestrin_store::store::discard_new_job_dir(*created);
    return std::unexpected(checked.error().error());
  }
  // The bytes really copied, which may differ from the size measured before the copy if the file
  // changed in between.
  const std::uint64_t size = *copied;
  const std::string now = kestrin_store::path::timestamp_ms_string();
  const std::string filename = utf8_file_name(file, "untitled");
  const std::string document_id = fmt::format("document-{}", created->id);

  KestrinDocument document;
  document.schema_version = 1;
  document.id = document_id;
  document.filename = filename;
  document.format = "pdf";
  document.source_lang = "en";
  document.target_lang = "zh-CN";
  // The empty list stands for the missing blocks. There are no segments to count or derive a
  // status from either, so this path assembles its bundle by hand instead of through
  // finish_bundle.
  document.files.push_back(new_source_file("file-1", filename, filename, "pdf", {}));
  document.extraction_status = "done";

  KestrinJobSummary summary =
      new_summary(created->id, filename, "pdf", text::to_utf8_lossy(raw_path), "file", now);
  // finish_bundle would otherwise bring the summary's file list in line with the document.
  summary.source_files = document.files;
  KestrinJobBundle bundle;
  bundle.schema_version = 1;
  bundle.job = std::move(summary);
  bundle.document = std::move(document);

  auto written = kestrin_store::store::write_new_pdf_job(jobs_root, *created, bundle,
                                          kestrin_pdf::source_state::bundle_pdf_describer(bundle));
  if (!written) return std::unexpected(std::move(written.error()));

  // The import's trace in the job's diagnostics; best effort.
  auto metadata = kestrin_pdf::source_state::read_pdf_source_metadata(created->final_dir);
  // The page count starts as null and is filled in only if the metadata could be read and is
  // present. Failing to get it does not fail the import, because the job is already written.
  nlohmann::json details = {{"sourceFilename", filename}, {"fileBytes", size}, {"pageCount", nullptr}};
  if (metadata && *metadata) details["pageCount"] = (*metadata)->page_count;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // Written to final_dir, where the job lives once it has been stored, not to the directory it was
  // built in. The duration runs from before the caller's file checks to after the metadata was
  // read.
  kestrin_pdf::diagnostics::append_timeline_event(
      created->final_dir, kestrin_pdf::diagnostics::PdfTimelineEvent::create(created->id, "import",
                                                                        "import.completed")
                        .with_duration_ms(static_cast<std::uint64_t>(elapsed.count()))
                        .with_details(std::move(details)));
  return bundle;
}

// Component-wise byte order of two paths.
bool component_less(const fs::path& a, const fs::path& b) {
  // Comparing by component keeps a folder's files together. As plain strings "a-b.txt" sorts
  // before "a/b.txt", because "-" is a lower byte than "/"; here the first components "a" and
  // "a-b.txt" are compared and "a/b.txt" comes first.
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

std::expected<KestrinJobBundle, kestrin_common::Error> import_kestrin_document_from_path(
    const kestrin_store::path::JobsRoot& jobs, const std::string& raw_path) {
  // The format is checked before the jobs root is looked at.
  auto format = formats::document_format(raw_path);
  if (!format) {
    return kestrin_common::fail(kestrin_common::ErrorCode::InvalidInput, std::move(format.error()));
  }
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());

  // Used by the PDF import alone, for the duration in its timeline event.
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  const fs::file_status status = fs::status(raw_path, ec);
  if (ec) return std::unexpected(fmt::format("无法读取文件信息: {}", ec.message()));
  // fs::status follows symbolic links, so a link to a regular file is accepted, while a folder or
  // a device is not.
  if (!fs::is_regular_file(status)) {
    return kestrin_common::fail(kestrin_common::ErrorCode::InvalidInput, "只能导入文件。");
  }
  const std::uintmax_t size = fs::file_size(raw_path, ec);
  if (ec) return std::unexpected(fmt::format("无法读取文件信息: {}", ec.message()));

  // The size is not handed on: the PDF import takes its own from the descriptor it opens.
  if (*format == SourceFormat::Pdf) return import_pdf_file(jobs_root, raw_path, started);
  return import_text_file(jobs_root, raw_path, *format, size);
}

std::expected<KestrinJobBundle, std::string> import_kestrin_project_from_directory(
    const kestrin_store::path::JobsRoot& jobs, const std::string& raw_path) {
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());
  // A folder given with a trailing separator still has its own name.
  fs::path folder(raw_path);
  // "/a/b/" has an empty last component and becomes "/a/b", which yields the name "b". The root
  // "/" has no relative part and stays as it is, so the job is then named "folder".
  if (folder.filename().empty() && folder.has_relative_path()) folder = folder.parent_path();

  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (ec) return std::unexpected(fmt::format("无法读取文件夹信息: {}", ec.message()));
  if (!fs::is_directory(status)) return std::unexpected("请选择一个文件夹。");

  std::vector<fs::path> files;
  if (auto walked = formats::collect_supported_source_paths(folder, files); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  // The walk's order is not relied on. Sorting fixes the file ids and the block numbers, which
  // both follow the position in this list.
  std::stable_sort(files.begin(), files.end(), component_less);
  if (files.empty()) return std::unexpected("这个文件夹里没有 TXT 或 Markdown 文件。");
  // Counted before any file is opened, and before names that are not UTF-8 are left out, so those
  // count towards the limit too.
  if (files.size() > formats::kMaxFolderFiles) {
    return std::unexpected(fmt::format("这个文件夹包含超过 {} 个可导入文件，请先拆分项目。",
                                       formats::kMaxFolderFiles));
  }

  const std::string now = kestrin_store::path::timestamp_ms_string();
  const std::string folder_name = utf8_file_name(folder, "folder");

  // Read and check every file before anything is written.
  struct Loaded {
    fs::path path;
    SourceFormat format;
    std::string relative;
    std::string bytes;
  };
  // Holds the full bytes of every file until the job is built. A single file that is too large,
  // unreadable or not text therefore ends the import while there is still no job directory to
  // clean up.
  std::vector<Loaded> loaded;
  loaded.reserve(files.size());
  for (const fs::path& file : files) {
    // A name the job could not record (not UTF-8) is left out, not the folder.
    if (!text::is_valid_utf8(file.native())) {
      std::fprintf(stderr, "[kestrin-jobs] folder import skips a file whose name is not UTF-8: %s\n",
                   kestrin_store::path::display(file).c_str());
      continue;
    }
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return std::unexpected(fmt::format("无法读取文件信息: {}", ec.message()));
    const std::string too_large =
        fmt::format("文件 {} 超过 5 MB，当前原型暂不导入超大文件。", kestrin_store::path::display(file));
    if (size > kMaxTextBytes) return std::unexpected(too_large);
    auto format = formats::document_format(file);
    if (!format) return std::unexpected(std::move(format.error()));
    auto read = read_limited(file, kMaxTextBytes);
    if (!read) {
      return std::unexpected(
          fmt::format("无法按 UTF-8 读取文件 {}: {}", kestrin_store::path::display(file), read.error()));
    }
    if (read->too_large) return std::unexpected(too_large);
    if (const TextProblem problem = check_text(read->bytes); problem != TextProblem::None) {
      return std::unexpected(
          fmt::format("无法按 UTF-8 读取文件 {}: {}", kestrin_store::path::display(file), describe(problem)));
    }
    // The path below the chosen folder tells files of the same name apart, such as "a/notes.txt"
    // and "b/notes.txt". It is recorded in the document and also names the stored snapshot.
    auto relative = kestrin_store::path::relative_path_string(folder, file);
    if (!relative) return std::unexpected(std::move(relative.error()));
    loaded.push_back({file, *format, std::move(*relative), std::move(read->bytes)});
  }

  // Files were found, but each of them may have been skipped for its name.
  if (loaded.empty()) return std::unexpected("这个文件夹里没有 TXT 或 Markdown 文件。");

  auto created = kestrin_store::store::create_job_dir_exclusive(jobs_root, folder);
  if (!created) return std::unexpected(std::move(created.error()));
  const std::string document_id = fmt::format("document-{}", created->id);

  KestrinDocument document;
  document.schema_version = 1;
  document.id = document_id;
  document.filename = folder_name;
  document.source_lang = "en";
  document.target_lang = "zh-CN";
  document.extraction_status = "done";
  std::vector<Segment> segments;
  std::vector<kestrin_store::store::SourceSnapshot> snapshots;
  bool any_markdown = false;
  // Block and segment numbers run on across the files of the job.
  std::uint64_t next_block = 1;
  std::uint64_t next_segment = 1;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    Loaded& file = loaded[i];
    // File ids count from 1 in sorted order, and skipped files leave no gap because only loaded
    // ones are numbered.
    const std::string file_id = fmt::format("file-{}", i + 1);
    // Each parse starts its block numbers at 1 again, so without the file id the first blocks of
    // two files would get the same id. With it they start out as "document-J-file-1-block-1" and
    // "document-J-file-2-block-1".
    const std::string prefix = fmt::format("{}-{}", document_id, file_id);
    formats::ParseResult parsed = formats::parse_source(file.format, prefix, file.bytes);
    kestrin_store::segmenter::apply_file_id(parsed.blocks, parsed.segments, file_id);
    kestrin_store::segmenter::renumber_blocks_and_segments(parsed.blocks, parsed.segments, next_block,
                                            next_segment);
    const std::string_view format_name = formats::source_format_name(file.format);
    any_markdown = any_markdown || file.format == SourceFormat::Markdown;
    document.files.push_back(new_source_file(file_id, utf8_file_name(file.path, "untitled"),
                                             file.relative, format_name,
                                             block_ids_of(parsed.blocks)));
    std::move(parsed.blocks.begin(), parsed.blocks.end(), std::back_inserter(document.blocks));
    std::move(parsed.segments.begin(), parsed.segments.end(), std::back_inserter(segments));
    // The bytes are moved out last, since the parse above still reads them.
    snapshots.push_back({file.relative, std::move(file.bytes)});
  }
  // Judged over the whole folder: a file without translatable text stays in the job with what
  // blocks it has, as long as another file contributes a segment.
  if (segments.empty()) {
    kestrin_store::store::discard_new_job_dir(*created);
    return std::unexpected("这个文件夹里没有可翻译的文本段落。");
  }
  // One Markdown file is enough to make the job "markdown", so three TXT files and one Markdown
  // file give that format. Each file keeps its own format in the document.
  const std::string format_name = any_markdown ? "markdown" : "txt";
  document.format = format_name;

  KestrinJobSummary summary = new_summary(created->id, folder_name, format_name,
                                          text::to_utf8_lossy(raw_path), "directory", now);
  // Replaces the count of 1 that new_summary sets for a single file.
  summary.file_count = loaded.size();
  KestrinJobBundle bundle =
      finish_bundle(std::move(summary), std::move(document), std::move(segments));
  auto written = kestrin_store::store::write_new_job(jobs_root, *created, bundle, snapshots);
  if (!written) return std::unexpected(std::move(written.error()));
  return bundle;
}

// ---- Welcome and blank documents ------------------------------------------------

std::string_view welcome_markdown() {
  // The literal has static storage, so the returned view never dangles. The same text is parsed
  // into blocks and stored as the job's source, which keeps the two in step when the wording
  // changes.
  static constexpr std::string_view kText =
      "# 欢迎使用 Kestrin\n"
      "\n"
      "Kestrin 是一款专为文档翻译设计的桌面应用，支持 Markdown、TXT 和 PDF "
      "格式，让你的内容跨越语言边界。\n"
      "\n"
      "## 如何开始\n"
      "\n"
      "- **拖拽文件**到窗口，或在空白工作区点击「导入文件」导入文档\n"
      "- 在顶部工具栏选择**目标语言**，然后点击「翻译」\n"
      "- 翻译完成后，通过「导出译文」保存翻译结果\n"
      "\n"
      "## 主要功能\n"
      "\n"
      "### 多格式支持\n"
      "支持导入 `.md`、`.txt` 和 `.pdf` 文件，自动识别文档结构，逐段翻译。\n"
      "\n"
      "### 段落级精准翻译\n"
      "每个段落独立翻译，可以选中任意段落**单独重翻**，精细调整翻译结果。\n"
      "\n"
      "### 双语对照\n"
      "翻译时左侧显示原文，右侧实时展示译文，便于对照校对。\n"
      "\n"
      "### 本地 AI 模型\n"
      "内置 VESK 模型，支持本地离线运行，无需联网，保护文档隐私。也可以连接外部 API "
      "使用云端模型。\n"
      "\n"
      "### 导出灵活\n"
      "支持导出**纯译文**或**双语对照**两种格式，满足不同使用场景。\n"
      "\n"
      "---\n"
      "\n"
      "现在就拖入一份文档，开始你的第一次翻译吧！\n";
  return kText;
}

// Returns the existing welcome job or builds it on the first call. The job id is fixed instead of
// drawn from the clock, so the presence of its directory is the only record that the job was made.
std::expected<KestrinJobBundle, std::string> create_welcome_document(const kestrin_store::path::JobsRoot& jobs) {
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());
  static const std::string kJobId = "job-welcome";
  auto job_dir = kestrin_store::path::checked_job_dir(jobs_root, kJobId);
  if (!job_dir) return std::unexpected(std::move(job_dir.error()));

  // Whatever the user did to the welcome job, it is never rebuilt.
  std::error_code ec;
  if (fs::exists(fs::status(*job_dir, ec))) {
    // A welcome job that fails to load gives its error to the caller and is not replaced.
    // message_only fits the store's error to the plain string this function returns.
    return kestrin_common::message_only(kestrin_store::store::load_job_bundle(jobs_root, kJobId));
  }

  const std::string now = kestrin_store::path::timestamp_ms_string();
  const std::string document_id = fmt::format("document-{}", kJobId);
  const std::string filename = "欢迎使用 Kestrin.md";
  formats::ParseResult parsed =
      formats::parse_source(SourceFormat::Markdown, document_id, welcome_markdown());
  kestrin_store::segmenter::apply_file_id(parsed.blocks, parsed.segments, "file-1");

  KestrinDocument document;
  document.schema_version = 1;
  document.id = document_id;
  document.filename = filename;
  document.format = "markdown";
  // The welcome text is Chinese, so the direction is the reverse of an import. The file entry and
  // the summary below are given the same languages.
  document.source_lang = "zh-CN";
  document.target_lang = "en";
  document.files.push_back(new_source_file("file-1", filename, filename, "markdown",
                                           block_ids_of(parsed.blocks), "zh-CN", "en"));
  document.blocks = std::move(parsed.blocks);
  document.extraction_status = "done";
  KestrinJobSummary summary =
      new_summary(kJobId, filename, "markdown", std::nullopt, "file", now, "en");
  KestrinJobBundle bundle =
      finish_bundle(std::move(summary), std::move(document), std::move(parsed.segments));
  // Built aside and moved into place like every new job (commands run one at a
  // time on the main thread, so a building folder found here is a leftover).
  const kestrin_store::store::CreatedJobDir created{
      kJobId, jobs_root / (std::string(kestrin_store::store::kNewJobDirPrefix) + kJobId), *job_dir};
  // A leftover is cleared first so that none of its files end up in the new job. The next call
  // sets ec anew, so the test after it speaks for the creation alone.
  fs::remove_all(created.dir, ec);
  fs::create_directories(created.dir, ec);
  if (ec) return std::unexpected(fmt::format("无法创建项目目录: {}", ec.message()));
  auto written = kestrin_store::store::write_new_job(jobs_root, created, bundle,
                                      {{"source.md", std::string(welcome_markdown())}});
  if (!written) return std::unexpected(std::move(written.error()));
  return bundle;
}

// Turns what the user typed into a file name without extension; the caller adds ".txt". Given "
// a/b.txt.txt ", the trim and the loop leave "a/b", the slash becomes a blank, and the result is
// "a b".
std::string clean_blank_document_name(std::string_view name) {
  std::string_view trimmed = text::trim(name);
  while (trimmed.ends_with(".txt")) trimmed.remove_suffix(4);
  trimmed = text::trim(trimmed);

  // Characters that file systems refuse, and control characters, become blanks.
  std::string replaced;
  replaced.reserve(trimmed.size());
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(trimmed, pos);
    // Tested on whole scalars, so a multi-byte character is copied complete or replaced by a
    // single blank, never cut apart. The last two ranges are the C0 and C1 control characters,
    // with DEL at 0x7F.
    const bool forbidden = c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' ||
                           c == U'>' || c == U'?' || c == U'\\' || c == U'|' || c <= 0x1F ||
                           (c >= 0x7F && c <= 0x9F);
    if (forbidden) {
      replaced.push_back(' ');
    } else {
      replaced.append(trimmed.substr(start, pos - start));
    }
  }

  // Collapse runs of white space into one blank, none at either end.
  std::string collapsed;
  std::string_view rest = replaced;
  pos = 0;
  bool pending_blank = false;
  while (pos < rest.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(rest, pos);
    if (text::is_white_space(c)) {
      // White space is only noted here and written once the next visible character arrives. That
      // reduces a run to one blank and drops a trailing run; with nothing collected yet, a leading
      // run is dropped as well.
      pending_blank = !collapsed.empty();
      continue;
    }
    if (pending_blank) collapsed.push_back(' ');
    pending_blank = false;
    collapsed.append(rest.substr(start, pos - start));
  }

  // Counts scalars, not bytes, so 80 Chinese characters fit although they take 240 bytes in UTF-8.
  std::string kept(text::first_scalars(collapsed, 80));
  if (kept.empty()) return "未命名文档";
  return kept;
}

// Makes a job with one empty TXT file, to be filled later through update_txt_source_file. Unlike
// an import it accepts having no segments.
std::expected<KestrinJobBundle, std::string> create_blank_txt_document(const kestrin_store::path::JobsRoot& jobs,
                                                                       const std::string& name) {
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());
  const std::string now = kestrin_store::path::timestamp_ms_string();
  // A source path whose stem is "txt" gives an id of the form "job-{ms}-txt",
  // and taking it through the exclusive creation keeps two blank documents made
  // within one millisecond from sharing a directory.
  auto created = kestrin_store::store::create_job_dir_exclusive(jobs_root, fs::path("txt"));
  if (!created) return std::unexpected(std::move(created.error()));
  // The id's timestamp is the creation time of the job.
  std::string created_at = now;
  if (created->id.starts_with("job-") && created->id.ends_with("-txt")) {
    // Drops the four characters at each end: "job-1700000000000-txt" has 21, so 13 are taken from
    // position 4 and give "1700000000000". An id of another shape leaves the time read above in
    // place.
    created_at = created->id.substr(4, created->id.size() - 8);
  }

  const std::string filename = fmt::format("{}.txt", clean_blank_document_name(name));
  KestrinDocument document;
  document.schema_version = 1;
  document.id = fmt::format("document-{}", created->id);
  document.filename = filename;
  document.format = "txt";
  document.source_lang = "en";
  document.target_lang = "zh-CN";
  document.files.push_back(new_source_file("file-1", filename, filename, "txt", {}));
  document.extraction_status = "done";
  KestrinJobSummary summary =
      new_summary(created->id, filename, "txt", std::nullopt, "file", created_at);
  KestrinJobBundle bundle = finish_bundle(std::move(summary), std::move(document), {});
  // The empty source is stored under the name that single_source_name gives for "txt", so the
  // first edit overwrites it.
  auto written = kestrin_store::store::write_new_job(jobs_root, *created, bundle, {{"source.txt", std::string()}});
  if (!written) return std::unexpected(std::move(written.error()));
  return bundle;
}

// ---- Editing a text source --------------------------------------------------------

std::expected<void, std::string> rebuild_txt_source_file(KestrinDocument& document,
                                                         std::vector<Segment>& segments,
                                                         const std::string& file_id,
                                                         const std::string& new_text) {
  // The iterator is used again near the end. It stays valid because only blocks and segments
  // change in between, never document.files.
  const auto file = std::find_if(document.files.begin(), document.files.end(),
                                 [&](const KestrinSourceFile& f) { return f.id == file_id; });
  if (file == document.files.end()) return std::unexpected("当前文件不存在，无法编辑原文。");
  if (file->format != "txt") return std::unexpected("只有 TXT 文件支持直接编辑原文。");
  // The three refusals all come before the first erase, so a rejected edit leaves document and
  // segments as they were.
  if (new_text.size() > kMaxTextBytes) {
    return std::unexpected("文本超过 5 MB，当前原型暂不保存超长文本。");
  }

  std::erase_if(document.blocks,
                [&](const kestrin_store::model::KestrinBlock& b) { return kestrin_store::store::of_file(b.file_id, file_id); });
  std::erase_if(segments, [&](const Segment& s) { return kestrin_store::store::of_file(s.file_id, file_id); });

  // The file id is part of the prefix, as in a folder import, even if the document came from a
  // single file. The ids of a rebuilt file can therefore differ in form from the ones its import
  // gave it.
  const std::string prefix = fmt::format("{}-{}", document.id, file_id);
  formats::ParseResult parsed;
  // Blank text is allowed, unlike in an import: the file then stays in the document with no blocks
  // and no segments.
  if (!text::is_blank(new_text)) parsed = formats::txt::parse_txt(prefix, new_text);
  kestrin_store::segmenter::apply_file_id(parsed.blocks, parsed.segments, file_id);
  // The new blocks go to the end of the list. That is reading order only while the document has
  // one file, which update_txt_source_file makes sure of before it calls this.
  std::move(parsed.blocks.begin(), parsed.blocks.end(), std::back_inserter(document.blocks));
  std::move(parsed.segments.begin(), parsed.segments.end(), std::back_inserter(segments));

  std::uint64_t next_block = 1;
  std::uint64_t next_segment = 1;
  // Runs over the whole document from 1, so the numbers have no gap where the old blocks were.
  kestrin_store::segmenter::renumber_blocks_and_segments(document.blocks, segments, next_block, next_segment);

  // Read back from the finished list after renumbering, so that the file names its blocks as the
  // document now holds them.
  std::vector<std::string> ids;
  for (const auto& block : document.blocks) {
    if (kestrin_store::store::of_file(block.file_id, file_id)) ids.push_back(block.id);
  }
  file->block_ids = std::move(ids);
  kestrin_store::document::sync_document_file_statuses(document, segments);
  return {};
}

// Replaces the text of a single-file TXT job. The document and segments are rebuilt in memory, the
// new source is stored, the job files are committed, and only then are translations carried over;
// each step relies on the ones before it having succeeded.
std::expected<KestrinJobBundle, std::string> update_txt_source_file(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& file_id,
    const std::string& new_text) {
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());
  KESTRIN_TRY(kestrin_store::store::JobEdit edit, kestrin_store::store::JobEdit::open(jobs_root, job_id));
  KESTRIN_CHECK(edit.find_summary("项目不存在，无法编辑原文。"));
  KESTRIN_CHECK(edit.load_document());
  // Counted before the segments are loaded, so a folder job is refused early. The TXT format
  // itself is checked in rebuild_txt_source_file.
  if (edit.document.files.size() != 1) {
    return std::unexpected("当前只支持编辑单文件 TXT 文档。");
  }
  KESTRIN_CHECK(edit.load_segments());
  // A copy, because the rebuild replaces the segments in place. The old ones are needed after the
  // commit, to find out which segments the edit left unchanged.
  const std::vector<kestrin_store::model::Segment> before = edit.segments;
  KESTRIN_CHECK(rebuild_txt_source_file(edit.document, edit.segments, file_id, new_text));
  edit.summary.updated_at = kestrin_store::path::timestamp_ms_string();
  // A successful edit also clears an error left by earlier work on the job.
  edit.summary.last_error = std::nullopt;

  // The rebuilt segments are all new, so the job's translations go: its
  // revisions and translation files (never read here) are stored empty.
  KESTRIN_CHECK(kestrin_store::store::cache_job_sources(edit.dir(),
                                         {{single_source_name(edit.document), new_text}}));
  edit.changed(kestrin_store::store::JobFile::Document);
  edit.changed(kestrin_store::store::JobFile::Segments);
  edit.changed(kestrin_store::store::JobFile::Revisions);
  edit.changed(kestrin_store::store::JobFile::TranslationFiles);
  edit.changed(kestrin_store::store::JobFile::Index);
  KESTRIN_CHECK(edit.commit());
  // The segment files stay out of the list; ensuring a language again takes
  // one up with the translations of the unchanged segments only.
  kestrin_store::translation_files::carry_translations_over_source_edit(edit.dir(), file_id, before,
                                                         edit.segments);
  // Takes the contents out of edit, so it has to stay the last use; the call above still reads its
  // directory and segments.
  return std::move(edit).into_bundle();
}

// ---- Dialogs ---------------------------------------------------------------------

std::expected<PickedPath, std::string> pick_kestrin_import_path(
    const kestrin_shell::AppHandle& app) {
  kestrin_shell::DialogRequest request;
  request.kind = kestrin_shell::DialogKind::Open;
  request.title = "选择 TXT、Markdown 或 PDF 文件";
  // Extensions are given without the dot. The filter only narrows what the dialog offers: the
  // chosen path has its format checked again when it is imported.
  request.filter =
      kestrin_shell::DialogFilter{"TXT / Markdown / PDF", {"txt", "md", "markdown", "pdf"}};
  return kestrin_shell::wait_for_dialog(app, std::move(request));
}

// Takes no filter, since a folder has no extension to match. Whether it holds usable files is
// found out only by import_kestrin_project_from_directory.
std::expected<PickedPath, std::string> pick_kestrin_import_directory(
    const kestrin_shell::AppHandle& app) {
  kestrin_shell::DialogRequest request;
  request.kind = kestrin_shell::DialogKind::Folder;
  request.title = "选择项目文件夹";
  return kestrin_shell::wait_for_dialog(app, std::move(request));
}

}  // namespace kestrin_jobs::import
