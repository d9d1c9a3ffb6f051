// The strict reader on the files of a large job with real Chinese text: a job
// of 200 files and 20,000 segments whose source is Simplified Chinese prose
// (bench/fixtures/zh-prose.txt, thousands of distinct characters) and whose
// translations are French prose, most done, some edited with a history entry,
// some pending or failed. For each of its files ("segments.json",
// "translation_files.json" and one file's translation segments) and an
// "index.json" of 2,000 jobs of three such files, side by side on the same
// bytes:
//
//   nlohmann       nlohmann::json::parse, the plain parse into a value
//   tree reader    the reader that explains (a tree with positions, then the
//                  records), strict_json::read_text_by_tree
//   one pass       strict_json::read_text, which scans straight into records
//
// with MB/s and the one pass's time as a multiple of nlohmann's. Figures are
// the calling thread's CPU time, medians of 9 rounds (the machine is shared).
// Prints its figures; it asserts nothing.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prose_support.h"
#include "timing_support.h"
#include "store/model.h"

namespace {

namespace fs = std::filesystem;
namespace sj = kestrin_common::strict_json;
using namespace kestrin_store::model;

constexpr int kFiles = 200;
constexpr int kSegmentsPerFile = 100;
constexpr int kRounds = 9;

template <class F>
double median_ms(F&& f) {
  std::vector<kestrin_bench::Sample> samples;
  for (int i = 0; i < kRounds; ++i) samples.push_back(kestrin_bench::time_ms(f));
  return kestrin_bench::median(samples, &kestrin_bench::Sample::cpu);
}

struct Job {
  KestrinJobIndex index;
  KestrinDocument document;
  std::vector<Segment> segments;
  std::vector<KestrinTranslationFile> translation_files;
  std::vector<TranslationSegment> file_segments;  // the first file's
};

Job make_job(kestrin_bench::ChineseProse& zh, kestrin_bench::ChineseProse& fr) {
  Job job;
  KestrinJobSummary summary;
  summary.id = "job-1700000000000-bench";
  summary.filename = zh.next(12);
  summary.format = "markdown";
  summary.source_path = "/home/user/文档/" + summary.filename;
  summary.source_filename = summary.filename;
  summary.source_kind = "directory";
  summary.status = "ready";
  summary.created_at = summary.updated_at = "1700000000000";
  summary.target_lang = "fr";
  job.document.id = "document-" + summary.id;
  job.document.filename = summary.filename;
  job.document.format = "markdown";
  job.document.source_lang = "zh-CN";
  job.document.target_lang = "fr";
  job.document.extraction_status = "done";
  std::uint64_t order = 0;
  for (int f = 0; f < kFiles; ++f) {
    KestrinSourceFile file;
    file.id = "file-" + std::to_string(f + 1);
    file.filename = "第" + std::to_string(f + 1) + "章.md";
    file.relative_path = "书稿/" + file.filename;
    file.format = "markdown";
    file.source_lang = "zh-CN";
    file.target_lang = "fr";
    KestrinTranslationFile tfile;
    tfile.id = "translation-" + file.id + "-fr";
    tfile.source_file_id = file.id;
    tfile.target_lang = "fr";
    tfile.status = "translated";
    tfile.updated_at = "1700000000000";
    for (int s = 0; s < kSegmentsPerFile; ++s, ++order) {
      const std::string source = zh.next(30 + (order * 37) % 90);
      KestrinBlock block;
      block.id = job.document.id + "-" + file.id + "-block-" + std::to_string(s + 1);
      block.file_id = file.id;
      block.type = s % 10 == 0 ? "heading" : "paragraph";
      block.source_text = source;
      block.order = order;
      block.path = "blocks." + std::to_string(s);
      if (s % 10 == 0) block.style = nlohmann::json{{"level", 2}};
      block.status = "translated";
      file.block_ids.push_back(block.id);

      Segment seg;
      seg.id = block.id + "-segment-1";
      seg.block_id = block.id;
      seg.file_id = file.id;
      seg.order = order;
      seg.source_text = source;
      seg.source_lang = "zh-CN";
      seg.target_lang = "fr";
      seg.kind = block.type;
      seg.block_order = order;
      seg.segment_index_in_block = 0;
      TranslationSegment tseg;
      tseg.source_segment_id = seg.id;
      tseg.target_lang = "fr";
      const int mix = static_cast<int>(order % 10);
      if (mix < 7) {
        seg.status = mix == 6 ? "edited" : "done";
        seg.translated_text = fr.next(60 + (order * 53) % 180);
        if (mix == 6) {
          seg.translation_history.push_back(TranslationHistoryEntry{
              seg.id + "-history-1", "run-1", fr.next(80), "1700000000000", "zh-CN", "fr",
              "manual-edit"});
        }
        block.translated_text = seg.translated_text;
        ++file.completed_segments;
      } else if (mix == 9) {
        seg.status = "failed";
        seg.error = "模型服务器返回错误：连接被重置";
        ++file.failed_segments;
      } else {
        seg.status = "pending";
      }
      tseg.status = seg.status;
      tseg.translated_text = seg.translated_text;
      tseg.error = seg.error;
      tseg.translation_history = seg.translation_history;
      if (f == 0) job.file_segments.push_back(tseg);
      ++file.segment_count;
      job.segments.push_back(std::move(seg));
      job.document.blocks.push_back(std::move(block));
    }
    tfile.segment_count = file.segment_count;
    tfile.completed_segments = file.completed_segments;
    tfile.failed_segments = file.failed_segments;
    job.translation_files.push_back(tfile);
    job.document.files.push_back(std::move(file));
  }
  summary.source_files = job.document.files;
  summary.file_count = kFiles;
  summary.segment_count = job.segments.size();
  // An index of 2,000 jobs of three files like these (their summaries alone).
  for (int n = 0; n < 2000; ++n) {
    KestrinJobSummary other = summary;
    other.id = "job-" + std::to_string(1700000000000LL + n) + "-bench";
    other.filename = zh.next(12);
    other.source_files.resize(3);
    other.file_count = 3;
    other.segment_count = 3 * kSegmentsPerFile;
    job.index.jobs.push_back(std::move(other));
  }
  return job;
}

template <class T>
void row(const char* name, const T& value) {
  const std::string text = to_file_json(value);
  const double mb = static_cast<double>(text.size()) / 1e6;
  // Each reader must accept the file, or the figures mean nothing.
  if (!sj::read_text<T>(text) || !sj::read_text_by_tree<T>(text) || !sj::scan_text<T>(text)) {
    std::fprintf(stderr, "%s does not read\n", name);
    std::exit(1);
  }
  const double plain =
      median_ms([&] { [[maybe_unused]] const auto parsed = nlohmann::json::parse(text); });
  const double tree =
      median_ms([&] { [[maybe_unused]] const auto read = sj::read_text_by_tree<T>(text); });
  const double one = median_ms([&] { [[maybe_unused]] const auto read = sj::read_text<T>(text); });
  std::printf("%-24s %7.2f MB  nlohmann %7.1f ms %5.0f MB/s  tree reader %7.1f ms %5.0f MB/s  "
              "one pass %7.1f ms %5.0f MB/s  one pass / nlohmann %.2f\n",
              name, mb, plain, mb / plain * 1e3, tree, mb / tree * 1e3, one, mb / one * 1e3,
              one / plain);
}

}  // namespace

int main() {
  const fs::path fixtures = fs::path(KESTRIN_SOURCE_DIR) / "bench" / "fixtures";
  kestrin_bench::ChineseProse zh(fixtures / "zh-prose.txt");
  kestrin_bench::ChineseProse fr(fixtures / "fr-prose.txt");
  const Job job = make_job(zh, fr);
  std::printf("a job of %d files and %zu segments, Chinese source and French translations; "
              "CPU ms of the calling thread, medians of %d\n",
              kFiles, job.segments.size(), kRounds);
  row("segments.json", job.segments);
  row("document.json", job.document);
  row("index.json (2,000 jobs)", job.index);
  row("translation_files.json", job.translation_files);
  row("translation segments", job.file_segments);
  return 0;
}
