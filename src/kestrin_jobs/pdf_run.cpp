#include "kestrin_jobs/pdf_run.h"

#include <algorithm>
#include <variant>

#include "common/env.h"

namespace kestrin_jobs {

namespace pipeline = formats::pdf::pdf2zh_invoke;

namespace {

constexpr std::size_t kDefaultChunkSize = 10;
constexpr std::size_t kShortLightningRunPages = 30;
constexpr std::size_t kShortLightningRunChunkSize = 100;
constexpr std::size_t kLargestChunkSize = 1000;

}  // namespace

PdfUnitProviderConfig shim_provider_from_parts(std::string_view base_url,
                                               const std::optional<std::string>& provider_id,
                                               std::string_view endpoint,
                                               const std::optional<std::string>& internal_token,
                                               const std::optional<std::string>& body_password,
                                               std::uint64_t timeout_ms) {
  auto lightning = [&] {
    return pipeline::LightningProvider{
        std::string(base_url),
        endpoint.empty() ? std::string(kDefaultLightningEndpoint) : std::string(endpoint),
        internal_token.value_or(""), body_password.value_or(""), timeout_ms};
  };
  auto batch_chat = [&] { return pipeline::MobileBatchChatProvider{std::string(base_url), timeout_ms}; };
  if (provider_id == kLightningProviderId) return lightning();
  if (provider_id == kBatchChatProviderId) return batch_chat();
  if (provider_id == kLlamaCppProviderId) {
    return pipeline::LlamaCppProvider{std::string(base_url), timeout_ms};
  }
  // An id this build does not know counts as none: the endpoint decides.
  if (endpoint.empty()) return batch_chat();
  return lightning();
}

std::string_view provider_id_of(const PdfUnitProviderConfig& config) {
  struct Id {
    std::string_view operator()(const pipeline::LightningProvider&) const {
      return kLightningProviderId;
    }
    std::string_view operator()(const pipeline::MobileBatchChatProvider&) const {
      return kBatchChatProviderId;
    }
    std::string_view operator()(const pipeline::LlamaCppProvider&) const {
      return kLlamaCppProviderId;
    }
  };
  return std::visit(Id{}, config);
}

std::size_t pdf_run_chunk_size_for_provider_id(const std::optional<std::string>& provider_id,
                                               std::size_t pages_to_process) {
  if (provider_id != kLightningProviderId) return kDefaultChunkSize;
  // Read on every call, so a changed setting applies to the next run.
  const std::size_t configured = kestrin_common::env::positive_usize(kLightningChunkSizeVariable, 0);
  if (configured != 0) return std::min(configured, kLargestChunkSize);
  return pages_to_process <= kShortLightningRunPages ? kShortLightningRunChunkSize
                                                     : kDefaultChunkSize;
}

std::size_t pdf_run_chunk_size_for_provider(const PdfUnitProviderConfig& config,
                                            std::size_t pages_to_process) {
  return pdf_run_chunk_size_for_provider_id(std::string(provider_id_of(config)), pages_to_process);
}

}  // namespace kestrin_jobs
