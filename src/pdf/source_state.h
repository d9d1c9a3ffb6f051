#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/record_fields.h"
#include "common/strict_json.h"
#include "store/model.h"
#include "store/store.h"

// "pdf_source.json" of a PDF job: the source's page count, file name, original
// path, import time and a fingerprint of its bytes that ties caches to them.
namespace kestrin_pdf::source_state {

namespace fs = std::filesystem;

struct PdfSourceMetadata {
  std::uint32_t schema_version = 1;
  std::uint32_t page_count = 0;
  std::string source_fingerprint;  // "sha256:" + 64 lower-case hex digits
  std::string filename;
  std::optional<std::string> original_path;
  std::string imported_at;
  std::string updated_at;

  bool operator==(const PdfSourceMetadata&) const = default;
};
constexpr auto record_table(std::type_identity<PdfSourceMetadata>) {
  namespace rf = kestrin_common::record_fields;
  using M = PdfSourceMetadata;
  return rf::table("PdfSourceMetadata", rf::field("schemaVersion", &M::schema_version),
                   rf::field("pageCount", &M::page_count),
                   rf::field("sourceFingerprint", &M::source_fingerprint),
                   rf::field("filename", &M::filename),
                   rf::field("originalPath", &M::original_path),
                   rf::field("importedAt", &M::imported_at), rf::field("updatedAt", &M::updated_at));
}

// Hashes the whole source file (streamed through a fixed buffer) and fills the
// record; writes nothing. "无法读取 PDF 指纹 {}: {}" / "无法计算 PDF 指纹 {}: {}".
std::expected<PdfSourceMetadata, std::string> build_pdf_source_metadata(
    const fs::path& source_pdf, std::uint32_t page_count, std::string filename,
    std::optional<std::string> original_path, std::optional<std::string> imported_at);

// The record; nothing when "pdf_source.json" is not a regular file.
std::expected<std::optional<PdfSourceMetadata>, std::string> read_pdf_source_metadata(
    const fs::path& job_dir);
std::expected<void, std::string> write_pdf_source_metadata(const fs::path& job_dir,
                                                           const PdfSourceMetadata& metadata);

// How a PDF bundle write describes the job's copy of the PDF: its pages are
// counted with the page renderer (a failure ends the write with the PDF error's
// user message) and its metadata is built from the bundle's file name, source
// path and creation time.
kestrin_store::store::PdfSourceDescriber bundle_pdf_describer(const kestrin_store::model::KestrinJobBundle& bundle);

}  // namespace kestrin_pdf::source_state
