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

#include "common/record_fields.h"
#include "managed_vesk/profile.h"

namespace managed_vesk::diagnostics {

struct LoopbackProbe {
  std::string host;
  bool bindOk = false;
  bool connectOk = false;
  bool accepted = false;
  std::optional<std::uint64_t> latencyMs;
  std::optional<std::string> error;
};
constexpr auto record_table(std::type_identity<LoopbackProbe>) {
  namespace rf = kestrin_common::record_fields;
  using P = LoopbackProbe;
  return rf::table("LoopbackProbe", rf::field("host", &P::host), rf::field("bindOk", &P::bindOk),
                   rf::field("connectOk", &P::connectOk), rf::field("accepted", &P::accepted),
                   rf::field("latencyMs", &P::latencyMs), rf::field("error", &P::error));
}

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
constexpr auto record_table(std::type_identity<NetworkProfile>) {
  namespace rf = kestrin_common::record_fields;
  using N = NetworkProfile;
  return rf::table("NetworkProfile", rf::field("name", &N::name),
                   rf::field("interfaceAlias", &N::interfaceAlias),
                   rf::field("networkCategory", &N::networkCategory),
                   rf::field("ipv4Connectivity", &N::ipv4Connectivity),
                   rf::field("ipv6Connectivity", &N::ipv6Connectivity));
}

struct FirewallProfile {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::string> defaultInboundAction;
  std::optional<std::string> defaultOutboundAction;
};
constexpr auto record_table(std::type_identity<FirewallProfile>) {
  namespace rf = kestrin_common::record_fields;
  using F = FirewallProfile;
  return rf::table("FirewallProfile", rf::field("name", &F::name), rf::field("enabled", &F::enabled),
                   rf::field("defaultInboundAction", &F::defaultInboundAction),
                   rf::field("defaultOutboundAction", &F::defaultOutboundAction));
}

// The answer of `diagnose_managed_vesk_connectivity`.
struct ConnectivityDiagnostics {
  std::string platform;
  std::string checkedAt;
  std::string targetProfileId;
  std::string targetRuntimeLabel;
  std::string targetBindHost;
  bool targetLoopbackOk = false;
  bool loopbackIpv4Ok = false;
  std::optional<bool> loopbackIpv6Ok;
  std::vector<LoopbackProbe> probes;
  std::vector<NetworkProfile> networkProfiles;
  std::vector<FirewallProfile> firewallProfiles;
  std::optional<std::string> suspectedIssue;
  std::string message;
  std::vector<std::string> recommendedActions;
  std::optional<std::string> powershellHint;
};
constexpr auto record_table(std::type_identity<ConnectivityDiagnostics>) {
  namespace rf = kestrin_common::record_fields;
  using D = ConnectivityDiagnostics;
  return rf::table("ConnectivityDiagnostics", rf::field("platform", &D::platform),
                   rf::field("checkedAt", &D::checkedAt),
                   rf::field("targetProfileId", &D::targetProfileId),
                   rf::field("targetRuntimeLabel", &D::targetRuntimeLabel),
                   rf::field("targetBindHost", &D::targetBindHost),
                   rf::field("targetLoopbackOk", &D::targetLoopbackOk),
                   rf::field("loopbackIpv4Ok", &D::loopbackIpv4Ok),
                   rf::field("loopbackIpv6Ok", &D::loopbackIpv6Ok), rf::field("probes", &D::probes),
                   rf::field("networkProfiles", &D::networkProfiles),
                   rf::field("firewallProfiles", &D::firewallProfiles),
                   rf::field("suspectedIssue", &D::suspectedIssue),
                   rf::field("message", &D::message),
                   rf::field("recommendedActions", &D::recommendedActions),
                   rf::field("powershellHint", &D::powershellHint));
}

// The answer of `repair_managed_vesk_connectivity`: the attempt and the
// diagnosis after it.
struct ConnectivityRepairResult {
  bool ok = false;
  bool changed = false;
  bool elevated = false;
  std::string message;
  ConnectivityDiagnostics diagnostics;
};
constexpr auto record_table(std::type_identity<ConnectivityRepairResult>) {
  namespace rf = kestrin_common::record_fields;
  using R = ConnectivityRepairResult;
  return rf::table("ConnectivityRepairResult", rf::field("ok", &R::ok),
                   rf::field("changed", &R::changed), rf::field("elevated", &R::elevated),
                   rf::field("message", &R::message), rf::field("diagnostics", &R::diagnostics));
}

// One probe: `address` is the IP literal to bind ("127.0.0.1" or "::1");
// `host` is only recorded.
LoopbackProbe probe_tcp_loopback(const std::string& host, const std::string& address);

LoopbackDiagnostics run_loopback_diagnostics(const RuntimeProfile& profile);

// Judges both probes against the profile's bind host.
LoopbackDiagnostics evaluate(const RuntimeProfile& profile, LoopbackProbe ipv4, LoopbackProbe ipv6);

ConnectivityDiagnostics build_diagnostics(const RuntimeProfile& profile, LoopbackDiagnostics loopback,
                                          std::vector<NetworkProfile> networks,
                                          std::vector<FirewallProfile> firewalls);

ConnectivityDiagnostics collect_connectivity_diagnostics(const RuntimeProfile& profile);

// Absent when the profile's loopback works; otherwise text that starts with
// two line breaks, for the caller to append to its own message.
std::optional<std::string> runtime_loopback_failure_hint(const RuntimeProfile& profile);

ConnectivityRepairResult repair_connectivity(const RuntimeProfile& profile);

}  // namespace managed_vesk::diagnostics

namespace managed_vesk {

std::expected<diagnostics::ConnectivityDiagnostics, std::string> diagnose_managed_vesk_connectivity(
    const std::optional<std::string>& profile_id);
std::expected<diagnostics::ConnectivityRepairResult, std::string> repair_managed_vesk_connectivity(
    const std::optional<std::string>& profile_id);

}  // namespace managed_vesk
