#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/core.h>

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

// One exchange inside the multi handle.
struct Transfer {
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  bool head_done = false;  // a final (non-1xx) response head has arrived
  long status = 0;
  char error[CURL_ERROR_SIZE] = {};
  std::optional<Outcome> outcome;
  bool in_multi = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (url != nullptr) curl_url_cleanup(url);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  std::optional<std::uint16_t> known_status() const {
    if (!head_done) return std::nullopt;
    return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
  }

  void fail(Phase phase, std::string detail, bool cancelled = false) {
    outcome = std::unexpected(
        Failure{phase, cancelled, phase == Phase::Read ? known_status() : std::nullopt,
                std::move(detail)});
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code < 100) {  // 1xx heads are followed by the real one
      t->status = code;
      t->head_done = true;
    }
  }
  return size * count;
}

// Sets up one easy handle; on failure the transfer carries its outcome.
void prepare(Transfer& t, const Request& request) {
  t.easy = curl_easy_init();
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
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
  const auto timeout = std::max<long long>(1, request.timeout.count());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
  if (request.proxy == Proxy::None) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.c_str());
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// Each thread keeps one multi handle for all its calls. Its connection cache
// outlives a call, so consecutive requests from one thread to one server reuse
// an open connection instead of connecting again (a reused connection that the
// server has closed meanwhile is noticed by libcurl and replaced). Transfers
// never outlive their call: a call removes every handle it added, and removing
// an unfinished one closes its connection. Up to `kIdleConnections` idle
// connections stay open per thread; the oldest is closed beyond that.
constexpr long kIdleConnections = 64;

CURLM* thread_multi() {
  struct Multi {
    CURLM* handle = curl_multi_init();
    Multi() {
      if (handle != nullptr) curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, kIdleConnections);
    }
    ~Multi() {
      if (handle != nullptr) curl_multi_cleanup(handle);
    }
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;
  };
  thread_local Multi multi;
  return multi.handle;
}

void finish(Transfer& t, CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.status = status;
    t.head_done = true;
    t.outcome = Response{static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)),
                         std::move(t.body)};
    return;
  }
  std::string detail = t.error[0] != '\0' ? std::string(t.error) : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) detail = "operation timed out: " + detail;
  t.fail(t.head_done ? Phase::Read : Phase::Send, std::move(detail));
}

}  // namespace

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", base_url, path);
}

std::vector<Outcome> perform_all(const std::vector<Request>& requests, const Cancel& cancel) {
  global_init();
  std::vector<std::unique_ptr<Transfer>> transfers;
  transfers.reserve(requests.size());
  for (const auto& request : requests) {
    auto& t = *transfers.emplace_back(std::make_unique<Transfer>());
    prepare(t, request);
  }

  CURLM* const multi = thread_multi();
  for (auto& t : transfers) {
    if (t->outcome) continue;
    if (multi == nullptr || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      t->fail(Phase::Build, "cannot create a libcurl multi handle");
      continue;
    }
    t->in_multi = true;
  }

  auto unfinished = [&] {
    return std::count_if(transfers.begin(), transfers.end(),
                         [](const auto& t) { return !t->outcome; });
  };
  while (multi != nullptr && unfinished() > 0) {
    int running = 0;
    curl_multi_perform(multi, &running);
    // The flag comes first: an answer that has arrived meanwhile is dropped too.
    if (cancel && cancel->is_cancelled()) {
      for (auto& t : transfers) {
        if (!t->outcome) t->fail(t->head_done ? Phase::Read : Phase::Send, "", true);
      }
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (auto& t : transfers) {
        if (t->easy == msg->easy_handle && !t->outcome) finish(*t, msg->data.result);
      }
    }
    if (unfinished() == 0) break;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kCancelPoll.count()), nullptr);
  }

  std::vector<Outcome> outcomes;
  outcomes.reserve(transfers.size());
  for (auto& t : transfers) {
    // Removing a transfer that has not finished drops its connection.
    if (t->in_multi) curl_multi_remove_handle(multi, t->easy);
    outcomes.push_back(std::move(*t->outcome));
  }
  return outcomes;
}

Outcome perform(const Request& request, const Cancel& cancel) {
  return std::move(perform_all({request}, cancel).front());
}

}  // namespace kestrin_common::http
