// Job store figures on a synthetic large job: 20,000 segments in 200 files,
// each file with a translation file.
//
//   load_job_bundle (strict reading, sync and all)  vs  nlohmann::json::parse
//   of the same files, their ratio, one save of a file's translation segments
//   on that job, one save of all its segments (a whole job edit: reads, sync,
//   three writes), and the records alone: "segments.json" read from text and
//   written to text, no files involved.
//
// Prints its figures; it asserts nothing.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "job_folder_support.h"
#include "kestrin_jobs/jobs.h"
#include "store/path.h"
#include "store/store.h"
#include "store/translation_files.h"
#include "support/temp_dir.h"
#include "timing_support.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_store::model;
namespace store = kestrin_store::store;
namespace tf = kestrin_store::translation_files;

// 200 files of 100 segments make the 20,000 segments of the job. The row labels in main spell out
// "100 segs" and "20,000 segs" as plain text, so a change to these counts needs the labels changed
// too.
constexpr int kFiles = 200;
constexpr int kSegmentsPerFile = 100;
constexpr int kRuns = 15;

// The number makes each segment's text different, so no two paragraphs of the job are equal.
std::string sentence(int n) {
  return "This is sentence number " + std::to_string(n) +
         " of a long synthetic document, with some words to translate.";
}

// Builds the job in memory only; main writes it to disk. The sentence counter runs on across files
// instead of restarting: chapter-1.md holds sentences 0 to 99, chapter-2.md 100 to 199, and the
// last file ends at 19,999.
KestrinJobBundle make_bundle() {
  KestrinJobBundle b = kestrin_bench::job_bundle({.id = "job-1700000000000-bench",
                                                  .filename = "bench",
                                                  .format = "markdown",
                                                  .source_path = "/home/user/bench",
                                                  .source_filename = "bench",
                                                  .source_kind = "directory",
                                                  .created_at = "1700000000000",
                                                  .source_lang = "en",
                                                  .target_lang = "zh-CN"});
  int order = 0;
  for (int f = 1; f <= kFiles; ++f) {
    std::vector<std::string> paragraphs;
    for (int s = 0; s < kSegmentsPerFile; ++s) paragraphs.push_back(sentence(order++));
    const std::string filename = "chapter-" + std::to_string(f) + ".md";
    kestrin_bench::add_paragraph_file(b, filename, "part/" + filename, paragraphs);
  }
  return b;
}

using kestrin_bench::median;
using kestrin_bench::Sample;
using kestrin_bench::time_ms;
using kestrin_bench::read_file;

}  // namespace

// Setup writes the job's sources and then its translation files, all inside a temporary directory
// and outside any timing. Loads are timed before the save loops rewrite parts of the job, and the
// text-only figures come last, from the files as the saves left them.
int main() {
  kestrin_test::TempDir tmp;
  const fs::path root = *kestrin_store::path::jobs_root_in(tmp.path());
  const KestrinJobBundle bundle = make_bundle();
  const std::string& job_id = bundle.job.id;
  if (auto r = store::write_job_bundle_sources_in(root, bundle, {}); !r) {
    std::fprintf(stderr, "setup: %s\n", r.error().c_str());
    return 1;
  }
  // One translation file per source file, half of its segments translated;
  // built directly rather than through 200 ensure calls, which would each
  // re-read the whole job.
  const auto half_translated = [](const Segment& seg, std::size_t index) {
    TranslationSegment t = tf::empty_translation_segment(seg, "zh-CN");
    // Even indexes become "done" and odd ones stay as empty_translation_segment made them, so
    // index 0 is translated and index 1 is not.
    if (index % 2 == 0) {
      t.translated_text = "这是一个用于测试的译文句子。";
      t.status = "done";
    }
    return t;
  };
  if (auto r = kestrin_bench::write_translation_files(root / job_id, bundle, "zh-CN",
                                                      half_translated);
      !r) {
    std::fprintf(stderr, "setup: %s\n", r.error().c_str());
    return 1;
  }

  const fs::path dir = root / job_id;
  // The plain parse reads exactly this list, so the ratio means something only while it matches
  // what a load reads. "index.json" lies in the jobs root, the others in the job's own folder.
  const std::vector<fs::path> files = {root / "index.json", dir / "document.json",
                                       dir / "segments.json", dir / "translation_revisions.json",
                                       dir / "translation_files.json"};
  std::uintmax_t bytes = 0;
  // file_size throws when a file is missing, which ends the program before anything is timed.
  for (const auto& f : files) bytes += fs::file_size(f);

  std::vector<Sample> load_samples;
  std::vector<Sample> parse_samples;
  // Collects a size from the timed reads, parses and writes so that their results count as used
  // and the work can't be optimised away. It also decides the exit code.
  std::size_t sink = 0;
  // Load and parse take turns within each round, so a slow spell of the machine falls on both
  // sides of the ratio rather than on one.
  for (int run = 0; run < kRuns; ++run) {
    load_samples.push_back(time_ms([&] {
      auto loaded = store::load_job_bundle(root, job_id);
      if (!loaded) std::fprintf(stderr, "load: %s\n", loaded.error().message.c_str());
      sink += loaded ? loaded->segments.size() : 0;
    }));
    parse_samples.push_back(time_ms([&] {
      // read_file is inside the timed part, because a load also has to fetch its files from disk.
      for (const auto& f : files) sink += nlohmann::json::parse(read_file(f)).size();
    }));
  }

  // The file name carries the same translation file id that the save below is given; the two must
  // stay in step.
  const fs::path first_tr = dir / "translations" / "tr-file-1-zh-cn.json";
  // Read once, outside the timing, so the samples hold the save alone. Each run saves these same
  // records again.
  auto translated = store::read_json<std::vector<TranslationSegment>>(first_tr);
  std::vector<Sample> save_samples;
  for (int run = 0; run < kRuns; ++run) {
    save_samples.push_back(time_ms([&] {
      auto saved =
          tf::save_kestrin_translation_segments(root, job_id, "tr-file-1-zh-cn", *translated);
      if (!saved) std::fprintf(stderr, "save: %s\n", saved.error().c_str());
    }));
  }

  // Also the input of the write figure further down, so it has to outlive the edit loop.
  auto all_segments = store::read_segments(dir);
  std::vector<Sample> edit_samples;
  for (int run = 0; run < kRuns; ++run) {
    edit_samples.push_back(time_ms([&] {
      auto saved = kestrin_jobs::jobs::save_kestrin_segments(root, job_id, *all_segments);
      if (!saved) std::fprintf(stderr, "edit: %s\n", saved.error().message.c_str());
    }));
  }

  // Held in memory so that the read samples contain no file access.
  const std::string segments_text = read_file(dir / "segments.json");
  std::vector<Sample> read_samples;
  std::vector<Sample> write_samples;
  for (int run = 0; run < kRuns; ++run) {
    read_samples.push_back(time_ms([&] {
      auto read = kestrin_common::strict_json::read_text<std::vector<Segment>>(segments_text);
      sink += read ? read->size() : 0;
    }));
    write_samples.push_back(time_ms([&] {
      sink += kestrin_common::strict_json::write_text(*all_segments,
                                                      kestrin_common::strict_json::Form::Pretty)
                  .size();
    }));
  }

  std::printf("synthetic job: %d files, %d segments, %d translation files, %.1f MiB read by a load\n",
              kFiles, kFiles * kSegmentsPerFile, kFiles, static_cast<double>(bytes) / (1 << 20));
  std::printf("medians of %d runs                                wall ms    cpu ms\n", kRuns);
  // Labels are padded to 46 characters to line up with the heading above; a longer one pushes its
  // figures to the right. The member pointer picks wall or CPU time from the same samples.
  const auto row = [](const char* what, const std::vector<Sample>& samples) {
    std::printf("%-46s %9.2f %9.2f\n", what, median(samples, &Sample::wall),
                median(samples, &Sample::cpu));
  };
  row("load_job_bundle (incl. synchronisation)", load_samples);
  row("nlohmann::json::parse of the same files", parse_samples);
  // Divides one median by the other rather than taking the median of per-round ratios: medians of
  // 30 ms and 20 ms print 1.50. The goal is only printed, not enforced.
  std::printf("ratio load / plain parse: wall %.2f, cpu %.2f (goal <= 2)\n",
              median(load_samples, &Sample::wall) / median(parse_samples, &Sample::wall),
              median(load_samples, &Sample::cpu) / median(parse_samples, &Sample::cpu));
  row("save_kestrin_translation_segments (100 segs)", save_samples);
  row("save_kestrin_segments (20,000 segs, job edit)", edit_samples);
  row("read \"segments.json\" text (records only)", read_samples);
  row("write \"segments.json\" text (records only)", write_samples);
  // Exits with 1 only when no timed step added anything to sink; slow figures don't change the
  // exit code.
  return sink == 0 ? 1 : 0;
}
