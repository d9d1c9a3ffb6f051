/*
 * Translates PDF units through one of three provider protocols and hands each unit to a callback
 * as soon as its last chunk is back. translate_pdf_units_with_events sorts the units, cuts their
 * text into chunks and passes them to run_batch_loop, which sends them batch by batch and lets
 * BatchLoop put finished units together. The chunk index ties everything together: the plans, the
 * translations and the ready flags all use it. A llama.cpp batch that hits the length limit is
 * sent again in smaller pieces; other provider failures, a cancellation or a refused delivery end
 * the run with an error, though units delivered before that stay delivered.
 */
#include "pdf/unit_translation.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/core.h>

#include "common/managed_llama_cpp.h"
#include "common/text.h"
#include "vesk_providers/lightning.h"
#include "vesk_providers/llama_cpp_chat.h"
#include "vesk_providers/mobile_batch_chat.h"

namespace kestrin_pdf::pdf2zh_invoke {

namespace text = kestrin_common::text;
namespace mobile = vesk_providers::mobile_batch_chat;
namespace llama = vesk_providers::llama_cpp_chat;
using vesk_providers::ProviderTranslateResult;
using Cancel = std::optional<kestrin_common::CancelFlag>;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kCancelledMessage = "PDF unit translation cancelled.";

// A missing flag counts as not cancelled.
bool is_set(const Cancel& cancel) { return cancel && cancel->is_cancelled(); }

std::uint64_t scalars(std::string_view s) {
  return static_cast<std::uint64_t>(text::scalar_count(s));
}

std::uint64_t total_scalars(const std::vector<std::string>& texts) {
  std::uint64_t total = 0;
  for (const auto& t : texts) total += scalars(t);
  return total;
}

// Cuts off fractions, so a call of 1.9 ms counts as 1. The steady clock keeps the result from
// going negative when the system time is changed.
std::uint64_t whole_ms_since(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// Tells the batch loop how to treat a truncation error: Lightning just fails, BatchChat counts it
// and fails, Llama counts it and tries again with smaller pieces.
enum class Protocol { Lightning, BatchChat, Llama };

// The state of one run of the batch loop.
struct BatchLoop {
  // The units, the language and the callback are borrowed from the caller and must outlive the
  // loop.
  const std::vector<ProviderTranslationUnit>& to_translate;
  std::string_view target_lang;
  const DeliverUnit& deliver;
  PreparedChunks prepared;
  std::vector<std::string> chunk_translations;
  // Kept apart from the translations because an empty string can be a real answer; testing the
  // text for emptiness would leave such a unit waiting forever.
  std::vector<bool> chunk_ready;
  // The whole unit list is scanned after each batch, and this set keeps a unit from being
  // delivered again. It also means an id that occurs twice in the list is delivered once.
  std::set<std::string> emitted_units;

  // Delivers every unit whose chunks are all back, in unit order.
  std::expected<void, std::string> emit_ready_unit_outputs() {
    for (const auto& unit : to_translate) {
      if (emitted_units.contains(unit.unit_id)) continue;
      const auto plan = prepared.plans.find(unit.unit_id);
      if (plan == prepared.plans.end()) {
        return std::unexpected(fmt::format("missing prepared chunks for unit {}", unit.unit_id));
      }
      // Starts as true, so a unit whose plan holds no chunks is ready before any request is sent.
      // A unit with chunks 3 and 4 in batches of 4 is not ready after chunks 0 to 3 and goes out
      // after the second batch.
      bool ready = true;
      for (const auto& part : plan->second.parts) {
        if (const auto* chunks = std::get_if<ChunksPart>(&part)) {
          for (const auto index : chunks->indices) {
            // An index outside the list counts as not ready, which also keeps the lookup in
            // bounds.
            if (index >= chunk_ready.size() || !chunk_ready[index]) ready = false;
          }
        }
      }
      if (!ready) continue;
      auto rendered = render_unit_plan(plan->second, chunk_translations, target_lang);
      if (!rendered) return std::unexpected(std::move(rendered.error()));
      PdfUnitTranslation output{unit.unit_id, std::move(*rendered), 0};
      // Counted after the rendered text has been moved into the output, hence the 0 placeholder
      // above.
      output.chars = scalars(output.text);
      emitted_units.insert(unit.unit_id);
      if (auto delivered = deliver(std::move(output)); !delivered) {
        return std::unexpected(std::move(delivered.error()));
      }
    }
    return {};
  }
};

// Re-translates the chunks of a llama.cpp batch that hit the server's length
// limit, each split smaller, first under the retry budget and then under the
// final one. The translations come back in the batch's chunk order.
std::expected<std::vector<std::string>, std::string> translate_llama_batch_with_split_retry(
    const LlamaCppProvider& provider, std::string_view source_lang, std::string_view target_lang,
    const std::vector<std::string>& chunks, const Cancel& cancel,
    PdfUnitTranslationMetrics& metrics) {
  struct Attempt {
    TextBudget budget;
    const char* label;
  };
  // Tried in this order for each chunk. The second attempt splits the original chunk again under
  // its own budget and does not reuse pieces from the first.
  static constexpr Attempt kAttempts[] = {
      {kLlamaRetryBudget, "pdf-unit-llama-split-retry"},
      {kLlamaFinalRetryBudget, "pdf-unit-llama-final-split-retry"},
  };
  std::vector<std::string> out;
  out.reserve(chunks.size());
  // Chunks go one at a time, so each has both attempts to itself and one long chunk does not force
  // the others into the final budget.
  for (const auto& chunk : chunks) {
    std::optional<std::string> last_truncation;
    bool done = false;
    for (const auto& attempt : kAttempts) {
      if (is_set(cancel)) return std::unexpected(std::string(kCancelledMessage));
      const auto pieces = split_pdf_text_with_budget(chunk, attempt.budget);
      const auto start = SteadyClock::now();
      auto result = translate_provider_batch(provider, source_lang, target_lang, pieces,
                                             attempt.label, cancel);
      const std::uint64_t latency = whole_ms_since(start);
      // Each attempt counts as a request of its own, with the number of pieces as its batch size,
      // on top of the failed batch the caller has already recorded.
      metrics.record_request(pieces.size(), latency, result.ok, total_scalars(pieces),
                             result.ok ? total_scalars(result.translations) : 0);
      std::string error;
      if (result.ok && result.translations.size() == pieces.size()) {
        // The pieces are joined back into one text, so the output keeps exactly one entry per
        // input chunk and the caller can store it by position.
        out.push_back(join_translated_chunks(result.translations, target_lang));
        done = true;
        break;
      }
      if (result.ok) {
        error = fmt::format("PDF unit split retry count mismatch (expected {}, got {}).",
                            pieces.size(), result.translations.size());
      } else {
        error = std::move(result.message);
      }
      // Only a truncation is worth a smaller split. Any other error ends the whole batch at once,
      // and the chunks already redone are dropped with it.
      if (!is_truncation_message(error)) return std::unexpected(std::move(error));
      metrics.truncated_count += 1;
      last_truncation = std::move(error);
    }
    if (!done) {
      // Reached when every attempt was truncated, so the message is the one from the last attempt.
      return std::unexpected(last_truncation.value_or(std::string("PDF unit split retry failed.")));
    }
  }
  return out;
}

// The common shape of an answer, so that one loop can drive all three protocols.
struct CallResult {
  bool ok = false;
  std::vector<std::string> translations;
  std::string message;
};

// Needs loop.prepared filled beforehand, and a non-null llama_provider when the protocol is Llama,
// since the retry dereferences it. Batches run strictly one after another, and each is stored and
// delivered before the next is sent.
std::expected<void, std::string> run_batch_loop(
    Protocol protocol, std::size_t batch_size,
    const std::function<CallResult(const std::vector<std::string>&)>& call,
    const LlamaCppProvider* llama_provider, std::string_view source_lang, BatchLoop& loop,
    const Cancel& cancel, PdfUnitTranslationMetrics& metrics) {
  const auto& chunks = loop.prepared.chunks;
  // Both lists get one slot per chunk here, before the first scan for ready units reads them.
  loop.chunk_translations.assign(chunks.size(), std::string());
  loop.chunk_ready.assign(chunks.size(), false);
  // Delivers the units that need no request at all, which also covers a run with no chunks, where
  // the loop below is never entered.
  if (auto emitted = loop.emit_ready_unit_outputs(); !emitted) return emitted;
  std::size_t next = 0;
  while (next < chunks.size()) {
    if (is_set(cancel)) return std::unexpected(std::string(kCancelledMessage));
    // Ten chunks with a batch size of 4 go out as 4, 4 and 2. A batch size of 0 is raised to 1, as
    // otherwise next would not advance and the loop would not end.
    const std::size_t count = std::min(std::max<std::size_t>(batch_size, 1), chunks.size() - next);
    std::vector<std::string> inputs;
    inputs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) inputs.push_back(chunks[next + i].text);
    const auto start = SteadyClock::now();
    auto result = call(inputs);
    const std::uint64_t latency = whole_ms_since(start);
    const std::uint64_t input_chars = total_scalars(inputs);
    // Answers are matched to chunks by position alone, so an answer of another length cannot be
    // assigned and none of it is used.
    if (result.ok && result.translations.size() == inputs.size()) {
      metrics.record_request(count, latency, true, input_chars, total_scalars(result.translations));
      for (std::size_t i = 0; i < count; ++i) {
        loop.chunk_translations[next + i] = std::move(result.translations[i]);
        loop.chunk_ready[next + i] = true;
      }
    } else if (result.ok) {
      // A short or long answer is a failed call for every protocol.
      metrics.record_request(count, latency, false, input_chars, total_scalars(result.translations));
      return std::unexpected(fmt::format("PDF unit translation count mismatch (expected {}, got {}).",
                                         inputs.size(), result.translations.size()));
    } else {
      metrics.record_request(count, latency, false, input_chars, 0);
      const bool truncated = is_truncation_message(result.message);
      // Counted before the protocol decides what happens, so BatchChat truncations appear in the
      // metrics even though they end the run.
      if (protocol != Protocol::Lightning && truncated) metrics.truncated_count += 1;
      if (protocol != Protocol::Llama || !truncated) return std::unexpected(std::move(result.message));
      auto retried = translate_llama_batch_with_split_retry(*llama_provider, source_lang,
                                                            loop.target_lang, inputs, cancel, metrics);
      if (!retried) return std::unexpected(std::move(retried.error()));
      // A successful retry returns as many entries as it was given inputs, so indexing up to count
      // is in range.
      for (std::size_t i = 0; i < count; ++i) {
        loop.chunk_translations[next + i] = std::move((*retried)[i]);
        loop.chunk_ready[next + i] = true;
      }
    }
    next += count;
    // Delivers before the next request starts, so the receiver can work on finished units
    // meanwhile. An error from the callback stops the loop here.
    if (auto emitted = loop.emit_ready_unit_outputs(); !emitted) return emitted;
  }
  return {};
}

CallResult from_provider(ProviderTranslateResult result) {
  return {result.ok, std::move(result.translations), std::move(result.message)};
}

}  // namespace

// Adds one request to the totals and to the count for its batch size. Batches of 4, 4 and 2 leave
// two entries, size 2 with one request and size 4 with two, sorted by size whatever order they
// came in.
void PdfUnitTranslationMetrics::record_request(std::uint64_t batch_size, std::uint64_t latency_ms,
                                               bool ok, std::uint64_t in_chars,
                                               std::uint64_t out_chars) {
  request_count += 1;
  if (!ok) failed_request_count += 1;
  total_request_ms += latency_ms;
  max_request_ms = std::max(max_request_ms, latency_ms);
  input_chars += in_chars;
  output_chars += out_chars;
  auto bucket = std::find_if(batch_sizes.begin(), batch_sizes.end(),
                             [&](const auto& b) { return b.batch_size == batch_size; });
  if (bucket != batch_sizes.end()) {
    bucket->request_count += 1;
  } else {
    batch_sizes.push_back({batch_size, 1});
  }
  std::stable_sort(batch_sizes.begin(), batch_sizes.end(),
                   [](const auto& a, const auto& b) { return a.batch_size < b.batch_size; });
}

// Takes the largest size the server reports, so [1, 4, 8] gives 8. A failed query or an empty list
// gives the fallback size instead of an error, and a reported 0 becomes 1.
std::size_t mobile_batch_size(const MobileBatchChatProvider& provider) {
  auto sizes = mobile::query_supported_batch_sizes({provider.base_url, provider.timeout_ms});
  if (!sizes || sizes->empty()) return kBatchChatFallbackBatchSize;
  return std::max<std::size_t>(*std::max_element(sizes->begin(), sizes->end()), 1);
}

// Sends as many chunks at once as the parallel setting of the managed server, read from the
// environment, and at least one.
std::size_t llama_batch_size() {
  return std::max<std::size_t>(
      kestrin_common::managed_llama_cpp::settings_from_env().parallel, 1);
}

// Gives both kinds of target the same result type. The mobile call reports failure as an
// unexpected value, which is turned into a failed result here, so callers need to look at ok and
// message only.
ProviderTranslateResult translate_provider_batch(const ProviderBatchTarget& target,
                                                 std::string_view source_lang,
                                                 std::string_view target_lang,
                                                 const std::vector<std::string>& inputs,
                                                 std::string_view label, const Cancel& cancel) {
  if (const auto* chat = std::get_if<MobileBatchChatProvider>(&target)) {
    const auto start = vesk_providers::Clock::now();
    auto result = mobile::translate_batch_for_pair({chat->base_url, chat->timeout_ms}, inputs,
                                                   source_lang, target_lang, cancel, label,
                                                   mobile::Roles::SendUnlessHeld);
    if (!result) return vesk_providers::error_result(start, std::move(result.error()));
    return std::move(*result);
  }
  const auto& l = std::get<LlamaCppProvider>(target);
  return llama::translate_batch(l.base_url, l.timeout_ms, source_lang, target_lang, inputs, label,
                                cancel);
}

// A head start whose outcome is ignored: translate_pdf_units_with_events makes the same call
// before its first batch, and there a failure does end the run. Other providers need no roles, so
// nothing happens for them.
void set_chat_roles_ahead(const PdfUnitProviderConfig& config, std::string_view source_lang,
                          std::string_view target_lang, const Cancel& cancel,
                          SteadyClock::time_point since) {
  const auto* chat = std::get_if<MobileBatchChatProvider>(&config);
  if (chat == nullptr) return;
  (void)mobile::set_chat_roles_for_pair({chat->base_url, chat->timeout_ms}, source_lang,
                                        target_lang, cancel, since);
}

// Pass-through units are delivered first but come last in the returned list, so the two orders
// differ. chat_roles_set_since matters only to the mobile provider.
std::expected<PdfUnitTranslationBatchResult, std::string> translate_pdf_units_with_events(
    const std::vector<managed_pdf2zh::protocol::PdfTranslationUnit>& units,
    const PdfUnitProviderConfig& config, std::string_view source_lang, std::string_view target_lang,
    const Cancel& cancel, const DeliverUnit& deliver,
    std::optional<SteadyClock::time_point> chat_roles_set_since) {
  std::vector<ProviderTranslationUnit> to_translate;
  std::vector<PdfUnitTranslation> pass_through;
  for (const auto& unit : units) {
    // A unit that needs no translation is answered with empty text. One that does need it but has
    // a blank source is left out entirely: it is neither delivered nor part of the result.
    if (!unit.requires_translation) {
      pass_through.push_back({unit.unit_id, std::string(), 0});
    } else if (!text::is_blank(unit.source_text)) {
      to_translate.push_back({unit.unit_id, unit.source_text, true});
    }
  }
  for (const auto& output : pass_through) {
    // Delivers a copy, because the list is still needed for the returned result.
    if (auto delivered = deliver(output); !delivered) return std::unexpected(delivered.error());
  }
  PdfUnitTranslationBatchResult result;
  // Returns before any provider is contacted, with all metrics at their initial values.
  if (to_translate.empty()) {
    result.translations = std::move(pass_through);
    return result;
  }

  // Holds references to the local unit list and to deliver. The chunks are still empty; each
  // branch below prepares them with its own budget before starting the loop.
  BatchLoop loop{to_translate, target_lang, deliver, {}, {}, {}, {}};
  std::expected<void, std::string> ran;
  if (const auto* lightning = std::get_if<LightningProvider>(&config)) {
    loop.prepared = prepare_provider_chunks(to_translate, ChunkBudgets::Lightning);
    auto call = [&](const std::vector<std::string>& inputs) {
      vesk_providers::lightning::LightningCall c;
      c.context = "pdf-unit-lightning";
      c.base_url = lightning->base_url;
      c.endpoint = lightning->endpoint;
      c.internal_token = lightning->internal_token;
      c.body_password = lightning->body_password;
      c.source_lang = source_lang;
      c.target_lang = target_lang;
      c.texts = inputs;
      c.timeout_ms = lightning->timeout_ms;
      // The loop itself looks at the flag only between batches; the flag
      // handed in here lets the window abandon a request in flight when it
      // stops the task from outside.
      auto r = vesk_providers::lightning::request_translations_for_language_pair_with_cancel(c, cancel);
      return CallResult{r.ok, std::move(r.translations), std::move(r.message)};
    };
    ran = run_batch_loop(Protocol::Lightning, kLightningBatchSize, call, nullptr, source_lang, loop,
                         cancel, result.metrics);
  } else if (const auto* chat = std::get_if<MobileBatchChatProvider>(&config)) {
    // Comes before the batch size query and the first chunk, so a failure here ends the run with
    // no text sent.
    if (auto roles =
            mobile::set_chat_roles_for_pair({chat->base_url, chat->timeout_ms}, source_lang,
                                            target_lang, cancel, chat_roles_set_since);
        !roles) {
      return std::unexpected(std::move(roles.error()));
    }
    const std::size_t batch_size = mobile_batch_size(*chat);
    loop.prepared = prepare_provider_chunks(to_translate, ChunkBudgets::Provider);
    auto call = [&](const std::vector<std::string>& inputs) {
      return from_provider(translate_provider_batch(*chat, source_lang, target_lang, inputs,
                                                    "pdf-unit-mobile", cancel));
    };
    ran = run_batch_loop(Protocol::BatchChat, batch_size, call, nullptr, source_lang, loop, cancel,
                         result.metrics);
  } else {
    const auto& llama_provider = std::get<LlamaCppProvider>(config);
    loop.prepared = prepare_provider_chunks(to_translate, ChunkBudgets::Provider);
    auto call = [&](const std::vector<std::string>& inputs) {
      return from_provider(translate_provider_batch(llama_provider, source_lang, target_lang,
                                                    inputs, "pdf-unit-llama", cancel));
    };
    // The only branch that passes its provider along, which the loop needs for sending truncated
    // batches again in smaller pieces.
    ran = run_batch_loop(Protocol::Llama, llama_batch_size(), call, &llama_provider, source_lang,
                         loop, cancel, result.metrics);
  }
  // Metrics and translations gathered so far are not returned on failure; the caller keeps only
  // what deliver has already received.
  if (!ran) return std::unexpected(std::move(ran.error()));
  for (const auto& unit : to_translate) {
    const auto plan = loop.prepared.plans.find(unit.unit_id);
    if (plan == loop.prepared.plans.end()) continue;
    // Counts units with at least one chunk index in their plan. Units answered without a request,
    // because their plan holds none, are left out.
    const bool sent = std::any_of(plan->second.parts.begin(), plan->second.parts.end(),
                                  [](const auto& part) {
                                    const auto* chunks = std::get_if<ChunksPart>(&part);
                                    return chunks != nullptr && !chunks->indices.empty();
                                  });
    if (sent) result.metrics.sent_unit_count += 1;
  }

  // Builds the full list again from the stored chunk translations. By now the loop has succeeded,
  // so every chunk has its answer.
  auto outputs = build_unit_outputs(to_translate, loop.prepared, loop.chunk_translations, target_lang);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  // Counted before the pass-through units are appended, since their text is empty on purpose and
  // would inflate the number.
  result.metrics.empty_output_count = static_cast<std::uint64_t>(std::count_if(
      outputs->begin(), outputs->end(), [](const auto& o) { return text::is_blank(o.text); }));
  result.translations = std::move(*outputs);
  for (auto& output : pass_through) result.translations.push_back(std::move(output));
  return result;
}

}  // namespace kestrin_pdf::pdf2zh_invoke
