#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The outcome of one provider batch call, shared by the batch-chat and
// llama.cpp clients, the translation runs and the PDF unit batching. A batch
// call never fails as a call: every failure is a value of this record.
namespace vesk_providers {

struct ProviderTranslateResult {
  bool ok = false;                           // the batch was translated completely
  std::optional<std::uint16_t> status_code;  // HTTP status of the answer, if one arrived
  std::vector<std::string> translations;     // input order; empty unless ok
  std::string raw_response_preview;          // first 2000 characters of a body, or empty
  std::string message;                       // human-readable outcome
  std::uint64_t latency_ms = 0;              // whole milliseconds since the call started
};

using Clock = std::chrono::steady_clock;

// Maximum length, in Unicode scalar values, of every answer preview.
inline constexpr std::size_t kPreviewChars = 2000;

// The first 2000 characters (Unicode scalar values) of `body`.
std::string preview_of(std::string_view body);

// Whole milliseconds since `start`.
std::uint64_t elapsed_ms(Clock::time_point start);

// The failure form: not ok, the status, no translations, the body's preview,
// the message and the time since `start`.
ProviderTranslateResult error_result_with_status(std::uint16_t status, Clock::time_point start,
                                                 std::string_view body, std::string message);

// A failure without any answer: no status, empty preview.
ProviderTranslateResult error_result(Clock::time_point start, std::string message);

// The answer to an empty batch: ok, nothing sent, latency 0.
ProviderTranslateResult empty_batch_result();

// The texts of the probe commands of every protocol, in this order.
inline constexpr std::string_view kProbeTexts[2] = {
    "After a blissful two weeks, Jane encounters Rochester in the gardens.",
    "That night, a bolt of lightning splits the same chestnut tree.",
};

}  // namespace vesk_providers
