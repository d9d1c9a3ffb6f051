/*
 * Keeps a job's translations on disk: one segment file for each source file and target language, a
 * journal of steps beside it, and a list of records whose counts and status are derived from the
 * segments. A read takes the segment file and applies the journal on top, so a run can append
 * small steps and leave the whole-file write for later; that write then removes the journal.
 * Creating or saving writes the segment file first and the list after it, so a segment file can
 * exist without a record, and the code here takes such a file up again. The paths that read and
 * write back the list hold the store lock from the first read to the last write. Start-up recovery
 * puts back segments that an ended run left translating, and remembers which jobs need no second
 * look.
 */
#include "store/translation_files.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <system_error>
#include <unordered_map>

#include "common/atomic_file.h"
#include "common/file_stamp.h"
#include "common/record_fields.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "common/try.h"
#include "common/write_all.h"
#include "store/document.h"
#include "store/kept_stamps.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_store::translation_files {

namespace {

// The case of the format does not count: "PDF" and "Pdf" match as well as "pdf".
bool is_pdf_format(std::string_view format) {
  return kestrin_common::text::ascii_lower(format) == "pdf";
}

}  // namespace

// Derives a whole record from the segments, so the counts and status cannot drift from them as
// long as it is called again after each change. Nothing is read from an earlier record: the time
// is new and the export mark is empty each time.
KestrinTranslationFile build_translation_file(std::string_view source_file_id,
                                              std::string_view target_lang,
                                              const std::vector<TranslationSegment>& segments) {
  KestrinTranslationFile file;
  file.id = kestrin_store::path::translation_file_id(source_file_id, target_lang);
  file.source_file_id = std::string(source_file_id);
  file.target_lang = std::string(target_lang);
  bool translating = false;
  // A run rebuilds the record after every batch: the words are compared as
  // views, which look at the length first.
  using namespace std::string_view_literals;
  for (const auto& segment : segments) {
    const std::string_view status = segment.status;
    // Skipped segments stay out of the total, or a file containing one could not become
    // translated. With five segments, one skipped, three done and one edited, the total is 4 and
    // the completed count is 4.
    if (status != "skipped"sv) ++file.segment_count;
    if (status == "done"sv || status == "edited"sv) ++file.completed_segments;
    if (status == "failed"sv) ++file.failed_segments;
    if (status == "translating"sv) translating = true;
  }
  // The order of the tests is the priority. One translating segment outweighs any failed ones, and
  // one failed segment outweighs the rest, so 9 done and 1 failed gives "failed".
  if (translating) {
    file.status = "translating";
  } else if (file.failed_segments > 0) {
    // The total must be above zero here: a file with no segments, or with skipped ones alone, has
    // 0 equal to 0 and would otherwise count as translated. It falls through to "untranslated".
    file.status = "failed";
  } else if (file.segment_count > 0 && file.segment_count == file.completed_segments) {
    file.status = "translated";
  } else {
    file.status = "untranslated";
  }
  file.updated_at = kestrin_store::path::timestamp_ms_string();
  // The record is built after the segments were set or changed, so an earlier export no longer
  // stands for them.
  file.exported_at = std::nullopt;
  return file;
}

// The starting entry for a segment with no translation yet. A source text that is blank is marked
// skipped even when the source segment is not, so it is left out of the totals and cannot hold the
// file back from "translated".
TranslationSegment empty_translation_segment(const Segment& source, std::string_view target_lang) {
  TranslationSegment segment;
  segment.source_segment_id = source.id;
  segment.target_lang = std::string(target_lang);
  segment.status = source.status == "skipped" || kestrin_common::text::is_blank(source.source_text)
                       ? "skipped"
                       : "pending";
  return segment;
}

// Takes the translation, status, error and history out of a segment of "segments.json", where
// older jobs kept them, unchanged. The migration uses it; the language comes from the caller.
TranslationSegment legacy_translation_segment(const Segment& source, std::string_view target_lang) {
  TranslationSegment segment;
  segment.source_segment_id = source.id;
  segment.translated_text = source.translated_text;
  segment.target_lang = std::string(target_lang);
  segment.status = source.status;
  segment.error = source.error;
  segment.translation_history = source.translation_history;
  return segment;
}

// Undoes the "translating" mark of a run that ended. That mark leaves the earlier text in place,
// so a segment being translated again falls back to its previous translation as "done", while one
// translated for the first time becomes "pending".
void put_back_unfinished_segment(TranslationSegment& segment) {
  const bool translated =
      segment.translated_text && !kestrin_common::text::is_blank(*segment.translated_text);
  segment.status = translated ? "done" : "pending";
  // Text made of white space alone counts as no translation and is dropped, so a pending segment
  // carries none.
  if (!translated) segment.translated_text.reset();
  segment.error.reset();
}

// Answers the trimmed language: " zh-CN " becomes "zh-CN". Empty input and the exact word "auto"
// are refused, because a translation file needs a definite target for its id.
std::expected<std::string, std::string> normalize_required_lang(std::string_view lang) {
  const std::string_view trimmed = kestrin_common::text::trim(lang);
  if (trimmed.empty() || trimmed == "auto") return std::unexpected("请选择目标语言。");
  return std::string(trimmed);
}

// Builds "translations/<id>.json" below the job directory without touching the disk. The journal
// path is derived from this one, so the checks on the id here hold for both files.
std::expected<fs::path, std::string> translation_segments_path(
    const fs::path& job_dir, std::string_view translation_file_id) {
  if (!kestrin_store::path::is_safe_id(translation_file_id)) {
    return std::unexpected(std::string("译文文件 id 不安全。"));
  }
  const fs::path dir = job_dir / "translations";
  fs::path file = dir / fs::path(std::string(translation_file_id) + ".json");
  // A second check, independent of the id rule: an id with a "/" in it would give the file another
  // parent folder, and the comparison catches that.
  if (file.parent_path() != dir) return std::unexpected(std::string("译文文件路径越界。"));
  return file;
}

// ---- Journal ---------------------------------------------------------------------

constexpr auto enum_words(std::type_identity<TranslationStepKind>) {
  using K = TranslationStepKind;
  // These words are what a journal line holds on disk. Changing one makes journals already written
  // stop at their first line that uses the old word.
  return kestrin_common::record_fields::words<K>(
      {{K::Translating, "translating"}, {K::Done, "done"}, {K::Failed, "failed"}});
}

constexpr auto record_table(std::type_identity<TranslationStep>) {
  namespace rf = kestrin_common::record_fields;
  // In a done step, "translations" runs parallel to "ids": the text at index 2 belongs to the id
  // at index 2. The failed kind uses the one "error" for all its ids.
  return rf::table("TranslationStep", rf::field("step", &TranslationStep::kind),
                   rf::field("ids", &TranslationStep::ids),
                   rf::field("translations", &TranslationStep::translations, rf::or_empty),
                   rf::field("error", &TranslationStep::error));
}

namespace {

// The ids of a step, each with its translation for a done step.
using StepIds = std::unordered_map<std::string_view, const std::string*>;

// Builds a lookup from segment id to new text, so applying a step costs one search for each
// segment. The map borrows from the step and must not outlive it. For kinds other than done the
// pointer is null.
StepIds ids_of(const TranslationStep& step) {
  StepIds wanted;
  wanted.reserve(step.ids.size());
  for (std::size_t i = 0; i < step.ids.size(); ++i) {
    const std::string* translation = nullptr;
    if (step.kind == TranslationStepKind::Done) {
      // With three ids and two translations the third id stays out of the map, and its segment
      // keeps the state it had.
      if (i >= step.translations.size()) break;  // a done step names only translated ids
      translation = &step.translations[i];
    }
    wanted.insert_or_assign(step.ids[i], translation);  // the later of two for one id
  }
  return wanted;
}

// Sets fixed values rather than changing relative ones, so applying the same step twice gives the
// same segment. A segment whose id the step does not name is left untouched.
void apply_to(TranslationSegment& segment, const TranslationStep& step, const StepIds& wanted) {
  const auto it = wanted.find(segment.source_segment_id);
  if (it == wanted.end()) return;
  switch (step.kind) {
    case TranslationStepKind::Translating:
      // The earlier translation stays in place while the new one is awaited;
      // put_back_unfinished_segment relies on this to restore it.
      segment.status = "translating";
      segment.error.reset();
      break;
    case TranslationStepKind::Done:
      segment.status = "done";
      // The pointer cannot be null here, since ids_of enters an id of a done step only together
      // with its translation.
      segment.translated_text = *it->second;
      segment.error.reset();
      break;
    case TranslationStepKind::Failed:
      segment.status = "failed";
      // A failed step without a message still sets an error, an empty one, so the field is not
      // left unset. The earlier translation is kept.
      segment.error = step.error.value_or(std::string());
      break;
  }
}

}  // namespace

// Looks at every segment in the list, so the caller needs no knowledge of where the step's ids
// are.
void apply_translation_step(std::vector<TranslationSegment>& segments,
                            const TranslationStep& step) {
  const StepIds wanted = ids_of(step);
  for (auto& segment : segments) apply_to(segment, step, wanted);
}

// The same for a caller that knows where the segments lie: with 4 positions in a list of 10,000,
// four entries are looked at. A position past the end is passed over, and the id must still match,
// so a wrong position changes no unrelated segment.
void apply_translation_step_at(std::vector<TranslationSegment>& segments,
                               const TranslationStep& step,
                               std::span<const std::size_t> positions) {
  const StepIds wanted = ids_of(step);
  for (const std::size_t position : positions) {
    if (position < segments.size()) apply_to(segments[position], step, wanted);
  }
}

std::expected<fs::path, std::string> translation_journal_path(
    const fs::path& job_dir, std::string_view translation_file_id) {
  auto file = translation_segments_path(job_dir, translation_file_id);
  if (!file) return std::unexpected(std::move(file.error()));
  // Replaces the last extension alone, so an id with a dot keeps its name: "a.b.json" becomes
  // "a.b.journal".
  return fs::path(*file).replace_extension(".journal");
}

// Reads the steps in the order they were appended. No journal is an ordinary state and gives an
// empty list; other failures to open or read are errors, because going on without the journal
// would show older translations as current.
std::expected<std::vector<TranslationStep>, std::string> read_translation_journal(
    const fs::path& journal) {
  auto fail = [&](int error) {
    return std::unexpected(fmt::format("无法读取 JSON 文件 {}: {}", kestrin_store::path::display(journal),
                                       std::error_code(error, std::generic_category()).message()));
  };
  std::vector<TranslationStep> steps;
  // With O_NOFOLLOW a symbolic link in the journal's place fails to open and is reported instead
  // of followed.
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return steps;
    return fail(errno);
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The error is saved before the descriptor is closed, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return fail(error);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  std::size_t at = 0;
  // Only lines with their newline were written whole; the rest was cut short.
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       at = end + 1, end = text.find('\n', at)) {
    auto step = kestrin_common::strict_json::read_text<TranslationStep>(
        std::string_view(text).substr(at, end - at));
    if (!step) {
      // Steps build on one another in order, so nothing after an unreadable line is taken. The
      // steps before it are still answered as a success.
      std::fprintf(stderr, "[kestrin-jobs] journal %s ends at a step that does not read: %s\n",
                   kestrin_store::path::display(journal).c_str(), step.error().c_str());
      break;
    }
    steps.push_back(std::move(*step));
  }
  return steps;
}

// Opens nothing: the file comes into being with the first append, so a run that journals no step
// leaves no journal.
TranslationJournal::TranslationJournal(fs::path job_dir, std::string translation_file_id)
    : job_dir_(std::move(job_dir)), translation_file_id_(std::move(translation_file_id)) {}

// Gives up the descriptor and leaves the journal on disk; removing it belongs to the whole write
// of the segments.
TranslationJournal::~TranslationJournal() {
  close();
}

// True when the open file no longer has a name, because it was deleted or another file was renamed
// over it. Appends would still succeed then, but no reader could find them. False when nothing is
// open or the file cannot be examined.
bool TranslationJournal::removed() const {
  struct stat info {};
  return fd_ >= 0 && ::fstat(fd_, &info) == 0 && info.st_nlink == 0;
}

// Can be called repeatedly. The path is kept, so a later append opens the journal by name again,
// and the byte count starts over with it.
void TranslationJournal::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

// Success means that the lines of all the given steps have been written and flushed. The path
// checks and the opening are done on the first call and again after close; calls in between go
// straight to the write.
std::expected<void, std::string> TranslationJournal::append(
    std::span<const TranslationStep> steps) {
  if (path_.empty()) {
    auto journal = translation_journal_path(job_dir_, translation_file_id_);
    if (!journal) return std::unexpected(std::move(journal.error()));
    path_ = std::move(*journal);
  }
  const fs::path* const journal = &path_;
  auto fail = [&](int error) {
    return std::unexpected(fmt::format("无法写入 JSON 文件 {}: {}", kestrin_store::path::display(*journal),
                                       std::error_code(error, std::generic_category()).message()));
  };
  if (fd_ < 0) {
    // This comes before the folder is made, so that a refused path creates nothing on the far side
    // of a link.
    if (auto checked = kestrin_store::store::check_job_write_target(job_dir_, *journal); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    std::error_code ec;
    fs::create_directories(journal->parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("无法创建译文目录: {}", ec.message()));
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    bool created = true;
    // The exclusive attempt tells a new file from one already there. An existing journal is opened
    // as it is, and O_APPEND puts the new steps after its old ones, which no whole write has taken
    // in yet.
    fd_ = ::open(journal->c_str(), flags | O_EXCL, 0644);
    if (fd_ < 0 && errno == EEXIST) {
      created = false;
      fd_ = ::open(journal->c_str(), flags, 0644);
    }
    if (fd_ < 0) return fail(errno);
    // The new file's name must survive a power cut as much as its lines.
    if (created) kestrin_common::atomic_file::sync_directory(journal->parent_path());
  }
  // The steps go out as one block of lines followed by one flush, so a batch of 20 steps waits for
  // the disk once and not 20 times. The newline ends each step and is what the reader takes as
  // proof of a whole line.
  std::string lines;
  for (const auto& step : steps) {
    lines +=
        kestrin_common::strict_json::write_text(step, kestrin_common::strict_json::Form::Compact);
    lines += '\n';
  }
  if (const int error = kestrin_common::write_all(fd_, lines); error != 0) return fail(error);
  // The write alone may leave the lines in the system's memory, where a power cut would lose them;
  // fdatasync waits until the data and the new file length are stored.
  if (::fdatasync(fd_) != 0) return fail(errno);
  // Counts the bytes appended since the file was opened, not the size of a journal that existed
  // before, and moves on only when both write and flush succeeded.
  size_ += lines.size();
  return {};
}

namespace {

// Applies the file's journal to its segments; answers the number of steps.
std::expected<std::size_t, std::string> apply_journal(const fs::path& job_dir,
                                                      std::string_view translation_file_id,
                                                      std::vector<TranslationSegment>& segments) {
  auto journal = translation_journal_path(job_dir, translation_file_id);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto steps = read_translation_journal(*journal);
  if (!steps) return std::unexpected(std::move(steps.error()));
  // File order matters: a segment marked translating by one step and done by a later one must end
  // as done.
  for (const auto& step : *steps) apply_translation_step(segments, step);
  return steps->size();
}

// The segment file at `file` (of that id) with its journal applied.
std::expected<std::vector<TranslationSegment>, std::string> read_segments_and_journal(
    const fs::path& job_dir, std::string_view translation_file_id, const fs::path& file) {
  auto segments = kestrin_store::store::read_json<std::vector<TranslationSegment>>(file);
  if (!segments) return std::unexpected(std::move(segments.error()));
  // A journal that cannot be read fails the whole read, so that a caller does not take the older
  // file for the present state and write it back.
  if (auto applied = apply_journal(job_dir, translation_file_id, *segments); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return segments;
}

}  // namespace

// The current state of a translation file: what was last written whole, plus the steps journaled
// since. A missing segment file is an error here, not an empty list.
std::expected<std::vector<TranslationSegment>, std::string> read_translation_segments(
    const fs::path& job_dir, std::string_view translation_file_id) {
  auto file = translation_segments_path(job_dir, translation_file_id);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_segments_and_journal(job_dir, translation_file_id, *file);
}

// Replaces the segment file and leaves the journal alone, so the next read still applies it. The
// segments given must therefore contain the journal's steps already, or those steps will override
// them on that read.
std::expected<void, std::string> write_translation_segments_keeping_journal(
    const fs::path& job_dir, std::string_view translation_file_id,
    const std::vector<TranslationSegment>& segments) {
  std::error_code ec;
  fs::create_directories(job_dir / "translations", ec);
  if (ec) return std::unexpected(fmt::format("无法创建译文目录: {}", ec.message()));
  auto file = translation_segments_path(job_dir, translation_file_id);
  if (!file) return std::unexpected(std::move(file.error()));
  return kestrin_store::store::write_job_json(job_dir, *file, segments);
}

std::expected<void, std::string> write_translation_segments(
    const fs::path& job_dir, std::string_view translation_file_id,
    const std::vector<TranslationSegment>& segments) {
  // The order guards the journaled steps. Ending between the two leaves both files, and the steps
  // can still be read; removing the journal first could lose steps that stood nowhere else.
  KESTRIN_CHECK(write_translation_segments_keeping_journal(job_dir, translation_file_id, segments));
  return remove_translation_journal(job_dir, translation_file_id);
}

std::expected<void, std::string> remove_translation_journal(const fs::path& job_dir,
                                                            std::string_view translation_file_id) {
  // The file now holds every step of the journal. A journal left behind would
  // be applied again to whatever the file holds later, so failing to remove it
  // fails the write. The removal need not reach the disk at once: a journal
  // that comes back after a power cut is applied to the file that contains it,
  // which changes nothing, and the next write of a file in this folder flushes
  // the removal with its own rename.
  auto journal = translation_journal_path(job_dir, translation_file_id);
  if (!journal) return std::unexpected(std::move(journal.error()));
  // No journal to remove is a success, as is the case for a file written without a run.
  if (::unlink(journal->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("无法删除 {}: {}", kestrin_store::path::display(*journal),
                                       std::error_code(errno, std::generic_category()).message()));
  }
  return {};
}

namespace {

// The segments of an existing segment file, nothing when there is none, or the
// read message when it exists but cannot be read (it is then left alone).
std::expected<std::optional<std::vector<TranslationSegment>>, std::string>
read_segment_file_if_present(const fs::path& job_dir, std::string_view translation_file_id) {
  auto file = translation_segments_path(job_dir, translation_file_id);
  if (!file) return std::unexpected(std::move(file.error()));
  std::error_code ec;
  // The link itself is examined, not its target. A link leading nowhere thus counts as present and
  // fails in the read below, which keeps callers from treating the place as empty and writing
  // there.
  if (!fs::exists(fs::symlink_status(*file, ec))) return std::nullopt;
  auto stored = read_segments_and_journal(job_dir, translation_file_id, *file);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::optional<std::vector<TranslationSegment>>(std::move(*stored));
}

}  // namespace

// Reads a listed file's segments, and recreates the segment file as an empty list when it is
// missing and its source is a PDF. Since it may write, both callers in this namespace hold the
// store lock around it.
std::expected<std::vector<TranslationSegment>, std::string> read_translation_segments_or_repair_pdf(
    const fs::path& job_dir, const std::vector<KestrinSourceFile>& files,
    const KestrinTranslationFile& translation_file) {
  auto file = translation_segments_path(job_dir, translation_file.id);
  if (!file) return std::unexpected(std::move(file.error()));
  if (kestrin_store::store::metadata_readable(*file)) {
    return read_segments_and_journal(job_dir, translation_file.id, *file);
  }
  const auto source = std::find_if(files.begin(), files.end(), [&](const KestrinSourceFile& f) {
    return f.id == translation_file.source_file_id && is_pdf_format(f.format);
  });
  // A text source, or one no longer in the document, gets no repair: an empty list would hide the
  // loss of its translations. The read is tried anyway, to answer its usual message.
  if (source == files.end()) return read_segments_and_journal(job_dir, translation_file.id, *file);
  if (auto written = write_translation_segments(job_dir, translation_file.id, {}); !written) {
    return std::unexpected(std::move(written.error()));
  }
  std::fprintf(stderr, "[kestrin-jobs] repaired missing PDF translation segment file: %s\n",
               kestrin_store::path::display(*file).c_str());
  return std::vector<TranslationSegment>{};
}

std::expected<std::vector<KestrinTranslationFile>, std::string> read_or_migrate_translation_files(
    const fs::path& job_dir, const KestrinDocument& document,
    const std::vector<Segment>& segments) {
  // The migration reads, decides and writes "translation_files.json"; two
  // callers must not both migrate (or one migrate while another adds a file).
  const kestrin_store::store::StoreLock lock = kestrin_store::store::lock_store();
  // A list on disk is read as it is, an empty one too (the job has no
  // translation file); only a job from before translation files existed lacks
  // the file and is migrated.
  const fs::path list = job_dir / "translation_files.json";
  if (kestrin_store::store::metadata_readable(list)) {
    return kestrin_store::store::read_json<std::vector<KestrinTranslationFile>>(list);
  }

  std::vector<KestrinTranslationFile> migrated;
  for (const auto& file : kestrin_store::document::document_files(document)) {
    std::vector<const Segment*> own;
    bool has_translation = false;
    for (const auto& segment : segments) {
      if (kestrin_store::document::segment_file_key(segment) != file.id) continue;
      own.push_back(&segment);
      // One segment with real text is enough to give the file a record. Blank text does not count,
      // so a source that was never translated gets none.
      if (segment.translated_text && !kestrin_common::text::is_blank(*segment.translated_text)) {
        has_translation = true;
      }
    }
    if (!has_translation) continue;
    // The file's own target language goes first and the document's stands in when it has none.
    const std::string& lang = file.target_lang ? *file.target_lang : document.target_lang;
    std::vector<TranslationSegment> translated;
    translated.reserve(own.size());
    for (const Segment* segment : own)
      translated.push_back(legacy_translation_segment(*segment, lang));
    // A segment file already there (its list was lost) is newer than the
    // translations inside "segments.json" and is kept.
    auto present = read_segment_file_if_present(job_dir, kestrin_store::path::translation_file_id(file.id, lang));
    // An unreadable segment file ends the migration before the list is written, so the file is not
    // overwritten and the next load tries again.
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) translated = std::move(**present);
    // Built from the segments finally chosen, so that the counts match a kept segment file and not
    // the older translations.
    KestrinTranslationFile record = build_translation_file(file.id, lang, translated);
    if (!*present) {
      if (auto written = write_translation_segments(job_dir, record.id, translated); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
    migrated.push_back(std::move(record));
  }
  // The list comes last and is written even when empty, because its presence is what marks the
  // migration as done. If an earlier step fails, the next load migrates anew and keeps the segment
  // files already written.
  if (auto written = kestrin_store::store::write_translation_files(job_dir, migrated); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return migrated;
}

// Rewrites the segment files of one source after its text was edited, matching by text because an
// edit can shift the ids. For old texts A, B, A and new texts A, C, A, both translations of A are
// kept in order, C starts empty and the translation of B goes. The records in
// "translation_files.json" are not rebuilt, and no lock is taken here.
void carry_translations_over_source_edit(const fs::path& job_dir, const std::string& file_id,
                                         const std::vector<Segment>& before,
                                         const std::vector<Segment>& after) {
  // Points into the texts of "before", which must stay unchanged during the call.
  std::unordered_map<std::string, const std::string*> old_text;
  for (const Segment& segment : before) {
    if (kestrin_store::store::of_file(segment.file_id, file_id))
      old_text.emplace(segment.id, &segment.source_text);
  }
  std::vector<const Segment*> now;
  for (const Segment& segment : after) {
    if (kestrin_store::store::of_file(segment.file_id, file_id)) now.push_back(&segment);
  }
  // The closing dash keeps similar ids apart: the prefix "tr-file-1-" does not match a name that
  // begins with "tr-file-10-".
  const std::string prefix = "tr-" + kestrin_store::path::safe_id_component(file_id) + "-";
  std::error_code ec;
  std::vector<std::string> ids;
  // The names are gathered first, because each write below renames a file into this same folder
  // while a running listing could or could not see it. When the folder does not exist the loop
  // runs zero times.
  for (const auto& entry : fs::directory_iterator(job_dir / "translations", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    // Cuts off ".json", five characters, which leaves the translation file id.
    ids.push_back(name.substr(0, name.size() - 5));
  }
  for (const std::string& id : ids) {
    auto stored = read_translation_segments(job_dir, id);
    // A file that does not read is left as it is, and the other languages are still carried over.
    if (!stored) continue;
    // The old translations by the text they translate, in document order.
    std::unordered_map<std::string, std::deque<TranslationSegment*>> by_text;
    std::string lang;
    for (TranslationSegment& old : *stored) {
      if (lang.empty()) lang = old.target_lang;
      const auto text = old_text.find(old.source_segment_id);
      // An entry whose segment was not among the old ones has no known source text and is not
      // carried.
      if (text != old_text.end()) by_text[*text->second].push_back(&old);
    }
    if (lang.empty()) continue;  // nothing translated to carry over
    std::vector<TranslationSegment> carried;
    carried.reserve(now.size());
    for (const Segment* segment : now) {
      auto same = by_text.find(segment->source_text);
      if (same != by_text.end() && !same->second.empty()) {
        // Each old translation is used once. Repeated texts take theirs from the front, so a
        // second "Yes" in the source gets the second translation of "Yes", and a third one without
        // a partner starts empty.
        TranslationSegment kept = std::move(*same->second.front());
        same->second.pop_front();
        // Text, status and history stay as they were; the entry just has to name the segment under
        // its new id.
        kept.source_segment_id = segment->id;
        carried.push_back(std::move(kept));
      } else {
        carried.push_back(empty_translation_segment(*segment, lang));
      }
    }
    if (auto written = write_translation_segments(job_dir, id, carried); !written) {
      std::fprintf(stderr,
                   "[kestrin-jobs] translations of an edited text could not be kept (%s); "
                   "the old segment file goes: %s\n",
                   id.c_str(), written.error().c_str());
      // The old file still goes by the old ids, which may now belong to other texts, so it is
      // removed rather than shown against the wrong segments.
      if (auto file = translation_segments_path(job_dir, id)) fs::remove(*file, ec);
    }
  }
}

// Answers the translation file for a source and language, creating it when there is none. It looks
// for a listed record first, then for a segment file without a record, and starts fresh last, so
// existing translations are found before anything is written over them.
std::expected<KestrinTranslationFileBundle, std::string> ensure_kestrin_translation_file(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& source_file_id,
    const std::string& target_lang_arg) {
  // The language is checked before the data directory is looked at.
  auto target_lang = normalize_required_lang(target_lang_arg);
  if (!target_lang) return std::unexpected(std::move(target_lang.error()));
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());
  auto job_dir = kestrin_store::path::checked_job_dir(jobs_root, job_id);
  if (!job_dir) return std::unexpected(std::move(job_dir.error()));

  // Held to the end: the list read below is written back with one more entry, and two calls for
  // the same language must not both find it absent and add it.
  const kestrin_store::store::StoreLock lock = kestrin_store::store::lock_store();
  auto document = kestrin_store::store::read_document(*job_dir);
  if (!document) return std::unexpected(std::move(document.error()));
  auto segments = kestrin_store::store::read_json<std::vector<Segment>>(*job_dir / "segments.json");
  if (!segments) return std::unexpected(std::move(segments.error()));
  auto files = read_or_migrate_translation_files(*job_dir, *document, *segments);
  if (!files) return std::unexpected(std::move(files.error()));

  const bool source_exists =
      std::any_of(document->files.begin(), document->files.end(),
                  [&](const KestrinSourceFile& f) { return f.id == source_file_id; });
  if (!source_exists) return std::unexpected(std::string("当前源文件不存在，无法创建译文。"));

  // A translation file is known by its computed id: "zh-CN", "zh_CN" and
  // "zh-cn" name one file, and one segment file, so they must find one record.
  const std::string id = kestrin_store::path::translation_file_id(source_file_id, *target_lang);
  const auto existing =
      std::find_if(files->begin(), files->end(), [&](const auto& f) { return f.id == id; });
  if (existing != files->end()) {
    auto stored = read_translation_segments_or_repair_pdf(*job_dir, document->files, *existing);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The stored record is answered as it stands; nothing is rebuilt for a file that is already
    // listed.
    return KestrinTranslationFileBundle{*existing, std::move(*stored)};
  }

  // A segment file without its record (the list was lost or rewritten) still
  // holds translations: it is taken up again, never replaced by a fresh one.
  auto adopted = read_segment_file_if_present(*job_dir, id);
  // A segment file that exists but cannot be read stops the creation, which would otherwise
  // replace it with empty entries.
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  std::vector<TranslationSegment> created;
  if (*adopted) {
    // Taken up for the segments the source has now: an entry of a segment that
    // no longer exists goes, and a segment without one waits for its
    // translation. (An edit of the source has already kept only the
    // translations of unchanged text.)
    std::unordered_map<std::string, TranslationSegment*> by_id;
    // Of two stored entries for one segment the first counts, since emplace does not replace.
    for (TranslationSegment& entry : **adopted) by_id.emplace(entry.source_segment_id, &entry);
    for (const auto& segment : *segments) {
      if (kestrin_store::document::segment_file_key(segment) != source_file_id) continue;
      const auto found = by_id.find(segment.id);
      if (found != by_id.end()) {
        // The result follows the source's order. With entries stored for s1 and s3 and a source
        // that has s1 and s2, s1 keeps its translation, s2 starts empty and s3 is dropped.
        created.push_back(std::move(*found->second));
        // The entry has been moved from, so it must not be found a second time.
        by_id.erase(found);
      } else {
        created.push_back(empty_translation_segment(segment, *target_lang));
      }
    }
  } else {
    for (const auto& segment : *segments) {
      if (kestrin_store::document::segment_file_key(segment) == source_file_id) {
        created.push_back(empty_translation_segment(segment, *target_lang));
      }
    }
  }
  KestrinTranslationFile record = build_translation_file(source_file_id, *target_lang, created);
  // The segment file goes before the list. If the list then cannot be written, the next call finds
  // the segment file without a record and takes it up.
  if (auto written = write_translation_segments(*job_dir, record.id, created); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // A copy goes into the list, because the record is also part of the answer.
  files->push_back(record);
  if (auto written = kestrin_store::store::write_translation_files(*job_dir, *files); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return KestrinTranslationFileBundle{std::move(record), std::move(created)};
}

// Replaces the segments of a listed file with exactly those given and rebuilds its record from
// them. The ids are not compared with the source. The journal is removed by the write, so the
// caller must have read the segments with the journal applied.
std::expected<KestrinTranslationFileBundle, std::string> save_kestrin_translation_segments(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& translation_file_id,
    const std::vector<TranslationSegment>& segments) {
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());
  auto job_dir = kestrin_store::path::checked_job_dir(jobs_root, job_id);
  if (!job_dir) return std::unexpected(std::move(job_dir.error()));
  const kestrin_store::store::StoreLock lock = kestrin_store::store::lock_store();
  auto files = kestrin_store::store::read_translation_files(*job_dir);
  if (!files) return std::unexpected(std::move(files.error()));
  const auto entry = std::find_if(files->begin(), files->end(),
                                  [&](const auto& f) { return f.id == translation_file_id; });
  // An unknown id ends the call before anything is written, so no segment file appears without a
  // record.
  if (entry == files->end()) return std::unexpected(std::string("译文文件不存在，无法保存。"));
  if (auto written = write_translation_segments(*job_dir, translation_file_id, segments);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  *entry = build_translation_file(entry->source_file_id, entry->target_lang, segments);
  KestrinTranslationFile record = *entry;
  if (auto written = kestrin_store::store::write_translation_files(*job_dir, *files); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return KestrinTranslationFileBundle{std::move(record), segments};
}

namespace {

// What the recovery learnt of a job whose files it read and found nothing to
// put back in.
constexpr const char* kNothingLeftTranslating = "clean";

// The stamps that say whether a job's segment files may have changed: every
// writer of the store replaces a segment file by renaming a temporary file
// over it, which gives the "translations" folder new times, and the list of
// translation files says which of them to read.
std::vector<kestrin_common::FileStamp> recovery_stamps(const fs::path& job_dir) {
  // Creating a journal gives the folder a new time as well. A job is remembered only when its
  // listed files had no journal, so the first step a later run appends has to create one and shows
  // up here.
  return {kestrin_common::stamp_file(job_dir / "translations"),
          kestrin_common::stamp_file(job_dir / "translation_files.json")};
}

}  // namespace

// Goes through the job folders at start-up, puts segments left translating back, and writes
// journaled steps into their files. One job's failure is logged and does not stop the others. The
// answer counts the segments put back in files that were saved.
std::size_t recover_interrupted_translations(const fs::path& jobs_root, std::int64_t now_ns) {
  namespace ks = kept_stamps;
  const fs::path kept_file = jobs_root / kRecoveryStampsFile;
  const ks::KeptJobs kept_before = ks::read_kept(kept_file);
  // Built afresh on each start, so jobs that were deleted drop out of the kept stamps.
  ks::KeptJobs kept_now;
  std::size_t recovered = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(jobs_root, ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const std::string job_id = entry.path().filename().string();
    if (!kestrin_store::path::is_safe_id(job_id)) continue;
    // A job whose segment files were all read at an earlier start, with
    // nothing left translating, and have not been replaced since needs no
    // second look: only a run that wrote them since can have left one.
    std::vector<kestrin_common::FileStamp> stamps = recovery_stamps(entry.path());
    // The stamps are taken before the job's files are read. A write that lands in between leaves
    // the older stamps behind, and the next start sees a difference and looks again.
    if (const auto kept = kept_before.find(job_id); kept != kept_before.end() &&
                                                    kept->second.tag == kNothingLeftTranslating &&
                                                    kept->second.stamps == stamps) {
      kept_now.insert(*kept);
      continue;
    }
    // Taken for one job at a time, so other store work waits for a single job at most. The save
    // below takes it again on the same thread, which the recursive lock allows.
    const kestrin_store::store::StoreLock lock = kestrin_store::store::lock_store();
    auto files = kestrin_store::store::read_translation_files(entry.path());
    if (!files) {
      std::fprintf(stderr, "[kestrin-jobs] start-up recovery skipped job %s: %s\n", job_id.c_str(),
                   files.error().c_str());
      // The job gets no entry in the kept stamps, so the next start tries it again.
      continue;
    }
    bool clean = true;
    for (const auto& file : *files) {
      auto segments = read_translation_segments(entry.path(), file.id);
      if (!segments) {
        clean = false;  // looked at again next time
        continue;       // a missing or unreadable segment file is the load's to report
      }
      // The steps a run journaled are written into the file with the rest.
      const auto journal = translation_journal_path(entry.path(), file.id);
      const bool journaled = journal && fs::exists(fs::symlink_status(*journal, ec));
      std::size_t put_back = 0;
      for (auto& segment : *segments) {
        if (segment.status != "translating") continue;
        put_back_unfinished_segment(segment);
        ++put_back;
      }
      // Neither a segment put back nor a journal to take in: the file on disk is already right and
      // is not rewritten.
      if (put_back == 0 && !journaled) continue;
      // The save below gives the folder and the list new times, which makes the stamps taken above
      // out of date. The job is therefore read once more at the next start and can be remembered
      // then.
      clean = false;
      // The read above already applied the journal, so this one save stores its steps, removes it
      // and brings the record's counts and status up to date.
      if (auto saved = save_kestrin_translation_segments(jobs_root, job_id, file.id, *segments);
          !saved) {
        std::fprintf(stderr, "[kestrin-jobs] start-up recovery could not save %s/%s: %s\n",
                     job_id.c_str(), file.id.c_str(), saved.error().c_str());
        // The segments put back in memory are not counted, since the disk still has them as
        // translating.
        continue;
      }
      // The save was for the journal alone, so there is nothing to report or count.
      if (put_back == 0) continue;
      std::fprintf(stderr,
                   "[kestrin-jobs] put %zu segments of %s/%s left translating by an ended run "
                   "back to pending\n",
                   put_back, job_id.c_str(), file.id.c_str());
      recovered += put_back;
    }
    // Stamps taken a moment after a write could be shared by the next one.
    const bool settled =
        std::all_of(stamps.begin(), stamps.end(), [&](const kestrin_common::FileStamp& stamp) {
          return kestrin_common::stamp_settled(stamp, now_ns);
        });
    if (clean && settled) {
      kept_now.insert_or_assign(job_id, ks::Kept{std::move(stamps), kNothingLeftTranslating});
    }
  }
  // Most starts change nothing and need no write. A failure here is logged and costs only another
  // reading of the jobs next time.
  if (kept_now != kept_before) {
    if (auto written = ks::write_kept(kept_file, kept_now); !written) {
      std::fprintf(stderr, "[kestrin-jobs] start-up recovery could not keep its stamps: %s\n",
                   written.error().c_str());
    }
  }
  return recovered;
}

// Loads one listed translation file with its current segments. Apart from the repair of a PDF's
// segment file it writes nothing, so it leaves a running journal in place.
std::expected<KestrinTranslationFileBundle, std::string> load_kestrin_translation_file(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& translation_file_id) {
  KESTRIN_TRY(const fs::path jobs_root, jobs.resolve());
  auto job_dir = kestrin_store::path::checked_job_dir(jobs_root, job_id);
  if (!job_dir) return std::unexpected(std::move(job_dir.error()));
  auto document = kestrin_store::store::read_document(*job_dir);
  if (!document) return std::unexpected(std::move(document.error()));
  // Held because a PDF file's missing segment file is recreated here.
  const kestrin_store::store::StoreLock lock = kestrin_store::store::lock_store();
  auto files = kestrin_store::store::read_translation_files(*job_dir);
  if (!files) return std::unexpected(std::move(files.error()));
  const auto entry = std::find_if(files->begin(), files->end(),
                                  [&](const auto& f) { return f.id == translation_file_id; });
  // The record must be in the list; a segment file without one is not taken up here, as
  // ensure_kestrin_translation_file does.
  if (entry == files->end()) return std::unexpected(std::string("译文文件不存在。"));
  auto segments = read_translation_segments_or_repair_pdf(*job_dir, document->files, *entry);
  if (!segments) return std::unexpected(std::move(segments.error()));
  // While a run journals its steps, the record on disk is that of the run's
  // last whole write; the one its next write makes is answered instead.
  std::error_code ec;
  if (const auto journal = translation_journal_path(*job_dir, translation_file_id);
      journal && fs::exists(fs::symlink_status(*journal, ec))) {
    // The record is built before the segments are moved, because the parts of a braced list are
    // evaluated from left to right. It is not stored, and its time is that of this call.
    return KestrinTranslationFileBundle{
        build_translation_file(entry->source_file_id, entry->target_lang, *segments),
        std::move(*segments)};
  }
  return KestrinTranslationFileBundle{*entry, std::move(*segments)};
}

// Joins the source segments of one file with their translations, in source order, as copies the
// caller may change. Translations for segments that are not in the file are ignored.
std::vector<Segment> translated_source_segments(const std::vector<Segment>& source_segments,
                                                const std::vector<TranslationSegment>& translations,
                                                std::string_view source_file_id,
                                                std::string_view target_lang) {
  // The keys and pointers refer into "translations", so the map is good only while that list
  // stands unchanged.
  std::unordered_map<std::string_view, const TranslationSegment*> by_source;
  by_source.reserve(translations.size());
  for (const auto& t : translations) by_source[t.source_segment_id] = &t;  // the later one counts
  std::vector<Segment> out;
  for (const auto& source : source_segments) {
    if (kestrin_store::document::segment_file_key(source) != source_file_id) continue;
    Segment copy = source.clone();
    copy.target_lang = std::string(target_lang);
    // A segment without an entry keeps the translation fields it came with from the source; only
    // its language is set.
    if (const auto it = by_source.find(source.id); it != by_source.end()) {
      // All four fields are taken over, empty ones too: a pending entry clears a translation still
      // stored in the source segment instead of letting it show through.
      copy.translated_text = it->second->translated_text;
      copy.status = it->second->status;
      copy.error = it->second->error;
      copy.translation_history = it->second->translation_history;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace kestrin_store::translation_files
