#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pdf/unit_translation.h"

// The PDF translation run of a job language: the model-server configuration a
// run (and the pre-parse of its first window) hands to the page windows, and
// how many pages one window takes.
namespace kestrin_jobs {

using formats::pdf::pdf2zh_invoke::PdfUnitProviderConfig;

// The three provider ids the interface sends.
inline constexpr std::string_view kLightningProviderId = "vesk-lightning-contents";
inline constexpr std::string_view kBatchChatProviderId = "vesk-mobile-batch-chat";
inline constexpr std::string_view kLlamaCppProviderId = "llama-cpp-chat-completions";

// The lightning endpoint used when none is given.
inline constexpr std::string_view kDefaultLightningEndpoint = "/v1/batch/completions";

// Overrides the lightning chunk size (1..1000 pages; anything else is ignored).
inline constexpr const char* kLightningChunkSizeVariable = "KESTRIN_PDF_LIGHTNING_PAGE_CHUNK_SIZE";

// The provider configuration of a run. `base_url` and `endpoint` come trimmed.
// A known provider id decides the protocol; without one (or with an id this
// build does not know), a non-empty endpoint means the lightning protocol and
// an empty one batch chat. Only the lightning form keeps the token and the
// password. Never fails.
PdfUnitProviderConfig shim_provider_from_parts(std::string_view base_url,
                                               const std::optional<std::string>& provider_id,
                                               std::string_view endpoint,
                                               const std::optional<std::string>& internal_token,
                                               const std::optional<std::string>& body_password,
                                               std::uint64_t timeout_ms);

// The provider id that stands for a configuration's protocol.
std::string_view provider_id_of(const PdfUnitProviderConfig& config);

// Pages per page window. Lightning runs of at most 30 pages go as one window
// (or in windows of the size the environment variable sets, at most 1000);
// everything else goes in windows of 10.
std::size_t pdf_run_chunk_size_for_provider_id(const std::optional<std::string>& provider_id,
                                               std::size_t pages_to_process);
std::size_t pdf_run_chunk_size_for_provider(const PdfUnitProviderConfig& config,
                                            std::size_t pages_to_process);

}  // namespace kestrin_jobs
