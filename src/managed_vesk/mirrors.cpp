/*
 * Decides in which order an install tries its download URLs and which proxy its requests use.
 * choose_install_proxy picks the proxy, whose route method then sets up each HEAD request that
 * ranked_download_urls sends in one batch. The outcomes are reduced to pass or fail per URL, and
 * sort_ranked_urls turns them into the final order. A failed probe only moves a URL back and does
 * not drop it, so callers get every URL they passed in.
 */
#include "managed_vesk/mirrors.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>

#include "common/http_client.h"

namespace managed_vesk::install {

namespace http = kestrin_common::http;

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes, DEL and non-ASCII reject the value outright; a space or tab passes here but
    // still fails the digit check below.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly the 64-bit maximum and is accepted, while 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// Sorts on the pass flag first and the position in the profile second. For positions 0 failed, 1
// passed, 2 passed the order becomes 1, 2, 0.
std::vector<std::string> sort_ranked_urls(std::vector<RankedUrl> results,
                                          const std::vector<std::string>& urls) {
  std::stable_sort(results.begin(), results.end(), [](const RankedUrl& a, const RankedUrl& b) {
    if (a.ok != b.ok) return a.ok;
    return a.position < b.position;
  });
  const bool any_passed = std::any_of(results.begin(), results.end(),
                                      [](const RankedUrl& r) { return r.ok; });
  if (!any_passed) return urls;
  std::vector<std::string> out;
  out.reserve(results.size());
  for (auto& result : results) out.push_back(std::move(result.url));
  return out;
}

std::vector<std::string> ranked_download_urls(std::optional<std::uint64_t> expected_size,
                                              const std::vector<std::string>& urls,
                                              const InstallProxy& proxy,
                                              const std::optional<kestrin_common::CancelFlag>& cancel) {
  if (urls.empty()) return {};
  std::vector<RankedUrl> results;
  // An unusable proxy fails every URL without a request.
  if (proxy.url && !http::check_proxy_url(*proxy.url)) {
    // Marking every URL as failed makes sort_ranked_urls hand back the list in its given order.
    for (std::size_t i = 0; i < urls.size(); ++i) results.push_back({urls[i], i, false});
    return sort_ranked_urls(std::move(results), urls);
  }
  std::vector<http::Request> requests;
  requests.reserve(urls.size());
  for (const auto& url : urls) {
    http::Request request;
    request.method = "HEAD";
    request.url = url;
    request.timeout = std::chrono::seconds(15);
    proxy.route(request, url);
    request.follow_redirects = true;
    requests.push_back(std::move(request));
  }
  // Outcomes are matched to URLs by index, so requests must be built in the order of urls, one for
  // each.
  const auto outcomes = http::perform_all(requests, cancel);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    bool ok = false;
    if (i < outcomes.size() && outcomes[i]) {
      const auto& response = *outcomes[i];
      ok = response.status >= 200 && response.status <= 299;
      // The size check can only turn a pass into a failure when both sizes are known. A missing or
      // unreadable Content-Length leaves the URL passing, because the server did answer with
      // success.
      if (ok && expected_size) {
        if (const auto length = response.header("Content-Length")) {
          const auto number = parse_content_length(*length);
          if (number && *number != *expected_size) ok = false;
        }
      }
    }
    results.push_back({urls[i], i, ok});
  }
  return sort_ranked_urls(std::move(results), urls);
}

namespace {

std::optional<std::string> env_value(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    // An empty variable is skipped like an unset one, so an empty lower-case name still lets the
    // upper-case one apply.
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> detect_system_proxy() {
  if (auto value = env_value("https_proxy", "HTTPS_PROXY")) return value;
  if (auto value = env_value("http_proxy", "HTTP_PROXY")) return value;
  return env_value("all_proxy", "ALL_PROXY");
}

std::string redact_proxy_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The search for "@" is limited to the authority, so one in the path or query is not taken for
  // the end of credentials.
  const auto authority_end = url.find_first_of("/?#", authority);
  const auto host_part = url.substr(
      authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                         : authority_end - authority);
  // Taking the last "@" hides a password that itself contains one. For "u:p@host:8080" the
  // authority starts at 0 and the sign is at 3, so "u:p" is replaced and "@host:8080" is kept.
  const auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += "<redacted>";
  out += url.substr(authority + at);
  return out;
}

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host of a URL, without user information, port or IPv6 brackets.
std::string host_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) url.remove_prefix(scheme_end + 3);
  // Path, query and fragment go first, so that an "@" or ":" in them cannot be mistaken for part
  // of the authority.
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 literal contains colons itself, so it is cut at the bracket rather than at the first
  // colon: "[::1]:80" gives "::1".
  if (!url.empty() && url.front() == '[') {
    const auto close = url.find(']');
    return ascii_lower(url.substr(1, close == std::string_view::npos ? url.npos : close - 1));
  }
  return ascii_lower(url.substr(0, url.find(':')));
}

}  // namespace

bool no_proxy_matches(std::string_view no_proxy, std::string_view target) {
  const auto host = host_of(target);
  std::size_t pos = 0;
  while (pos < no_proxy.size()) {
    const auto end = no_proxy.find_first_of(", \t", pos);
    auto entry = no_proxy.substr(pos, end == std::string_view::npos ? no_proxy.npos : end - pos);
    // Steps past the separator, so the loop always advances; neighbouring separators such as ", "
    // yield empty entries, skipped below.
    pos = end == std::string_view::npos ? no_proxy.size() : end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    const auto name = ascii_lower(entry);
    // An entry made only of dots is empty by now; as a suffix it would match any host that ends in
    // a dot.
    if (name.empty()) continue;
    if (host == name) return true;
    // The character before the suffix must be a dot, so that only whole labels match: "corp.test"
    // covers "a.corp.test" but not "xcorp.test".
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> InstallProxy::for_url(std::string_view target) const {
  if (!url) return std::nullopt;
  // The bypass list counts only for a proxy taken from the environment; a configured one is used
  // for every target.
  if (from_environment && no_proxy_matches(no_proxy, target)) return std::nullopt;
  return url;
}

// A configured proxy wins and the environment is then not consulted, which is why its no_proxy
// stays empty. The log lines print the URL only through redact_proxy_url.
InstallProxy choose_install_proxy(const InstallOptions& options) {
  if (auto proxy = options.effective_proxy_url()) {
    fmt::print(stderr, "[vesk-install] proxy source: user-configured ({})\n",
               redact_proxy_url(*proxy));
    return InstallProxy{std::move(proxy), false, {}};
  }
  if (auto proxy = detect_system_proxy()) {
    fmt::print(stderr, "[vesk-install] proxy source: system proxy ({})\n", redact_proxy_url(*proxy));
    return InstallProxy{std::move(proxy), true, env_value("no_proxy", "NO_PROXY").value_or("")};
  }
  fmt::print(stderr, "[vesk-install] proxy source: none (direct)\n");
  return InstallProxy{};
}

}  // namespace managed_vesk::install
