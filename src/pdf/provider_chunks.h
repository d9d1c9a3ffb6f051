#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// How the text units of a page window become provider requests and back: each
// unit's source text is cut into chunks that fit a size budget (placeholder
// tokens and text without letters stay out of translation), and each unit's
// text is put back together from its chunk translations. Pure functions, safe
// from any thread.
namespace kestrin_pdf::pdf2zh_invoke {

// A size budget in cost units (see `text_cost`).
struct TextBudget {
  std::uint32_t soft = 0;  // target size of the pieces
  std::uint32_t hard = 0;  // a text above it is split at all
};

inline constexpr TextBudget kProviderBudget{72, 88};     // batch chat and llama.cpp chunks
inline constexpr TextBudget kLightningBudget{160, 220};  // lightning pieces
inline constexpr TextBudget kLlamaRetryBudget{36, 44};
inline constexpr TextBudget kLlamaFinalRetryBudget{24, 32};

// The task's view of one unit of a prepared window.
struct ProviderTranslationUnit {
  std::string unit_id;
  std::string source_text;
  bool requires_translation = false;
};

struct ProviderChunk {
  std::string text;
  std::uint64_t index = 0;
};

// One part of a unit's plan, in source order.
struct ChunksPart {
  std::vector<std::uint64_t> indices;  // chunks whose translations make this part
  bool operator==(const ChunksPart&) const = default;
};
struct PlaceholderPart {
  std::string token;  // "{v12}", kept as it is
  bool operator==(const PlaceholderPart&) const = default;
};
struct VerbatimPart {
  std::string text;  // normalized, trimmed; needs no translation
  bool operator==(const VerbatimPart&) const = default;
};
using UnitPlanPart = std::variant<ChunksPart, PlaceholderPart, VerbatimPart>;

struct UnitChunkPlan {
  std::vector<UnitPlanPart> parts;
};

struct PreparedChunks {
  std::vector<ProviderChunk> chunks;            // every unit's chunks, in unit then text order
  std::map<std::string, UnitChunkPlan> plans;  // a later unit with the same id replaces the plan
};

// One finished unit: its id, its translated text and that text's scalar count.
struct PdfUnitTranslation {
  std::string unit_id;
  std::string text;
  std::uint64_t chars = 0;
  bool operator==(const PdfUnitTranslation&) const = default;
};

// 12 plus a weight per scalar value (0.1 white space, 0.25 ASCII letters and
// digits, 0.35 other ASCII, 1.0 anything else), in single precision.
float text_cost(std::string_view text);
// The cost rounded up is at most `budget`.
bool fits_budget(std::string_view text, std::uint32_t budget);

// "- " removed everywhere, then runs of white space collapsed to one space and
// the ends trimmed.
std::string normalize_pdf_text(std::string_view text);

// The sentences of `text` (already trimmed): a cut after "!", ".", ";" or "?"
// followed by white space or the end (never a "." between two ASCII digits),
// and always after "！", "；", "？" or "。".
std::vector<std::string> split_sentences(std::string_view text);

// Sentences packed greedily under the soft budget; a text that fits the hard
// budget stays whole. A sentence or word is never cut inside.
std::vector<std::string> split_pdf_text_with_budget(std::string_view text, TextBudget budget);
// Words packed greedily under the soft budget, for a chunk above the hard one.
std::vector<std::string> split_oversized_chunk_with_budget(std::string_view chunk,
                                                           TextBudget budget);
// Numbered citation lists ("[1] … [2] …") cut per entry, then the lightning budget.
std::vector<std::string> split_pdf_text_for_lightning(std::string_view text);

enum class ChunkBudgets { Provider, Lightning };

PreparedChunks prepare_provider_chunks(const std::vector<ProviderTranslationUnit>& units,
                                       ChunkBudgets budgets);

// "zh", "ja", "ko" and their "xx-…" forms, in any ASCII case.
bool is_compact_target_lang(std::string_view lang);
std::string join_translated_chunks(const std::vector<std::string>& translations,
                                   std::string_view target_lang);
std::expected<std::string, std::string> render_unit_plan(
    const UnitChunkPlan& plan, const std::vector<std::string>& chunk_translations,
    std::string_view target_lang);
std::expected<std::vector<PdfUnitTranslation>, std::string> build_unit_outputs(
    const std::vector<ProviderTranslationUnit>& units, const PreparedChunks& prepared,
    const std::vector<std::string>& chunk_translations, std::string_view target_lang);

// Whether a provider message says the generation hit the server's length limit.
bool is_truncation_message(std::string_view message);

}  // namespace kestrin_pdf::pdf2zh_invoke
