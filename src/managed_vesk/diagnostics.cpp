/*
 * Checks whether a TCP connection inside the machine works and turns the answer into a diagnosis,
 * a failure hint or a repair result. Each probe binds a listener to a port the kernel picks,
 * connects to it from a second thread and accepts on the calling thread. The IPv4 and IPv6 probes
 * run one after the other, and evaluate picks the one that decides for the profile's bind host.
 * build_diagnostics then only chooses texts from values passed to it, so it touches no socket. The
 * entry points at the end resolve a profile id first and pass a failed lookup back as their error.
 */
#include "managed_vesk/diagnostics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "common/clock.h"
#include "common/platform.h"
#include "common/text.h"
#include "common/thread_pool.h"
#include "managed_vesk/registry.h"

namespace managed_vesk::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::milliseconds(1200);
// Added to the connect time-out for the accept loop, so one probe waits at most about 1200 + 250 =
// 1450 ms and the pair about 2.9 s. The accept side thus outlasts a connection that succeeds at
// the last moment.
constexpr auto kAcceptGrace = std::chrono::milliseconds(250);
constexpr auto kAcceptPoll = std::chrono::milliseconds(20);

std::string errno_text(int error) { return std::system_category().message(error); }

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

// Turns an IP literal into a socket address, trying IPv4 first and IPv6 second. The port stays 0
// from the zeroed storage, which makes bind pick a free one; the probe reads the chosen port back
// later.
Address parse_address(const std::string& text) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    a.length = sizeof(sockaddr_in);
    a.family = AF_INET;
  } else {
    ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr);
    v6->sin6_family = AF_INET6;
    a.length = sizeof(sockaddr_in6);
    a.family = AF_INET6;
  }
  return a;
}

// Connects to `target` within the time-out; nothing on success, else the reason.
std::optional<std::string> connect_once(const Address& target) {
  // Non-blocking, so that connect returns at once and the wait is bounded by poll rather than by
  // the kernel's own, much longer time-out.
  const int fd = ::socket(target.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno_text(errno);
  std::optional<std::string> failure;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.storage), target.length) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; anything else is a final
    // failure. A connect that returns 0 is already complete and skips the poll.
    if (errno != EINPROGRESS) {
      failure = errno_text(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, static_cast<int>(kConnectTimeout.count()));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        failure = errno_text(ETIMEDOUT);
      } else if (n < 0) {
        failure = errno_text(errno);
      } else {
        // Writable only means that the attempt has ended. Whether it succeeded is in SO_ERROR: 0
        // for a connection, otherwise the errno of the failure, such as ECONNREFUSED.
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) failure = errno_text(error);
      }
    }
  }
  if (!failure) ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  return failure;
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A network without a category does not count as public. Case is ignored, so "Public" and "public"
// both match.
bool is_public(const NetworkProfile& network) {
  return network.networkCategory &&
         kestrin_common::text::ascii_lower(*network.networkCategory) == "public";
}

// The attempt that switches public networks to private; only Windows has one.
struct RepairOutcome {
  bool changed = false;
  bool elevated = false;
  std::optional<std::string> error;
};

// Touches nothing and reports changed = false, so repair_connectivity puts the error text into its
// message. That text holds the unsupported notice twice, once for each attempt.
RepairOutcome attempt_repair(const std::vector<std::string>& /*aliases*/) {
  const std::string unsupported = "自动修复仅支持 Windows。";
  // A plain attempt, then an elevated one; both fail at once off Windows.
  return RepairOutcome{false, true, fmt::format("{}; elevated repair failed: {}", unsupported, unsupported)};
}

// With an empty list build_diagnostics finds no public network and gives no PowerShell hint, and
// repair_connectivity finds no alias to work on.
std::vector<NetworkProfile> gather_network_profiles() { return {}; }
std::vector<FirewallProfile> gather_firewall_profiles() { return {}; }

}  // namespace

// Fills the probe step by step and returns early at the first setup failure, so the flags show how
// far it came. latencyMs is set only when the connection was really attempted.
LoopbackProbe probe_tcp_loopback(const std::string& host, const std::string& address) {
  LoopbackProbe probe;
  probe.host = host;
  Address local = parse_address(address);
  const int listener = ::socket(local.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    probe.error = fmt::format("bind failed: {}", errno_text(errno));
    return probe;
  }
  // Closes the listener on every return path below, the early ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{listener};
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0 ||
      ::listen(listener, 16) != 0) {
    probe.error = fmt::format("bind failed: {}", errno_text(errno));
    return probe;
  }
  // Set once listen has succeeded. A later setup failure keeps it true, so evaluate counts an IPv6
  // probe that fails after this point as broken, not as absent.
  probe.bindOk = true;
  // The accept loop checks its deadline between calls; a blocking accept would hang there for good
  // when the connection never arrives.
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    probe.error = fmt::format("set_nonblocking failed: {}", errno_text(errno));
    return probe;
  }
  // bind was given port 0, so the real port must be read back before anything can connect. The
  // length goes in as the full buffer size and comes out as the size of the address.
  Address bound = local;
  bound.length = sizeof bound.storage;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0) {
    probe.error = fmt::format("read local addr failed: {}", errno_text(errno));
    return probe;
  }

  const auto start = Clock::now();
  std::optional<std::string> connect_failure;
  bool panicked = false;
  // The thread writes connect_failure and panicked by reference, so neither may be read before the
  // join below. An exception is caught here because one that leaves a thread function would end
  // the process.
  auto connector = kestrin_common::SideThread::start([&] {
    try {
      connect_failure = connect_once(bound);
    } catch (...) {
      panicked = true;
    }
  });
  if (!connector) {
    probe.error = fmt::format("connect thread could not start: {}", connector.error().message());
    return probe;
  }

  std::optional<std::string> accept_error;
  const auto deadline = Clock::now() + kConnectTimeout + kAcceptGrace;
  while (Clock::now() < deadline) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      ::shutdown(conn, SHUT_RDWR);
      ::close(conn);
      probe.accepted = true;
      break;
    }
    // No connection is waiting yet, or a signal interrupted the call: try again after 20 ms. Other
    // errors end the loop, and the connector's own time-out still bounds the join.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      std::this_thread::sleep_for(kAcceptPoll);
      continue;
    }
    accept_error = fmt::format("accept failed: {}", errno_text(errno));
    break;
  }
  connector->join();
  // A connect failure outranks an accept failure, which usually only follows from it. When the
  // connect works but nothing is accepted before the deadline, connectOk is true, accepted is
  // false and error stays empty.
  if (panicked) {
    probe.error = "connect thread panicked";
  } else if (connect_failure) {
    probe.error = *connect_failure;
  } else {
    probe.connectOk = true;
    probe.error = accept_error;
  }
  // Covers the accept loop and the join, not just the handshake. If the first accept comes too
  // early, the 20 ms sleep is included, so a healthy probe can show about 20 ms.
  probe.latencyMs = elapsed_ms(start);
  return probe;
}

LoopbackDiagnostics evaluate(const RuntimeProfile& profile, LoopbackProbe ipv4, LoopbackProbe ipv6) {
  LoopbackDiagnostics d;
  d.ipv4Ok = ipv4.bindOk && ipv4.connectOk && ipv4.accepted;
  // Left absent when the IPv6 listener could not bind, which keeps "no IPv6 here" apart from "IPv6
  // is blocked".
  if (ipv6.bindOk) d.ipv6Ok = ipv6.connectOk && ipv6.accepted;
  d.targetLoopbackOk = profile.bindHost.find("::1") != std::string_view::npos ? d.ipv6Ok.value_or(false)
                                                                               : d.ipv4Ok;
  d.probes.push_back(std::move(ipv4));
  d.probes.push_back(std::move(ipv6));
  return d;
}

LoopbackDiagnostics run_loopback_diagnostics(const RuntimeProfile& profile) {
  auto ipv4 = probe_tcp_loopback("127.0.0.1", "127.0.0.1");
  auto ipv6 = probe_tcp_loopback("::1", "::1");
  return evaluate(profile, std::move(ipv4), std::move(ipv6));
}

ConnectivityDiagnostics build_diagnostics(const RuntimeProfile& profile, LoopbackDiagnostics loopback,
                                          std::vector<NetworkProfile> networks,
                                          std::vector<FirewallProfile> firewalls) {
  // Points into networks, which therefore must stay in place until the texts are built; it is
  // moved into the result only at the end.
  std::vector<const NetworkProfile*> publics;
  for (const auto& n : networks) {
    if (is_public(n)) publics.push_back(&n);
  }
  std::optional<std::string> hint;
  if (!publics.empty() && publics.front()->interfaceAlias) {
    std::string alias;
    for (char c : *publics.front()->interfaceAlias) {
      // PowerShell escapes a double quote inside a quoted string with a backtick, so an alias Lab
      // "A" becomes Lab `"A`" in the command.
      if (c == '"') alias += '`';
      alias += c;
    }
    hint = fmt::format("Set-NetConnectionProfile -InterfaceAlias \"{}\" -NetworkCategory Private", alias);
  }
  const std::string w1 = "如果安装过腾讯电脑管家、Clash/TUN、公司安全软件或网络加速器，请先完全退出或卸载它们做一次诊断验证。";
  const std::string w2 = "仍然失败时，用“安全模式带网络”测试同样的 127.0.0.1 连接；安全模式恢复则基本指向第三方驱动或服务。";
  const std::string w3 = "如果安全模式也失败，再执行 sfc /scannow 和 DISM /Online /Cleanup-Image /RestoreHealth 修复 Windows 网络栈。";
  std::optional<std::string> issue;
  std::string message;
  std::vector<std::string> actions;
  // The order matters: a working target wins over everything, then a public network, and only then
  // the platform. A working target leaves suspectedIssue absent, and any platform other than
  // "linux" gets the Windows texts.
  if (loopback.targetLoopbackOk) {
    message = fmt::format("本机 TCP loopback 可以连接 {}。如果 VESK runtime 仍然不通，请继续查看 runtime 日志和端口占用。",
                          profile.bindHost);
    actions.emplace_back("重新启动本地运行时，并查看 runtime 日志里的最后 80 行。");
    actions.emplace_back("确认没有其他进程占用 Kestrin 分配的端口。");
  } else if (!publics.empty()) {
    issue = "windows-public-network-loopback-filtering";
    message = fmt::format(
        "Windows 无法连接 {}，并且当前网络包含 Public 配置。Kestrin 可能已经启动了本地翻译服务，但系统层拦住了 localhost 连接。",
        profile.bindHost);
    if (hint) actions.emplace_back("先把当前 Wi-Fi/以太网网络从 Public 改为 Private，然后重启 Kestrin 再试。");
    actions.emplace_back(w1);
    actions.emplace_back(w2);
    actions.emplace_back(w3);
  } else if (profile.platformOs == "linux") {
    issue = "linux-loopback-tcp-blocked";
    message = fmt::format(
        "Linux 无法连接 {}。这低于 HTTP "
        "层，常见原因是防火墙规则（nftables/iptables）拦截了回环接口 "
        "lo，或回环接口没有启用。",
        profile.bindHost);
    actions.emplace_back("确认回环接口已启用：ip addr show lo 应显示 UP 和 127.0.0.1。");
    actions.emplace_back(
        "检查防火墙是否放行回环接口上的连接：sudo nft list ruleset 或 sudo iptables -S "
        "中应有允许 lo 的规则。");
    actions.emplace_back(
        "如果 Kestrin 运行在容器或沙盒里，请确认它与本地翻译服务在同一个网络命名空间。");
  } else {
    issue = "windows-loopback-tcp-blocked";
    message = fmt::format(
        "Windows 无法连接 {}。这低于 HTTP 层，常见原因是防火墙、公用网络策略、安全软件或 WFP/TUN 网络过滤驱动。",
        profile.bindHost);
    actions.emplace_back(w1);
    actions.emplace_back(w2);
    actions.emplace_back(w3);
  }
  ConnectivityDiagnostics out;
  // Describes the system this program was built for, while the branches above go by the profile's
  // platformOs.
  out.platform = fmt::format("{}-{}", kestrin_common::platform::kOs, kestrin_common::platform::kArch);
  out.checkedAt = iso_utc(kestrin_common::now_seconds());
  out.targetProfileId = profile.id;
  out.targetRuntimeLabel = profile.runtimeLabel;
  out.targetBindHost = profile.bindHost;
  out.targetLoopbackOk = loopback.targetLoopbackOk;
  out.loopbackIpv4Ok = loopback.ipv4Ok;
  out.loopbackIpv6Ok = loopback.ipv6Ok;
  out.probes = std::move(loopback.probes);
  out.networkProfiles = std::move(networks);
  out.firewallProfiles = std::move(firewalls);
  out.suspectedIssue = std::move(issue);
  out.message = std::move(message);
  out.recommendedActions = std::move(actions);
  out.powershellHint = std::move(hint);
  return out;
}

ConnectivityDiagnostics collect_connectivity_diagnostics(const RuntimeProfile& profile) {
  return build_diagnostics(profile, run_loopback_diagnostics(profile), gather_network_profiles(),
                           gather_firewall_profiles());
}

// Runs both probes anew on each call, so it can hold up a caller that is already reporting a
// failure for about 3 s.
std::optional<std::string> runtime_loopback_failure_hint(const RuntimeProfile& profile) {
  if (run_loopback_diagnostics(profile).targetLoopbackOk) return std::nullopt;
  if (profile.platformOs == "linux") {
    return fmt::format(
        "\n\nKestrin 本机连接诊断: Linux 无法连接 {}。这通常不是模型或 runtime 问题，而是本机回环 "
        "TCP "
        "连接被防火墙规则拦截，或回环接口没有启用。请在设置里的“本地运行时”执行连接诊断。",
        profile.bindHost);
  }
  return fmt::format(
      "\n\nKestrin 本机连接诊断: Windows 无法连接 {}。这通常不是模型或 runtime 问题，而是本机 loopback TCP "
      "被系统防火墙、网络过滤/WFP 驱动或安全软件拦截。请在设置里的“本地运行时”执行连接诊断，或先检查当前网络是否为公用网络。",
      profile.bindHost);
}

// Diagnoses, attempts a repair only if the target fails and a public network has an alias, then
// diagnoses again. The early returns hand back the first diagnosis, the last return the second.
ConnectivityRepairResult repair_connectivity(const RuntimeProfile& profile) {
  auto answer = [](bool ok, bool changed, bool elevated, std::string message,
                   ConnectivityDiagnostics diagnostics) {
    return ConnectivityRepairResult{ok, changed, elevated, std::move(message), std::move(diagnostics)};
  };
  const auto networks = gather_network_profiles();
  ConnectivityDiagnostics before = build_diagnostics(profile, run_loopback_diagnostics(profile),
                                                     networks, gather_firewall_profiles());
  if (before.targetLoopbackOk) {
    return answer(true, false, false, "本机连接已经恢复，无需修复。", std::move(before));
  }
  std::vector<std::string> aliases;
  for (const auto& n : networks) {
    if (is_public(n) && n.interfaceAlias) aliases.push_back(*n.interfaceAlias);
  }
  if (aliases.empty() && profile.platformOs == "linux") {
    return answer(false, false, false,
                  "Linux 上没有可以自动修复的网络设置。请按诊断中的建议检查回环接口和防火墙规则。",
                  std::move(before));
  }
  if (aliases.empty()) {
    return answer(false, false, false,
                  "没有找到可自动修复的公用网络。请先完全退出安全软件或使用安全模式带网络测试。",
                  std::move(before));
  }
  const RepairOutcome outcome = attempt_repair(aliases);
  ConnectivityDiagnostics after = collect_connectivity_diagnostics(profile);
  // Success is judged by the fresh probe, not by what the attempt reports about itself.
  const bool ok = after.targetLoopbackOk;
  std::string message;
  if (outcome.changed) {
    message = ok ? "已修复本机连接。Kestrin 可以重新启动本地翻译引擎。"
                 : "已尝试修复网络设置，但本机连接仍被 Windows 拦截。请完全退出安全软件或使用安全模式带网络测试。";
  } else {
    message = fmt::format("Kestrin 没能自动修复本机连接。{}",
                          outcome.error.value_or("请检查 Windows 网络和安全软件设置。"));
  }
  return answer(ok, outcome.changed, outcome.elevated, std::move(message), std::move(after));
}

}  // namespace managed_vesk::diagnostics

namespace managed_vesk {

std::expected<diagnostics::ConnectivityDiagnostics, std::string> diagnose_managed_vesk_connectivity(
    const std::optional<std::string>& profile_id) {
  auto profile = resolve_command_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  // The first star unwraps the expected, the second follows what it holds to the profile.
  return diagnostics::collect_connectivity_diagnostics(**profile);
}

std::expected<diagnostics::ConnectivityRepairResult, std::string> repair_managed_vesk_connectivity(
    const std::optional<std::string>& profile_id) {
  auto profile = resolve_command_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  return diagnostics::repair_connectivity(**profile);
}

}  // namespace managed_vesk
