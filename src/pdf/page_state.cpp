#include "pdf/page_state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/sha256.h"
#include "common/text.h"
#include "common/try.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_pdf::page_state {

namespace sj = kestrin_common::strict_json;
namespace text = kestrin_common::text;

namespace {

bool is_chinese_target(std::string_view lang) {
  const std::string lower = text::ascii_lower(text::trim(lang));
  return lower == "zh" || lower.starts_with("zh-");
}

bool is_earliest_artifact_path(const std::optional<std::string>& path) {
  return path && path->size() >= 19 && path->starts_with("pdf-pages/page-") &&
         path->ends_with(".pdf");
}

void full_reset(PdfPageTranslation& page, const std::string& now) {
  page.status = "pending";
  page.result_kind.reset();
  page.translated_pdf_path.reset();
  page.artifact_compression.reset();
  page.artifact_bytes.reset();
  page.artifact_compression_error.reset();
  page.source_unit_count.reset();
  page.translated_unit_count.reset();
  page.fallback_unit_count.reset();
  page.source_chars.reset();
  page.translated_chars.reset();
  page.error.reset();
  page.updated_at = now;
}

void normalise_entry(PdfPageTranslation& page, std::string_view target_lang) {
  const auto& status = page.status;
  if (status == "pending" && page.result_kind == "no_text") {
    // A page without text is done: it has nothing to translate and no artifact.
    page.status = "translated";
    page.translated_pdf_path.reset();
    page.artifact_compression.reset();
    page.artifact_bytes.reset();
    page.artifact_compression_error.reset();
    page.error.reset();
    page.updated_at = kestrin_store::path::timestamp_ms_string();
  } else if (status != "pending" && status != "translated" && status != "failed") {
    full_reset(page, kestrin_store::path::timestamp_ms_string());
  }
  // The earliest artifact layout had no language directory and held Chinese
  // pages only.
  if (is_earliest_artifact_path(page.translated_pdf_path) && !is_chinese_target(target_lang)) {
    full_reset(page, kestrin_store::path::timestamp_ms_string());
  }
}

PdfPageTranslationState fresh_state(std::uint32_t page_count, std::string_view target_lang) {
  PdfPageTranslationState state;
  state.schema_version = 2;
  state.source_page_count = page_count;
  state.target_lang = std::string(target_lang);
  return state;
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

PdfPageTranslation* first_page(PdfPageTranslationState& state, std::uint32_t page_number) {
  for (auto& page : state.pages) {
    if (page.page_number == page_number) return &page;
  }
  return nullptr;
}

}  // namespace

std::expected<PdfPageTranslationState, std::string> read_pdf_page_translation_state(
    const fs::path& job_dir, std::uint32_t page_count, std::string_view target_lang) {
  const std::string lang = pdf_page_language_dir(target_lang);
  const std::string shared = legacy_pdf_page_language_dir(target_lang);
  const fs::path current = job_dir / ("pdf_pages." + lang + ".json");
  const fs::path earlier = job_dir / ("pdf_page_translations." + lang + ".json");
  const fs::path earliest = job_dir / "pdf_page_translations.json";
  const auto same_language = [&](const PdfPageTranslationState& stored) {
    return text::trim(stored.target_lang) == text::trim(target_lang);
  };
  // The first file there is, from the current name to the earliest one. Files
  // of the names several languages once shared count only when they hold this
  // very language: another language's pages are never taken for its own.
  std::vector<fs::path> candidates{current};
  if (shared != lang) candidates.push_back(job_dir / ("pdf_pages." + shared + ".json"));
  candidates.push_back(earlier);
  if (shared != lang) {
    candidates.push_back(job_dir / ("pdf_page_translations." + shared + ".json"));
  }
  candidates.push_back(earliest);
  std::optional<PdfPageTranslationState> found;
  for (const fs::path& candidate : candidates) {
    if (!regular_file_at(candidate)) continue;
    // A damaged file can be any size; reading one far past what any document
    // writes would hold its reader (the main thread, for a snapshot) for minutes.
    std::error_code size_error;
    const std::uintmax_t size = fs::file_size(candidate, size_error);
    if (!size_error && size > kMaxPageStateBytes) {
      return std::unexpected(
          fmt::format("PDF 页面状态文件过大（{} 字节，上限 {} 字节），已拒绝读取：{}", size,
                      kMaxPageStateBytes, kestrin_store::path::display(candidate)));
    }
    auto read = kestrin_store::store::read_json<PdfPageTranslationState>(candidate);
    if (!read) return std::unexpected(std::move(read.error()));
    if (same_language(*read)) {
      found = std::move(*read);
      break;
    }
    if (candidate == current) {
      // The file this language writes holds another one's pages: starting
      // afresh would replace them.
      return std::unexpected(
          fmt::format("PDF 页译文状态文件属于另一个目标语言（{}），已拒绝覆盖: {}",
                      read->target_lang, kestrin_store::path::display(candidate)));
    }
    if (candidate == earliest || candidate == earlier) break;
  }
  if (!found) return fresh_state(page_count, target_lang);
  auto stored = std::move(found);
  stored->target_lang = std::string(target_lang);

  if (stored->schema_version < 2) {
    // Version 1 kept artifacts of an engine layout that no longer exists; the
    // pages are translated again rather than trusted.
    std::error_code ec;
    fs::remove_all(job_dir / "translated-pages" / lang, ec);
    fs::remove_all(job_dir / "pdf-pages" / lang, ec);
    fs::remove_all(job_dir / "pdf2zh-output", ec);
    fs::remove(current, ec);
    fs::remove(earlier, ec);
    fs::remove(earliest, ec);
    return fresh_state(page_count, target_lang);
  }

  stored->schema_version = 2;
  stored->source_page_count = page_count;
  // Records of pages the document does not have, and later records of a page
  // (every reader takes the first), are damage: no reader looks at them, and
  // each costs every pass over the state. They are dropped here and go from
  // the file with its next write.
  std::vector<bool> seen(static_cast<std::size_t>(page_count) + 1, false);
  std::erase_if(stored->pages, [&](const PdfPageTranslation& page) {
    if (page.page_number == 0 || page.page_number > page_count) return true;
    if (seen[page.page_number]) return true;
    seen[page.page_number] = true;
    return false;
  });
  for (auto& page : stored->pages) normalise_entry(page, target_lang);
  return std::move(*stored);
}

std::expected<void, std::string> write_pdf_page_translation_state(
    const fs::path& job_dir, const PdfPageTranslationState& state) {
  PdfPageTranslationState copy = state;
  copy.schema_version = 2;
  for (auto& page : copy.pages) {
    if (page.status == "queued" || page.status == "translating") {
      full_reset(page, kestrin_store::path::timestamp_ms_string());
    }
  }
  const fs::path target = job_dir / ("pdf_pages." + pdf_page_language_dir(copy.target_lang) + ".json");
  if (auto checked = kestrin_store::store::check_job_write_target(job_dir, target); !checked) return checked;
  // Never makes the job folder: one deleted meanwhile stays deleted.
  return kestrin_store::store::write_json(target, copy, kestrin_store::store::Parents::MustExist);
}

void upsert_pdf_page_with_run(PdfPageTranslationState& state, std::uint32_t page_number,
                              std::string_view status,
                              std::optional<std::string> translated_pdf_path,
                              std::optional<std::string> error,
                              std::optional<std::string> run_id) {
  const std::string now = kestrin_store::path::timestamp_ms_string();
  const std::string mapped =
      status == "failed" ? "failed" : status == "translated" ? "translated" : "pending";
  if (PdfPageTranslation* page = first_page(state, page_number)) {
    page->status = mapped;
    page->result_kind = pdf_page_result_kind_for_status(mapped);
    const bool has_path = translated_pdf_path.has_value();
    page->translated_pdf_path = std::move(translated_pdf_path);
    if (has_path) {
      page->artifact_version = now;
      page->artifact_compression = "fast";
    } else {
      page->artifact_version.reset();
      page->artifact_compression.reset();
      page->artifact_bytes.reset();
      page->artifact_compression_error.reset();
    }
    if (mapped != "translated") {
      page->source_unit_count.reset();
      page->translated_unit_count.reset();
      page->fallback_unit_count.reset();
      page->source_chars.reset();
      page->translated_chars.reset();
    }
    page->error = std::move(error);
    page->updated_at = now;
    page->last_run_id = std::move(run_id);
    return;
  }
  PdfPageTranslation page;
  page.page_number = page_number;
  page.status = mapped;
  page.result_kind = pdf_page_result_kind_for_status(mapped);
  if (translated_pdf_path) {
    page.artifact_version = now;
    page.artifact_compression = "fast";
  }
  page.translated_pdf_path = std::move(translated_pdf_path);
  page.error = std::move(error);
  page.updated_at = now;
  page.last_run_id = std::move(run_id);
  state.pages.push_back(std::move(page));
  std::stable_sort(state.pages.begin(), state.pages.end(),
                   [](const auto& a, const auto& b) { return a.page_number < b.page_number; });
}

void set_pdf_page_result_metadata(PdfPageTranslationState& state, std::uint32_t page_number,
                                  std::optional<std::string> result_kind,
                                  std::optional<std::uint32_t> source_unit_count,
                                  std::optional<std::uint32_t> translated_unit_count,
                                  std::optional<std::uint32_t> fallback_unit_count,
                                  std::optional<std::uint64_t> source_chars,
                                  std::optional<std::uint64_t> translated_chars) {
  PdfPageTranslation* page = first_page(state, page_number);
  if (page == nullptr) return;
  page->result_kind = std::move(result_kind);
  page->source_unit_count = source_unit_count;
  page->translated_unit_count = translated_unit_count;
  page->fallback_unit_count = fallback_unit_count;
  page->source_chars = source_chars;
  page->translated_chars = translated_chars;
}

void set_pdf_page_artifact_metadata(PdfPageTranslationState& state, std::uint32_t page_number,
                                    std::optional<std::string> compression,
                                    std::optional<std::uint64_t> artifact_bytes,
                                    std::optional<std::string> compression_error) {
  PdfPageTranslation* page = first_page(state, page_number);
  if (page == nullptr) return;
  page->artifact_compression = std::move(compression);
  page->artifact_bytes = artifact_bytes;
  page->artifact_compression_error = std::move(compression_error);
}

void clear_pdf_page_artifact_metadata(PdfPageTranslation& page) {
  page.artifact_compression.reset();
  page.artifact_bytes.reset();
  page.artifact_compression_error.reset();
}

std::optional<std::string> pdf_page_result_kind_for_status(std::string_view status) {
  if (status == "failed") return "failed";
  if (status == "translated") return "translated";
  return std::nullopt;
}

PdfPageStatusSummary pdf_page_status_summary(const PdfPageTranslationState& state) {
  PdfPageStatusSummary summary;
  summary.source_page_count = state.source_page_count;
  // Only the document's own pages count, each once (the first record of a page
  // is the one every reader takes): a stray record for page 0, a page past the
  // end or a second record of a page never makes the counts exceed the pages.
  std::set<std::uint32_t> seen;
  for (const auto& page : state.pages) {
    if (page.page_number == 0 || page.page_number > state.source_page_count) continue;
    if (!seen.insert(page.page_number).second) continue;
    if (page.status == "translated") ++summary.translated;
    if (page.status == "failed") ++summary.failed;
  }
  if (state.source_page_count != 0 && summary.translated >= state.source_page_count) {
    summary.status = "translated";
  } else if (summary.failed > 0) {
    summary.status = "failed";
  } else {
    summary.status = "untranslated";
  }
  return summary;
}

std::string legacy_pdf_page_language_dir(std::string_view lang) {
  const std::string_view trimmed = text::trim(lang);
  std::string out;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const char c = trimmed[pos];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) {
      out.push_back(c);
      ++pos;
      continue;
    }
    // One "_" stands for a whole run of other characters; multi-byte
    // characters are skipped as one.
    text::next_scalar(trimmed, pos);
    if (out.empty() || out.back() != '_') out.push_back('_');
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "unknown";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string pdf_page_language_dir(std::string_view lang) {
  const std::string_view trimmed = text::trim(lang);
  std::string readable = legacy_pdf_page_language_dir(trimmed);
  // A code that is its own name keeps it (every stored job of such a language
  // relies on it). Any other code would share its readable form with other
  // codes ("zh CN" and "zh_CN", every script but Latin as "unknown"), so the
  // code itself is added after a "~", a character no such name has.
  if (readable == trimmed) return readable;
  kestrin_common::sha256::Hasher hasher;
  hasher.update(trimmed);
  return readable + "~" + hasher.hex_digest().substr(0, 16);
}

std::string pdf_page_file_name(std::uint32_t page_number) {
  return fmt::format("page-{:04}.pdf", page_number);
}

std::string pdf_page_relative_path_for_lang(std::string_view lang, std::uint32_t page_number) {
  return fmt::format("translated-pages/{}/{}", pdf_page_language_dir(lang),
                     pdf_page_file_name(page_number));
}

std::string legacy_pdf_page_relative_path_for_lang(std::string_view lang,
                                                   std::uint32_t page_number) {
  return fmt::format("pdf-pages/{}/{}", legacy_pdf_page_language_dir(lang),
                     pdf_page_file_name(page_number));
}

std::expected<std::uint32_t, std::string> parse_page_number(std::string_view input,
                                                            std::uint32_t page_count) {
  std::string_view digits = input;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t number = 0;
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; });
  const auto parsed = all_digits ? std::from_chars(digits.data(), digits.data() + digits.size(),
                                                   number)
                                 : std::from_chars_result{digits.data(), std::errc::invalid_argument};
  if (!all_digits || parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size()) {
    return std::unexpected(fmt::format("页码 `{}` 不是有效数字。", input));
  }
  if (number == 0) return std::unexpected(std::string("页码必须从 1 开始。"));
  if (number > page_count) {
    return std::unexpected(
        fmt::format("第 {} 页超出范围，当前 PDF 共 {} 页。", number, page_count));
  }
  return number;
}

// The interface's reader of the page range the user types (parsePageRange in
// ui/src/lib/pages.ts) is looser on purpose: it skips what this one refuses,
// and sends what formatPageRange wrote. The table
// tests/pdf/files/page_range_cases.json, read by both sides' tests, shows
// where the two agree and where they differ.
std::expected<std::vector<std::uint32_t>, std::string> parse_pdf_page_selection(
    std::string_view selection, std::uint32_t page_count) {
  if (page_count == 0) return std::unexpected(std::string("PDF 没有可选择的页面。"));
  const std::string_view trimmed = text::trim(selection);
  if (trimmed.empty()) return std::unexpected(std::string("请输入要翻译的页码。"));
  std::set<std::uint32_t> pages;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = trimmed.find(',', start);
    const std::string_view piece = text::trim(
        trimmed.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                              : comma - start));
    if (piece.empty()) return std::unexpected(std::string("页码范围里有空项。"));
    if (const auto dash = piece.find('-'); dash != std::string_view::npos) {
      auto first = parse_page_number(text::trim(piece.substr(0, dash)), page_count);
      if (!first) return std::unexpected(std::move(first.error()));
      auto last = parse_page_number(text::trim(piece.substr(dash + 1)), page_count);
      if (!last) return std::unexpected(std::move(last.error()));
      if (*last < *first) {
        return std::unexpected(
            fmt::format("页码范围 {}-{} 的起始页不能大于结束页。", *first, *last));
      }
      for (std::uint32_t p = *first;; ++p) {
        pages.insert(p);
        if (p == *last) break;
      }
    } else {
      auto number = parse_page_number(piece, page_count);
      if (!number) return std::unexpected(std::move(number.error()));
      pages.insert(*number);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::vector<std::uint32_t>(pages.begin(), pages.end());
}

}  // namespace kestrin_pdf::page_state
