#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/cancel_flag.h"
#include "pdf/provider_chunks.h"
#include "managed_pdf2zh/protocol.h"
#include "vesk_providers/provider_result.h"

// The unit translation task of a page window: the window's text units go to a
// model server in batches of chunks, and every unit is delivered, one by one,
// as soon as all of its chunks are back, so that pages can render while later
// units are still being translated. Runs on one thread; blocks it.
namespace kestrin_pdf::pdf2zh_invoke {

// The model provider of a PDF run.
struct MobileBatchChatProvider {
  std::string base_url;
  std::uint64_t timeout_ms = 0;
};
struct LightningProvider {
  std::string base_url;
  std::string endpoint;
  std::string internal_token;  // never logged
  std::string body_password;   // never logged
  std::uint64_t timeout_ms = 0;
};
struct LlamaCppProvider {
  std::string base_url;
  std::uint64_t timeout_ms = 0;
};
using PdfUnitProviderConfig = std::variant<MobileBatchChatProvider, LightningProvider, LlamaCppProvider>;

struct PdfBatchSizeBucket {
  std::uint64_t batch_size = 0;
  std::uint64_t request_count = 0;
  bool operator==(const PdfBatchSizeBucket&) const = default;
};

// The provider calls of one window.
struct PdfUnitTranslationMetrics {
  std::vector<PdfBatchSizeBucket> batch_sizes;  // one per size, ascending
  std::uint64_t request_count = 0;
  std::uint64_t input_chars = 0;
  std::uint64_t output_chars = 0;
  std::uint64_t failed_request_count = 0;
  std::uint64_t truncated_count = 0;
  std::uint64_t empty_output_count = 0;
  std::uint64_t total_request_ms = 0;
  std::uint64_t max_request_ms = 0;
  // Text units of which at least one piece went to the model (a unit made
  // only of figures, placeholders or kept words sends nothing).
  std::uint64_t sent_unit_count = 0;

  void record_request(std::uint64_t batch_size, std::uint64_t latency_ms, bool ok,
                      std::uint64_t input_chars, std::uint64_t output_chars);
};

struct PdfUnitTranslationBatchResult {
  std::vector<PdfUnitTranslation> translations;
  PdfUnitTranslationMetrics metrics;
};

// Hands one finished unit on; waits while the receiver has no room. The error
// ends the task.
using DeliverUnit = std::function<std::expected<void, std::string>(PdfUnitTranslation)>;

// The batch-chat and llama.cpp providers of the shared batch loop.
using ProviderBatchTarget = std::variant<MobileBatchChatProvider, LlamaCppProvider>;

// Chunks per provider call.
inline constexpr std::size_t kLightningBatchSize = 256;
inline constexpr std::size_t kBatchChatFallbackBatchSize = 8;

// The largest size the batch-chat server advertises (at least 1), or 8 when
// asking fails in any way.
std::size_t mobile_batch_size(const MobileBatchChatProvider& provider);
// KESTRIN_MANAGED_LLAMA_CPP_PARALLEL (default 16), at least 1.
std::size_t llama_batch_size();

// One batch-chat or llama.cpp call. Batch chat goes through the server's
// exchange lock, sending the roles first unless the server is known to hold
// them for this pair.
vesk_providers::ProviderTranslateResult translate_provider_batch(
    const ProviderBatchTarget& target, std::string_view source_lang, std::string_view target_lang,
    const std::vector<std::string>& inputs, std::string_view label,
    const std::optional<kestrin_common::CancelFlag>& cancel);

// Gives a batch-chat server the chat roles of the pair, unless this process
// has given it them since `since` and it still holds them; the other
// protocols need nothing ahead. A run calls it while its first window is
// prepared, so that the window's set-up (with the same `since`) finds the
// roles given and its first batch goes out at once. A failure is left to that
// set-up: it sends the roles again and fails the window with the message.
void set_chat_roles_ahead(const PdfUnitProviderConfig& config, std::string_view source_lang,
                          std::string_view target_lang,
                          const std::optional<kestrin_common::CancelFlag>& cancel,
                          std::chrono::steady_clock::time_point since);

// The task. `cancel` is looked at before every batch (and every split-retry
// attempt) and handed to the provider calls, which abandon a request in flight
// once it is set. `chat_roles_set_since`: the batch-chat set-up sends no roles
// when this process has given the server this pair since then and it still
// holds them (the start of the run whose windows share the server).
std::expected<PdfUnitTranslationBatchResult, std::string> translate_pdf_units_with_events(
    const std::vector<managed_pdf2zh::protocol::PdfTranslationUnit>& units,
    const PdfUnitProviderConfig& config, std::string_view source_lang, std::string_view target_lang,
    const std::optional<kestrin_common::CancelFlag>& cancel, const DeliverUnit& deliver,
    std::optional<std::chrono::steady_clock::time_point> chat_roles_set_since = std::nullopt);

}  // namespace kestrin_pdf::pdf2zh_invoke
