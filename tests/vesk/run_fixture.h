#pragma once

// A job on disk for the translation run tests: an application handle over a
// headless shell whose data directory is a temporary one, a job with its
// "segments.json", one translation file and that file's segments.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/model.h"
#include "store/path.h"
#include "store/store.h"
#include "store/translation_files.h"
#include "support/app_harness.h"
#include "vesk_api/run_registry.h"

namespace vesk_test {

namespace model = kestrin_store::model;

using kestrin_test::AppHarness;

// One source segment of the test job.
struct SegmentSetup {
  std::string text;
  std::string status = "pending";              // in "segments.json"
  std::string translation_status = "pending";  // in the translation file
};

inline const std::string kJobId = "job-1-test";
inline const std::string kLang = "zh-CN";
// The id the store gives the translation file of "file-1" in kLang.
inline const std::string kFileId = kestrin_store::path::translation_file_id("file-1", kLang);

inline std::string segment_id(std::size_t i) {
  return "document-1-block-" + std::to_string(i + 1) + "-segment-1";
}

// Writes the job and answers its directory. With `list_file` false the
// translation file is left out of "translation_files.json". Another job id
// and language give a second job with a translation file in that language
// (id `translation_file_id("file-1", lang)`).
inline std::filesystem::path write_job(const AppHarness& h, const std::vector<SegmentSetup>& setups,
                                       bool list_file = true, const std::string& job_id = kJobId,
                                       const std::string& lang = kLang) {
  const auto job_dir = h.jobs_root() / job_id;
  std::filesystem::create_directories(job_dir);
  std::vector<model::Segment> segments;
  std::vector<model::TranslationSegment> translations;
  for (std::size_t i = 0; i < setups.size(); ++i) {
    model::Segment s;
    s.id = segment_id(i);
    s.block_id = "document-1-block-" + std::to_string(i + 1);
    s.file_id = "file-1";
    s.order = i;
    s.source_text = setups[i].text;
    s.target_lang = lang;
    s.kind = "paragraph";
    s.status = setups[i].status;
    segments.push_back(s);
    model::TranslationSegment t;
    t.source_segment_id = s.id;
    t.target_lang = lang;
    t.status = setups[i].translation_status;
    translations.push_back(t);
  }
  EXPECT_TRUE(kestrin_store::store::write_json(job_dir / "segments.json", segments));
  std::vector<model::KestrinTranslationFile> files;
  if (list_file) {
    files.push_back(
        kestrin_store::translation_files::build_translation_file("file-1", lang, translations));
  }
  EXPECT_TRUE(kestrin_store::store::write_translation_files(job_dir, files));
  EXPECT_TRUE(
      kestrin_store::translation_files::write_translation_segments(
      job_dir, kestrin_store::path::translation_file_id("file-1", lang), translations));
  return job_dir;
}

inline std::vector<SegmentSetup> plain_segments(std::size_t n) {
  std::vector<SegmentSetup> setups;
  for (std::size_t i = 0; i < n; ++i)
    setups.push_back({"Sentence number " + std::to_string(i) + "."});
  return setups;
}

inline std::vector<std::string> all_ids(std::size_t n) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(segment_id(i));
  return ids;
}

inline std::vector<model::TranslationSegment> stored_segments(
    const std::filesystem::path& job_dir) {
  auto read = kestrin_store::translation_files::read_translation_segments(job_dir, kFileId);
  EXPECT_TRUE(read) << (read ? "" : read.error());
  return read ? *read : std::vector<model::TranslationSegment>{};
}

inline model::KestrinTranslationFile stored_file(const std::filesystem::path& job_dir) {
  auto files = kestrin_store::store::read_translation_files(job_dir);
  EXPECT_TRUE(files && files->size() == 1);
  return files && !files->empty() ? files->front() : model::KestrinTranslationFile{};
}

// Polls the registry until `done` holds for the run's status or `timeout` passes.
template <class Pred>
bool wait_for_status(vesk_api::VeskTranslationRunRegistry& registry, const std::string& run_id,
                     Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = vesk_api::get_vesk_translation_run_status(run_id, registry);
    if (status && done(*status)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace vesk_test
