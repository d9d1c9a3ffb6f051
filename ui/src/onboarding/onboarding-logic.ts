// The onboarding wizard's rules: its steps, the facts it reads from the
// runtime status, the texts of its progress and error pages, and the
// technical report a user can copy.
import { byteSizeText, speedText, transferPercent } from "../lib/format";
import { chooseRuntimeProfile } from "../lib/runtime-profile";
import type {
  ErrorCode,
  InstallProgress,
  ManagedRuntimeLogsSummary,
  ManagedRuntimeStatus,
  Pdf2zhStatus,
  Pdf2zhWorkerStatus,
  RuntimeProfileStatus,
} from "../lib/types";

export type Step = "vesk" | "installing-runtime" | "pdf" | "installing-pdf" | "welcome";

export function stepFrame(step: Step): { label: string; progress: number } {
  if (step === "vesk" || step === "installing-runtime") return { label: "步骤 1 / 3", progress: 33 };
  if (step === "pdf" || step === "installing-pdf") return { label: "步骤 2 / 3", progress: 66 };
  return { label: "步骤 3 / 3", progress: 100 };
}

export interface RuntimeFacts {
  selected: RuntimeProfileStatus | null;
  lightning: RuntimeProfileStatus | null;
  llama: RuntimeProfileStatus | null;
  modelSize: number | null;
  hardwareSupported: boolean;
  detecting: boolean;
  runtimeLabel: string;
  llamaAlternative: boolean;
}

export function runtimeFacts(
  status: ManagedRuntimeStatus | null,
  selectedProfileId: string | null,
  decisionModelSize: number | null,
  refreshing: boolean,
): RuntimeFacts {
  const entries = status?.profileStatuses ?? [];
  const selected = chooseRuntimeProfile(status, selectedProfileId);
  const lightning = entries.find((e) => e.profile.providerId === "vesk-lightning-contents") ?? null;
  const llama = entries.find((e) => e.profile.providerId === "llama-cpp-chat-completions") ?? null;
  const current = selected?.profile ?? status?.profile ?? null;
  const hardware = selected?.hardware ?? status?.hardware ?? null;
  return {
    selected,
    lightning,
    llama,
    modelSize: current?.modelSizeBytes ?? decisionModelSize ?? null,
    hardwareSupported: hardware?.supported === true,
    detecting: refreshing && !selected,
    runtimeLabel: current?.runtimeLabel ?? "VESK local runtime",
    llamaAlternative:
      current?.providerId === "vesk-lightning-contents" &&
      lightning?.hardware?.supported === true &&
      !!llama &&
      llama.state !== "unsupported",
  };
}

// "约 1.5 GB · 下载完成后无需再联网" for a size; without one, the second half.
export function sizeCaption(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0) return "下载完成后无需再联网";
  const mib = bytes / (1024 * 1024);
  const size = mib >= 1024 ? `约 ${(Math.floor((mib / 1024) * 10 + 0.5) / 10).toFixed(1)} GB` : `约 ${Math.floor(mib + 0.5)} MB`;
  return `${size} · 下载完成后无需再联网`;
}

const BUSY_SENTENCES: Record<string, string> = {
  verifying: "下载完成，正在校验文件完整性",
  extracting: "校验完成，正在解压并安装组件",
  "writing-manifest": "组件已解压，正在保存安装信息",
  preparing: "组件已安装，正在启动 PDF 引擎",
};

// The phases shown as a pulsing full bar with a sentence instead of bytes.
export const busySentence = (phase: string | undefined): string | null => (phase ? (BUSY_SENTENCES[phase] ?? null) : null);

// What the wizard shows as install progress: an install's progress as the
// back end reports it, or the layout worker's warm-up, which the wizard shows
// in the same place under a phase of its own ("preparing"). Members the
// wizard has not heard of yet may be left out.
export type ShownProgress = Partial<Omit<InstallProgress, "phase">> & { phase: string };

// What the warm-up progress reads of the layout worker's status.
export type WorkerWarmup = Pick<Pdf2zhWorkerStatus, "state"> &
  Partial<Pick<Pdf2zhWorkerStatus, "warmupStep" | "warmupTotalSteps" | "warmupLabel">>;

export function phaseCaption(
  progress: ShownProgress | null,
  captions: { downloading: string; fallback: string },
): string {
  if (progress?.message) return progress.message;
  switch (progress?.phase) {
    case "preflight":
      return "准备中…";
    case "downloading":
      return captions.downloading;
    case "verifying":
      return "校验文件完整性…";
    case "extracting":
      return "正在安装到本机…";
    case "writing-manifest":
      return "写入安装清单…";
    case "preparing":
      return "正在启动组件…";
    case "done":
      return "已完成";
    case "failed":
      return "出错了";
    case "cancelled":
      return "已取消";
    default:
      return captions.fallback;
  }
}

// "{percent}% · {done} / {total}", and " · {speed}/s" while it moves.
export function progressLine(progress: ShownProgress | null): { percent: number; text: string } {
  const done = progress?.bytesDone ?? 0;
  const total = progress?.bytesTotal ?? 0;
  const percent = transferPercent(done, total);
  let text = `${percent}% · ${byteSizeText(done)} / ${byteSizeText(total)}`;
  if ((progress?.speedBytesPerSec ?? 0) > 0) text += ` · ${speedText(progress?.speedBytesPerSec)}`;
  return { percent, text };
}

const CANCELLABLE = new Set(["preflight", "downloading", "verifying", "writing-manifest", "extracting"]);
export const canCancel = (progress: ShownProgress | null) => !!progress && CANCELLABLE.has(progress.phase);

// The warm-up shown as progress while the layout worker starts.
export function warmupProgress(worker: WorkerWarmup | null, seconds: number): ShownProgress {
  let message = "正在启动本机 PDF 处理进程";
  if (
    worker?.state === "starting" &&
    worker.warmupStep !== null &&
    worker.warmupStep !== undefined &&
    worker.warmupTotalSteps !== null &&
    worker.warmupTotalSteps !== undefined &&
    worker.warmupLabel
  ) {
    message = `第 ${worker.warmupStep}/${worker.warmupTotalSteps} 阶段：${worker.warmupLabel}`;
  }
  if (seconds > 0) message += ` · 已用 ${seconds} 秒`;
  return { phase: "preparing", bytesDone: 0, bytesTotal: 0, speedBytesPerSec: 0, lastError: null, message };
}

// A failure the wizard shows: its text and, when a command reported it, its
// code.
export interface Failure {
  text: string;
  code: ErrorCode | null;
}
export const failureOf = (text: string | null | undefined, code: ErrorCode | null = null): Failure | null =>
  text ? { text, code } : null;

// The first failure given is the one shown, unless it reports a cancellation.
export function shownFailure(...failures: (Failure | null)[]): Failure | null {
  const first = failures.find((failure) => failure !== null) ?? null;
  return first && first.code !== "cancelled" ? first : null;
}

const FALLBACK_SUMMARY = "安装没有完成。请重试，或复制错误信息发给开发者排查。";
// The local model server was launched and did not become ready: its log
// comes with the failure.
const START_FAILURES: ReadonlySet<ErrorCode> = new Set<ErrorCode>([
  "start-failed",
  "start-timed-out",
  "gpu-unavailable",
  "loopback-blocked",
]);

export function errorSummary(failure: Failure | null): string {
  if (!failure) return FALLBACK_SUMMARY;
  const text = failure.text;
  if (failure.code !== null && START_FAILURES.has(failure.code)) {
    return "本地翻译引擎启动没有完成。下面保留了可复制的错误信息，方便发给开发者排查。";
  }
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "" || line.startsWith("---")) continue;
    return line.length > 120 ? `${line.slice(0, 120).trimEnd()}…` : line;
  }
  return FALLBACK_SUMMARY;
}

export interface Trace {
  flow: string | null;
  lastAction: string | null;
  lastEventAt: string | null;
  installResult: string | null;
  startResult: string | null;
  probeResult: string | null;
  lastCaughtError: string | null;
}
export const emptyTrace: Trace = {
  flow: null,
  lastAction: null,
  lastEventAt: null,
  installResult: null,
  startResult: null,
  probeResult: null,
  lastCaughtError: null,
};

type Value = string | number | boolean | null | undefined;

export function runtimeDiagnostics(args: {
  step: Step;
  trace: Trace;
  flags: { isInstalling: boolean; isStarting: boolean; isProbing: boolean; isRefreshing: boolean };
  selected: RuntimeProfileStatus | null;
}): [string, Value][] {
  const { trace, flags, selected } = args;
  const profile = selected?.profile;
  const process = selected?.process;
  return [
    ["component", "managed-vesk"],
    ["onboardingStep", args.step],
    ["flow", trace.flow],
    ["lastAction", trace.lastAction],
    ["lastEventAt", trace.lastEventAt],
    ["installResult", trace.installResult],
    ["startResult", trace.startResult],
    ["probeResult", trace.probeResult],
    ["lastCaughtError", trace.lastCaughtError],
    ["isInstalling", flags.isInstalling],
    ["isStarting", flags.isStarting],
    ["isProbing", flags.isProbing],
    ["isRefreshing", flags.isRefreshing],
    ["statusState", selected?.state],
    ["statusMessage", selected?.message],
    ["runtimeProfile", profile?.id],
    ["provider", profile?.providerId],
    ["backend", profile?.backend],
    ["healthPath", profile?.healthPath],
    ["batchChatPath", profile?.batchChatPath],
    ["bindHost", profile?.bindHost],
    ["processPid", process?.pid],
    ["processBaseUrl", process?.baseUrl],
    ["processStartedAt", process?.startedAt],
    ["processCpuFallback", process?.cpuFallback],
    ["processLastError", process?.lastError],
    ["installPlanReady", selected?.installPlan?.ready],
    ["installPlanMessage", selected?.installPlan?.message],
    ["modelFile", selected?.paths?.modelFile],
    ["runtimeDir", selected?.paths?.runtimeDir],
    ["logsDir", selected?.paths?.logsDir],
  ];
}

export function packDiagnostics(args: {
  step: Step;
  trace: Trace;
  status: Pdf2zhStatus | null;
  worker: Pdf2zhWorkerStatus | null;
  warmupSeconds: number;
}): [string, Value][] {
  const { trace, status, worker } = args;
  return [
    ["component", "managed-pdf2zh"],
    ["onboardingStep", args.step],
    ["flow", trace.flow],
    ["lastAction", trace.lastAction],
    ["lastEventAt", trace.lastEventAt],
    ["lastCaughtError", trace.lastCaughtError],
    ["statusState", status?.state],
    ["statusMessage", status?.message],
    ["installPlanReady", status?.installPlan?.ready],
    ["installPlanMessage", status?.installPlan?.message],
    ["packDir", status?.paths?.packDir],
    ["bin", status?.paths?.bin],
    ["logsDir", status?.paths?.logsDir],
    ["workerState", worker?.state],
    ["workerMessage", worker?.message],
    ["workerImportMs", worker?.importMs],
    ["warmupStep", worker?.warmupStep],
    ["warmupTotalSteps", worker?.warmupTotalSteps],
    ["warmupLabel", worker?.warmupLabel],
    ["warmupElapsedSeconds", args.warmupSeconds],
  ];
}

export function technicalReport(args: {
  now: Date;
  progress: ShownProgress | null;
  diagnostics: [string, Value][];
  logs: ManagedRuntimeLogsSummary | null;
  error: string;
}): string {
  const lines = ["Kestrin onboarding error", `time: ${args.now.toISOString()}`];
  const p = args.progress;
  if (p) {
    lines.push(`phase: ${p.phase}`, `bytes: ${p.bytesDone ?? 0}/${p.bytesTotal ?? 0}`);
    if ((p.speedBytesPerSec ?? 0) > 0) lines.push(`speedBytesPerSec: ${p.speedBytesPerSec}`);
    if (p.message) lines.push(`progressMessage: ${p.message}`);
    if (p.lastError) lines.push(`progressLastError: ${p.lastError}`);
  }
  for (const [key, value] of args.diagnostics) {
    if (value === null || value === undefined || value === "") continue;
    lines.push(`${key}: ${value}`);
  }
  if (args.logs) {
    lines.push("", "runtimeLog:", `logFile: ${args.logs.logFile}`, `logMessage: ${args.logs.message}`);
    if (args.logs.logTail.length > 0) lines.push("--- tail ---", ...args.logs.logTail.slice(-80));
  }
  lines.push("", "error:", args.error);
  return lines.join("\n");
}

// The trace's form of a command result.
export const resultText = (value: unknown) => JSON.stringify(value ?? null);
