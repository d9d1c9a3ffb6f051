#include "common/http_client.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "common/text.h"
#include "common/write_all.h"

namespace kestrin_common::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header value may not carry control characters other than tab: they would
// end the header early or inject another one.
bool valid_header_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

// The easy handles a thread's finished transfers leave for its next ones:
// resetting a handle that served before costs less than setting up a new one,
// and a batch of concurrent requests needs as many every time. A handle is
// reset to libcurl's defaults before it serves again (its connections belong
// to the thread's multi handle, not to it).
constexpr std::size_t kIdleEasyHandles = 64;

struct IdleEasyHandles {
  std::vector<CURL*> handles;
  IdleEasyHandles() = default;
  IdleEasyHandles(const IdleEasyHandles&) = delete;
  IdleEasyHandles& operator=(const IdleEasyHandles&) = delete;
  ~IdleEasyHandles() {
    for (CURL* handle : handles) curl_easy_cleanup(handle);
  }
};

IdleEasyHandles& idle_easy_handles() {
  thread_local IdleEasyHandles idle;
  return idle;
}

CURL* take_easy_handle() {
  auto& idle = idle_easy_handles().handles;
  if (idle.empty()) return curl_easy_init();
  CURL* handle = idle.back();
  idle.pop_back();
  curl_easy_reset(handle);
  return handle;
}

void give_back_easy_handle(CURL* handle) {
  auto& idle = idle_easy_handles().handles;
  if (idle.size() < kIdleEasyHandles) {
    idle.push_back(handle);
  } else {
    curl_easy_cleanup(handle);
  }
}

// One exchange inside the multi handle. Made and ended on one thread.
struct Transfer {
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  bool too_large = false;  // the body passed kMaxAnswerBytes; the transfer was stopped
  std::vector<Header> head_lines;  // of the response head being received
  bool head_done = false;          // a final (non-1xx, not followed) response head has arrived
  bool follow_redirects = false;
  long status = 0;
  char error[CURL_ERROR_SIZE] = {};
  std::optional<Outcome> outcome;
  bool in_multi = false;
  // Streaming hooks: when set, the body goes to `on_data` instead of `body`.
  // Either may answer false to end the transfer at once.
  std::function<bool()> on_head;
  std::function<bool(std::string_view)> on_data;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // A transfer still in the multi handle is never ended: run_transfers
    // removes every one it added.
    if (easy != nullptr) give_back_easy_handle(easy);
    if (url != nullptr) curl_url_cleanup(url);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  std::optional<std::uint16_t> known_status() const {
    if (!head_done) return std::nullopt;
    return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
  }

  void fail(Phase phase, std::string detail, bool cancelled = false) {
    // libcurl's texts may quote the URL; its credentials never leave the client.
    outcome = std::unexpected(
        Failure{phase, cancelled, phase == Phase::Read ? known_status() : std::nullopt,
                redact_url_credentials(std::move(detail))});
  }

  bool has_head_line(std::string_view name) const {
    return std::any_of(head_lines.begin(), head_lines.end(),
                       [&](const Header& h) { return iequals(h.first, name); });
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->on_data) return t->on_data(std::string_view(data, n)) ? n : 0;
  if (n > kMaxAnswerBytes - t->body.size()) {
    t->too_large = true;
    return 0;  // anything but n makes libcurl stop the transfer
  }
  t->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->head_lines.clear();  // the status line of a new response head
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;  // followed by the real head
    const bool redirect =
        t->follow_redirects && code >= 300 && code < 400 && t->has_head_line("location");
    if (!interim && !redirect) {
      t->status = code;
      t->head_done = true;
      if (t->on_head && !t->on_head()) return 0;
    }
    return size * count;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->head_lines.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim_blanks(line.substr(colon + 1))));
  }
  return size * count;
}

struct Settings {
  std::string_view method;
  const std::string& url;
  const std::vector<Header>& headers;
  const std::string* body = nullptr;
  std::optional<std::chrono::milliseconds> timeout;  // none: no limit
  std::optional<std::chrono::milliseconds> connect_timeout;
  Proxy proxy = Proxy::None;
  const std::optional<std::string>& proxy_url;
  bool follow_redirects = false;
  bool keep_connection = true;
  bool https_only = false;
  const std::optional<std::filesystem::path>* ca_file = nullptr;
};

// Sets up one easy handle; on failure the transfer carries its outcome.
void prepare(Transfer& t, const Settings& request) {
  t.easy = take_easy_handle();
  t.url = curl_url();
  if (t.easy == nullptr || t.url == nullptr) {
    t.fail(Phase::Build, "cannot create a libcurl handle");
    return;
  }
  // No scheme guessing: a base URL without "http://" is an error, not a guess.
  if (const CURLUcode uc = curl_url_set(t.url, CURLUPART_URL, request.url.c_str(), 0);
      uc != CURLUE_OK) {
    t.fail(Phase::Send, fmt::format("invalid URL `{}`: {}", request.url, curl_url_strerror(uc)));
    return;
  }
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_text(name) || !valid_header_text(value) || name.empty()) {
      t.fail(Phase::Send, fmt::format("invalid value for header `{}`", name));
      return;
    }
    // libcurl drops a header given as "Name: " with nothing after it; "Name;"
    // is its form for a header that must be sent with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  // A body is sent at once; no "Expect: 100-continue" round trip.
  t.headers = curl_slist_append(t.headers, "Expect:");

  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_CURLU, t.url);
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (request.ca_file != nullptr && *request.ca_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, (*request.ca_file)->c_str());
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
  if (request.timeout) {
    const auto timeout = std::clamp<long long>(request.timeout->count(), 1,
                                               std::numeric_limits<long>::max());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
  }
  if (request.connect_timeout) {
    const auto timeout = std::max<long long>(1, request.connect_timeout->count());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout));
  }
  if (request.proxy_url) {
    if (auto checked = check_proxy_url(*request.proxy_url); !checked) {
      t.fail(Phase::Build, fmt::format("invalid proxy URL: {}", checked.error()));
      return;
    }
    curl_easy_setopt(e, CURLOPT_PROXY, request.proxy_url->c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  } else if (request.proxy == Proxy::None) {
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (!request.keep_connection) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (request.follow_redirects) {
    t.follow_redirects = true;
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  // The answer of a proxy to CONNECT is not the server's answer: without this
  // its head (status 0 to the caller) would pass for the response head, and a
  // download through a tunnel would end before it began.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    static const std::string kNoBody;
    const std::string& body = request.body != nullptr ? *request.body : kNoBody;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    if (request.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(request.method).c_str());
    }
  }
}

void finish(Transfer& t, CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.status = status;
    t.head_done = true;
    t.outcome = Response{static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)),
                         std::move(t.body), std::move(t.head_lines)};
    return;
  }
  std::string detail = t.error[0] != '\0' ? std::string(t.error) : curl_easy_strerror(code);
  if (t.too_large) detail = answer_too_large_detail();
  if (code == CURLE_OPERATION_TIMEDOUT) detail = "operation timed out: " + detail;
  t.fail(t.head_done ? Phase::Read : Phase::Send, std::move(detail));
  if (code == CURLE_OPERATION_TIMEDOUT) t.outcome->error().timed_out = true;
}

// Each thread keeps one multi handle for all its calls. Its connection cache
// outlives a call, so consecutive requests from one thread to one server reuse
// an open connection instead of connecting again (a kept connection that the
// server has closed meanwhile is noticed by libcurl and replaced). Transfers
// never outlive their call: a call removes every handle it added, and removing
// an unfinished one closes its connection, so no half-read answer is left on a
// kept connection. Up to `kIdleConnections` idle connections stay open per
// thread; the oldest is closed beyond that.
//
// The handle is driven by its sockets: libcurl says which sockets its
// transfers wait on and when its next time-out falls due, the call waits on
// those sockets itself and hands libcurl only the socket that became ready.
// A batch of many transfers whose answers arrive one by one thus costs one
// wake-up per answer, not a look at every transfer at every wake-up.
constexpr long kIdleConnections = 64;

struct ThreadMulti {
  CURLM* handle = curl_multi_init();
  // The sockets libcurl waits on, with what it waits for (CURL_POLL_IN, _OUT
  // or _INOUT).
  std::vector<std::pair<curl_socket_t, int>> sockets;
  // When libcurl wants to be called for its time-outs; none when it does not.
  std::optional<std::chrono::steady_clock::time_point> due;

  ThreadMulti() {
    if (handle == nullptr) return;
    curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, kIdleConnections);
    curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, &ThreadMulti::on_socket);
    curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, &ThreadMulti::on_timer);
    curl_multi_setopt(handle, CURLMOPT_TIMERDATA, this);
  }
  ~ThreadMulti() {
    if (handle != nullptr) curl_multi_cleanup(handle);
  }
  ThreadMulti(const ThreadMulti&) = delete;
  ThreadMulti& operator=(const ThreadMulti&) = delete;

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto& sockets = static_cast<ThreadMulti*>(user)->sockets;
    const auto it = std::find_if(sockets.begin(), sockets.end(),
                                 [&](const auto& entry) { return entry.first == socket; });
    if (what == CURL_POLL_REMOVE) {
      if (it != sockets.end()) sockets.erase(it);
    } else if (it != sockets.end()) {
      it->second = what;
    } else {
      sockets.emplace_back(socket, what);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& due = static_cast<ThreadMulti*>(user)->due;
    if (timeout_ms < 0) {
      due.reset();
    } else {
      due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // Lets libcurl act on one ready socket, or on its time-outs.
  void act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(handle, socket, events, &running);
  }

  // Waits at most `limit` for a socket to become ready or the time-outs to
  // fall due, and lets libcurl act on what happened.
  void wait_and_act(std::chrono::milliseconds limit) {
    const auto now = std::chrono::steady_clock::now();
    auto wait = limit;
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          std::max(*due - now, std::chrono::steady_clock::duration::zero()));
      wait = std::min(wait, left);
    }
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    for (const auto& [socket, what] : sockets) {
      short events = 0;
      if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
      if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{socket, events, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready > 0) {
      for (const pollfd& fd : fds) {
        if (fd.revents == 0) continue;
        if ((fd.revents & POLLNVAL) != 0) {
          // Closed without libcurl saying so: watching it again would only
          // wake the next wait at once.
          on_socket(nullptr, fd.fd, CURL_POLL_REMOVE, this, nullptr);
          continue;
        }
        int events = 0;
        if ((fd.revents & (POLLIN | POLLHUP)) != 0) events |= CURL_CSELECT_IN;
        if ((fd.revents & POLLOUT) != 0) events |= CURL_CSELECT_OUT;
        if ((fd.revents & POLLERR) != 0) events |= CURL_CSELECT_ERR;
        act(fd.fd, events);
      }
    }
    if (due && std::chrono::steady_clock::now() >= *due) {
      const auto asked = due;
      act(CURL_SOCKET_TIMEOUT, 0);
      // libcurl counts its time-outs finer than milliseconds: one that was not
      // quite due yet keeps its time, and is looked at again a moment later
      // rather than at once.
      if (due == asked) due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    }
  }
};

ThreadMulti* thread_multi() {
  thread_local ThreadMulti multi;
  return multi.handle != nullptr ? &multi : nullptr;
}

// Runs the prepared transfers to their ends over the thread's multi handle.
void run_transfers(const std::vector<Transfer*>& transfers, const Cancel& cancel) {
  global_init();
  ThreadMulti* const multi = thread_multi();
  for (Transfer* t : transfers) {
    if (t->outcome) continue;
    if (multi == nullptr || curl_multi_add_handle(multi->handle, t->easy) != CURLM_OK) {
      t->fail(Phase::Build, "cannot create a libcurl multi handle");
      continue;
    }
    t->in_multi = true;
  }

  auto unfinished = [&] {
    return std::count_if(transfers.begin(), transfers.end(),
                         [](const Transfer* t) { return !t->outcome; });
  };
  // The transfers just added start at libcurl's first time-out, due at once.
  if (multi != nullptr) multi->act(CURL_SOCKET_TIMEOUT, 0);
  while (multi != nullptr && unfinished() > 0) {
    // The flag comes first: an answer that has arrived meanwhile is dropped too.
    if (cancel && cancel->is_cancelled()) {
      for (Transfer* t : transfers) {
        if (!t->outcome) t->fail(t->head_done ? Phase::Read : Phase::Send, "", true);
      }
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi->handle, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (Transfer* t : transfers) {
        if (t->easy == msg->easy_handle && !t->outcome) finish(*t, msg->data.result);
      }
    }
    if (unfinished() == 0) break;
    multi->wait_and_act(kCancelPoll);
  }
  for (Transfer* t : transfers) {
    // Removing a transfer that has not finished drops its connection.
    if (t->in_multi) curl_multi_remove_handle(multi->handle, t->easy);
    t->in_multi = false;
  }
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

std::string answer_too_large_detail() {
  return fmt::format("the answer is larger than {} bytes", kMaxAnswerBytes);
}

std::chrono::milliseconds timeout_from_ms(std::uint64_t ms) {
  // libcurl takes a long; milliseconds hold the same range here.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMax)));
}

std::string redact_url_credentials(std::string text) {
  constexpr std::string_view kMark = "://";
  constexpr std::string_view kRedacted = "<redacted>";
  std::size_t pos = 0;
  while ((pos = text.find(kMark, pos)) != std::string::npos) {
    const std::size_t start = pos + kMark.size();
    // The authority ends where the path, query or fragment begins, or where the
    // URL itself ends inside the surrounding text.
    std::size_t end = start;
    while (end < text.size() && std::string_view("/?#`'\"<> \t\r\n").find(text[end]) ==
                                    std::string_view::npos) {
      ++end;
    }
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) {
      text.replace(start, at - start, kRedacted);
      end = start + kRedacted.size() + (end - at);
    }
    pos = end;
  }
  return text;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", base_url, path);
}

std::optional<std::string> configured_proxy(const std::optional<std::string>& setting) {
  if (!setting) return std::nullopt;
  const auto trimmed = text::trim(*setting);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<void, std::string> check_proxy_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return std::unexpected(std::string("cannot create a URL parser"));
  const std::string text(url);
  const CURLUcode uc =
      curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                   CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(uc)));
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::unexpected(std::string("no scheme"));
  }
  const std::string lower = text::ascii_lower(scheme);
  curl_free(scheme);
  static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), lower) == std::end(kSchemes)) {
    return std::unexpected(fmt::format("unsupported proxy scheme `{}`", lower));
  }
  return {};
}

std::vector<Outcome> perform_all(const std::vector<Request>& requests, const Cancel& cancel) {
  global_init();
  std::vector<std::unique_ptr<Transfer>> transfers;
  std::vector<Transfer*> running;
  transfers.reserve(requests.size());
  for (const auto& request : requests) {
    auto& t = *transfers.emplace_back(std::make_unique<Transfer>());
    prepare(t, Settings{request.method, request.url, request.headers, &request.body,
                        request.timeout, request.connect_timeout, request.proxy,
                        request.proxy_url, request.follow_redirects,
                        request.keep_connection, request.https_only, &request.ca_file});
    running.push_back(&t);
  }
  run_transfers(running, cancel);

  std::vector<Outcome> outcomes;
  outcomes.reserve(transfers.size());
  for (auto& t : transfers) outcomes.push_back(std::move(*t->outcome));
  return outcomes;
}

Outcome perform(const Request& request, const Cancel& cancel) {
  return std::move(perform_all({request}, cancel).front());
}

namespace {

std::expected<Downloaded, DownloadFailure> download_into(const DownloadRequest& request,
                                                         sha256::Hasher* hasher,
                                                         const Cancel& cancel,
                                                         const DownloadObserver& observer) {
  global_init();
  std::vector<Header> headers = request.headers;
  std::uint64_t offset = request.resume_offset;
  const bool ask_range =
      offset > 0 && (!request.expected_size || offset < *request.expected_size);
  if (ask_range) headers.emplace_back("Range", fmt::format("bytes={}-", offset));

  Transfer t;
  prepare(t, Settings{"GET", request.url, headers, nullptr, request.timeout,
                      request.connect_timeout, request.proxy, request.proxy_url,
                      request.follow_redirects, request.keep_connection, request.https_only,
                      &request.ca_file});
  if (request.stall_timeout && t.easy != nullptr) {
    curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, request.stall_timeout->count())));
  }

  int fd = -1;
  bool restarted = false;
  std::optional<DownloadFailure> local;  // a failure of ours, which ends the transfer
  auto fail_local = [&](DownloadFault fault, std::string detail) {
    local = DownloadFailure{fault, t.known_status(), std::move(detail), offset};
    return false;
  };

  t.on_head = [&] {
    if (t.status < 200 || t.status > 299) return fail_local(DownloadFault::Status, "");
    if (observer.accept_head && !observer.accept_head(*t.known_status(), t.head_lines)) {
      return fail_local(DownloadFault::Refused, "");
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (t.status == 206) {
      flags |= O_APPEND;
    } else if (offset > 0) {
      // The whole file is coming again: start over from its first byte.
      if (hasher != nullptr) hasher->reset();
      offset = 0;
      restarted = true;
      if (observer.restarted) observer.restarted();
      flags |= O_TRUNC;
    } else {
      flags |= O_APPEND;
    }
    fd = ::open(request.file.c_str(), flags, 0600);
    if (fd < 0) return fail_local(DownloadFault::OpenFile, errno_text(errno));
    return true;
  };
  t.on_data = [&](std::string_view chunk) {
    if (cancel && cancel->is_cancelled()) return fail_local(DownloadFault::Cancelled, "");
    if (observer.accept_chunk && !observer.accept_chunk(offset, chunk.size())) {
      return fail_local(DownloadFault::Refused, "");
    }
    if (hasher != nullptr) hasher->update(chunk);
    if (const int error = write_all(fd, chunk); error != 0) {
      return fail_local(DownloadFault::WriteFile, errno_text(error));
    }
    offset += chunk.size();
    if (observer.received) observer.received(offset);
    return true;
  };

  if (!t.outcome) run_transfers({&t}, cancel);

  int close_error = 0;
  if (fd >= 0) {
    if (::fsync(fd) != 0) close_error = errno;
    if (::close(fd) != 0 && close_error == 0) close_error = errno;
  }
  if (local) return std::unexpected(std::move(*local));
  if (!t.outcome->has_value()) {
    const Failure& f = t.outcome->error();
    DownloadFault fault = DownloadFault::Send;
    if (f.cancelled) {
      fault = DownloadFault::Cancelled;
    } else if (f.phase == Phase::Build) {
      fault = DownloadFault::Build;
    } else if (f.phase == Phase::Read) {
      fault = DownloadFault::Stream;
    }
    return std::unexpected(DownloadFailure{fault, t.known_status(), f.detail, offset, f.timed_out});
  }
  if (close_error != 0) {
    return std::unexpected(DownloadFailure{DownloadFault::CloseFile, t.known_status(),
                                           errno_text(close_error), offset});
  }
  return Downloaded{t.known_status().value_or(0), offset, restarted};
}

}  // namespace

std::expected<Downloaded, DownloadFailure> download_to_file(const DownloadRequest& request,
                                                            sha256::Hasher& hasher,
                                                            const Cancel& cancel,
                                                            const DownloadObserver& observer) {
  return download_into(request, &hasher, cancel, observer);
}

std::expected<Downloaded, DownloadFailure> download_to_file(const DownloadRequest& request,
                                                            const Cancel& cancel,
                                                            const DownloadObserver& observer) {
  return download_into(request, nullptr, cancel, observer);
}

}  // namespace kestrin_common::http
