// The managed runtime panel's rules: which profile is current, which actions a
// card offers, the readable reasons of failures and missing hardware, and the
// connectivity card's texts.
import type {
  ConnectivityDiagnostics,
  InstallProgress,
  ManagedRuntimeStatus,
  RuntimeProfileStatus,
} from "../lib/types";
import { chooseRuntimeProfile } from "../lib/runtime-profile";

export const KNOWN_STATES = ["unsupported", "not-installed", "installed", "starting", "ready", "failed", "stopped"];

const INSTALL_PHASES = new Set(["preflight", "downloading", "verifying", "extracting", "writing-manifest"]);
export const isRuntimeInstallActive = (progress: InstallProgress | null | undefined) =>
  !!progress && INSTALL_PHASES.has(progress.phase);

export function currentProfileId(status: ManagedRuntimeStatus | null, storedId: string | null): string | null {
  return chooseRuntimeProfile(status, storedId)?.profile.id ?? storedId ?? (status?.profile?.id as string | undefined) ?? null;
}

export function runningProfile(status: ManagedRuntimeStatus | null): RuntimeProfileStatus | null {
  return status?.profileStatuses?.find((entry) => entry.state === "ready" || entry.state === "starting") ?? null;
}

// Lightning with supported hardware is recommended, and then llama.cpp is not.
export function isRecommended(entry: RuntimeProfileStatus, all: RuntimeProfileStatus[]): boolean {
  const lightningUsable = all.some(
    (other) => other.profile.providerId === "vesk-lightning-contents" && other.hardware?.supported === true,
  );
  if (entry.profile.providerId === "vesk-lightning-contents") return entry.hardware?.supported === true;
  if (entry.profile.providerId === "llama-cpp-chat-completions" && lightningUsable) return false;
  return entry.profile.recommended === true;
}

export type BadgeTone = "accent" | "muted" | "destructive";
export function stateBadge(state: string): { text: string; tone: BadgeTone } | null {
  const texts: Record<string, string> = {
    ready: "运行中",
    starting: "启动中",
    installed: "已安装",
    stopped: "已停止",
    failed: "失败",
    unsupported: "不支持",
    "not-installed": "未安装",
  };
  const text = texts[state];
  if (!text) return null;
  if (state === "failed") return { text, tone: "destructive" };
  if (["unsupported", "not-installed", "stopped", "installed"].includes(state)) return { text, tone: "muted" };
  return { text, tone: "accent" };
}

export type CardAction = "install" | "repair" | "stop" | "start" | "starting";
export function cardActions(state: string): CardAction[] {
  switch (state) {
    case "not-installed":
      return ["install"];
    case "ready":
      return ["repair", "stop"];
    case "installed":
    case "stopped":
    case "failed":
      return ["start", "repair"];
    case "starting":
      return ["starting"];
    default:
      return [];
  }
}

function firstMeaningfulLine(text: string): string | null {
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line !== "" && !line.startsWith("---")) return line;
  }
  return null;
}

// Why a profile failed, in words a user can act on: by the code of its last
// error, else the error's first line.
export function failureReason(entry: RuntimeProfileStatus): string {
  const text = entry.process?.lastError || entry.message || "";
  if (text.trim() === "") return "本地模型启动失败。";
  switch (entry.process?.lastErrorCode) {
    case "loopback-blocked":
      return entry.profile.platformOs === "linux"
        ? "Kestrin 无法连接本机上的本地翻译服务，可在下方检查本机连接。"
        : "Windows 拦住了本机连接，Kestrin 无法连接本地翻译服务。";
    case "start-timed-out":
      return "本地翻译服务启动后没有及时响应。";
    case "gpu-unavailable":
      return "显卡 Vulkan 初始化失败，可尝试更新显卡驱动或改用 CPU 回退。";
    default: {
      const line = firstMeaningfulLine(text) ?? text;
      return line.length > 120 ? `${line.slice(0, 120).trimEnd()}...` : line;
    }
  }
}

// What hardware an unsupported profile lacks: the GPU its server needs, by
// its provider; else the first line of the hardware check's message.
export function hardwareReason(entry: Pick<RuntimeProfileStatus, "profile" | "hardware">): string {
  if (entry.profile.providerId === "vesk-lightning-contents") return "需要 NVIDIA GPU";
  if (entry.profile.providerId === "llama-cpp-chat-completions") return "需要 Vulkan 可用显卡";
  const line = firstMeaningfulLine(entry.hardware?.message ?? "");
  if (!line) return "当前设备不可用";
  return line.length > 64 ? `${line.slice(0, 64).trimEnd()}...` : line;
}

// The Linux llama.cpp row has no server pack to download: its program is put
// in place by hand.
export const serverPlacedByHand = (entry: RuntimeProfileStatus) =>
  entry.profile.platformOs === "linux" && entry.profile.providerId === "llama-cpp-chat-completions";

// The status line a card shows for some states; none for the others. A
// profile that is not installed shows why its last install failed, else what
// the user has to put in place that no install brings (the Linux llama.cpp
// server program).
export function cardStatusLine(
  entry: RuntimeProfileStatus,
  installFailure: string | null = null,
): { mark: "spinner" | "destructive" | "faint"; text: string } | null {
  switch (entry.state) {
    case "not-installed": {
      if (installFailure) return { mark: "destructive", text: `安装失败 · ${installFailure}` };
      if (!serverPlacedByHand(entry)) return null;
      const missing = entry.installPlan?.items?.find((item) => item.kind === "runtime" && item.state === "missing");
      return missing ? { mark: "faint", text: missing.message } : null;
    }
    case "starting":
      return { mark: "spinner", text: "启动中" };
    case "failed":
      return { mark: "destructive", text: `启动失败 · ${failureReason(entry)}` };
    case "unsupported":
      return { mark: "faint", text: `不支持 · ${hardwareReason(entry)}` };
    default:
      return KNOWN_STATES.includes(entry.state) ? null : { mark: "spinner", text: "正在读取状态" };
  }
}

// ---- The connectivity diagnostics card -------------------------------------------

export function connectivityBlocked(diagnostics: ConnectivityDiagnostics | null): boolean {
  return !!diagnostics && diagnostics.targetLoopbackOk === false;
}

// `linux` says whether the runtime runs on Linux, for the texts before a check.
export function connectivityTexts(diagnostics: ConnectivityDiagnostics | null, linux = false): { title: string; text: string } {
  const onLinux = diagnostics ? (diagnostics.platform ?? "").startsWith("linux") : linux;
  if (onLinux) {
    if (!diagnostics) return { title: "检查本机连接", text: "Kestrin 会检查这台电脑是否允许连接本机上的翻译服务（回环接口）。" };
    if (!connectivityBlocked(diagnostics)) {
      return { title: "本机连接检查通过", text: "本机回环连接正常。现在可以重新启动本地翻译引擎。" };
    }
    return {
      title: "本机连接被拦住了",
      text: "Kestrin 无法连接本机上的翻译服务。请按下面的建议检查回环接口 lo 和防火墙规则。",
    };
  }
  if (!diagnostics) return { title: "检查本机连接", text: "Kestrin 会检查 Windows 是否允许连接本机翻译服务。" };
  if (!connectivityBlocked(diagnostics)) {
    return { title: "本机连接检查通过", text: "Windows 本机连接正常。现在可以重新启动本地翻译引擎。" };
  }
  const publicNetwork = (diagnostics.networkProfiles ?? []).some((p) => p.networkCategory === "Public");
  return {
    title: "Windows 拦住了本机连接",
    text: publicNetwork
      ? "Kestrin 已启动本地翻译服务，但 Windows 无法连接它。通常把当前网络设为专用网络即可恢复。"
      : "Kestrin 已启动本地翻译服务，但 Windows 无法连接它。请先点击修复，若仍失败再检查安全软件或网络防护。",
  };
}

export interface Chip {
  text: string;
  tone: "ok" | "bad" | "muted";
}

export function connectivityChips(diagnostics: ConnectivityDiagnostics): Chip[] {
  const chips: Chip[] = [
    { text: `127.0.0.1 ${diagnostics.loopbackIpv4Ok ? "可连接" : "失败"}`, tone: diagnostics.loopbackIpv4Ok ? "ok" : "bad" },
    diagnostics.loopbackIpv6Ok === null || diagnostics.loopbackIpv6Ok === undefined
      ? { text: "::1 未检测", tone: "muted" }
      : { text: `::1 ${diagnostics.loopbackIpv6Ok ? "可连接" : "失败"}`, tone: diagnostics.loopbackIpv6Ok ? "ok" : "bad" },
  ];
  const profiles = diagnostics.networkProfiles ?? [];
  if (profiles.length > 0) {
    chips.push({
      text: profiles
        .slice(0, 2)
        .map((p) => `${p.interfaceAlias || p.name || "网络"}: ${p.networkCategory || "Unknown"}`)
        .join(" · "),
      tone: "muted",
    });
  }
  return chips;
}
