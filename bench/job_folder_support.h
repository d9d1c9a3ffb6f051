// Job folders for the store benchmarks: jobs made of paragraph files as the
// text import leaves them, and one translation file per source file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/model.h"
#include "store/path.h"
#include "store/store.h"
#include "store/translation_files.h"

namespace kestrin_bench {

// What a benchmark job holds besides its files.
struct JobHeader {
  std::string id;
  std::string filename;
  std::string format;  // "txt" or "markdown", for the job and each of its files
  std::string source_path;
  std::string source_filename;
  std::string source_kind = kestrin_store::model::default_source_kind();
  std::string created_at;
  std::string source_lang;
  std::string target_lang;
};

// A ready job without files yet.
inline kestrin_store::model::KestrinJobBundle job_bundle(const JobHeader& header) {
  kestrin_store::model::KestrinJobBundle b;
  b.job.id = header.id;
  b.job.filename = header.filename;
  b.job.format = header.format;
  b.job.source_path = header.source_path;
  b.job.source_filename = header.source_filename;
  b.job.source_kind = header.source_kind;
  b.job.status = "ready";
  b.job.created_at = b.job.updated_at = header.created_at;
  b.job.target_lang = header.target_lang;
  b.document.id = "document-" + header.id;
  b.document.filename = header.filename;
  b.document.format = header.format;
  b.document.source_lang = header.source_lang;
  b.document.target_lang = header.target_lang;
  b.document.extraction_status = "done";
  return b;
}

// Called for each paragraph of a file once its block and segment are made,
// with the paragraph's index in the file: the place to give it a translation.
using ParagraphHook = std::function<void(std::size_t, kestrin_store::model::KestrinBlock&,
                                         kestrin_store::model::Segment&)>;

// Appends the job's next source file ("file-N"): each paragraph one pending
// block with one segment, ordered after the job's earlier files. Markdown
// blocks carry their place and kind, as the Markdown parser leaves them.
inline void add_paragraph_file(kestrin_store::model::KestrinJobBundle& b, std::string filename,
                               std::string relative_path,
                               const std::vector<std::string>& paragraphs,
                               const ParagraphHook& hook = {}) {
  using namespace kestrin_store::model;
  const bool markdown = b.document.format == "markdown";
  KestrinSourceFile file;
  file.id = "file-" + std::to_string(b.document.files.size() + 1);
  file.filename = std::move(filename);
  file.relative_path = std::move(relative_path);
  file.format = b.document.format;
  file.source_lang = b.document.source_lang;
  file.target_lang = b.document.target_lang;
  for (std::size_t s = 0; s < paragraphs.size(); ++s) {
    const std::uint64_t order = b.segments.size();
    KestrinBlock block;
    block.id = b.document.id + "-" + file.id + "-block-" + std::to_string(s + 1);
    block.file_id = file.id;
    block.type = "paragraph";
    block.source_text = paragraphs[s];
    block.order = order;
    if (markdown) {
      block.path = "blocks." + std::to_string(order);
      block.style = nlohmann::json{{"markdownKind", "paragraph"}};
    }
    block.status = "pending";
    file.block_ids.push_back(block.id);

    Segment seg;
    seg.id = block.id + "-segment-1";
    seg.block_id = block.id;
    seg.file_id = file.id;
    seg.order = order;
    seg.source_text = block.source_text;
    seg.source_lang = b.document.source_lang;
    seg.target_lang = b.document.target_lang;
    seg.kind = "paragraph";
    seg.status = "pending";
    seg.block_order = block.order;
    seg.segment_index_in_block = 0;
    if (hook) hook(s, block, seg);
    b.segments.push_back(std::move(seg));
    b.document.blocks.push_back(std::move(block));
  }
  b.document.files.push_back(std::move(file));
  b.job.source_files = b.document.files;
  b.job.file_count = b.document.files.size();
  b.job.segment_count = b.segments.size();
}

// The translation of one source segment, given its index among its file's.
using TranslateSegment = std::function<kestrin_store::model::TranslationSegment(
    const kestrin_store::model::Segment&, std::size_t)>;
// The record of one file's translation; by default the one the store builds.
using TranslationRecord = std::function<kestrin_store::model::KestrinTranslationFile(
    const kestrin_store::model::KestrinSourceFile&,
    const std::vector<kestrin_store::model::TranslationSegment>&)>;

// Gives every source file of the job one translation file into `lang`: its
// segment file under "translations/" and its record in
// "translation_files.json", as the job's folder holds them.
inline std::expected<void, std::string> write_translation_files(
    const std::filesystem::path& job_dir, const kestrin_store::model::KestrinJobBundle& b,
    std::string_view lang, const TranslateSegment& translate,
    const TranslationRecord& record = {}) {
  using namespace kestrin_store::model;
  namespace tf = kestrin_store::translation_files;
  std::vector<KestrinTranslationFile> records;
  for (const auto& file : b.document.files) {
    std::vector<TranslationSegment> own;
    for (const auto& seg : b.segments) {
      if (seg.file_id == file.id) own.push_back(translate(seg, own.size()));
    }
    records.push_back(record ? record(file, own) : tf::build_translation_file(file.id, lang, own));
    if (auto written = tf::write_translation_segments(job_dir, records.back().id, own); !written) {
      return written;
    }
  }
  return kestrin_store::store::write_translation_files(job_dir, records);
}

}  // namespace kestrin_bench
