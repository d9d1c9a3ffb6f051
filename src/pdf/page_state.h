#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_fields.h"
#include "common/strict_json.h"

// The per-language translation state of a PDF job's pages ("pdf_pages.{lang}.json"
// in the job directory), and the small rules the PDF code shares: the language
// directory name, the page artifact paths and the page selection grammar.
//
// No locking here: callers serialise the work on one job language (a run keeps
// its state behind a mutex; compression re-reads before every change).
namespace kestrin_pdf::page_state {

namespace fs = std::filesystem;

struct PdfPageTranslation {
  std::uint32_t page_number = 0;
  std::string status;
  std::optional<std::string> result_kind;
  std::optional<std::string> translated_pdf_path;
  std::optional<std::uint32_t> source_unit_count;
  std::optional<std::uint32_t> translated_unit_count;
  std::optional<std::uint32_t> fallback_unit_count;
  std::optional<std::uint64_t> source_chars;
  std::optional<std::uint64_t> translated_chars;
  std::optional<std::string> artifact_version;
  std::optional<std::string> artifact_compression;
  std::optional<std::uint64_t> artifact_bytes;
  std::optional<std::string> artifact_compression_error;
  std::optional<std::string> error;
  std::string updated_at;
  std::optional<std::string> last_run_id;

  bool operator==(const PdfPageTranslation&) const = default;
};
// Counters and the compression fields are left out of the written form when
// absent; the other optional members are written as null.
constexpr auto record_table(std::type_identity<PdfPageTranslation>) {
  namespace rf = kestrin_common::record_fields;
  using P = PdfPageTranslation;
  return rf::table(
      "PdfPageTranslation", rf::field("pageNumber", &P::page_number),
      rf::field("status", &P::status),
      rf::field("resultKind", &P::result_kind, rf::omitted_when_absent),
      rf::field("translatedPdfPath", &P::translated_pdf_path),
      rf::field("sourceUnitCount", &P::source_unit_count, rf::omitted_when_absent),
      rf::field("translatedUnitCount", &P::translated_unit_count, rf::omitted_when_absent),
      rf::field("fallbackUnitCount", &P::fallback_unit_count, rf::omitted_when_absent),
      rf::field("sourceChars", &P::source_chars, rf::omitted_when_absent),
      rf::field("translatedChars", &P::translated_chars, rf::omitted_when_absent),
      rf::field("artifactVersion", &P::artifact_version),
      rf::field("artifactCompression", &P::artifact_compression, rf::omitted_when_absent),
      rf::field("artifactBytes", &P::artifact_bytes, rf::omitted_when_absent),
      rf::field("artifactCompressionError", &P::artifact_compression_error,
                rf::omitted_when_absent),
      rf::field("error", &P::error), rf::field("updatedAt", &P::updated_at),
      rf::field("lastRunId", &P::last_run_id));
}

struct PdfPageTranslationState {
  std::uint32_t schema_version = 2;
  std::uint32_t source_page_count = 0;
  std::string target_lang;
  std::vector<PdfPageTranslation> pages;

  bool operator==(const PdfPageTranslationState&) const = default;
};
constexpr auto record_table(std::type_identity<PdfPageTranslationState>) {
  namespace rf = kestrin_common::record_fields;
  using S = PdfPageTranslationState;
  return rf::table("PdfPageTranslationState", rf::field("schemaVersion", &S::schema_version),
                   rf::field("sourcePageCount", &S::source_page_count),
                   rf::field("targetLang", &S::target_lang), rf::field("pages", &S::pages));
}

struct PdfPageStatusSummary {
  std::uint32_t source_page_count = 0;
  std::size_t translated = 0;
  std::size_t failed = 0;
  std::string status;  // "translated", "failed" or "untranslated"
};


// The largest page state file read. A record takes a few hundred bytes, so
// this holds documents of far more pages than any reader renders; a file past
// it is damage, and reading it would hold the caller for minutes.
inline constexpr std::uintmax_t kMaxPageStateBytes = std::uintmax_t{32} << 20;

// The state of `target_lang`: the current file, else the earlier per-language
// name, else the earliest single-language name; a fresh state when none exists
// or the stored language differs. A version-1 state is discarded with its
// artifacts. A file over kMaxPageStateBytes is refused with a message naming
// it. Entries are normalised, and only the first record of each page from 1
// to `page_count` is kept; nothing is written back.
std::expected<PdfPageTranslationState, std::string> read_pdf_page_translation_state(
    const fs::path& job_dir, std::uint32_t page_count, std::string_view target_lang);

// Writes a normalised copy to "pdf_pages.{lang}.json" of the state's language.
std::expected<void, std::string> write_pdf_page_translation_state(
    const fs::path& job_dir, const PdfPageTranslationState& state);

// Records one page outcome in memory; keeps `pages` ascending for new entries.
void upsert_pdf_page_with_run(PdfPageTranslationState& state, std::uint32_t page_number,
                              std::string_view status,
                              std::optional<std::string> translated_pdf_path,
                              std::optional<std::string> error,
                              std::optional<std::string> run_id);

void set_pdf_page_result_metadata(PdfPageTranslationState& state, std::uint32_t page_number,
                                  std::optional<std::string> result_kind,
                                  std::optional<std::uint32_t> source_unit_count,
                                  std::optional<std::uint32_t> translated_unit_count,
                                  std::optional<std::uint32_t> fallback_unit_count,
                                  std::optional<std::uint64_t> source_chars,
                                  std::optional<std::uint64_t> translated_chars);

void set_pdf_page_artifact_metadata(PdfPageTranslationState& state, std::uint32_t page_number,
                                    std::optional<std::string> compression,
                                    std::optional<std::uint64_t> artifact_bytes,
                                    std::optional<std::string> compression_error);

void clear_pdf_page_artifact_metadata(PdfPageTranslation& page);

std::optional<std::string> pdf_page_result_kind_for_status(std::string_view status);

// The counts over pages 1..sourcePageCount, each page once (its first record).
PdfPageStatusSummary pdf_page_status_summary(const PdfPageTranslationState& state);

// The part of file and directory names that stands for a language code, one
// of its own for every code (trimmed: "en " and "en" are one language). A code
// made only of ASCII letters, digits, "-" and "_" (not at either end) is its
// own name; any other gets its readable form followed by "~" and 16 hex digits
// of the code's SHA-256 ("zh CN" -> "zh_CN~…", "日本語" -> "unknown~…").
std::string pdf_page_language_dir(std::string_view lang);
// The name earlier versions gave every code: the readable form alone, which
// several codes could share. Read from, never written.
std::string legacy_pdf_page_language_dir(std::string_view lang);

// "page-{:04}.pdf" of a page number.
std::string pdf_page_file_name(std::uint32_t page_number);
// "translated-pages/{lang}/page-{:04}.pdf".
std::string pdf_page_relative_path_for_lang(std::string_view lang, std::uint32_t page_number);
// "pdf-pages/{lang}/page-{:04}.pdf", with the name earlier versions gave the
// language (the layout only they wrote).
std::string legacy_pdf_page_relative_path_for_lang(std::string_view lang,
                                                   std::uint32_t page_number);

// The pages named by a selection such as "1-3, 7", ascending and each once.
std::expected<std::vector<std::uint32_t>, std::string> parse_pdf_page_selection(
    std::string_view selection, std::uint32_t page_count);
std::expected<std::uint32_t, std::string> parse_page_number(std::string_view text,
                                                            std::uint32_t page_count);

}  // namespace kestrin_pdf::page_state
