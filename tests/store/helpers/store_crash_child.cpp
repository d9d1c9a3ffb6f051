// Rewrites the store files of one job in a tight loop until it is killed:
// segments, a translation file (segments and record), the translation file list
// and the index. The crash test kills it at random moments and then checks that
// every store file still parses and the job still loads.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/store.h"
#include "store/translation_files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s JOBS_ROOT JOB_ID\n", argv[0]);
    return 2;
  }
  namespace store = kestrin_store::store;
  namespace tf = kestrin_store::translation_files;
  using namespace kestrin_store::model;
  const std::filesystem::path root = argv[1];
  const std::string job_id = argv[2];
  const std::filesystem::path dir = root / job_id;

  auto segments = store::read_json<std::vector<Segment>>(dir / "segments.json");
  if (!segments) {
    std::fprintf(stderr, "%s\n", segments.error().c_str());
    return 1;
  }
  auto index = store::read_index(root);
  if (!index || index->jobs.empty()) return 1;
  KestrinJobSummary summary = index->jobs.front();
  // Tells the parent that writing starts now, so its random delay measures from
  // here and not from a start-up of unknown length.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);

  for (unsigned long round = 1;; ++round) {
    const std::string text = "译文 " + std::to_string(round) + std::string(round % 97, 'x');
    std::vector<TranslationSegment> translated;
    for (auto& segment : *segments) {
      segment.translated_text = text;
      translated.push_back(
          TranslationSegment{segment.id, text, "zh-CN", round % 2 ? "done" : "edited", {}, {}});
    }
    if (auto r = store::write_json(dir / "segments.json", *segments); !r) return 1;
    if (auto r = tf::save_kestrin_translation_segments(root, job_id, "tr-file-1-zh-cn", translated);
        !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    if (round % 5 == 0) {
      // A new language now and then, so the list file grows and shrinks in size.
      if (auto r = tf::ensure_kestrin_translation_file(root, job_id, "file-1",
                                                  "l" + std::to_string(round % 7));
          !r) {
        return 1;
      }
    }
    summary.updated_at = std::to_string(1000000 + round);
    if (auto r = store::upsert_index_job(root, summary); !r) return 1;
  }
}
