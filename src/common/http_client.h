#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_flag.h"

// The one HTTP client of the application, over libcurl's multi
// interface. A call runs on the calling thread and polls its transfers at most
// every 50 ms, so a set cancel flag is seen, and the transfer dropped, within
// 50 ms, whether the request is still being sent, waiting for the answer's
// head or reading its body. Nothing is retried, redirects are not followed,
// and only "http" and "https" URLs that name their scheme are accepted.
//
// An exchange has two phases that callers report differently: the send (up
// to the complete response head) and the body read (status known). The
// outcome says which phase ended it, so every client can word its own
// messages. Any thread; calls share nothing.
namespace kestrin_common::http {

enum class Proxy {
  // The platform's proxy settings apply (the lightning client).
  System,
  // No proxy at all, whatever the environment says (local model servers).
  None,
};

struct Request {
  std::string method = "POST";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for POST
  // Bounds the whole exchange, from connecting until the body has been read;
  // 0 expires at once rather than meaning "no limit".
  std::chrono::milliseconds timeout{30000};
  Proxy proxy = Proxy::None;
};

struct Response {
  std::uint16_t status = 0;
  std::string body;  // the whole body as received
};

enum class Phase {
  Build,  // the client could not be set up; nothing was sent
  Send,   // no complete response head arrived
  Read,   // the head arrived (status known), the body did not
};

struct Failure {
  Phase phase = Phase::Send;
  bool cancelled = false;              // ended by the cancel flag, not by an error
  std::optional<std::uint16_t> status;  // present in the Read phase
  std::string detail;                  // libcurl's error text; empty when cancelled
};

using Outcome = std::expected<Response, Failure>;

using Cancel = std::optional<kestrin_common::CancelFlag>;

// The interval at which a call looks at its cancel flag.
inline constexpr std::chrono::milliseconds kCancelPoll{50};

// Base without its trailing "/"s, path without its leading "/"s, joined by one
// "/". No scheme is added and nothing is trimmed.
std::string join_url(std::string_view base_url, std::string_view path);

// Performs one exchange. Without a cancel flag it cannot be interrupted and is
// bounded by its time-out alone.
Outcome perform(const Request& request, const Cancel& cancel = std::nullopt);

// Performs all exchanges at the same time over one client and returns their
// outcomes in input order. A set flag ends every exchange not yet finished.
// On every round the flag is looked at before finished exchanges are taken,
// so a flag set while an answer has just arrived still cancels it.
std::vector<Outcome> perform_all(const std::vector<Request>& requests,
                                 const Cancel& cancel = std::nullopt);

}  // namespace kestrin_common::http
