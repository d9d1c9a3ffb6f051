/*
 * Derives counts, statuses and languages from lower-level records and writes them into the records
 * above. Segments are tallied into the document's files, those files are copied into the job
 * summary, and the summary can then be totalled from its copies. That path works only in this
 * order, because each step reads what the previous one stored. Translation files can replace the
 * per-file numbers before the copy is made. A separate path groups segments by block to rebuild
 * each block's text and status.
 */
#include "store/document.h"

#include <algorithm>

#include "common/text.h"

namespace kestrin_store::document {

namespace {

// Shared by segment_file_key and document_files, so that segments without a file id are tallied
// under the id of the derived file.
const std::string kDefaultFileId = "file-1";

struct FileCounts {
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t translating = 0;
};

// Counts "skipped" as complete because sync_job_counts keeps skipped segments in its total;
// without it, a job with one skipped segment could not reach "completed".
bool is_completed_for_job(const std::string& status) {
  return status == "done" || status == "edited" || status == "skipped";
}

}  // namespace

// Returns a reference into the segment when it has an id, so the result must not outlive the
// segment.
const std::string& segment_file_key(const Segment& segment) {
  return segment.file_id ? *segment.file_id : kDefaultFileId;
}

// The result is a copy in both cases, so changing it leaves the document alone. A derived file
// lists every block id in document order and keeps the model's default counts until a sync fills
// them.
std::vector<KestrinSourceFile> document_files(const KestrinDocument& document) {
  if (!document.files.empty()) return document.files;
  KestrinSourceFile file;
  file.id = kDefaultFileId;
  file.filename = document.filename;
  file.relative_path = document.filename;
  file.format = document.format;
  file.source_lang = document.source_lang;
  file.target_lang = document.target_lang;
  file.translation_status = kestrin_store::model::default_file_translation_status();
  file.block_ids.reserve(document.blocks.size());
  for (const auto& block : document.blocks) file.block_ids.push_back(block.id);
  return {std::move(file)};
}

void ensure_document_files(KestrinDocument& document) {
  if (document.files.empty()) document.files = document_files(document);
}

// The status is picked by precedence: translating, then failed, then completed. Segments "done",
// "skipped" and "failed" give 3 segments, 2 completed, 1 failed and the status "failed"; one more
// in "translating" would change that to "translating". An empty list gives "completed", since 0
// equals 0.
void sync_job_counts(KestrinJobSummary& job, const std::vector<Segment>& segments) {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  bool translating = false;
  for (const auto& segment : segments) {
    if (is_completed_for_job(segment.status)) ++completed;
    if (segment.status == "failed") ++failed;
    if (segment.status == "translating") translating = true;
  }
  job.segment_count = segments.size();
  job.completed_segments = completed;
  job.failed_segments = failed;
  if (translating) {
    job.status = "translating";
  } else if (failed > 0) {
    job.status = "failed";
  } else if (job.segment_count == completed) {
    job.status = "completed";
  } else {
    job.status = "ready";
  }
}

// Takes a snapshot: later changes to the document's files do not reach the job until this runs
// again.
void sync_job_source_files(KestrinJobSummary& job, const KestrinDocument& document) {
  job.source_files = document.files;
  job.file_count = job.source_files.size();
}

// Segments "done", "edited" and "skipped" in one file give a total of 2 with 2 completed, so the
// file is "translated". Segments whose key matches no file id in the document are tallied but
// reach no file.
void sync_document_file_statuses(KestrinDocument& document, const std::vector<Segment>& segments) {
  std::unordered_map<std::string, FileCounts> counts;
  for (const auto& segment : segments) {
    if (segment.status == "skipped" || kestrin_common::text::is_blank(segment.source_text)) {
      continue;
    }
    FileCounts& c = counts[segment_file_key(segment)];
    ++c.total;
    if (segment.status == "done" || segment.status == "edited") ++c.completed;
    if (segment.status == "failed") ++c.failed;
    if (segment.status == "translating") ++c.translating;
  }
  for (auto& file : document.files) {
    // Starts from zeros so that a file without counted segments has its old numbers cleared
    // instead of kept.
    FileCounts c;
    if (const auto it = counts.find(file.id); it != counts.end()) c = it->second;
    file.segment_count = c.total;
    file.completed_segments = c.completed;
    file.failed_segments = c.failed;
    file.translating_segments = c.translating;
    if (c.translating > 0) {
      file.translation_status = "translating";
    } else if (c.failed > 0) {
      file.translation_status = "failed";
    } else if (c.total > 0 && c.total == c.completed) {
      file.translation_status = "translated";
    } else {
      file.translation_status = "untranslated";
    }
  }
}

// Totals can be lower than those of sync_job_counts when the files were tallied without skipped
// and blank segments. Files with 3 of 3 and 1 of 2 completed give 4 of 5, which is "ready" if
// nothing failed or is translating.
void sync_job_counts_from_source_files(KestrinJobSummary& job) {
  if (job.source_files.empty()) return;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t translating = 0;
  for (const auto& file : job.source_files) {
    total += file.segment_count;
    completed += file.completed_segments;
    failed += file.failed_segments;
    translating += file.translating_segments;
  }
  job.segment_count = total;
  job.completed_segments = completed;
  job.failed_segments = failed;
  if (translating > 0) {
    job.status = "translating";
  } else if (failed > 0) {
    job.status = "failed";
  } else if (total > 0 && total == completed) {
    job.status = "completed";
  } else {
    job.status = "ready";
  }
}

void sync_document_file_translation_statuses(KestrinDocument& document,
                                             const std::vector<KestrinTranslationFile>& files) {
  if (document.files.empty() || files.empty()) return;
  for (auto& file : document.files) {
    // The file's own target language wins over the document's, and a translation file must match
    // both id and language. The first match is used; a file without one keeps its present numbers.
    const std::string& lang = file.target_lang ? *file.target_lang : document.target_lang;
    const auto match = std::find_if(files.begin(), files.end(), [&](const auto& tf) {
      return tf.source_file_id == file.id && tf.target_lang == lang;
    });
    if (match == files.end()) continue;
    file.translation_status = match->status;
    file.segment_count = match->segment_count;
    file.completed_segments = match->completed_segments;
    file.failed_segments = match->failed_segments;
    // A flag rather than a count: the translation file gives only a status here, and 1 is enough
    // for the above-zero test in sync_job_counts_from_source_files.
    file.translating_segments = match->status == "translating" ? 1 : 0;
  }
}

std::unordered_map<std::string, std::vector<Segment>> segments_by_block(
    const std::vector<Segment>& segments) {
  std::unordered_map<std::string, std::vector<Segment>> groups;
  for (const auto& segment : segments) groups[segment.block_id].push_back(segment.clone());
  // A missing index sorts as 0, and the stable sort keeps equal indexes in input order. Indexes 2,
  // none, 0 come out as none, 0, 2.
  for (auto& [id, group] : groups) {
    std::stable_sort(group.begin(), group.end(), [](const Segment& a, const Segment& b) {
      return a.segment_index_in_block.value_or(0) < b.segment_index_in_block.value_or(0);
    });
  }
  return groups;
}

void apply_segment_translations_to_document(KestrinDocument& document,
                                            const std::vector<Segment>& segments) {
  const auto groups = segments_by_block(segments);
  for (auto& block : document.blocks) {
    // Blocks not meant for translation keep their text and status untouched.
    if (!block.should_translate) continue;
    const auto it = groups.find(block.id);
    if (it == groups.end() || it->second.empty()) {
      block.translated_text = block.source_text;
      block.status = "pending";
      continue;
    }
    const auto& group = it->second;
    // Chinese, Japanese and Korean text runs together without blanks.
    const std::string& lang = group.front().target_lang;
    const bool cjk = lang.size() >= 2 && (lang.starts_with("zh") || lang.starts_with("ja") ||
                                          lang.starts_with("ko"));
    std::string joined;
    bool first = true;
    for (const auto& segment : group) {
      // A segment without a usable translation contributes its source text, so a partly translated
      // block still reads complete.
      const bool has_translation =
          segment.translated_text && !kestrin_common::text::is_blank(*segment.translated_text);
      const std::string_view line_text = kestrin_common::text::trim(
          has_translation ? std::string_view(*segment.translated_text)
                          : std::string_view(segment.source_text));
      // Trimmed pieces get exactly one blank between them: " Hello " and "world" become "Hello
      // world", while a "ja" block is joined with nothing between.
      if (!first && !cjk) joined.push_back(' ');
      joined.append(line_text);
      first = false;
    }
    block.translated_text =
        kestrin_common::text::is_blank(joined) ? block.source_text : std::move(joined);

    const auto any = [&](std::string_view status) {
      return std::any_of(group.begin(), group.end(),
                         [&](const Segment& s) { return s.status == status; });
    };
    // Only "done" counts here, unlike in the job and file counts: a block with one "done" and one
    // "edited" segment ends as "pending".
    const bool all_done = std::all_of(group.begin(), group.end(),
                                      [](const Segment& s) { return s.status == "done"; });
    if (any("failed")) {
      block.status = "failed";
    } else if (all_done) {
      block.status = "done";
    } else if (any("translating")) {
      block.status = "translating";
    } else {
      block.status = "pending";
    }
  }
}

// Source and target are decided separately, after files without a language have taken the
// document's. With the document at "fr", two files at "de" change it to "de", but one at "de" and
// one without a language disagree, so "fr" stays.
void sync_document_default_language_from_files(KestrinDocument& document) {
  const auto files = document_files(document);
  if (files.empty()) return;
  const auto source_of = [&](const KestrinSourceFile& f) {
    return f.source_lang ? f.source_lang : document.source_lang;
  };
  const auto target_of = [&](const KestrinSourceFile& f) -> std::string {
    return f.target_lang ? *f.target_lang : document.target_lang;
  };
  const auto first_source = source_of(files.front());
  if (std::all_of(files.begin(), files.end(),
                  [&](const auto& f) { return source_of(f) == first_source; })) {
    document.source_lang = first_source;
  }
  const auto first_target = target_of(files.front());
  if (std::all_of(files.begin(), files.end(),
                  [&](const auto& f) { return target_of(f) == first_target; })) {
    document.target_lang = first_target;
  }
}

}  // namespace kestrin_store::document
