// The engine section's rules: the two engine rows with their badges, the
// remote service form's missing fields, the probe status and the timeout input.
import type { VeskSettings } from "../store/app-store";

export type RowStatus = "active" | "blocked" | "idle";
export interface EngineRow {
  status: RowStatus;
  badge: string;
}

const SELECTED_BLOCKED: Record<string, string> = {
  starting: "正在启动",
  installed: "需启动",
  stopped: "需启动",
  "not-installed": "需下载",
  failed: "启动失败",
  unsupported: "不支持",
};
const UNSELECTED: Record<string, string> = {
  starting: "启动中",
  installed: "已停止",
  stopped: "已停止",
  "not-installed": "未下载",
  failed: "启动失败",
  unsupported: "不支持",
};

export interface EngineFacts {
  preference: string;
  pendingSwitch: "local" | "remote-api" | null;
  localState: string | null;
  localReady: boolean;
  remoteConfigured: boolean;
  probeStatus: ProbeStatus;
}

function localRowBase(f: EngineFacts, selected: boolean): EngineRow {
  if (selected && f.localReady) return { status: "active", badge: "当前" };
  if (selected) return { status: "blocked", badge: SELECTED_BLOCKED[f.localState ?? ""] ?? "检测中" };
  return { status: "idle", badge: UNSELECTED[f.localState ?? ""] ?? "检测中" };
}

export function localEngineRow(f: EngineFacts): EngineRow {
  const base = localRowBase(f, f.preference === "local");
  return f.pendingSwitch === "local" ? { ...base, badge: "正在切换" } : base;
}

const PROBE_BADGE: Record<ProbeStatus, string> = { connected: "测试通过", failed: "测试失败", "not-tested": "未测试" };

export function remoteEngineRow(f: EngineFacts): EngineRow {
  let base: EngineRow;
  if (f.preference === "local") {
    base = f.remoteConfigured ? { status: "idle", badge: PROBE_BADGE[f.probeStatus] } : { status: "idle", badge: "未配置" };
  } else {
    base = f.remoteConfigured ? { status: "active", badge: "当前" } : { status: "blocked", badge: "缺少配置" };
  }
  return f.pendingSwitch === "remote-api" ? { ...base, badge: "正在切换" } : base;
}

// The connection fields still missing, by their labels, in the form's order.
export function missingConnectionFields(
  vesk: Pick<VeskSettings, "baseUrl" | "endpoint" | "internalToken" | "bodyPassword" | "timeoutMs">,
): string[] {
  const missing: string[] = [];
  if (vesk.baseUrl.trim() === "") missing.push("服务地址");
  if (vesk.endpoint.trim() === "") missing.push("接口路径");
  if (vesk.internalToken.trim() === "") missing.push("访问密钥");
  if (vesk.bodyPassword.trim() === "") missing.push("请求口令");
  if (!(vesk.timeoutMs > 0)) missing.push("超时时间");
  return missing;
}

// Whether a secret the service needs, its access key or its request password,
// is still blank.
export const secretsMissing = (vesk: Pick<VeskSettings, "internalToken" | "bodyPassword">) =>
  vesk.internalToken.trim() === "" || vesk.bodyPassword.trim() === "";

export const missingFieldsText = (missing: string[]) => (missing.length === 0 ? "" : `请先填写：${missing.join("、")}。`);

// The timeout input as a base-10 integer; null when it must not be stored.
export function parseTimeoutInput(text: string): number | null {
  const value = Number.parseInt(text, 10);
  return Number.isFinite(value) && value > 0 ? value : null;
}

export type ProbeStatus = "connected" | "failed" | "not-tested";

export function probeStatus(result: { ok: boolean } | null, error: string | null): ProbeStatus {
  if (result?.ok) return "connected";
  if (result || error) return "failed";
  return "not-tested";
}

// A secret sent to a server outside this machine over plain HTTP can be read
// on the way: such an address gets a warning before anything is sent.
export function sendsSecretsInTheClear(
  vesk: Pick<VeskSettings, "baseUrl" | "internalToken" | "bodyPassword">,
): boolean {
  if (vesk.internalToken.trim() === "" && vesk.bodyPassword.trim() === "") return false;
  const match = /^\s*http:\/\/(\[[^\]]*\]|[^/:?#]*)/i.exec(vesk.baseUrl);
  if (!match) return false;
  const host = match[1].toLowerCase();
  const loopback =
    host === "localhost" || host.endsWith(".localhost") || /^127\.\d+\.\d+\.\d+$/.test(host) || host === "[::1]";
  return !loopback;
}

// Where the access key and the request password are kept, in the user's words;
// `browser` says that the page is a browser tab of --serve-ui.
export function secretKeepingText(
  keeping: { kind: string; reason: string | null } | null,
  browser: boolean,
): { lasting: boolean; text: string } | null {
  if (!keeping) return null;
  if (keeping.kind === "secret-service") {
    return { lasting: true, text: "访问密钥和请求口令保存在桌面的密钥服务（Secret Service）中，重启后仍在。" };
  }
  if (browser) {
    return {
      lasting: false,
      text: "浏览器页面里填写的访问密钥和请求口令只保存在这次运行的 Kestrin 进程内存中，不写入本地存储或任何文件；Kestrin 退出或重启后需要重新填写。",
    };
  }
  const reason = keeping.reason ? `（${keeping.reason}）` : "";
  return {
    lasting: false,
    text: `这台电脑的桌面会话没有可用的密钥服务（Secret Service）${reason}，访问密钥和请求口令只保存在本次运行中；Kestrin 重启后需要重新填写。`,
  };
}
