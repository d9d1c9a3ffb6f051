#pragma once

// Which download source to try first, and which proxy all install traffic goes
// through. Every URL of a profile's list is checked at once with a HEAD
// request; usable ones come first, and the profile's order decides among
// equals (answer times never do).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_flag.h"
#include "managed_vesk/install_registry.h"

namespace managed_vesk::install {

// The proxy all traffic of one install goes through. A proxy from the
// environment is bypassed for the hosts its no_proxy list names; one the user
// configured applies to every URL.
struct InstallProxy {
  std::optional<std::string> url = std::nullopt;
  bool from_environment = false;
  std::string no_proxy = {};

  // The proxy for a request to `target`; none for a direct connection.
  std::optional<std::string> for_url(std::string_view target) const;
  // Sets a request's proxy fields for `target`.
  template <class Request>
  void route(Request& request, std::string_view target) const {
    request.proxy_url = for_url(target);
    // Bypassed hosts go direct; with no proxy chosen at all the client keeps
    // its default handling.
    request.proxy = url && !request.proxy_url ? decltype(request.proxy)::None
                                              : decltype(request.proxy)::System;
  }
};

// Whether a no_proxy list (comma or blank separated host names, domain
// suffixes with or without a leading ".", "*" for every host) names the host
// of `target`.
bool no_proxy_matches(std::string_view no_proxy, std::string_view target);

struct RankedUrl {
  std::string url;
  std::size_t position = 0;
  bool ok = false;
};

// Passing URLs first, then failing ones, each group in profile order; when
// none passed, the input list unchanged (URLs whose probe was dropped
// included).
std::vector<std::string> sort_ranked_urls(std::vector<RankedUrl> results,
                                          const std::vector<std::string>& urls);

// Probes every URL at once (HEAD, 15 s for the whole request, redirects
// followed) and answers the order in which to try them. Never fails. A set
// cancel flag ends the probes early; they then count as failing.
std::vector<std::string> ranked_download_urls(std::optional<std::uint64_t> expected_size,
                                              const std::vector<std::string>& urls,
                                              const InstallProxy& proxy,
                                              const std::optional<kestrin_common::CancelFlag>& cancel =
                                                  std::nullopt);

// A Content-Length value read as an unsigned 64-bit decimal number: tab or
// visible ASCII only, an optional leading "+", then digits, no overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The proxy of the system settings: on Linux the https_proxy, http_proxy and
// all_proxy variables (lower case first, then upper case), in that order of
// preference. Empty values count as unset.
std::optional<std::string> detect_system_proxy();

// A proxy URL as it may be shown: any user name and password replaced by
// "<redacted>". Proxy credentials never reach a log, an event or a message.
std::string redact_proxy_url(std::string_view url);

// The proxy for one install: the user's, else the system's, else none; writes
// which one to standard error.
InstallProxy choose_install_proxy(const InstallOptions& options);

}  // namespace managed_vesk::install
