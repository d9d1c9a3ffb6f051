/*
 * Shrinks translated single-page PDFs in the background by running a Python script on each and
 * swapping the result in when it saves enough. schedule_background_compression registers a key for
 * the job and language and posts compress_page_artifacts, which reads the page state from disk,
 * selects candidates and checks each again right before its file is replaced. Running keys and
 * holds share one mutex. Code that needs the pages to itself creates a CompressionHold first and
 * calls wait_until_no_compression second; the other way round, a new pass could start in between.
 * cleanup_stale_compression_files repairs what an interrupted swap left behind.
 */
#include "pdf/page_artifact_compression.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "common/text.h"
#include "pdf/diagnostics.h"
#include "pdf/page_assemble.h"
#include "store/path.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/profile.h"

namespace kestrin_pdf::page_artifact_compression {

namespace {

namespace text = kestrin_common::text;
using diagnostics::PdfTimelineEvent;
using page_state::PdfPageTranslation;
using page_state::PdfPageTranslationState;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// In bytes. A result has to save more than this; saving exactly this much still leaves the
// original in place.
constexpr std::uint64_t kMinimumSaving = 65'536;

// Run by the pack's interpreter with the source and destination paths. It
// keeps the page single, subsets fonts, recompresses streams and refuses an
// output that lost the page's text drawing.
constexpr const char* kCompressionScript = R"PY(import os, sys
import fitz

def has_text_ops(doc):
    if doc.page_count != 1:
        return False
    page = doc[0]
    parts = [doc.xref_stream(x).decode("latin-1") for x in page.get_contents()]
    body = "\n".join(parts)
    return " Tf" in body and (" TJ" in body or " Tj" in body)

src, dst = sys.argv[1], sys.argv[2]
doc = fitz.open(src)
try:
    if doc.page_count != 1:
        raise RuntimeError("expected one page, got %d" % doc.page_count)
    had_text = has_text_ops(doc)
    try:
        doc.subset_fonts(fallback=True)
    except TypeError:
        doc.subset_fonts()
    try:
        doc.save(dst, garbage=4, deflate=True, deflate_images=True, deflate_fonts=True, use_objstms=1)
    except TypeError:
        doc.save(dst, garbage=4, deflate=True, deflate_images=True, deflate_fonts=True)
finally:
    doc.close()
if not os.path.isfile(dst) or os.path.getsize(dst) == 0:
    raise RuntimeError("compressed output was not written")
out = fitz.open(dst)
try:
    if had_text and not has_text_ops(out):
        raise RuntimeError("compression removed translated text drawing operators")
finally:
    out.close()
)PY";

// The passes that run and the holds that keep passes off, under one mutex; the
// condition variable tells waiters that a pass has ended.
std::mutex& active_mutex() {
  // Code holding this mutex must not go on to take write_section_mutex: a write section takes the
  // two in the opposite order, and the mix could deadlock.
  static std::mutex mutex;
  return mutex;
}
std::condition_variable& pass_ended() {
  static std::condition_variable cv;
  return cv;
}
std::set<std::string>& active_keys() {
  static std::set<std::string> keys;
  return keys;
}
// A multiset, because several holds on the same scope can exist at once and each must count until
// it is released.
std::multiset<std::string>& held_scopes() {
  static std::multiset<std::string> scopes;
  return scopes;
}
// Every change a pass makes to an artifact or a page state happens under this
// mutex, after it has checked that no hold covers its key; a new hold takes it
// once, so it knows no such change is still on its way.
std::recursive_mutex& write_section_mutex() {
  // Recursive because the swap in compress_page_artifacts runs inside a section and calls
  // mark_compression_completed, which opens another on the same thread.
  static std::recursive_mutex mutex;
  return mutex;
}

// A plain prefix test. The scope "j1:" covers every language of job j1, while "j1" without the
// colon would also cover "j12:zh"; an empty scope covers every key.
bool in_scope(std::string_view key, std::string_view scope) { return key.starts_with(scope); }

// The caller must already hold active_mutex, which is not recursive. compression_held is the form
// that takes the lock itself.
bool held_locked(std::string_view key) {
  for (const auto& scope : held_scopes()) {
    if (in_scope(key, scope)) return true;
  }
  return false;
}

// The error-code overloads are used in these helpers so that a path that cannot be examined counts
// as absent and does not end the pass with an exception.
bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}
// The fallback decides what an unreadable file leads to: with 0 for an original, no result can
// count as smaller, so the page is skipped and its file left alone.
std::uint64_t size_or(const fs::path& path, std::uint64_t fallback) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? fallback : static_cast<std::uint64_t>(size);
}
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// "skipped" and "compressed" settle a page. Any other value, or none, leaves it open, so a page
// marked "fast" after an error is tried again by a later pass.
bool compressible(const PdfPageTranslation& page) {
  return !page.artifact_compression || (*page.artifact_compression != "skipped" &&
                                        *page.artifact_compression != "compressed");
}

// What a pass needs to re-read the page state and find its entry again.
struct PassContext {
  fs::path job_dir;
  std::string job_id;
  std::string target_lang;
  std::uint32_t source_page_count;
  // The run a page must belong to; without a value, pages of any run qualify.
  std::optional<std::string> filter;

  std::string key() const { return compression_key(job_id, target_lang); }
  // Runs `change` as one write section, unless a hold covers this pass's key;
  // false when it did not run.
  template <class F>
  bool write_section(F&& change) const {
    std::lock_guard section(write_section_mutex());  // recursive: sections nest
    // Tested once the mutex is held. If it were tested earlier, a hold could be placed between
    // test and change, and its constructor could return before the change was made.
    if (compression_held(key())) return false;
    change();
    return true;
  }

  PdfTimelineEvent event(std::string name) const {
    return PdfTimelineEvent::create(job_id, "artifact-compression", std::move(name))
        .with_target_lang(target_lang);
  }
  // Read from disk for every use, so that a page translated again while the compressor was running
  // is noticed.
  std::expected<PdfPageTranslationState, std::string> read_state() const {
    return page_state::read_pdf_page_translation_state(job_dir, source_page_count, target_lang);
  }
  // Applies `change` to the entry if it still matches, and writes the state;
  // read and write failures are ignored.
  template <class F>
  void update_if_matching(const CompressionCandidate& candidate, F&& change) const {
    write_section([&] {
      // The state is read afresh, changed and written within one section, so two passes cannot
      // overwrite each other's updates and the other pages keep their latest values.
      auto state = read_state();
      if (!state) return;
      // The cast is valid because the pointer leads into state->pages, which is not const here.
      // When nothing matches, the file is not rewritten.
      auto* page = const_cast<PdfPageTranslation*>(matching_page(state->pages, filter, candidate));
      if (page == nullptr) return;
      change(*page);
      (void)page_state::write_pdf_page_translation_state(job_dir, *state);
    });
  }
};

// Gives the page a new artifact_version. matching_page compares that field, so the candidate stops
// matching here and further updates made with it have no effect.
void mark_compression_completed(const PassContext& ctx, const CompressionCandidate& candidate,
                                std::uint64_t final_bytes) {
  ctx.update_if_matching(candidate, [&](PdfPageTranslation& page) {
    const std::string now = kestrin_store::path::timestamp_ms_string();
    page.artifact_version = now;
    page.updated_at = now;
    page.artifact_compression = "compressed";
    page.artifact_bytes = final_bytes;
    page.artifact_compression_error.reset();
  });
}

// Leaves artifact_version alone, since the artifact itself is unchanged, and sets "fast", which
// keeps the page eligible for a later pass.
void mark_compression_error(const PassContext& ctx, const CompressionCandidate& candidate,
                            const std::string& message) {
  ctx.update_if_matching(candidate, [&](PdfPageTranslation& page) {
    page.artifact_compression = "fast";
    page.artifact_compression_error = message;
    page.updated_at = kestrin_store::path::timestamp_ms_string();
  });
}

// Returns paths only while the page still matches its candidate and its file is a regular file
// below the job folder. Each call makes a new time stamp, so two calls for one page can name
// different temporary files.
std::optional<CompressionPaths> verified_candidate_paths(const PassContext& ctx,
                                                         const CompressionCandidate& candidate) {
  auto state = ctx.read_state();
  if (!state) return std::nullopt;
  const PdfPageTranslation* page = matching_page(state->pages, ctx.filter, candidate);
  if (page == nullptr || !page->translated_pdf_path) return std::nullopt;
  const fs::path relative(*page->translated_pdf_path);
  // Joining an absolute path would discard job_dir, and a ".." part would climb out of it, so both
  // are refused before the path is used.
  if (relative.has_root_path()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  CompressionPaths paths;
  paths.target = ctx.job_dir / relative;
  if (!regular_file_at(paths.target) || !paths.target.has_parent_path()) return std::nullopt;
  const std::string name = paths.target.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
  // For page-3.pdf the names are .page-3.pdf.<stamp>.compressing.tmp.pdf and
  // .page-3.pdf.<stamp>.precompress.bak. cleanup_stale_compression_files takes these names apart,
  // so both places must change together. Staying in the target's folder lets a plain rename do the
  // swap.
  const std::string stamp = kestrin_store::path::timestamp_ms_string();
  paths.temporary =
      paths.target.parent_path() / fmt::format(".{}.{}.compressing.tmp.pdf", name, stamp);
  paths.backup = paths.target.parent_path() / fmt::format(".{}.{}.precompress.bak", name, stamp);
  return paths;
}

// An existing target wins and the backup is dropped. When both files are missing this still
// succeeds, so success alone does not prove that the target exists.
std::expected<void, std::string> restore_backup_if_target_missing(const fs::path& target,
                                                                  const fs::path& backup) {
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    if (regular_file_at(backup)) {
      fs::rename(backup, target, ec);
      if (ec) return std::unexpected(fmt::format("无法恢复原 PDF 页产物: {}", ec.message()));
    }
    return {};
  }
  remove_quietly(backup);
  return {};
}

// Here the backup wins, even over a target that is present. The target is removed first, so call
// this only while the backup exists.
std::expected<void, std::string> restore_backup_over_target(const fs::path& target,
                                                            const fs::path& backup) {
  std::error_code ec;
  if (fs::exists(target, ec)) remove_quietly(target);
  if (regular_file_at(backup)) {
    fs::rename(backup, target, ec);
    if (ec) return std::unexpected(fmt::format("无法恢复原 PDF 页产物: {}", ec.message()));
  }
  return {};
}

// NotReplaced means that the page changed and the new file was not used; file system failures
// travel as the error text instead.
enum class Replacement { Replaced, NotReplaced };

// Has to run inside a write section. After Replaced the backup is still on disk, and the caller
// must either delete it or restore it.
std::expected<Replacement, std::string> replace_with_backup(const PassContext& ctx,
                                                           const CompressionCandidate& candidate,
                                                           const CompressionPaths& paths) {
  remove_quietly(paths.backup);
  std::error_code ec;
  // From here until the second rename the page has no file under its own name. If the process ends
  // in between, the backup is what the cleanup puts back.
  fs::rename(paths.target, paths.backup, ec);
  if (ec) return std::unexpected(fmt::format("无法备份原 PDF 页产物: {}", ec.message()));
  auto state = ctx.read_state();
  // Looks at the state once more with the original moved aside. If the page no longer matches, the
  // original goes back, unless a newer file has taken its place, which is then kept.
  if (state && matching_page(state->pages, ctx.filter, candidate) != nullptr) {
    fs::rename(paths.temporary, paths.target, ec);
    if (ec) {
      (void)restore_backup_if_target_missing(paths.target, paths.backup);
      return std::unexpected(fmt::format("无法提交压缩后的 PDF 页产物: {}", ec.message()));
    }
    return Replacement::Replaced;
  }
  (void)restore_backup_if_target_missing(paths.target, paths.backup);
  return Replacement::NotReplaced;
}

fs::path pack_python_path(const kestrin_shell::AppHandle& app) {
  // The layout pack's interpreter, where the pack installer puts it.
  const auto& profile = managed_pdf2zh::profile::current_profile();
  const auto layout = managed_pdf2zh::layout::Pdf2zhLayout::from_app(app, profile);
  // The empty path tells schedule_background_compression that there is no interpreter to run.
  if (!layout) return {};
  return layout->python_path(profile);
}

}  // namespace

// On unless switched off: an unset variable or one that is not valid UTF-8 counts as on, and so
// does any word not listed here. A variable that is set but blank switches compression off, and "
// Off " does too, because the value is trimmed and lowercased.
bool compression_enabled() {
  const char* raw = std::getenv("KESTRIN_PDF_PAGE_ARTIFACT_COMPRESSION");
  if (raw == nullptr) return true;
  const std::string_view value(raw);
  if (!text::is_valid_utf8(value)) return true;
  const std::string word = text::ascii_lower(text::trim(value));
  return !(word.empty() || word == "0" || word == "off" || word == "none" || word == "fast" ||
           word == "false");
}

std::vector<CompressionCandidate> select_candidates(const std::vector<PdfPageTranslation>& pages,
                                                    const std::optional<std::string>& filter) {
  std::vector<CompressionCandidate> out;
  for (const auto& page : pages) {
    if (page.status != "translated" || !page.translated_pdf_path || !compressible(page)) continue;
    if (filter && page.last_run_id != filter) continue;
    // Copies the values that identify this version of the page, so that matching_page can later
    // tell whether it is still the same one.
    out.push_back({*page.translated_pdf_path, page.artifact_version, page.last_run_id,
                   page.page_number});
  }
  return out;
}

// Finds the page by number and then demands that path, version and run are unchanged. A candidate
// taken at version "100" no longer matches once the page carries "200". The result points into
// pages and is valid only as long as that vector is not changed.
const PdfPageTranslation* matching_page(const std::vector<PdfPageTranslation>& pages,
                                        const std::optional<std::string>& filter,
                                        const CompressionCandidate& candidate) {
  const auto it = std::find_if(pages.begin(), pages.end(), [&](const PdfPageTranslation& page) {
    return page.page_number == candidate.page_number;
  });
  if (it == pages.end()) return nullptr;
  const PdfPageTranslation& page = *it;
  if (page.status != "translated") return nullptr;
  if (page.translated_pdf_path != candidate.translated_pdf_path) return nullptr;
  if (page.artifact_version != candidate.artifact_version) return nullptr;
  if (page.last_run_id != candidate.last_run_id) return nullptr;
  if (filter && page.last_run_id != filter) return nullptr;
  if (!compressible(page)) return nullptr;
  return &page;
}

// The job id comes first because scopes are matched as prefixes. The language's directory name is
// used, so spellings that share a folder share a key.
std::string compression_key(std::string_view job_id, std::string_view target_lang) {
  return fmt::format("{}:{}", job_id, page_state::pdf_page_language_dir(target_lang));
}

// Hold and duplicate are tested under one lock together with the insertion, so neither can slip in
// between. After true, the caller owes one call of unregister_compression_task.
bool try_register_compression_task(const std::string& key) {
  std::lock_guard lock(active_mutex());
  if (held_locked(key)) return false;
  return active_keys().insert(key).second;
}

void unregister_compression_task(const std::string& key) {
  {
    std::lock_guard lock(active_mutex());
    active_keys().erase(key);
  }
  // Wakes every waiter, since each may be waiting for a different scope, and does so after the
  // lock is dropped so that they can take it at once.
  pass_ended().notify_all();
}

// The answer can be outdated as soon as it is returned. It serves to stop early; changes to files
// go through write_section, which tests again under its mutex.
bool compression_held(std::string_view key) {
  std::lock_guard lock(active_mutex());
  return held_locked(key);
}

// True when no pass in the scope is registered, false when the deadline passes first. The lock is
// given up while waiting, so passes can unregister, and a deadline already past still gets one
// test.
bool wait_until_no_compression(std::string_view scope,
                               std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(active_mutex());
  return pass_ended().wait_until(lock, deadline, [&] {
    return std::none_of(active_keys().begin(), active_keys().end(),
                        [&](const std::string& key) { return in_scope(key, scope); });
  });
}

// Waits for a write section in progress, not for the whole pass. A compressor may still be running
// afterwards, but its result will not be swapped in while the hold lasts.
CompressionHold::CompressionHold(std::string scope) {
  {
    std::lock_guard lock(active_mutex());
    held_scopes().insert(scope);
  }
  scope_ = std::move(scope);
  // A write section that began before the hold was in place ends before this
  // returns; every later one sees the hold and does nothing.
  std::lock_guard section(write_section_mutex());
}

// exchange empties the source. Moving the optional alone would leave it with a value, and the same
// scope would then be released twice.
CompressionHold::CompressionHold(CompressionHold&& other) noexcept
    : scope_(std::exchange(other.scope_, std::nullopt)) {}

CompressionHold& CompressionHold::operator=(CompressionHold&& other) noexcept {
  // Moving an object onto itself must not release its own hold.
  if (this != &other) {
    release();
    scope_ = std::exchange(other.scope_, std::nullopt);
  }
  return *this;
}

CompressionHold::~CompressionHold() { release(); }

void CompressionHold::release() {
  if (!scope_) return;
  std::lock_guard lock(active_mutex());
  // Erases one entry through the iterator; erasing by value would also drop other holds on an
  // equal scope. Nobody is notified, because waiters look at running passes and not at holds.
  if (auto it = held_scopes().find(*scope_); it != held_scopes().end()) held_scopes().erase(it);
  scope_.reset();
}

// Works through the pages on the calling thread and does not register the key itself;
// schedule_background_compression does that around the call. A failure stays with its page and the
// loop goes on, while a hold ends the pass.
void compress_page_artifacts(const fs::path& job_dir, const fs::path& interpreter,
                             const std::string& job_id, const std::string& target_lang,
                             std::uint32_t source_page_count,
                             const std::optional<std::string>& run_id_filter,
                             std::chrono::milliseconds time_limit) {
  const PassContext ctx{job_dir, job_id, target_lang, source_page_count, run_id_filter};
  if (compression_held(ctx.key()) || !directory_at(job_dir)) return;
  auto state = ctx.read_state();
  if (!state) return;
  const auto candidates = select_candidates(state->pages, run_id_filter);
  if (candidates.empty()) return;

  Json pages = Json::array();
  for (const auto& c : candidates) pages.push_back(c.page_number);
  diagnostics::append_timeline_event(
      job_dir, ctx.event("started").with_details(
                   {{"candidatePages", pages},
                    {"candidateCount", candidates.size()},
                    {"runIdFilter", run_id_filter ? Json(*run_id_filter) : Json()}}));
  const auto pass_start = Clock::now();
  std::uint64_t compressed = 0, skipped = 0, failed = 0;

  for (const auto& candidate : candidates) {
    // The remaining pages are neither counted nor marked, so a later pass can still take them.
    if (compression_held(ctx.key())) break;
    if (!directory_at(job_dir)) continue;
    auto paths = verified_candidate_paths(ctx, candidate);
    if (!paths) {
      ++skipped;
      continue;
    }
    const std::uint64_t original = size_or(paths->target, 0);
    const auto page_start = Clock::now();
    const auto page_event = [&](std::string name) {
      return ctx.event(std::move(name)).with_page_number(candidate.page_number);
    };
    diagnostics::append_timeline_event(
        job_dir, page_event("page.started").with_details({{"originalBytes", original}}));
    remove_quietly(paths->temporary);

    kestrin_common::ChildProcess::Options options;
    options.program = interpreter;
    // With -c the script text is the program, and the two paths after it arrive as sys.argv[1] and
    // sys.argv[2].
    options.args = {"-c", kCompressionScript, paths->target.string(), paths->temporary.string()};
    // Values inherited from the user's environment could lead the pack's interpreter to the
    // library and modules of another Python installation.
    options.env_overrides["PYTHONHOME"] = std::nullopt;
    options.env_overrides["PYTHONPATH"] = std::nullopt;
    options.die_with_parent = true;
    auto run = kestrin_common::run_and_capture(options, time_limit);
    // Closes a failed page: message goes into the page state, error_text into the timeline. It
    // also removes the temporary file and counts the failure, so a caller has only to move on to
    // the next page.
    const auto page_failed = [&](const std::string& message, const std::string& error_text,
                                 std::optional<std::uint64_t> compressed_bytes) {
      mark_compression_error(ctx, candidate, message);
      remove_quietly(paths->temporary);
      Json details = {{"error", error_text}, {"originalBytes", original}};
      if (compressed_bytes) details["compressedBytes"] = *compressed_bytes;
      diagnostics::append_timeline_event(job_dir, page_event("page.failed")
                                                      .with_duration_ms(ms_since(page_start))
                                                      .with_details(std::move(details)));
      ++failed;
    };
    if (!run) {
      page_failed(fmt::format("无法启动 PyMuPDF 压缩器: {}", run.error()), run.error(),
                  std::nullopt);
      continue;
    }
    if (run->timed_out || !run->success()) {
      // A compressor that hangs is stopped; its page keeps the fast artifact.
      std::string output = run->timed_out
                               ? fmt::format("compressor timed out after {} s",
                                             time_limit.count() / 1000)
                               : std::string(text::trim(text::to_utf8_lossy(run->err)));
      // A compressor that failed without writing to standard error may have explained itself on
      // standard output.
      if (output.empty()) output = std::string(text::trim(text::to_utf8_lossy(run->out)));
      page_failed(fmt::format("PyMuPDF 压缩失败: {}", output), output, std::nullopt);
      continue;
    }
    // A successful exit is not enough: the file is counted independently, and one that cannot be
    // counted is treated like one with the wrong number of pages.
    const auto temp_pages = page_assemble::count_pdf_pages_by_tree(paths->temporary);
    if (!temp_pages || *temp_pages != 1) {
      mark_compression_error(ctx, candidate, "压缩后的 PDF 页无法通过单页校验。");
      remove_quietly(paths->temporary);
      ++failed;
      continue;
    }
    const std::uint64_t compressed_bytes = size_or(paths->temporary, 0);
    // Written as a sum because original - compressed_bytes would wrap around for a result larger
    // than the original. With an original of 200,000 bytes, a result of 134,464 is skipped and one
    // of 134,463 is swapped in.
    if (compressed_bytes + kMinimumSaving >= original) {
      remove_quietly(paths->temporary);
      ctx.update_if_matching(candidate, [&](PdfPageTranslation& page) {
        // Keeps later passes from running the compressor on this artifact again.
        page.artifact_compression = "skipped";
        page.artifact_bytes = original;
        page.artifact_compression_error.reset();
        page.updated_at = kestrin_store::path::timestamp_ms_string();
      });
      diagnostics::append_timeline_event(
          job_dir, page_event("page.skipped")
                       .with_duration_ms(ms_since(page_start))
                       .with_details({{"reason", "not-smaller-enough"},
                                      {"originalBytes", original},
                                      {"compressedBytes", compressed_bytes}}));
      ++skipped;
      continue;
    }
    // The swap and its page-state change are one write section: a run that
    // takes this language over waits for it, and a pass under a hold never
    // starts it.
    enum class Swap { Held, Skipped, Failed, Restored, Compressed };
    // write_section does not run the change under a hold, so this starting value surviving the
    // call is how a hold is recognised.
    Swap swap = Swap::Held;
    std::string swap_error;
    std::uint64_t final_bytes = 0;
    ctx.write_section([&] {
      // The compressor may have run for a long time, so the page is verified again. The new paths
      // are dropped: they carry a fresh stamp, and the compressed file lies under the earlier
      // name.
      if (!verified_candidate_paths(ctx, candidate)) {
        swap = Swap::Skipped;
        return;
      }
      auto replaced = replace_with_backup(ctx, candidate, *paths);
      if (!replaced) {
        swap = Swap::Failed;
        swap_error = replaced.error();
        return;
      }
      if (*replaced == Replacement::NotReplaced) {
        swap = Swap::Skipped;
        return;
      }
      // The page is counted again under its final name, and the backup is deleted only after that,
      // so the original stays recoverable until the new file has passed.
      const auto final_pages = page_assemble::count_pdf_pages_by_tree(paths->target);
      if (final_pages && *final_pages == 1) {
        remove_quietly(paths->backup);
        final_bytes = size_or(paths->target, compressed_bytes);
        mark_compression_completed(ctx, candidate, final_bytes);
        swap = Swap::Compressed;
      } else {
        (void)restore_backup_over_target(paths->target, paths->backup);
        // The page state still describes the original that was put back, so the candidate matches
        // and the error can be recorded.
        mark_compression_error(ctx, candidate,
                               "替换后的 PDF 页无法通过单页校验，已尝试恢复原文件。");
        swap = Swap::Restored;
      }
    });
    // The original and the page state are untouched, so only the temporary file needs removing.
    // The page is not counted.
    if (swap == Swap::Held) {
      remove_quietly(paths->temporary);
      break;
    }
    if (swap == Swap::Failed) {
      page_failed(swap_error, swap_error, compressed_bytes);
      continue;
    }
    if (swap == Swap::Skipped || swap == Swap::Restored) {
      remove_quietly(paths->temporary);
      // A skipped page had changed since it was selected, which is not an error; a restored one
      // had a new file that did not pass the check.
      ++(swap == Swap::Skipped ? skipped : failed);
      continue;
    }
    diagnostics::append_timeline_event(
        job_dir, page_event("page.completed")
                     .with_duration_ms(ms_since(page_start))
                     .with_details({{"originalBytes", original},
                                    {"compressedBytes", final_bytes},
                                    {"savedBytes", original > final_bytes ? original - final_bytes
                                                                          : 0}}));
    ++compressed;
  }
  // Also written when a hold cut the pass short, so the three counts can add up to less than
  // candidateCount.
  diagnostics::append_timeline_event(
      job_dir, ctx.event("completed")
                   .with_duration_ms(ms_since(pass_start))
                   .with_details({{"compressed", compressed}, {"skipped", skipped}, {"failed", failed}}));
}

// Each condition that is not met ends the call quietly. Registration comes last, so that no early
// return leaves a key behind.
void schedule_background_compression(const kestrin_shell::AppHandle& app, std::string job_id,
                                     std::string target_lang, std::uint32_t source_page_count,
                                     std::optional<std::string> run_id_filter) {
  if (!compression_enabled()) return;
  const fs::path interpreter = pack_python_path(app);
  if (interpreter.empty() || !regular_file_at(interpreter)) return;
  auto root = kestrin_store::path::jobs_root(app);
  if (!root) return;
  auto job_dir = kestrin_store::path::checked_job_dir(*root, job_id);
  if (!job_dir) return;
  auto state =
      page_state::read_pdf_page_translation_state(*job_dir, source_page_count, target_lang);
  // Avoids queueing a pass with nothing to do. The pass selects again when it runs, because pages
  // can change while it waits in the pool.
  if (!state || select_candidates(state->pages, run_id_filter).empty()) return;
  const std::string key = compression_key(job_id, target_lang);
  // Registered before posting, so a second call cannot queue the same work, and
  // wait_until_no_compression also sees a pass that has not started yet.
  if (!try_register_compression_task(key)) return;
  // Everything is captured by value because this function can return before the task runs. The key
  // was built before job_id and target_lang are moved from.
  app.pool().post([key, dir = *job_dir, interpreter, job_id = std::move(job_id),
                   target_lang = std::move(target_lang), source_page_count,
                   filter = std::move(run_id_filter)] {
    // Caught here so that the key is unregistered in any case; a key left behind would block later
    // passes for this language and keep waiters until their deadline.
    try {
      compress_page_artifacts(dir, interpreter, job_id, target_lang, source_page_count, filter);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[pdf-page-compress] worker join failed: %s\n", e.what());
    }
    unregister_compression_task(key);
  });
}

// Returns whether any file was changed. It takes no lock and cannot tell the files of a running
// pass from leftovers, so passes for this language must be kept off while it runs.
std::expected<bool, std::string> cleanup_stale_compression_files(const fs::path& job_dir,
                                                                 std::string_view target_lang) {
  const fs::path dir = job_dir / "translated-pages" / page_state::pdf_page_language_dir(target_lang);
  if (!directory_at(dir)) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("无法读取 PDF 页压缩临时目录: {}", ec.message()));
  bool changed = false;
  std::map<std::uint32_t, std::vector<fs::path>> backups;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("无法读取 PDF 页压缩临时项: {}", ec.message()));
    const fs::path entry = it->path();
    const std::string name = entry.filename().native();
    // Only leftovers are looked at closer; the pages themselves are many.
    if (name.find(".compressing.tmp.pdf") == std::string::npos &&
        name.find(".precompress.bak") == std::string::npos) {
      continue;
    }
    if (!regular_file_at(entry)) continue;
    if (!text::is_valid_utf8(name)) continue;
    if (name.find(".compressing.tmp.pdf") != std::string::npos) {
      // An unfinished or unused result can go: the page itself is still under its own name or in a
      // backup.
      fs::remove(entry, ec);
      if (ec) return std::unexpected(fmt::format("无法清理 PDF 页压缩临时文件: {}", ec.message()));
      changed = true;
      continue;
    }
    if (name.find(".precompress.bak") == std::string::npos || !name.starts_with(".page-") ||
        !name.ends_with(".precompress.bak")) {
      continue;
    }
    // The length of ".page-". In .page-12.pdf.<stamp>.precompress.bak the digits start at 6 and
    // ".pdf." is found at 8, which gives "12".
    const std::size_t number_start = 6;
    const std::size_t pdf_dot = name.find(".pdf.", number_start);
    // 5 is the length of ".pdf." and 16 that of ".precompress.bak". In .page-3.pdf.precompress.bak
    // the two would share a dot, leaving 15 characters, so a name without a stamp is passed over.
    if (pdf_dot == std::string::npos || name.size() - (pdf_dot + 5) < 16) continue;
    std::string_view digits(name.data() + number_start, pdf_dot - number_start);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Ten digits at most always fit into 64 bits, so stoull cannot throw; the 32-bit range is
    // tested after the conversion.
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::uint64_t number = std::stoull(std::string(digits));
    if (number > 0xFFFFFFFFull) continue;
    // Interrupted passes with different stamps can leave several backups for one page, so they are
    // gathered by page number first.
    backups[static_cast<std::uint32_t>(number)].push_back(entry);
  }
  for (const auto& [page, files] : backups) {
    const fs::path target = dir / page_state::pdf_page_file_name(page);
    bool restored = false;
    for (const auto& backup : files) {
      // A missing page file means that a swap stopped between its two renames, so a backup takes
      // its place again. Once the page is there, the other backups are surplus and are deleted
      // below.
      if (!restored && !fs::exists(target, ec)) {
        fs::rename(backup, target, ec);
        if (ec) {
          remove_quietly(backup);
        } else {
          restored = true;
        }
        changed = true;
        continue;
      }
      fs::remove(backup, ec);
      if (ec) return std::unexpected(fmt::format("无法清理 PDF 页压缩备份文件: {}", ec.message()));
      changed = true;
    }
  }
  return changed;
}

}  // namespace kestrin_pdf::page_artifact_compression
