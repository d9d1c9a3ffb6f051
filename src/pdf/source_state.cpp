/*
 * Describes a job's source PDF as a metadata record with its page count, SHA-256 fingerprint, file
 * name and time stamps, and stores it as "pdf_source.json" in the job folder. The builder hashes
 * the file but takes the page count from its caller. The bundle describer joins the two steps for
 * a copied PDF: it counts the pages through the shared renderer, builds the record and returns it
 * as JSON text without writing it.
 */
#include "pdf/source_state.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/resources.h"
#include "common/sha256.h"
#include "common/try.h"
#include "pdf/rasterize.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_pdf::source_state {

namespace sj = kestrin_common::strict_json;

std::expected<PdfSourceMetadata, std::string> build_pdf_source_metadata(
    const fs::path& source_pdf, std::uint32_t page_count, std::string filename,
    std::optional<std::string> original_path, std::optional<std::string> imported_at) {
  // Taken before the file is hashed, so the stamps mark the start of the work, however long a
  // large file takes.
  const std::string now = kestrin_store::path::timestamp_ms_string();
  // Opening is tried apart from hashing, so a file that is missing or locked
  // is told apart from one that fails while being read.
  if (std::ifstream probe(source_pdf, std::ios::binary); !probe) {
    return std::unexpected(fmt::format("无法读取 PDF 指纹 {}: {}", kestrin_store::path::display(source_pdf),
                                       std::strerror(errno)));
  }
  kestrin_common::sha256::Hasher hasher;
  if (auto fed = kestrin_common::sha256::hash_file_into(source_pdf, hasher); !fed) {
    return std::unexpected(
        fmt::format("无法计算 PDF 指纹 {}: {}", kestrin_store::path::display(source_pdf), fed.error()));
  }
  // The stored fingerprint carries its algorithm as a prefix, "sha256:" followed by the hex
  // digest, so a bare digest never compares equal to it.
  const std::string hex = "sha256:" + hasher.hex_digest();

  PdfSourceMetadata metadata;
  metadata.schema_version = 1;
  metadata.page_count = page_count;
  metadata.source_fingerprint = hex;
  metadata.filename = std::move(filename);
  metadata.original_path = std::move(original_path);
  // A given import time is kept and only the update time is new; without one, both are the same
  // reading.
  metadata.imported_at = imported_at ? std::move(*imported_at) : now;
  metadata.updated_at = now;
  return metadata;
}

std::expected<std::optional<PdfSourceMetadata>, std::string> read_pdf_source_metadata(
    const fs::path& job_dir) {
  const fs::path file = job_dir / "pdf_source.json";
  std::error_code ec;
  // No regular file means no metadata, which isn't an error; a file that exists but can't be read
  // as a record is.
  if (!fs::is_regular_file(file, ec)) return std::optional<PdfSourceMetadata>{};
  auto metadata = kestrin_store::store::read_json<PdfSourceMetadata>(file);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return std::optional<PdfSourceMetadata>(std::move(*metadata));
}

std::expected<void, std::string> write_pdf_source_metadata(const fs::path& job_dir,
                                                           const PdfSourceMetadata& metadata) {
  // A job folder deleted meanwhile stays deleted.
  const fs::path target = job_dir / "pdf_source.json";
  if (auto checked = kestrin_store::store::check_job_write_target(job_dir, target); !checked) return checked;
  return kestrin_store::store::write_json(target, metadata, kestrin_store::store::Parents::MustExist);
}

kestrin_store::store::PdfSourceDescriber bundle_pdf_describer(const kestrin_store::model::KestrinJobBundle& bundle) {
  // The values are copied into the closure, so the describer doesn't depend on the bundle staying
  // alive. Its call operator is const, so each call passes on fresh copies and it can be used more
  // than once.
  return [filename = bundle.document.filename, original_path = bundle.job.source_path,
          imported_at = bundle.job.created_at](
             const fs::path& copied_pdf) -> std::expected<std::string, std::string> {
    // Counting comes first, so a file the renderer can't open fails here before any hashing. Count
    // and fingerprint are both taken from the copied file, not from the original path, which is
    // only recorded.
    auto pages = rasterize::count_pages_with(runtime::shared_pdfium(),
                                             kestrin_common::resource_dir(), copied_pdf);
    if (!pages) return std::unexpected(pages.error().user_message());
    auto metadata =
        build_pdf_source_metadata(copied_pdf, *pages, filename, original_path, imported_at);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    // Returns the text for the caller to store; unlike write_pdf_source_metadata, nothing here
    // touches the job folder.
    return sj::write_text(*metadata, sj::Form::Pretty);
  };
}

}  // namespace kestrin_pdf::source_state
