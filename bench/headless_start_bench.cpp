// Start-up of `kestrin --headless` on a store of many jobs, to its first
// answer and to its first listing.
//
// The store: 5,000 jobs (KESTRIN_BENCH_JOBS overrides), each about 80 KB on
// disk: one text file of 40 paragraphs of real Simplified Chinese prose
// (bench/fixtures/zh-prose.txt) with a French translation (fr-prose.txt) of
// most of them, as "document.json", "segments.json", one translation file and
// the index. It is written once; every round starts a fresh process on it.
//
// A round sends a cheap command at once (the PDF worker's status) and the job
// listing as soon as that is answered, and reads for the process:
//   first answer   from the start of the process to the first answer line,
//   first listing  from the start to the listing's answer,
//   CPU            user + system time of every thread of the process by then
//                  (/proc/<pid>/stat), beside the wall time,
//   memory         resident set when the first answer came (the idle
//                  process) and its peak by the end of the listing
//                  (VmRSS / VmHWM), the peak above idle beside the index's size.
// Printed side by side from the same store in the same run:
//   kept           the store as a process leaves it (the stamps kept by the
//                  recovery and the listing of the round before),
//   nothing kept   the same store with the kept stamps removed first: a
//                  process that reads every job, as every start did before,
//   other program  a second executable given on the command line (an earlier
//                  build) on the same store,
//   floor          `cat` of the index and the kept stamps files.
// Medians of the rounds. Prints its figures; it asserts nothing.
//
// Run: headless_start_bench [rounds] [other kestrin executable]   (default 5)
// KESTRIN_BENCH_HOME=<dir> keeps the store there for later runs.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/strict_json.h"
#include "job_folder_support.h"
#include "prose_support.h"
#include "store/path.h"
#include "store/translation_files.h"
#include "support/temp_dir.h"
#include "timing_support.h"

namespace {

namespace fs = std::filesystem;
namespace sj = kestrin_common::strict_json;
using namespace kestrin_store::model;
using Clock = std::chrono::steady_clock;

std::size_t mapped_libraries(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libraries;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libraries.insert(path);
  }
  return libraries.size();
}

// User + system CPU time of every thread of the process so far, in ms.
double process_cpu_ms(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void write_plain(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

template <class T>
void write_record(const fs::path& file, const T& value) {
  write_plain(file, sj::write_text(value, sj::Form::Pretty));
}

// Writes the store plainly (no flush per file: a benchmark's store need not
// survive a power cut), the index last.
void write_store(const fs::path& root, int jobs) {
  const fs::path fixtures = fs::path(KESTRIN_SOURCE_DIR) / "bench" / "fixtures";
  kestrin_bench::ChineseProse zh(fixtures / "zh-prose.txt");
  kestrin_bench::ChineseProse fr(fixtures / "fr-prose.txt");
  KestrinJobIndex index;
  for (int n = 0; n < jobs; ++n) {
    const std::string name = "note-" + std::to_string(n) + ".txt";
    KestrinJobBundle b = kestrin_bench::job_bundle(
        {.id = "job-17000" + std::to_string(10000000 + n) + "-start" + std::to_string(n),
         .filename = name,
         .format = "txt",
         .source_path = "/home/user/docs/" + name,
         .source_filename = name,
         .created_at = std::to_string(1700000000000LL + n),
         .source_lang = "zh-CN",
         .target_lang = "fr"});
    std::vector<std::string> paragraphs(40);
    for (std::size_t p = 0; p < paragraphs.size(); ++p)
      paragraphs[p] = zh.next(120 + (p * 13) % 60);
    std::vector<TranslationSegment> translated;
    kestrin_bench::add_paragraph_file(b, name, name, paragraphs,
                                      [&](std::size_t s, KestrinBlock&, Segment& seg) {
                                        TranslationSegment t;
                                        t.source_segment_id = seg.id;
                                        t.target_lang = "fr";
                                        t.status = "pending";
                                        if ((s + static_cast<std::size_t>(n)) % 8 != 0) {
                                          t.status = "done";
                                          t.translated_text = fr.next(200);
                                        }
                                        translated.push_back(std::move(t));
                                      });
    const fs::path dir = root / b.job.id;
    KestrinTranslationFile record =
        kestrin_store::translation_files::build_translation_file("file-1", "fr", translated);
    record.updated_at = b.job.updated_at;
    write_record(dir / "document.json", b.document);
    write_record(dir / "segments.json", b.segments);
    write_record(dir / "translation_revisions.json", std::vector<TranslationRevision>{});
    write_record(dir / "translations" / (record.id + ".json"), translated);
    write_record(dir / "translation_files.json", std::vector<KestrinTranslationFile>{record});
    // The summary as a listing leaves it, so no listing has to rewrite the index.
    b.job.segment_count = record.segment_count;
    b.job.completed_segments = record.completed_segments;
    b.job.status = record.status == "translated" ? "completed" : "ready";
    b.job.source_files[0].translation_status = record.status;
    b.job.source_files[0].segment_count = record.segment_count;
    b.job.source_files[0].completed_segments = record.completed_segments;
    index.jobs.push_back(std::move(b.job));
  }
  std::reverse(index.jobs.begin(), index.jobs.end());
  write_record(root / "index.json", index);
}

struct Start {
  double first_ms = 0;
  double list_ms = 0;
  double cpu_ms = 0;
  double idle_mb = 0;
  double peak_mb = 0;
  std::size_t libraries = 0;
};

Start one_start(const std::string& program, const fs::path& home) {
  kestrin_common::ChildProcess::Options options;
  options.program = program;
  options.args = {"--headless"};
  options.stdin_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stderr_mode = kestrin_common::ChildProcess::Stdio::Null;
  options.env_overrides["HOME"] = home.string();
  options.env_overrides["XDG_DATA_HOME"] = (home / "data").string();
  const auto start = Clock::now();
  auto child = kestrin_common::ChildProcess::spawn(options);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), child.error().c_str());
    std::exit(1);
  }
  const auto send = [&](const std::string& line) {
    (void)::write(child->stdin_fd(), line.data(), line.size());
  };
  Start s;
  std::string out;
  send("{\"id\":1,\"cmd\":\"get_pdf2zh_worker_status\",\"args\":{}}\n");
  if (!kestrin_bench::await_answer(child->stdout_fd(), out, 1, 120000)) {
    std::fprintf(stderr, "no first answer from %s\n", program.c_str());
    std::exit(1);
  }
  s.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  s.idle_mb = kestrin_bench::status_mb(child->pid(), "VmRSS");
  out.clear();
  send("{\"id\":2,\"cmd\":\"list_kestrin_jobs\",\"args\":{}}\n");
  if (!kestrin_bench::await_answer(child->stdout_fd(), out, 2, 120000) ||
      out.find("{\"id\":2,\"ok\"") == std::string::npos) {
    std::fprintf(stderr, "no listing from %s: %.300s\n", program.c_str(), out.c_str());
    std::exit(1);
  }
  s.list_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  s.cpu_ms = process_cpu_ms(child->pid());
  s.peak_mb = kestrin_bench::status_mb(child->pid(), "VmHWM");
  s.libraries = mapped_libraries(child->pid());
  child->close_stdin();
  (void)child->wait_for(std::chrono::seconds(60));
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const std::string& label, const std::vector<Start>& starts, double index_mb) {
  const auto pick = [&](double Start::*field) {
    std::vector<double> v;
    for (const Start& s : starts) v.push_back(s.*field);
    return median(v);
  };
  std::vector<double> above;
  for (const Start& s : starts) above.push_back(s.peak_mb - s.idle_mb);
  std::printf(
      "%-14s first answer %7.1f ms | first listing %7.1f ms wall, %7.1f ms CPU (all "
      "threads) | idle %6.1f MB, peak %6.1f MB, peak above idle %6.1f MB = %.2f x index "
      "| %zu libraries\n",
      label.c_str(), pick(&Start::first_ms), pick(&Start::list_ms), pick(&Start::cpu_ms),
      pick(&Start::idle_mb), pick(&Start::peak_mb), median(above), median(above) / index_mb,
      starts.back().libraries);
}

double cat_ms(const std::vector<fs::path>& files) {
  kestrin_common::ChildProcess::Options options;
  options.program = "/bin/cat";
  for (const auto& f : files) {
    if (fs::exists(f)) options.args.push_back(f.string());
  }
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Null;
  const auto start = Clock::now();
  auto child = kestrin_common::ChildProcess::spawn(options);
  if (child) (void)child->wait_for(std::chrono::seconds(60));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* env = std::getenv("KESTRIN_BENCH_JOBS");
  const int jobs = env != nullptr ? std::max(1, std::atoi(env)) : 5000;

  // KESTRIN_BENCH_HOME keeps the store between runs (written when it has no index yet).
  kestrin_test::TempDir temp_home;
  const char* kept_home = std::getenv("KESTRIN_BENCH_HOME");
  const fs::path home_path = kept_home != nullptr ? fs::path(kept_home) : temp_home.path();
  kestrin_test::write_file(home_path / "data/com.kestrin.desktop/onboarding.json",
                           R"({"completed":true,"completedAt":null,"skippedLocalInstall":true})");
  const fs::path root = *kestrin_store::path::jobs_root_in(home_path / "data/com.kestrin.desktop");
  fs::create_directories(root);
  if (!fs::exists(root / "index.json")) write_store(root, jobs);
  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  const double index_mb = static_cast<double>(fs::file_size(root / "index.json")) / 1048576.0;
  std::size_t listed = 0;
  for (const auto& e : fs::directory_iterator(root)) listed += e.is_directory() ? 1 : 0;
  std::printf("store: %zu jobs, %.1f MB on disk (%.1f KB a job), index %.2f MB\n", listed,
              static_cast<double>(bytes) / 1e6,
              static_cast<double>(bytes) / 1e3 / static_cast<double>(listed), index_mb);

  const std::vector<fs::path> kept_files = {root / ".listing-stamps", root / ".recovery-stamps"};
  const auto forget_kept = [&] {
    for (const auto& f : kept_files) fs::remove(f);
  };
  // Lets the store's files settle, then one start leaves the stamps kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (void)one_start(KESTRIN_BINARY, home_path);

  std::vector<Start> kept;
  std::vector<Start> afresh;
  std::vector<Start> other;
  std::vector<double> floor;
  for (int i = 0; i < rounds; ++i) {
    kept.push_back(one_start(KESTRIN_BINARY, home_path));
    std::vector<fs::path> read = kept_files;
    read.insert(read.begin(), root / "index.json");
    floor.push_back(cat_ms(read));
    forget_kept();
    afresh.push_back(one_start(KESTRIN_BINARY, home_path));  // keeps them again
    if (argc > 2) other.push_back(one_start(argv[2], home_path));
  }
  std::printf("medians of %d rounds:\n", rounds);
  report("kept", kept, index_mb);
  report("nothing kept", afresh, index_mb);
  if (!other.empty()) report(fs::path(argv[2]).filename().string() + " (other)", other, index_mb);
  std::printf("%-14s cat of index.json and the kept stamps: %.1f ms wall\n", "floor",
              median(floor));
  return 0;
}
