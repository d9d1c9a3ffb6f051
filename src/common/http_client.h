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
  // 0 expires at once rather than meaning "no limit". Build it from a caller's
  // millisecond count with `timeout_from_ms`.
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

// The most of an answer's body a call reads: 64 MiB, far above any real answer
// (a batch of translations is a few hundred KiB), so that a server answering
// without end cannot exhaust the memory. A longer body ends the call in the
// Read phase with `answer_too_large_detail()`.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
std::string answer_too_large_detail();

// A time-out given in milliseconds by a caller (a request's `timeoutMs`, up to
// 2^64 - 1) as the client's time-out; values beyond the client's range mean its
// longest time-out instead of wrapping around to a negative or tiny one.
std::chrono::milliseconds timeout_from_ms(std::uint64_t ms);

// `text` with the user information of every URL in it ("http://user:pw@host")
// replaced by "<redacted>": a base URL may carry credentials, and no log,
// message or stored error may show them.
std::string redact_url_credentials(std::string text);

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
