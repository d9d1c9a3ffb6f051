#pragma once

// Loopback TCP connectivity, tested below HTTP and without the model server:
// a listener on 127.0.0.1 and on ::1, a connection to it from a second thread,
// and an accept. The result becomes a diagnosis with a suspected cause, a
// message and recommended actions, a repair attempt, and the hint that the
// server start and the health probe append to their failure messages.
//
// Nothing is shared between calls; every probe's sockets and thread end
// within the call. A diagnosis blocks its caller for at most about 3 s.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "managed_vesk/profile.h"

namespace managed_vesk::diagnostics {

struct LoopbackProbe {
  std::string host;
  bool bindOk = false;
  bool connectOk = false;
  bool accepted = false;
  std::optional<std::uint64_t> latencyMs;
  std::optional<std::string> error;

  nlohmann::ordered_json to_json() const;
};

struct LoopbackDiagnostics {
  std::vector<LoopbackProbe> probes;  // IPv4 first, then IPv6
  bool targetLoopbackOk = false;
  bool ipv4Ok = false;
  std::optional<bool> ipv6Ok;  // absent when the IPv6 listener could not bind
};

// Network connection and firewall profiles of the machine. Only gathered on
// Windows; every list is empty on this build.
struct NetworkProfile {
  std::optional<std::string> name;
  std::optional<std::string> interfaceAlias;
  std::optional<std::string> networkCategory;
  std::optional<std::string> ipv4Connectivity;
  std::optional<std::string> ipv6Connectivity;
};

struct FirewallProfile {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::string> defaultInboundAction;
  std::optional<std::string> defaultOutboundAction;
};

// One probe: `address` is the IP literal to bind ("127.0.0.1" or "::1");
// `host` is only recorded.
LoopbackProbe probe_tcp_loopback(const std::string& host, const std::string& address);

LoopbackDiagnostics run_loopback_diagnostics(const RuntimeProfile& profile);

// Judges both probes against the profile's bind host.
LoopbackDiagnostics evaluate(const RuntimeProfile& profile, LoopbackProbe ipv4, LoopbackProbe ipv6);

nlohmann::ordered_json build_diagnostics(const RuntimeProfile& profile, LoopbackDiagnostics loopback,
                                         std::vector<NetworkProfile> networks,
                                         std::vector<FirewallProfile> firewalls);

nlohmann::ordered_json collect_connectivity_diagnostics(const RuntimeProfile& profile);

// Absent when the profile's loopback works; otherwise text that starts with
// two line breaks, for the caller to append to its own message.
std::optional<std::string> runtime_loopback_failure_hint(const RuntimeProfile& profile);

nlohmann::ordered_json repair_connectivity(const RuntimeProfile& profile);

}  // namespace managed_vesk::diagnostics

namespace managed_vesk {

std::expected<nlohmann::ordered_json, std::string> diagnose_managed_vesk_connectivity(
    const std::optional<std::string>& profile_id);
std::expected<nlohmann::ordered_json, std::string> repair_managed_vesk_connectivity(
    const std::optional<std::string>& profile_id);

}  // namespace managed_vesk
