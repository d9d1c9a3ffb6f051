#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_flag.h"
#include "common/sha256.h"

// The one HTTP client of the application, over libcurl's multi interface. A
// call runs on the calling thread and polls its transfers at most every 50 ms,
// so a set cancel flag is seen, and the transfer dropped, within 50 ms, whether
// the request is still being sent, waiting for the answer's head, reading its
// body or waiting on a server that has stopped sending. Nothing is retried,
// redirects are followed only where a request asks for it, and only "http" and
// "https" URLs that name their scheme are accepted (redirect targets included).
//
// An exchange has two phases that callers report differently: the send (up
// to the complete response head) and the body read (status known). The
// outcome says which phase ended it, so every client can word its own
// messages. Any thread. Calls of one thread share that thread's open
// connections: a request to a server the thread has talked to goes over the
// connection kept from before when the server still holds it open (libcurl
// sends a request once more over a new connection when the kept one turns out
// to be closed before any answer arrived). An exchange cut short (cancel,
// time-out, failure) closes its connection.
namespace kestrin_common::http {

enum class Proxy {
  // The platform's proxy settings apply: the http_proxy, https_proxy,
  // all_proxy and no_proxy variables of the environment.
  System,
  // No proxy at all, whatever the environment says (local model servers).
  None,
};

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "POST";  // "GET", "HEAD" or "POST"
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent for POST
  // Bounds the whole exchange, from connecting until the body has been read;
  // 0 expires at once rather than meaning "no limit". Build it from a caller's
  // millisecond count with `timeout_from_ms`.
  std::chrono::milliseconds timeout{30000};
  // Bounds connecting alone; libcurl's default when absent.
  std::optional<std::chrono::milliseconds> connect_timeout;
  Proxy proxy = Proxy::None;
  // Sends all traffic, plain and TLS, through this proxy; overrides `proxy`.
  // Check it first with check_proxy_url to word a refusal of its own.
  std::optional<std::string> proxy_url;
  // Follows up to 10 redirects to "http" and "https" URLs.
  bool follow_redirects = false;
  // Accepts "https" alone, for the URL and every redirect target.
  bool https_only = false;
  // Trusts the certificates in this file instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // Leaves the connection open for the thread's next request to that server.
  // Off for checks of a server that may be gone or replaced by the next call
  // (a health wait, a probe of a server being started or stopped): their
  // connections close with the exchange.
  bool keep_connection = true;
};

struct Response {
  std::uint16_t status = 0;
  std::string body;  // the whole body as received; empty for HEAD
  // The header lines of the final response head, names and values as sent
  // (values without surrounding white space).
  std::vector<Header> headers;

  // The value of the first header named `name`, compared without regard to
  // ASCII case; none when there is no such header.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class Phase {
  Build,  // the client could not be set up; nothing was sent
  Send,   // no complete response head arrived
  Read,   // the head arrived (status known), the body did not
};

struct Failure {
  Phase phase = Phase::Send;
  bool cancelled = false;               // ended by the cancel flag, not by an error
  std::optional<std::uint16_t> status;  // present in the Read phase
  std::string detail;                   // libcurl's error text; empty when cancelled
  // Ended by a time-out of the request (the whole exchange, connecting, or a
  // download's stall time-out) rather than by the peer or the network.
  bool timed_out = false;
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

// Whether libcurl accepts `url` as a proxy: a URL with a host, in the schemes
// "http", "https", "socks4", "socks4a", "socks5" or "socks5h" (no scheme means
// "http"). The error is the URL parser's text.
std::expected<void, std::string> check_proxy_url(std::string_view url);

// The proxy a user configured for the downloads: the setting trimmed at both
// ends; none when it is absent or blank. Check it with check_proxy_url before
// use, to word the refusal in the caller's terms.
std::optional<std::string> configured_proxy(const std::optional<std::string>& setting);

// Performs one exchange. Without a cancel flag it cannot be interrupted and is
// bounded by its time-out alone.
Outcome perform(const Request& request, const Cancel& cancel = std::nullopt);

// Performs all exchanges at the same time over one client and returns their
// outcomes in input order. A set flag ends every exchange not yet finished.
// On every round the flag is looked at before finished exchanges are taken,
// so a flag set while an answer has just arrived still cancels it.
std::vector<Outcome> perform_all(const std::vector<Request>& requests,
                                 const Cancel& cancel = std::nullopt);

// ---- Downloads to a file ------------------------------------------------------

// One GET whose body is streamed into a file while it is hashed: the building
// block of resumable, verified downloads. The caller owns the file's name, the
// hasher and the resume offset across attempts; this call does one attempt.
struct DownloadRequest {
  std::string url;
  std::vector<Header> headers;
  // The file written to (typically a ".part" file beside the final one).
  std::filesystem::path file;
  // How many bytes `file` already holds, all of them fed to the hasher. Above 0
  // (and below `expected_size`, when that is known) the request asks for the
  // rest with "Range: bytes={offset}-".
  std::uint64_t resume_offset = 0;
  std::optional<std::uint64_t> expected_size;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Bounds the whole transfer; none means no limit (a stalled server then
  // waits until the cancel flag is set).
  std::optional<std::chrono::milliseconds> timeout;
  // Ends the transfer (Stream fault, "operation timed out") when not a byte
  // arrives for this long, however long the whole transfer may take. Whole
  // seconds; none waits for ever (or for the cancel flag).
  std::optional<std::chrono::seconds> stall_timeout;
  Proxy proxy = Proxy::System;
  std::optional<std::string> proxy_url;  // as in Request
  bool follow_redirects = true;
  bool https_only = false;                         // as in Request
  std::optional<std::filesystem::path> ca_file;    // as in Request
  bool keep_connection = true;                     // as in Request
};

// Calls made on the downloading thread while a download runs.
struct DownloadObserver {
  // The server answered a range request with the whole file: `file` has been
  // truncated, the hasher reset and the offset set to 0 before any byte of
  // the new body was written.
  std::function<void()> restarted;
  // A chunk has been hashed and written; `offset` is the file's new length.
  std::function<void(std::uint64_t offset)> received;
  // The final head has arrived with a 2xx status, before `file` is opened:
  // false refuses the answer (DownloadFault::Refused), nothing is written.
  std::function<bool(std::uint16_t status, const std::vector<Header>& headers)> accept_head;
  // A chunk of `bytes` bytes is about to be hashed and written: false refuses
  // it (DownloadFault::Refused) and ends the transfer; the chunk is not
  // written. Callers that hold a download to a size use it.
  std::function<bool(std::uint64_t offset, std::size_t bytes)> accept_chunk;
};

enum class DownloadFault {
  Build,      // the client could not be set up (an invalid proxy URL among others)
  Cancelled,  // the cancel flag was seen; the chunk in hand was not written
  Send,       // transport failure before a complete response head
  Status,     // a final status outside 200..299; nothing was written
  Stream,     // the body broke off after the head (the file keeps what arrived)
  OpenFile,   // `file` could not be opened
  WriteFile,  // a chunk could not be written to `file`
  CloseFile,  // flushing or closing `file` failed
  Refused,    // an observer refused the head or a chunk; its own reason stands
};

struct DownloadFailure {
  DownloadFault fault = DownloadFault::Send;
  std::optional<std::uint16_t> status;  // once the head has arrived
  std::string detail;                   // libcurl's or the system's text
  std::uint64_t offset = 0;             // the file's length when it ended
  // A Send or Stream fault caused by a time-out, the stall time-out included.
  bool timed_out = false;
};

struct Downloaded {
  std::uint16_t status = 0;    // 200, or 206 for a resumed download
  std::uint64_t offset = 0;    // the file's length: resume offset + bytes received
  bool restarted = false;      // the server ignored the range request
};

// Performs one download attempt. The status decides how `file` is opened
// (created with mode 0600 when missing: downloads are the user's alone): 206 appends; another
// 2xx status truncates it when the resume offset was above 0 (and tells the
// observer) and appends otherwise. Every chunk is checked against the cancel
// flag, then fed to the hasher, then written, in that order, so the hasher
// always holds exactly the file's bytes. The caller checks the final length
// and the digest.
std::expected<Downloaded, DownloadFailure> download_to_file(
    const DownloadRequest& request, sha256::Hasher& hasher, const Cancel& cancel = std::nullopt,
    const DownloadObserver& observer = {});

// The same attempt without hashing, for callers that check the file's digest
// by reading it back once it is complete.
std::expected<Downloaded, DownloadFailure> download_to_file(
    const DownloadRequest& request, const Cancel& cancel = std::nullopt,
    const DownloadObserver& observer = {});

}  // namespace kestrin_common::http
