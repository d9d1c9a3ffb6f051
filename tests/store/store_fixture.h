/*
 * Each builder sets the fields that tests compare or that the store reads back and leaves the
 * others at the model's defaults, so a test states just what differs. The builders do not check
 * each other's ids: the test has to pass matching file ids and block ids. StoreDir then writes the
 * finished records below its own jobs root, and tests look at the result under job_dir(id).
 */
#pragma once

// Small builders for job records and a jobs root in a temporary directory,
// shared by the store tests.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/model.h"
#include "store/path.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace kestrin_store_test {

namespace fs = std::filesystem;
using namespace kestrin_store::model;

// Both timestamps get the same text. Timestamps are strings, and the index orders them as text, so
// "9" counts as newer than "10".
inline KestrinJobSummary summary(const std::string& id, const std::string& updated_at = "1000") {
  KestrinJobSummary s;
  s.id = id;
  s.filename = id + ".txt";
  s.format = "txt";
  s.source_filename = s.filename;
  s.status = "ready";
  s.created_at = updated_at;
  s.updated_at = updated_at;
  s.target_lang = "zh-CN";
  return s;
}

// The flag sets three fields that belong together: with false the block is a "code" block, is not
// translated and has status "skipped".
inline KestrinBlock block(const std::string& id, const std::string& file_id,
                          const std::string& text, bool translate = true) {
  KestrinBlock b;
  b.id = id;
  b.file_id = file_id;
  b.type = translate ? "paragraph" : "code";
  b.source_text = text;
  b.should_translate = translate;
  b.status = translate ? "pending" : "skipped";
  return b;
}

// Neither order field is set, and the index in the block is 0 even for a second segment of the
// same block. A test that depends on these has to set them itself.
inline Segment segment(const std::string& id, const std::string& block_id,
                       std::optional<std::string> file_id, const std::string& text,
                       const std::string& status = "pending",
                       std::optional<std::string> translated = std::nullopt) {
  Segment s;
  s.id = id;
  s.block_id = block_id;
  s.file_id = std::move(file_id);
  s.source_text = text;
  s.translated_text = std::move(translated);
  s.source_lang = "en";
  s.target_lang = "zh-CN";
  s.kind = "paragraph";
  s.status = status;
  s.segment_index_in_block = 0;
  return s;
}

inline KestrinSourceFile source_file(const std::string& id, const std::string& format = "txt") {
  KestrinSourceFile f;
  f.id = id;
  f.filename = id + "." + format;
  f.relative_path = f.filename;
  f.format = format;
  f.source_lang = "en";
  f.target_lang = "zh-CN";
  return f;
}

// The format is "txt" whatever the files are; a test for another format overwrites it.
inline KestrinDocument document(const std::string& job_id, std::vector<KestrinSourceFile> files,
                                std::vector<KestrinBlock> blocks) {
  KestrinDocument d;
  d.id = "document-" + job_id;
  d.filename = job_id + ".txt";
  d.format = "txt";
  d.source_lang = "en";
  d.target_lang = "zh-CN";
  d.files = std::move(files);
  d.blocks = std::move(blocks);
  d.extraction_status = "done";
  return d;
}

// A jobs root below a temporary directory.
struct StoreDir {
  // Must stay declared before root: members are initialised in declaration order, and root is
  // computed from tmp.path().
  kestrin_test::TempDir tmp;
  fs::path root = *kestrin_store::path::jobs_root_in(tmp.path());

  fs::path job_dir(const std::string& id) const { return root / id; }

  // Writes a job the way the bundle writer does.
  void put_job(const KestrinJobSummary& job, const KestrinDocument& doc,
               const std::vector<Segment>& segments) const {
    KestrinJobBundle bundle;
    bundle.job = job;
    bundle.document = doc;
    bundle.segments = segments;
    auto written = kestrin_store::store::write_job_bundle_sources_in(root, bundle, {});
    // Throwing ends the test at the failed setup instead of at some later expectation about
    // missing files.
    if (!written) throw std::runtime_error(written.error());
  }
};

}  // namespace kestrin_store_test
