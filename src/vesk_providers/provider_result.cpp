/*
 * Builds the failure and empty-batch forms of a provider result, with latency measured from the
 * start the caller took and a body cut to the preview limit.
 */
#include "vesk_providers/provider_result.h"

#include "common/text.h"

namespace vesk_providers {

std::string preview_of(std::string_view body) {
  return std::string(kestrin_common::text::first_scalars(body, kPreviewChars));
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  // The cast truncates toward zero, so 1999 microseconds count as 1 ms.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // A start later than now gives a negative count, which would wrap to a huge unsigned value
  // without this clamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ProviderTranslateResult error_result_with_status(std::uint16_t status, Clock::time_point start,
                                                 std::string_view body, std::string message) {
  ProviderTranslateResult result;
  result.ok = false;
  result.status_code = status;
  result.raw_response_preview = preview_of(body);
  result.message = std::move(message);
  result.latency_ms = elapsed_ms(start);
  return result;
}

ProviderTranslateResult error_result(Clock::time_point start, std::string message) {
  ProviderTranslateResult result;
  result.ok = false;
  result.message = std::move(message);
  result.latency_ms = elapsed_ms(start);
  return result;
}

ProviderTranslateResult empty_batch_result() {
  ProviderTranslateResult result;
  // Ok without translations is still complete here, since there were no texts.
  result.ok = true;
  result.message = "没有需要翻译的文本。";
  result.latency_ms = 0;
  return result;
}

}  // namespace vesk_providers
