/*
 * Renders the blocks of one source file as Markdown or plain text, as the translation alone or
 * beside its source, and writes the result to a target path. Both roads refuse a forbidden target,
 * load the job, check that the translations are complete, render the whole body in memory, replace
 * the target and then record the export. They differ in where the translations come from: the
 * job's own segments, or a separate translation file laid over them. No check comes after the
 * write, so a refused export leaves the target untouched. The index is committed last, so a
 * failure there is reported with the file already on disk.
 */
#include "kestrin_jobs/export.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "shell/dialogs.h"
#include "common/try.h"
#include "store/path.h"
#include "store/job_edit.h"
#include "store/store.h"
#include "store/document.h"
#include "store/translation_files.h"

namespace kestrin_jobs::export_ {

namespace sj = kestrin_common::strict_json;
namespace text = kestrin_common::text;
using kestrin_store::model::KestrinJobIndex;
using kestrin_store::model::KestrinSourceFile;
using kestrin_store::model::KestrinTranslationFile;

// The match is exact, so "Translation" with a capital is refused. Both commands parse the kind
// first, and a wrong one fails before the jobs root is even resolved.
std::expected<KestrinExportKind, std::string> parse_export_kind(std::string_view kind) {
  if (kind == "translation") return KestrinExportKind::Translation;
  if (kind == "bilingual") return KestrinExportKind::Bilingual;
  return std::unexpected("导出类型必须是 translation 或 bilingual。");
}

std::string_view export_kind_name(KestrinExportKind kind) {
  return kestrin_common::record_fields::word_of(kind);
}


// ---- Readiness ---------------------------------------------------------------------

namespace {

// Any other status counts as unfinished, "skipped" included, which is why both readiness checks
// drop skipped segments before they ask.
bool finished(const std::string& status) {
  return status == "done" || status == "edited";
}

// Missing and blank text are treated alike, both by the readiness checks and by the fallback to
// the source in block_translation.
bool has_translation(const std::optional<std::string>& translated) {
  return translated && !text::is_blank(*translated);
}

// Shared by the two segment types, which need only a `status` and a `translated_text`. The
// pointers borrow from the caller's vector; the three texts are the messages for no candidates, an
// unfinished one and an empty translation.
template <class S>
std::expected<void, std::string> check_ready(const std::vector<const S*>& candidates,
                                             const char* none, const char* unfinished,
                                             const char* empty) {
  // With no candidates both loops below would pass, and a file without a single translation would
  // count as ready.
  if (candidates.empty()) return std::unexpected(none);
  for (const S* s : candidates) {
    if (!finished(s->status)) return std::unexpected(unfinished);
  }
  // A second loop, so that an unfinished segment anywhere is reported before an empty translation.
  // If the first segment is done but blank and the second is not finished, the answer is
  // `unfinished`.
  for (const S* s : candidates) {
    if (!has_translation(s->translated_text)) return std::unexpected(empty);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> ensure_file_ready_for_export(
    const std::vector<Segment>& segments) {
  std::vector<const Segment*> candidates;
  for (const Segment& s : segments) {
    // A segment with a blank source has nothing to translate, so its missing translation must not
    // hold the export back.
    if (!text::is_blank(s.source_text) && s.status != "skipped") candidates.push_back(&s);
  }
  return check_ready(candidates, "当前文件没有可导出的译文。", "当前文件还没有完成翻译，不能导出。",
                     "当前文件存在空译文，不能导出。");
}

std::expected<void, std::string> ensure_translation_file_ready_for_export(
    const std::vector<TranslationSegment>& segments) {
  std::vector<const TranslationSegment*> candidates;
  // Only the status decides here; unlike the check above, no source text is looked at.
  for (const TranslationSegment& s : segments) {
    if (s.status != "skipped") candidates.push_back(&s);
  }
  return check_ready(candidates, "当前译文文件没有可导出的译文。",
                     "当前译文文件还没有完成翻译，不能导出。",
                     "当前译文文件存在空译文，不能导出。");
}

// ---- Rendering ------------------------------------------------------------------------

std::string style_marker(const KestrinBlock& block) {
  // The style is optional JSON of any shape. Without the type checks, get<std::string> would throw
  // on a marker that is, say, a number; here each unfit shape gives an empty marker.
  if (!block.style || !block.style->is_object()) return {};
  const auto it = block.style->find("marker");
  if (it == block.style->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Puts back the Markdown syntax that the translation itself does not carry: a heading with marker
// "##" and translation "标题" becomes "## 标题". Other formats and other block types get the
// translation unchanged.
std::string render_translation_block(const KestrinBlock& block, const std::string& translation,
                                     std::string_view file_format) {
  if (file_format != "markdown") return translation;
  if (block.type == "heading" || block.type == "list_item") {
    return fmt::format("{} {}", style_marker(block), translation);
  }
  if (block.type == "blockquote") return fmt::format("> {}", translation);
  return translation;
}

namespace {

// Chinese, Japanese and Korean text joins the translations of its segments without a blank.
std::string_view joiner_for(std::string_view target_lang) {
  // Only the start of the language code counts, in any case: with "zh-CN" the parts "你好" and "世界"
  // become "你好世界", while with "en" the parts "Hello" and "world" become "Hello world".
  const std::string lower = text::ascii_lower(target_lang);
  const bool cjk = lower.size() >= 2 &&
                   (lower.starts_with("zh") || lower.starts_with("ja") || lower.starts_with("ko"));
  return cjk ? "" : " ";
}

// Builds the block's text from its segments and falls back to the source at two levels: for one
// segment without a translation, and for the whole block when it has no segments or joins to
// nothing but blanks.
std::string block_translation(const KestrinBlock& block,
                              const std::unordered_map<std::string, std::vector<Segment>>& groups) {
  const auto it = groups.find(block.id);
  if (it == groups.end() || it->second.empty()) return block.source_text;
  // The first segment's language sets the joiner for the whole block.
  const std::string_view joiner = joiner_for(it->second.front().target_lang);
  std::string joined;
  bool first = true;
  for (const Segment& s : it->second) {
    // Skipped segments pass the readiness checks without a translation, so their source text
    // stands in here instead of leaving a gap.
    const std::string& text_of_segment =
        has_translation(s.translated_text) ? *s.translated_text : s.source_text;
    if (!first) joined.append(joiner);
    // Each part is trimmed so that the joiner alone decides what stands between two segments.
    joined.append(text::trim(text_of_segment));
    first = false;
  }
  if (text::is_blank(joined)) return block.source_text;
  return joined;
}

// Removes line feeds only, so the indentation of a block's first line survives. The answer is a
// view into the argument, which must outlive it.
std::string_view strip_line_feeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string render_export_block(const KestrinDocument& /*document*/, const KestrinBlock& block,
                                const std::unordered_map<std::string, std::vector<Segment>>& groups,
                                KestrinExportKind kind, std::string_view file_format) {
  // Code, blank lines and bare links are copied as they were, once.
  if (!block.should_translate) return block.source_text;
  // From here on the block is translatable, and its text is never blank unless its source is blank
  // too.
  const std::string translation = block_translation(block, groups);
  if (kind == KestrinExportKind::Translation) {
    return render_translation_block(block, translation, file_format);
  }
  // The source goes into a block quote, and the blank line after it ends that quote; without it
  // Markdown would draw the translation's paragraph into the quote. A heading "Hi" gives ">
  // Original: Hi", a blank line, then "# 你好".
  if (file_format == "markdown") {
    return fmt::format("> Original: {}\n\n{}", block.source_text,
                       render_translation_block(block, translation, "markdown"));
  }
  // The label is fixed, whatever the target language.
  return fmt::format("Original:\n{}\n\nChinese:\n{}", block.source_text, translation);
}

std::string render_export_blocks(const KestrinDocument& document,
                                 const std::vector<KestrinBlock>& blocks,
                                 const std::vector<Segment>& segments, KestrinExportKind kind,
                                 std::string_view file_format) {
  // Grouped once for all blocks, so each block finds its segments by its id instead of searching
  // the whole list.
  const auto groups = kestrin_store::document::segments_by_block(segments);
  if (file_format == "markdown") {
    // Blocks are separated by one blank line, adjacent list items by a line
    // feed, and runs of blank source lines collapse into one blank line.
    std::string out;
    // The type of the block written just before, or nothing at the start and after a blank block.
    std::optional<std::string> previous_type;
    for (const KestrinBlock& block : blocks) {
      const std::string rendered = render_export_block(document, block, groups, kind, file_format);
      const std::string_view body = strip_line_feeds(rendered);
      if (text::is_blank(body)) {
        // The blank block is written as a separator, and only when none is there yet: "A", blank,
        // blank, "B" gives "A\n\nB". The check for an empty `out` keeps a leading blank block from
        // adding anything.
        if (!out.empty() && !out.ends_with("\n\n")) out.append("\n\n");
        previous_type.reset();
        continue;
      }
      if (!out.empty() && !out.ends_with("\n\n")) {
        // An empty `previous_type` equals no text, so a list run needs two items in direct
        // succession: "- a" and "- b" are joined by one line feed, but with a blank block between
        // them the blank line stays.
        const bool list_run = previous_type == "list_item" && block.type == "list_item";
        out.append(list_run ? "\n" : "\n\n");
      }
      out.append(body);
      previous_type = block.type;
    }
    // A blank block at the end has left its separator behind, which goes here.
    return std::string(text::trim(out));
  }

  // Plain text keeps one blank rendering per run, and it is joined like any other, so it widens
  // the gap: "A", blank, blank, "B" gives "A", four line feeds, "B", where Markdown has two.
  std::vector<std::string> renderings;
  bool previous_blank = false;
  for (const KestrinBlock& block : blocks) {
    std::string rendered = render_export_block(document, block, groups, kind, file_format);
    const bool blank = text::is_blank(rendered);
    if (!(blank && previous_blank)) renderings.push_back(std::move(rendered));
    previous_blank = blank;
  }
  // Blank renderings at both ends are passed over. When all are blank the two iterators meet and
  // the answer is empty text.
  auto first = renderings.begin();
  auto last = renderings.end();
  while (first != last && text::is_blank(*first)) ++first;
  while (last != first && text::is_blank(*(last - 1))) --last;
  std::string out;
  for (auto it = first; it != last; ++it) {
    if (it != first) out.append("\n\n");
    out.append(*it);
  }
  return out;
}

// An export written into the store would replace one of its files (a job's
// "segments.json" made the job unloadable; the layout pack's "manifest.json"
// made the PDF component "not installed"), so targets inside the jobs root and
// the application's other folders are refused, links resolved. A relative
// target would land in whatever folder the application was started from.
std::expected<void, std::string> refuse_store_target(const fs::path& jobs_root,
                                                     const std::string& target,
                                                     const std::vector<fs::path>& own_dirs) {
  const fs::path given(target);
  if (given.empty() || !given.is_absolute()) {
    return std::unexpected(std::string(kRelativeTargetMessage));
  }
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and keeps the rest, so a target
  // file that is still to be created can be compared too.
  const fs::path resolved_target = fs::weakly_canonical(given, ec);
  if (ec) return {};  // unresolvable paths are left to the write to report
  std::vector<fs::path> folders{jobs_root};
  folders.insert(folders.end(), own_dirs.begin(), own_dirs.end());
  for (const fs::path& folder : folders) {
    std::error_code folder_ec;
    // The folder is resolved in the same way as the target; a jobs root reached through a link
    // would otherwise not match a target written with its real path.
    const fs::path resolved_folder = fs::weakly_canonical(folder, folder_ec);
    if (folder_ec || resolved_folder.empty()) continue;
    // A match with nothing left over counts as well, so the folder itself is refused as a target.
    if (kestrin_store::path::rest_after_components(resolved_target, resolved_folder)) {
      return std::unexpected(std::string(kStoreTargetMessage));
    }
  }
  return {};
}

// The export counts as failed although its file exists, so the message names the path as well as
// the reason.
std::string recorded_export_failure(const std::string& target_path, const std::string& error) {
  return fmt::format("导出文件已写入 {}，但无法记录导出状态: {}", target_path, error);
}

// ---- The two roads ------------------------------------------------------------------------

namespace {

// The reads both roads share: the summary first, then the document and the
// segments.
std::expected<kestrin_store::store::JobEdit, std::string> load_for_export(const fs::path& jobs_root,
                                                          const std::string& job_id) {
  // Returns at the first step that fails. The summary found here is the one finish_export later
  // changes and commits.
  KESTRIN_TRY(kestrin_store::store::JobEdit edit, kestrin_store::store::JobEdit::open(jobs_root, job_id));
  KESTRIN_CHECK(edit.find_summary("项目不存在，无法导出。"));
  KESTRIN_CHECK(edit.load_document());
  KESTRIN_CHECK(edit.load_segments());
  return edit;
}

// Keeps the order of the document's blocks, which is the order in which they are rendered.
std::vector<KestrinBlock> file_blocks(const KestrinDocument& document, const std::string& file_id) {
  std::vector<KestrinBlock> out;
  for (const KestrinBlock& b : document.blocks) {
    if (kestrin_store::store::of_file(b.file_id, file_id)) out.push_back(b);
  }
  return out;
}

std::vector<Segment> file_segments(const std::vector<Segment>& segments,
                                   const std::string& file_id) {
  std::vector<Segment> out;
  for (const Segment& s : segments) {
    if (kestrin_store::store::of_file(s.file_id, file_id)) out.push_back(s);
  }
  return out;
}

// The export replaces its target in one step: on a full disk the old file
// stays whole instead of being truncated first.
std::expected<void, std::string> write_export(const std::string& target, const std::string& body) {
  const fs::path path(target);
  std::error_code ec;
  if (path.has_parent_path()) {
    // Folders that already exist are not an error here, so only a real failure to create them ends
    // the export.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("无法创建导出目录: {}", ec.message()));
  }
  // The error is an errno value, which the generic category turns into its system message.
  if (auto replaced = kestrin_common::atomic_file::replace_with_unique_temp(path, body); !replaced) {
    return std::unexpected(fmt::format(
        "无法写入导出文件: {}",
        std::error_code(replaced.error(), std::generic_category()).message()));
  }
  return {};
}

// The answer points into `files`, or is null when no id matches. The caller must keep that vector
// alive while it uses the pointer, which is why both roads hold it in a local variable.
const KestrinSourceFile* find_file(const std::vector<KestrinSourceFile>& files,
                                   const std::string& id) {
  const auto it = std::find_if(files.begin(), files.end(),
                               [&](const KestrinSourceFile& f) { return f.id == id; });
  return it == files.end() ? nullptr : &*it;
}

// Records the export in the job's index entry (after any other change the
// edit marked) and answers the result.
std::expected<KestrinExportResult, std::string> finish_export(kestrin_store::store::JobEdit& edit,
                                                              std::string exported_at,
                                                              const std::string& target_path,
                                                              KestrinExportKind kind,
                                                              std::size_t bytes_written) {
  // Runs only after the target has been written, so the index never records an export that did not
  // happen.
  edit.summary.exported_at = std::move(exported_at);
  edit.summary.updated_at = kestrin_store::path::timestamp_ms_string();
  edit.changed(kestrin_store::store::JobFile::Index);
  if (auto committed = edit.commit(); !committed) {
    return std::unexpected(recorded_export_failure(target_path, committed.error()));
  }
  KestrinExportResult result;
  // The summary is moved out of the edit, so this must stay behind the commit that stores it.
  result.job = std::move(edit.summary);
  result.target_path = target_path;
  result.kind = kind;
  result.bytes_written = bytes_written;
  return result;
}

}  // namespace

// Exports one source file with the translations held in the job's own segments.
std::expected<KestrinExportResult, std::string> export_job_file(
    const fs::path& jobs_root, const std::string& job_id, const std::string& file_id,
    KestrinExportKind kind, const std::string& target_path, const std::vector<fs::path>& own_dirs) {
  // Comes before the job is opened, so a forbidden target is refused without reading the store.
  if (auto allowed = refuse_store_target(jobs_root, target_path, own_dirs); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  KESTRIN_TRY(kestrin_store::store::JobEdit job, load_for_export(jobs_root, job_id));
  job.sync_counts();

  const auto files = kestrin_store::document::document_files(job.document);
  const KestrinSourceFile* file = find_file(files, file_id);
  if (file == nullptr) return std::unexpected("当前文件不存在，无法导出。");
  const auto blocks = file_blocks(job.document, file_id);
  const auto segments = file_segments(job.segments, file_id);
  // Only this file's segments are checked; another file of the same job may still be unfinished.
  if (auto ready = ensure_file_ready_for_export(segments); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  const std::string body =
      render_export_blocks(job.document, blocks, segments, kind, file->format);
  if (auto written = write_export(target_path, body); !written) {
    return std::unexpected(std::move(written.error()));
  }

  // The size is counted in bytes, not characters: "你好" in UTF-8 counts as 6.
  return finish_export(job, kestrin_store::path::timestamp_ms_string(), target_path, kind, body.size());
}

// Exports one translation file: its blocks, source segments and format come from the source file
// it names, its translations from its own stored segments.
std::expected<KestrinExportResult, std::string> export_translation_file(
    const fs::path& jobs_root, const std::string& job_id, const std::string& translation_file_id,
    KestrinExportKind kind, const std::string& target_path, const std::vector<fs::path>& own_dirs) {
  if (auto allowed = refuse_store_target(jobs_root, target_path, own_dirs); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  KESTRIN_TRY(kestrin_store::store::JobEdit job, load_for_export(jobs_root, job_id));
  KESTRIN_CHECK(job.load_translation_files());
  // `tf` points into the edit's own list and is written through after the export, so that list
  // must not be reloaded or resized in between.
  const auto tf =
      std::find_if(job.translation_files.begin(), job.translation_files.end(),
                   [&](const KestrinTranslationFile& f) { return f.id == translation_file_id; });
  if (tf == job.translation_files.end()) return std::unexpected("译文文件不存在，无法导出。");
  const auto files = kestrin_store::document::document_files(job.document);
  const KestrinSourceFile* file = find_file(files, tf->source_file_id);
  if (file == nullptr) return std::unexpected("当前源文件不存在，无法导出。");
  auto translations = kestrin_store::translation_files::read_translation_segments(job.dir(), tf->id);
  if (!translations) return std::unexpected(std::move(translations.error()));
  // Readiness is judged by the translation file's segments, not by those of the job, whose own
  // translations may be in another state.
  if (auto ready = ensure_translation_file_ready_for_export(*translations); !ready) {
    return std::unexpected(std::move(ready.error()));
  }

  const auto blocks = file_blocks(job.document, file->id);
  // Brings the source segments and this file's translations together as plain segments, so the
  // same renderer serves both roads.
  const auto segments = kestrin_store::translation_files::translated_source_segments(job.segments, *translations,
                                                                      file->id, tf->target_lang);
  const std::string body =
      render_export_blocks(job.document, blocks, segments, kind, file->format);
  if (auto written = write_export(target_path, body); !written) {
    return std::unexpected(std::move(written.error()));
  }

  // One reading of the clock serves the translation file and the index entry, so both show the
  // same export time.
  const std::string now = kestrin_store::path::timestamp_ms_string();
  tf->exported_at = now;
  tf->updated_at = now;
  // Marked before finish_export, whose commit is the only one on this road; marked later, the new
  // times of the translation file would not be part of it.
  job.changed(kestrin_store::store::JobFile::TranslationFiles);
  return finish_export(job, now, target_path, kind, body.size());
}

// The command behind export_job_file: turns the kind from text into its enum value and adds the
// application's own folders to those an export may not write into.
std::expected<KestrinExportResult, std::string> export_kestrin_job_file(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& file_id,
    const std::string& kind, const std::string& target_path) {
  auto parsed = parse_export_kind(kind);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  KESTRIN_TRY(const fs::path root, jobs.resolve());
  return export_job_file(root, job_id, file_id, *parsed, target_path, jobs.own_data_dirs());
}

// The same steps for a translation file.
std::expected<KestrinExportResult, std::string> export_kestrin_translation_file(
    const kestrin_store::path::JobsRoot& jobs, const std::string& job_id, const std::string& translation_file_id,
    const std::string& kind, const std::string& target_path) {
  auto parsed = parse_export_kind(kind);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  KESTRIN_TRY(const fs::path root, jobs.resolve());
  return export_translation_file(root, job_id, translation_file_id, *parsed, target_path,
                                 jobs.own_data_dirs());
}

// Only asks for a path and writes nothing. The target rules are not applied here but in the export
// commands, when the path is handed to them.
std::expected<std::optional<std::string>, std::string> pick_kestrin_export_path(
    const kestrin_shell::AppHandle& app, const std::string& default_filename,
    const std::string& format) {
  kestrin_shell::DialogRequest request;
  request.kind = kestrin_shell::DialogKind::Save;
  request.title = "导出 Kestrin 翻译结果";
  request.default_file_name = default_filename;
  // Any format other than "markdown" and "pdf" gets the extension "txt".
  const std::string extension = format == "markdown" ? "md" : format == "pdf" ? "pdf" : "txt";
  request.filter = kestrin_shell::DialogFilter{"Kestrin export", {extension}};
  return kestrin_shell::wait_for_dialog(app, std::move(request));
}

}  // namespace kestrin_jobs::export_
