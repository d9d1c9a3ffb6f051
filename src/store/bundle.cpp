// Job bundles: loading a whole job and writing one with its cached sources.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <type_traits>
#include <unordered_set>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/json_scan.h"
#include "common/record_fields.h"
#include "common/text.h"
#include "common/write_all.h"
#include "store/path.h"
#include "store/store.h"
#include "store/document.h"
#include "store/translation_files.h"

namespace kestrin_store::store {

namespace {


// Also makes the job folder itself when it is missing, and succeeds when both are already there,
// so callers can use it as their first step on a new or an existing job.
std::expected<void, std::string> create_exports(const fs::path& job_dir) {
  std::error_code ec;
  fs::create_directories(job_dir / "exports", ec);
  if (ec) return std::unexpected(fmt::format("无法创建项目目录: {}", ec.message()));
  return {};
}

// Writes over the target in place, cutting an existing file to zero length first. Each failure,
// from open, write or close, comes back as one message built from the errno value.
std::expected<void, std::string> write_plain_file(const fs::path& target, std::string_view bytes) {
  auto failed = [](int error) {
    return std::unexpected(fmt::format("无法写入源文件缓存: {}",
                                       std::error_code(error, std::generic_category()).message()));
  };
  // O_NOFOLLOW: a link put where the cache belongs is refused rather than
  // followed to a file outside the job.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return failed(errno);
  // write_all answers an errno value, 0 for success. It is held in a variable, so the close that
  // follows cannot replace the error being reported.
  if (const int error = kestrin_common::write_all(fd, bytes); error != 0) {
    ::close(fd);
    return failed(error);
  }
  // Some file systems report a failed write only when the file is closed, so the result of close
  // counts as part of the write.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

// Writes the sources one after another and stops at the first failure; files written before it
// stay, and removing them is left to the caller.
std::expected<void, std::string> cache_sources(const fs::path& job_dir,
                                               const std::vector<SourceSnapshot>& sources) {
  // A single source lies directly in the job folder, two or more go below "sources". So
  // "source.md" alone becomes job_dir/source.md, while "a/x.md" and "b.md" together become
  // job_dir/sources/a/x.md and job_dir/sources/b.md.
  const fs::path base = sources.size() >= 2 ? job_dir / "sources" : job_dir;
  for (const auto& source : sources) {
    auto relative = kestrin_store::path::path_from_relative(source.relative_path);
    if (!relative) return std::unexpected(std::move(relative.error()));
    const fs::path target = base / *relative;
    // Checked before the folders are made, so a refused target leaves no new directories behind.
    if (auto checked = check_job_write_target(job_dir, target); !checked) return checked;
    std::error_code ec;
    // A relative path may have folders of its own, which open would not create.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("无法创建源文件缓存目录: {}", ec.message()));
    if (auto written = write_plain_file(target, source.bytes); !written) return written;
  }
  return {};
}

// The job's own JSON files (the index is not touched).
std::expected<void, std::string> write_job_files(
    const fs::path& job_dir, const KestrinJobBundle& bundle,
    const std::optional<std::string>& pdf_source_json) {
  if (auto r = write_job_json(job_dir, job_dir / "document.json", bundle.document); !r) return r;
  if (auto r = write_job_json(job_dir, job_dir / "segments.json", bundle.segments); !r) return r;
  // Without a description no "pdf_source.json" is written, and one already in the folder is left
  // as it is.
  if (pdf_source_json) {
    auto r = kestrin_common::atomic_file::write_atomic(job_dir / "pdf_source.json",
                                                        *pdf_source_json);
    if (!r) return r;
  }
  if (auto r = write_job_json(job_dir, job_dir / "translation_revisions.json",
                              bundle.translation_revisions);
      !r) {
    return r;
  }
  return write_translation_files(job_dir, bundle.translation_files);
}

// The four JSON files and then the index entry, last: a job whose write fails
// half-way is not listed unless it was listed before.
std::expected<void, std::string> write_bundle_files(
    const fs::path& jobs_root, const fs::path& job_dir, const KestrinJobBundle& bundle,
    const std::optional<std::string>& pdf_source_json = std::nullopt) {
  // Taken before the first file and kept in a named variable until the return, so the job files
  // and the index entry are written under one hold of the lock.
  const StoreLock lock = lock_store();
  if (auto r = write_job_files(job_dir, bundle, pdf_source_json); !r) return r;
  return upsert_index_job(jobs_root, bundle.job.clone());
}

// The last steps of a new job built in its own folder: the folder moves into
// place and the job joins the index. Any failure takes the folder away again.
std::expected<void, std::string> finish_new_job(const fs::path& jobs_root,
                                                const CreatedJobDir& created,
                                                const KestrinJobBundle& bundle,
                                                const std::optional<std::string>& pdf_source_json) {
  // Every failing step below leaves through this lambda, so a step added here has to do the same
  // or the new folder stays behind.
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    discard_new_job_dir(created);
    return std::unexpected(std::move(message));
  };
  if (auto r = write_job_files(created.dir, bundle, pdf_source_json); !r) return fail(r.error());
  // The job files above are written without the lock, because the folder is not in its place yet.
  // The move and the index entry share one hold, so no other holder of the lock sees the one
  // without the other.
  const StoreLock lock = lock_store();
  if (auto r = commit_new_job_dir(created); !r) return fail(r.error());
  if (auto r = upsert_index_job(jobs_root, bundle.job.clone()); !r) return fail(r.error());
  return {};
}

}  // namespace

// Reads a job's files into a bundle and brings the derived values up to date on the way. The given
// summary is only a starting point: its counts are set again from the segments and its file list
// from the document. The first file that cannot be read ends the load with its message.
std::expected<KestrinJobBundle, std::string> read_job_files(const fs::path& job_dir,
                                                            KestrinJobSummary job) {
  KestrinJobBundle bundle;
  bundle.job = std::move(job);
  auto doc = read_document(job_dir);
  if (!doc) return std::unexpected(std::move(doc.error()));
  bundle.document = std::move(*doc);
  auto segments = read_json<std::vector<kestrin_store::model::Segment>>(job_dir / "segments.json");
  if (!segments) return std::unexpected(std::move(segments.error()));
  bundle.segments = std::move(*segments);

  // The file statuses are set before the job's file list is taken from the document, and both
  // before the translation files are read, since that step is handed the document as it stands
  // here.
  kestrin_store::document::sync_document_file_statuses(bundle.document, bundle.segments);
  kestrin_store::document::sync_job_counts(bundle.job, bundle.segments);
  kestrin_store::document::sync_job_source_files(bundle.job, bundle.document);

  auto revisions = read_translation_revisions(job_dir);
  if (!revisions) return std::unexpected(std::move(revisions.error()));
  bundle.translation_revisions = std::move(*revisions);

  auto files = kestrin_store::translation_files::read_or_migrate_translation_files(job_dir, bundle.document,
                                                                     bundle.segments);
  if (!files) return std::unexpected(std::move(files.error()));
  bundle.translation_files = std::move(*files);
  // Set here rather than taken from any of the files read above.
  bundle.schema_version = 1;
  return bundle;
}

namespace {

// A job's folder and its summary in the index.
struct FoundJob {
  fs::path dir;
  KestrinJobSummary summary;
};

// Separates three failures for the caller: an id that gives no valid folder is InvalidInput, an
// unreadable index passes on its own error, and an id the index does not list is NotFound. Whether
// the folder exists on disk is not looked at.
std::expected<FoundJob, kestrin_common::Error> find_job(const fs::path& jobs_root,
                                                       std::string_view job_id) {
  using kestrin_common::ErrorCode;
  // Done before the index is read, so a malformed id is answered as bad input even when the index
  // cannot be read.
  auto job_dir = kestrin_store::path::checked_job_dir(jobs_root, job_id);
  if (!job_dir) return kestrin_common::fail(ErrorCode::InvalidInput, std::move(job_dir.error()));
  auto index = read_index(jobs_root);
  if (!index) return std::unexpected(std::move(index.error()));
  const auto entry = std::find_if(index->jobs.begin(), index->jobs.end(),
                                  [&](const KestrinJobSummary& job) { return job.id == job_id; });
  if (entry == index->jobs.end()) return kestrin_common::fail(ErrorCode::NotFound, "项目不存在。");
  // The index is a local copy about to be dropped, so the entry is moved out of it instead of
  // copied.
  return FoundJob{std::move(*job_dir), std::move(*entry)};
}

}  // namespace

// Loads the job in full: find_job gives the folder and summary, read_job_files the contents, and
// the translation files then have the last word on statuses and counts. load_job_bundle_window
// falls back on this function and repeats its steps, so a change to the order here belongs there
// too.
std::expected<KestrinJobBundle, kestrin_common::Error> load_job_bundle(const fs::path& jobs_root,
                                                                       std::string_view job_id) {
  auto found = find_job(jobs_root, job_id);
  if (!found) return std::unexpected(std::move(found.error()));
  auto bundle = read_job_files(found->dir, std::move(found->summary));
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  // A file with a translation file in its language takes that record's status
  // and counts; the summary then follows the files.
  kestrin_store::document::sync_document_file_translation_statuses(bundle->document, bundle->translation_files);
  // read_job_files did this once already, but before the translation files had changed the
  // document's files; without the second pass the summary would keep the earlier values. The
  // counts come last because they are added up from this list.
  kestrin_store::document::sync_job_source_files(bundle->job, bundle->document);
  kestrin_store::document::sync_job_counts_from_source_files(bundle->job);
  // The local is an expected with another error type, so returning *bundle without the move would
  // copy the whole job.
  return std::move(*bundle);
}

namespace {

namespace sj = kestrin_common::strict_json;

// Keeps the first `limit` blocks of one file as a list of blocks is scanned,
// each block read in full (and so checked) whether kept or not.
struct BlockWindow {
  // The three pointers are borrowed and have to be set before a scan; what they point to must
  // outlive it. The scan is const because it changes only the vector behind "kept".
  const std::string* file_id = nullptr;
  std::uint64_t limit = 0;
  std::vector<kestrin_store::model::KestrinBlock>* kept = nullptr;

  bool scan_json(sj::Scanner& s) const {
    if (!s.open('[')) return false;
    bool first = true;
    while (s.more(']', first)) {
      kestrin_store::model::KestrinBlock block;
      if (!sj::scan_value(s, block)) return false;
      // Blocks past the limit are still parsed, then dropped. With limit 2 and the blocks A1, B1,
      // A2, A3, the window of file A keeps A1 and A2. A limit of 0 keeps nothing yet reads the
      // list to its end.
      if (kept->size() < limit && of_file(block.file_id, *file_id)) {
        kept->push_back(std::move(block));
      }
    }
    return !s.failed();
  }
};

// "document.json" read as a KestrinDocument whose blocks pass through a window.
struct WindowedDocument : kestrin_store::model::KestrinDocument {
  // Takes the place of the inherited "blocks" while scanning; that member is named by no field of
  // the table below and so stays empty.
  BlockWindow window;
};

// A member of the document as one of the windowed record's.
template <class M>
constexpr M WindowedDocument::*own(M kestrin_store::model::KestrinDocument::*member) {
  // The language converts a pointer to a base member into a pointer to the same member of the
  // derived class, which lets the table name the document's fields without declaring them again.
  return member;
}

// The "blocks" key leads to the window, the other keys to the inherited members. The check below
// compares the keys in order, so a key added to the document's table but not to this one stops the
// build.
constexpr auto record_table(std::type_identity<WindowedDocument>) {
  namespace rf = kestrin_common::record_fields;
  using D = kestrin_store::model::KestrinDocument;
  return rf::table("KestrinDocument", rf::field("schemaVersion", own(&D::schema_version)),
                   rf::field("id", own(&D::id)), rf::field("filename", own(&D::filename)),
                   rf::field("format", own(&D::format)),
                   rf::field("sourceLang", own(&D::source_lang)),
                   rf::field("targetLang", own(&D::target_lang)),
                   rf::field("files", own(&D::files), rf::or_empty),
                   rf::field("blocks", &WindowedDocument::window),
                   rf::field("extractionStatus", own(&D::extraction_status)));
}
// The document's own table, with the blocks taken through the window instead.
static_assert(std::ranges::equal(sj::kRecordTable<WindowedDocument>.keys(),
                                 sj::kRecordTable<kestrin_store::model::KestrinDocument>.keys()));

// Counts every segment and keeps those of `blocks`.
struct SegmentWindow {
  // The set holds views, not strings, so the blocks whose ids it refers to must stay alive and
  // unmoved while the segments are scanned.
  const std::unordered_set<std::string_view>* blocks = nullptr;
  kestrin_store::document::SegmentTally* tally = nullptr;
  std::vector<kestrin_store::model::Segment>* kept = nullptr;

  bool scan_json(sj::Scanner& s) const {
    if (!s.open('[')) return false;
    bool first = true;
    while (s.more(']', first)) {
      kestrin_store::model::Segment segment;
      if (!sj::scan_value(s, segment)) return false;
      // Counted before the next line may move the segment away, and counted whether kept or not,
      // so the tally covers the whole job while "kept" covers the window.
      tally->add(segment);
      if (blocks->contains(segment.block_id)) kept->push_back(std::move(segment));
    }
    return !s.failed();
  }
};

// Scans one whole file into `value`; false when it does not read in one pass.
template <class T>
bool scan_file(const fs::path& path, T& value) {
  // The text is held in a local for the length of the scan, as the scanner reads from it. On false
  // the value may be partly filled, and callers have to drop it.
  auto text = read_json_text(path);
  if (!text) return false;
  sj::Scanner scanner(*text);
  return sj::scan_value(scanner, value) && scanner.finish();
}

}  // namespace

// Loads a job with only the first max_blocks blocks of one file and the segments of those blocks,
// while statuses and counts still cover the whole job. The document is scanned first, because its
// kept blocks decide which segments are kept. If either scan fails, the half-built bundle is
// dropped and load_job_bundle starts over.
std::expected<KestrinJobBundle, kestrin_common::Error> load_job_bundle_window(
    const fs::path& jobs_root, std::string_view job_id, const std::string& file_id,
    std::uint64_t max_blocks) {
  auto found = find_job(jobs_root, job_id);
  if (!found) return std::unexpected(std::move(found.error()));

  // Anything the one pass cannot answer exactly as the whole load does is
  // left to the whole load: its answer holds the window's.
  const auto whole = [&] { return load_job_bundle(jobs_root, job_id); };
  // The migration of translation files needs every segment.
  if (!metadata_readable(found->dir / "translation_files.json")) return whole();

  KestrinJobBundle bundle;
  // The fallback stays possible after this move, because load_job_bundle looks the job up again
  // and needs nothing from "found".
  bundle.job = std::move(found->summary);
  WindowedDocument doc;
  // The window fills the result's own block vector directly, not one inside "doc".
  doc.window = BlockWindow{&file_id, max_blocks, &bundle.document.blocks};
  if (!scan_file(found->dir / "document.json", doc)) return whole();
  // A document without files gets one derived from all its blocks.
  if (doc.files.empty()) return whole();
  // The next assignment replaces the whole document, including its block list, with the empty one
  // in "doc". The kept blocks are therefore moved aside first and put back afterwards.
  std::vector<kestrin_store::model::KestrinBlock> blocks = std::move(bundle.document.blocks);
  bundle.document = std::move(static_cast<kestrin_store::model::KestrinDocument&>(doc));
  bundle.document.blocks = std::move(blocks);

  std::unordered_set<std::string_view> block_ids;
  // The set's views point into the block ids, so the block list must not be changed between here
  // and the end of the segment scan.
  for (const auto& block : bundle.document.blocks) block_ids.insert(block.id);
  kestrin_store::document::SegmentTally tally;
  SegmentWindow segments{&block_ids, &tally, &bundle.segments};
  if (!scan_file(found->dir / "segments.json", segments)) return whole();

  // The tally stands in for the sync calls that read_job_files makes with the full segment list;
  // here bundle.segments holds only the window's, and counting those would give too little.
  tally.apply_file_statuses(bundle.document);
  tally.apply_job_counts(bundle.job);
  kestrin_store::document::sync_job_source_files(bundle.job, bundle.document);

  // Revisions are not narrowed to the window. A failure is returned at once, since the whole load
  // reads them through the same function.
  auto revisions = read_translation_revisions(found->dir);
  if (!revisions) return std::unexpected(std::move(revisions.error()));
  bundle.translation_revisions = std::move(*revisions);
  // Read directly, without the migrating reader of the whole load: a job whose
  // "translation_files.json" was not readable has already gone to the fallback above.
  auto files =
      read_json<std::vector<kestrin_store::model::KestrinTranslationFile>>(found->dir / "translation_files.json");
  if (!files) return std::unexpected(std::move(files.error()));
  bundle.translation_files = std::move(*files);
  bundle.schema_version = 1;

  // The closing steps of load_job_bundle in the same order: statuses onto the document's files,
  // the files into the summary, then the counts from that list.
  kestrin_store::document::sync_document_file_translation_statuses(bundle.document, bundle.translation_files);
  kestrin_store::document::sync_job_source_files(bundle.job, bundle.document);
  kestrin_store::document::sync_job_counts_from_source_files(bundle.job);
  return bundle;
}

// Fills the folder of a new job and hands it to finish_new_job. On failure the folder is
// discarded, here or in finish_new_job, so the caller has nothing to clean up.
std::expected<void, std::string> write_new_job(const fs::path& jobs_root,
                                               const CreatedJobDir& created,
                                               const KestrinJobBundle& bundle,
                                               const std::vector<SourceSnapshot>& sources) {
  if (auto r = cache_job_sources(created.dir, sources); !r) {
    discard_new_job_dir(created);
    return r;
  }
  return finish_new_job(jobs_root, created, bundle, std::nullopt);
}

// The caller must already have put "source.pdf" into the new folder: it is described here but not
// copied.
std::expected<void, std::string> write_new_pdf_job(const fs::path& jobs_root,
                                                   const CreatedJobDir& created,
                                                   const KestrinJobBundle& bundle,
                                                   const PdfSourceDescriber& describe) {
  if (auto r = create_exports(created.dir); !r) {
    discard_new_job_dir(created);
    return r;
  }
  // Runs while the folder is still in its temporary place, so the path the describer sees is not
  // the one the job has afterwards.
  auto described = describe(created.dir / "source.pdf");
  if (!described) {
    discard_new_job_dir(created);
    return std::unexpected(std::move(described.error()));
  }
  return finish_new_job(jobs_root, created, bundle, *described);
}

// For a job written straight into its final folder. There is no discard on failure: sources
// already written stay, and the index is reached only when everything before it has succeeded.
std::expected<void, std::string> write_job_bundle_sources_in(
    const fs::path& jobs_root, const KestrinJobBundle& bundle,
    const std::vector<SourceSnapshot>& sources) {
  auto job_dir = kestrin_store::path::checked_job_dir(jobs_root, bundle.job.id);
  if (!job_dir) return std::unexpected(std::move(job_dir.error()));
  if (auto r = cache_job_sources(*job_dir, sources); !r) return r;
  return write_bundle_files(jobs_root, *job_dir, bundle);
}

std::expected<void, std::string> cache_job_sources(const fs::path& job_dir,
                                                   const std::vector<SourceSnapshot>& sources) {
  // Comes first because it also creates the job folder, and runs even when there are no sources.
  if (auto r = create_exports(job_dir); !r) return r;
  return cache_sources(job_dir, sources);
}

std::expected<void, std::string> write_job_bundle_sources(const kestrin_shell::AppHandle& app,
                                                          const KestrinJobBundle& bundle,
                                                          const std::vector<SourceSnapshot>& sources) {
  auto root = kestrin_store::path::jobs_root(app);
  if (!root) return std::unexpected(std::move(root.error()));
  return write_job_bundle_sources_in(*root, bundle, sources);
}

std::expected<void, std::string> write_job_bundle(const kestrin_shell::AppHandle& app,
                                                  const KestrinJobBundle& bundle,
                                                  std::string_view source_text) {
  // Any format other than "markdown" is stored as plain text. As the only source, the file lands
  // directly in the job folder and not below "sources".
  const char* name = bundle.document.format == "markdown" ? "source.md" : "source.txt";
  return write_job_bundle_sources(app, bundle, {SourceSnapshot{name, std::string(source_text)}});
}

// Clears what earlier PDF runs left in the job folder. It looks at the top level only and goes by
// name, so other entries such as "source.pdf" and "document.json" stay. The first entry that
// cannot be removed ends it with an error, with earlier removals already done.
std::expected<void, std::string> cleanup_pdf_translation_artifacts(const fs::path& job_dir) {
  std::error_code ec;
  fs::directory_iterator it(job_dir, ec);
  if (ec) return std::unexpected(fmt::format("无法读取 PDF 项目缓存目录: {}", ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("无法读取 PDF 缓存项: {}", ec.message()));
    const fs::path entry = it->path();
    const std::string name = entry.filename().native();
    // A name that is not valid UTF-8 is left alone, even if its beginning and end would match a
    // pattern below.
    if (!kestrin_common::text::is_valid_utf8(name)) continue;
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec);
    // These four names go whatever they are: a folder with all its contents, anything else as a
    // single entry.
    if (name == ".tmp" || name == "pdf-pages" || name == "pdf2zh-output" ||
        name == "translated-pages") {
      std::error_code rm;
      if (is_dir) {
        fs::remove_all(entry, rm);
      } else {
        fs::remove(entry, rm);
      }
      if (rm) {
        return std::unexpected(
            fmt::format("无法清理 PDF 缓存 {}: {}", kestrin_store::path::display(entry), rm.message()));
      }
      continue;
    }
    // The prefixes end in a dot that may be the one of ".json": "pdf_pages.json" and
    // "pdf_pages.3.json" both match, "pdf_run.log" does not.
    const bool state_file =
        name == "pdf_source.json" || name == "pdf_page_translations.json" ||
        ((name.starts_with("pdf_page_translations.") || name.starts_with("pdf_pages.") ||
          name.starts_with("pdf_run.")) &&
         name.ends_with(".json"));
    // A directory that happens to have such a name is kept.
    if (state_file && it->is_regular_file(type_ec)) {
      std::error_code rm;
      fs::remove(entry, rm);
      if (rm) {
        return std::unexpected(
            fmt::format("无法清理 PDF 页翻译状态 {}: {}", kestrin_store::path::display(entry), rm.message()));
      }
    }
  }
  const fs::path translated = job_dir / "exports" / "translated.pdf";
  // A missing file is no error, so a job that has never been translated passes. Other files in
  // "exports" are not touched.
  if (fs::is_regular_file(translated, ec)) {
    std::error_code rm;
    fs::remove(translated, rm);
    if (rm) {
      return std::unexpected(
          fmt::format("无法清理 PDF 内部译文缓存 {}: {}", kestrin_store::path::display(translated), rm.message()));
    }
  }
  return {};
}

// Gives a job a new source PDF, in an order that matters: the exports folder, the clean-up, the
// copy, its description, then the JSON files and the index. The clean-up deletes
// "pdf_source.json", so it has to come before the new one is written.
std::expected<void, std::string> write_job_bundle_pdf_in(const fs::path& jobs_root,
                                                         const KestrinJobBundle& bundle,
                                                         const fs::path& source_pdf,
                                                         const PdfSourceDescriber& describe) {
  auto job_dir = kestrin_store::path::checked_job_dir(jobs_root, bundle.job.id);
  if (!job_dir) return std::unexpected(std::move(job_dir.error()));
  if (auto r = create_exports(*job_dir); !r) return r;
  if (auto r = cleanup_pdf_translation_artifacts(*job_dir); !r) return r;
  std::error_code ec;
  const fs::path copy = *job_dir / "source.pdf";
  // Without overwrite_existing, a job that already has a "source.pdf" would fail here. The source
  // must be a different file from the job's own copy, as copy_file reports an error when both are
  // the same.
  fs::copy_file(source_pdf, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(fmt::format("无法复制源 PDF 到项目缓存: {}", ec.message()));
  // Describes the copy rather than the file it came from, so the description belongs to the bytes
  // the job keeps.
  auto described = describe(copy);
  if (!described) return std::unexpected(std::move(described.error()));
  return write_bundle_files(jobs_root, *job_dir, bundle, *described);
}

std::expected<void, std::string> write_job_bundle_pdf(const kestrin_shell::AppHandle& app,
                                                      const KestrinJobBundle& bundle,
                                                      const fs::path& source_pdf,
                                                      const PdfSourceDescriber& describe) {
  auto root = kestrin_store::path::jobs_root(app);
  if (!root) return std::unexpected(std::move(root.error()));
  return write_job_bundle_pdf_in(*root, bundle, source_pdf, describe);
}

// Computes the path without looking at the disk, so the file may not exist. The name has to stay
// the one write_job_bundle_pdf_in copies to.
std::expected<fs::path, std::string> cached_pdf_source_path(const kestrin_shell::AppHandle& app,
                                                            std::string_view job_id) {
  auto root = kestrin_store::path::jobs_root(app);
  if (!root) return std::unexpected(std::move(root.error()));
  auto dir = kestrin_store::path::checked_job_dir(*root, job_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "source.pdf";
}

// Names the same file that cleanup_pdf_translation_artifacts removes, so the two have to change
// together. Neither the file nor its folder is created here.
std::expected<fs::path, std::string> translated_pdf_output_path(
    const kestrin_shell::AppHandle& app, std::string_view job_id) {
  auto root = kestrin_store::path::jobs_root(app);
  if (!root) return std::unexpected(std::move(root.error()));
  auto dir = kestrin_store::path::checked_job_dir(*root, job_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "exports" / "translated.pdf";
}

}  // namespace kestrin_store::store
