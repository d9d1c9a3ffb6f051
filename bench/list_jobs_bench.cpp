// Listing figures on a store of many small jobs in real Chinese text.
//
// The store: 5,000 jobs (KESTRIN_BENCH_JOBS overrides), each with one to three
// files of three to ten segments whose sources are consecutive paragraphs of
// real Simplified Chinese prose (bench/fixtures/zh-prose.txt, thousands of
// distinct characters) and whose translations, where a segment has one, are
// French prose paragraphs; statuses mix done, edited, pending and failed, and
// every file has a translation file. It is written file by file as the store
// lays it out, with one index at the end.
//
// Timed through the command table, as the interface calls it (the answer's
// JSON text included):
//   first listing      the first call of a fresh process (what the sidebar
//                      waits for at start-up),
//   listing again      the calls after it, nothing changed on disk,
//   reading every job  a listing with nothing kept from the ones before, in
//                      this process or on disk (what every listing did before
//                      listings kept their results),
//   after one edit     a listing right after one job was renamed,
//   after one touch    a listing after one job's "segments.json" was rewritten
//                      behind the store's back,
// beside the index alone: nlohmann::json::parse of "index.json", the strict
// reader's read of it and the store's read while its file is unchanged (a
// copy of what it kept). The listings that read jobs do so on several
// threads: their figure is the calling thread's share alone. Figures are the
// calling thread's CPU time (the machine is shared); one line gives the wall
// time beside it. Prints its figures; it asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge.h"
#include "app/commands.h"
#include "common/strict_json.h"
#include "job_folder_support.h"
#include "kestrin_jobs/listing_cache.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "store/path.h"
#include "store/store.h"
#include "support/app_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_store::model;
namespace store = kestrin_store::store;
using Clock = std::chrono::steady_clock;

std::vector<std::string> paragraphs(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

struct Prose {
  std::vector<std::string> zh;
  std::vector<std::string> fr;
};

// A job as the text import and a few edits leave it.
KestrinJobBundle make_job(int n, const Prose& prose, std::size_t& cursor) {
  const std::string name = std::to_string(n) + ".txt";
  KestrinJobBundle b = kestrin_bench::job_bundle(
      {.id = "job-17000" + std::to_string(10000000 + n) + "-bench" + std::to_string(n),
       .filename = prose.zh[(cursor * 7) % prose.zh.size()].substr(0, 24),
       .format = "txt",
       .source_path = "/home/user/docs/" + name,
       .source_filename = name,
       .created_at = std::to_string(1700000000000LL + n),
       .source_lang = "zh-CN",
       .target_lang = "fr"});
  const int files = 1 + n % 3;
  for (int f = 1; f <= files; ++f) {
    const std::size_t first = cursor;
    std::vector<std::string> paragraphs(static_cast<std::size_t>(3 + (n * 7 + f * 5) % 8));
    for (auto& paragraph : paragraphs) paragraph = prose.zh[cursor++ % prose.zh.size()];
    // Half the segments translated (one in five of those edited), a few failed.
    const auto translate = [&](std::size_t s, KestrinBlock& block, Segment& seg) {
      const int mix = (n + static_cast<int>(s)) % 10;
      if (mix < 5) {
        seg.status = mix == 4 ? "edited" : "done";
        seg.translated_text = prose.fr[((first + s + 1) * 3) % prose.fr.size()];
        block.translated_text = seg.translated_text;
        block.status = "translated";
      } else if (mix == 9 && n % 3 == 0) {
        seg.status = "failed";
        seg.error = "模型服务器返回错误";
      }
    };
    const std::string filename = "part-" + std::to_string(f) + ".txt";
    kestrin_bench::add_paragraph_file(b, filename, filename, paragraphs, translate);
  }
  return b;
}

void write_store(const fs::path& root, int jobs, const Prose& prose) {
  KestrinJobIndex index;
  std::size_t cursor = 0;
  // The translation files as a store edit leaves them: a segment's own
  // translation, and a record whose counts the first listing brings in line.
  const auto as_edited = [](const Segment& s, std::size_t) {
    TranslationSegment t;
    t.source_segment_id = s.id;
    t.translated_text = s.translated_text;
    t.target_lang = "fr";
    t.status = s.status;
    t.error = s.error;
    return t;
  };
  for (int n = 0; n < jobs; ++n) {
    KestrinJobBundle b = make_job(n, prose, cursor);
    const auto stale_record = [&b](const KestrinSourceFile& file,
                                   const std::vector<TranslationSegment>& own) {
      KestrinTranslationFile record;
      record.id = kestrin_store::path::translation_file_id(file.id, "fr");
      record.source_file_id = file.id;
      record.target_lang = "fr";
      record.status = "translating";
      record.segment_count = own.size();
      record.updated_at = b.job.updated_at;
      return record;
    };
    const fs::path dir = root / b.job.id;
    fs::create_directories(dir / "exports");
    auto ok = store::write_json(dir / "document.json", b.document);
    if (ok) ok = store::write_json(dir / "segments.json", b.segments);
    if (ok) ok = store::write_translation_revisions(dir, {});
    if (ok) ok = kestrin_bench::write_translation_files(dir, b, "fr", as_edited, stale_record);
    if (!ok) {
      std::fprintf(stderr, "writing job %d failed: %s\n", n, ok.error().c_str());
      std::exit(1);
    }
    index.jobs.push_back(std::move(b.job));
  }
  std::reverse(index.jobs.begin(), index.jobs.end());
  if (auto ok = store::write_index(root, index); !ok) {
    std::fprintf(stderr, "writing the index failed: %s\n", ok.error().c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The calling thread's CPU time of one call, in milliseconds: the machine this
// runs on is shared, so wall time says more about the neighbours than about
// the listing (every listing here runs on the calling thread). The wall time
// of each call is summed in g_wall_ms for the one line that shows it.
double g_wall_ms = 0;

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  const double cpu = thread_cpu_ms();
  f();
  g_wall_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return thread_cpu_ms() - cpu;
}

std::uint64_t dir_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main() {
  const char* env = std::getenv("KESTRIN_BENCH_JOBS");
  const int jobs = env != nullptr ? std::max(1, std::atoi(env)) : 5000;
  const fs::path fixtures = fs::path(KESTRIN_SOURCE_DIR) / "bench" / "fixtures";
  const Prose prose{paragraphs(fixtures / "zh-prose.txt"), paragraphs(fixtures / "fr-prose.txt")};

  kestrin_test::AppHarness h(4);
  (void)h.states.manage(std::make_shared<kestrin_jobs::PdfTranslationCancelState>());
  const fs::path root = h.jobs_root();
  fs::create_directories(root);
  write_store(root, jobs, prose);
  std::printf("store: %d jobs, %.1f MB on disk, index %.1f MB\n", jobs,
              static_cast<double>(dir_bytes(root)) / 1e6,
              static_cast<double>(fs::file_size(root / "index.json")) / 1e6);

  const kestrin_app::bridge::Bridge bridge(kestrin_app::command_table());
  const auto* list = bridge.find("list_kestrin_jobs");
  const auto* rename = bridge.find("rename_kestrin_job");
  std::size_t answer_bytes = 0;
  const auto call_list = [&] {
    auto answer = kestrin_app::bridge::run_guarded(*list, h.app, nlohmann::json::object());
    if (!answer) {
      std::fprintf(stderr, "listing failed: %s\n", answer.error().message.c_str());
      std::exit(1);
    }
    answer_bytes = std::get<kestrin_shell::JsonText>(*answer).text.size();
  };

  const double first = time_ms(call_list);
  std::printf("first listing (brings the counts in line, writes the index): %.1f ms\n", first);
  const double second = time_ms(call_list);
  std::printf("second listing:                      %.1f ms\n", second);

  constexpr int kRounds = 9;
  std::vector<double> again;
  g_wall_ms = 0;
  for (int i = 0; i < kRounds; ++i) again.push_back(time_ms(call_list));
  std::printf("listing again, nothing changed:      %.1f ms (median of %d; wall %.1f ms mean), answer %.2f MB\n",
              median(again), kRounds, g_wall_ms / kRounds, static_cast<double>(answer_bytes) / 1e6);

  // What every listing did before it kept anything: read every job's files.
  std::vector<double> afresh;
  for (int i = 0; i < 3; ++i) {
    kestrin_jobs::listing_cache::listing_cache().clear();
    fs::remove(root / kestrin_jobs::listing_cache::kListingStampsFile);
    afresh.push_back(time_ms(call_list));
  }
  std::printf("listing that reads every job:        %.1f ms (median of 3)\n", median(afresh));
  (void)time_ms(call_list);

  // One job renamed through the store between listings.
  auto index = store::read_index(root);
  std::vector<double> after_edit;
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = index->jobs[static_cast<std::size_t>(i * 37) % index->jobs.size()].id;
    auto renamed = kestrin_app::bridge::run_guarded(
        *rename, h.app, nlohmann::json{{"jobId", id}, {"name", "改名 " + std::to_string(i)}});
    if (!renamed) std::fprintf(stderr, "rename failed: %s\n", renamed.error().message.c_str());
    after_edit.push_back(time_ms(call_list));
  }
  std::printf("listing after one rename:            %.1f ms (median of %d)\n",
              median(after_edit), kRounds);

  // One job's segments rewritten behind the store's back.
  std::vector<double> after_touch;
  for (int i = 0; i < kRounds; ++i) {
    const fs::path dir = root / index->jobs[static_cast<std::size_t>(i * 53 + 11) % index->jobs.size()].id;
    auto segments = store::read_segments(dir);
    if (segments && !segments->empty()) {
      segments->front().status = i % 2 == 0 ? "failed" : "done";
      (void)store::write_json(dir / "segments.json", *segments);
    }
    after_touch.push_back(time_ms(call_list));
  }
  std::printf("listing after one outside change:    %.1f ms (median of %d)\n",
              median(after_touch), kRounds);

  const std::string index_text = read_all(root / "index.json");
  std::vector<double> plain;
  std::vector<double> strict;
  std::vector<double> kept;
  for (int i = 0; i < 5; ++i) {
    plain.push_back(
        time_ms([&] { [[maybe_unused]] const auto parsed = nlohmann::json::parse(index_text); }));
    strict.push_back(time_ms([&] {
      [[maybe_unused]] const auto read =
          kestrin_common::strict_json::read_text<KestrinJobIndex>(index_text);
    }));
    kept.push_back(time_ms([&] { [[maybe_unused]] const auto read = store::read_index(root); }));
  }
  std::printf("index.json alone: nlohmann parse %.1f ms, the strict reader %.1f ms, the store's "
              "kept copy %.1f ms (medians of 5)\n",
              median(plain), median(strict), median(kept));
  return 0;
}
