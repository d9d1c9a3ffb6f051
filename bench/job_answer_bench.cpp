// The answer of `load_kestrin_job` for a large job: how long it takes to build
// and how big it is. The job is imported the way the interface's workspace
// benchmark imports it (one text file of N paragraphs, "Block number i of the
// benchmark.") and, as a second case, one of N paragraphs of real Chinese prose
// with a translation file into French.
//
// Per case it prints the size of the stored files and of the answer, and the
// medians (wall and thread CPU) of: the whole command (load_kestrin_job and
// its answer text, what the bridge does for a call), loading the bundle alone,
// writing the answer text alone, and for scale a plain nlohmann parse of the
// answer text; then the same command with the window the interface asks for
// first (the first 100 blocks of the job's file), with its answer's size, beside
// the same window cut from the whole load (as the windowed answer was made
// before it was read on its own).
//
// Then, where the user waits on a click: each call alone in a fresh process (this
// program started again for one call, so nothing of the job is warm in it but
// the system's file cache), from the call to its answer text: the whole job,
// the window cut from the whole load, and the window read on its own.
//
//   build/default/bench/job_answer_bench [segments] [runs]
//
// Prints its figures; it asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "job_folder_support.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/jobs.h"
#include "prose_support.h"
#include "store/model.h"
#include "store/path.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "timing_support.h"

namespace {

namespace fs = std::filesystem;
namespace jobs = kestrin_jobs::jobs;
namespace model = kestrin_store::model;
using kestrin_bench::median;
using kestrin_bench::Sample;
using kestrin_bench::time_ms;

double mb(std::uintmax_t bytes) { return static_cast<double>(bytes) / 1e6; }

std::uintmax_t job_files_size(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// The window the interface asks for when it opens the job.
const jobs::KestrinJobWindow kWindow{"file-1", 100};

// One call as `mode` says: "whole", "cut" (the window cut from the whole load)
// or "window"; the size of its answer text.
std::size_t one_call(const fs::path& root, const std::string& job_id, std::string_view mode) {
  std::expected<model::KestrinJobBundle, kestrin_common::Error> bundle;
  if (mode == "whole") {
    bundle = jobs::load_kestrin_job(root, job_id);
  } else if (mode == "cut") {
    bundle = kestrin_store::store::load_job_bundle(root, job_id);
    if (bundle) {
      auto cut = jobs::cut_to_window(std::move(*bundle), kWindow);
      bundle = cut ? decltype(bundle)(std::move(*cut)) : std::unexpected(kestrin_common::Error(cut.error()));
    }
  } else {
    bundle = jobs::load_kestrin_job(root, job_id, {}, kWindow);
  }
  if (!bundle) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(mode.size()), mode.data(),
                 bundle.error().message.c_str());
    std::exit(1);
  }
  return to_command_json(*bundle).size();
}

// The medians of `runs` fresh processes each making one call.
Sample fresh_process(const fs::path& root, const std::string& job_id, const char* mode, int runs) {
  std::vector<Sample> samples;
  for (int run = 0; run < runs; ++run) {
    kestrin_common::ChildProcess::Options options;
    options.program = fs::read_symlink("/proc/self/exe");
    options.args = {"--once", root.string(), job_id, mode};
    auto done = kestrin_common::run_and_capture(options);
    if (!done || !done->success()) {
      std::fprintf(stderr, "fresh process: %s\n", done ? done->err.c_str() : done.error().c_str());
      std::exit(1);
    }
    Sample sample;
    if (std::sscanf(done->out.c_str(), "%lf %lf", &sample.wall, &sample.cpu) != 2) std::exit(1);
    samples.push_back(sample);
  }
  return {median(samples, &Sample::wall), median(samples, &Sample::cpu)};
}

void run_case(const char* title, const fs::path& root, const std::string& job_id, int runs) {
  std::vector<Sample> whole;
  std::vector<Sample> load;
  std::vector<Sample> write;
  std::vector<Sample> parse;
  std::size_t answer_bytes = 0;
  std::size_t sink = 0;
  for (int run = 0; run < runs; ++run) {
    whole.push_back(time_ms([&] {
      auto bundle = jobs::load_kestrin_job(root, job_id);
      if (!bundle) {
        std::fprintf(stderr, "load: %s\n", bundle.error().message.c_str());
        std::exit(1);
      }
      answer_bytes = to_command_json(*bundle).size();
    }));
    std::optional<model::KestrinJobBundle> bundle;
    load.push_back(time_ms([&] { bundle = *jobs::load_kestrin_job(root, job_id); }));
    std::string text;
    write.push_back(time_ms([&] { text = to_command_json(*bundle); }));
    parse.push_back(time_ms([&] { sink += nlohmann::json::parse(text).size(); }));
  }
  const jobs::KestrinJobWindow& window = kWindow;
  std::vector<Sample> windowed;
  std::vector<Sample> cut;
  std::vector<Sample> window_write;
  std::size_t window_bytes = 0;
  for (int run = 0; run < runs; ++run) {
    windowed.push_back(time_ms([&] {
      auto bundle = jobs::load_kestrin_job(root, job_id, {}, window);
      if (!bundle) {
        std::fprintf(stderr, "window: %s\n", bundle.error().message.c_str());
        std::exit(1);
      }
      window_bytes = to_command_json(*bundle).size();
    }));
    cut.push_back(time_ms([&] { sink += one_call(root, job_id, "cut"); }));
    const auto bundle = *jobs::load_kestrin_job(root, job_id, {}, window);
    window_write.push_back(time_ms([&] { sink += to_command_json(bundle).size(); }));
  }
  std::printf("%s: job files %.2f MB; answer %.2f MB (%zu), windowed %.2f MB (%zu)\n", title,
              mb(job_files_size(root / job_id)), mb(answer_bytes), sink > 0 ? answer_bytes : 0,
              mb(window_bytes), window_bytes);
  const auto line = [&](const char* what, const std::vector<Sample>& samples) {
    std::printf("  %-44s wall %8.1f ms   cpu %8.1f ms\n", what,
                median(samples, &Sample::wall), median(samples, &Sample::cpu));
  };
  line("load_kestrin_job + answer text (the call)", whole);
  line("  load_kestrin_job alone", load);
  line("  answer text alone", write);
  line("nlohmann parse of the answer (scale)", parse);
  line("windowed: load_kestrin_job + answer text", windowed);
  line("  the window cut from the whole load", cut);
  line("  windowed answer text alone", window_write);
  std::printf("  in a fresh process each (medians of %d):\n", runs);
  for (const char* mode : {"whole", "cut", "window"}) {
    const Sample sample = fresh_process(root, job_id, mode, runs);
    const char* what = std::string_view(mode) == "whole" ? "the whole job"
                       : std::string_view(mode) == "cut" ? "the window cut from the whole load"
                                                         : "the window read on its own";
    std::printf("    %-42s wall %8.1f ms   cpu %8.1f ms\n", what, sample.wall, sample.cpu);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--once") {
    const Sample sample = time_ms([&] { one_call(argv[2], argv[3], argv[4]); });
    std::printf("%f %f\n", sample.wall, sample.cpu);
    return 0;
  }
  const int segments = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  kestrin_test::TempDir tmp;
  const fs::path root = *kestrin_store::path::jobs_root_in(tmp.path() / "app");

  // The interface benchmark's job.
  const fs::path big = tmp.path() / "big.txt";
  {
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < segments; ++i) {
      if (i > 0) out << "\n\n";
      out << "Block number " << (i + 1) << " of the benchmark.";
    }
  }
  auto imported = kestrin_jobs::import::import_kestrin_document_from_path(root, big.string());
  if (!imported) {
    std::fprintf(stderr, "import: %s\n", imported.error().message.c_str());
    return 1;
  }
  std::printf("%d runs, medians\n", runs);
  run_case("English lines (the interface benchmark's job)", root, imported->job.id, runs);

  // Real Chinese prose, 20 to 80 characters a paragraph, translated into
  // French by a translation file (the French prose fixture, in order).
  kestrin_bench::ChineseProse zh(fs::path(KESTRIN_SOURCE_DIR) / "bench/fixtures/zh-prose.txt");
  kestrin_bench::ChineseProse fr(fs::path(KESTRIN_SOURCE_DIR) / "bench/fixtures/fr-prose.txt");
  const fs::path prose = tmp.path() / "prose.txt";
  {
    std::ofstream out(prose, std::ios::binary);
    for (int i = 0; i < segments; ++i) {
      if (i > 0) out << "\n\n";
      out << zh.next(20 + static_cast<std::size_t>(i * 7) % 61);
    }
  }
  auto zh_job = kestrin_jobs::import::import_kestrin_document_from_path(root, prose.string());
  if (!zh_job) {
    std::fprintf(stderr, "import: %s\n", zh_job.error().message.c_str());
    return 1;
  }
  namespace tf = kestrin_store::translation_files;
  if (auto r = kestrin_bench::write_translation_files(
          root / zh_job->job.id, *zh_job, "fr",
          [&](const model::Segment& seg, std::size_t) {
            model::TranslationSegment t = tf::empty_translation_segment(seg, "fr");
            t.translated_text = fr.next(60);
            t.status = "done";
            return t;
          });
      !r) {
    std::fprintf(stderr, "translations: %s\n", r.error().c_str());
    return 1;
  }
  run_case("Chinese prose with a French translation file", root, zh_job->job.id, runs);
  return 0;
}
