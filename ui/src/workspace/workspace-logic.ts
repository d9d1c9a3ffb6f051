// The workspace view's rules that need no React: derived values from the
// store, the runtime texts and the import road of a dropped path.
import { failureText, importKestrinDocumentFromPath, importKestrinProjectFromDirectory } from "../lib/commands";
import { selectProvider, type TranslationProvider } from "../lib/provider";
import { chooseRuntimeProfile, isProfileUsable } from "../lib/runtime-profile";
import type {
  ErrorCode,
  KestrinBlock,
  KestrinDocument,
  KestrinJobBundle,
  KestrinJobSummary,
  KestrinSourceFile,
  ManagedRuntimeStatus,
  PdfTranslationRun,
  TranslationSegment,
} from "../lib/types";
import type { DocumentStatus } from "../lib/document-status";
import type { ActiveTranslationRun, JobLangs, VeskSettings } from "../store/app-store";

// What a failed start of the local model tells the user, by the failure's
// code; without any failure text, that the runtime needs repair. `linux`: the
// profile runs on Linux, where a refused local connection is no Windows
// network policy and has no repair button.
export function startFailureText(
  error: string | null | undefined,
  code: ErrorCode | null | undefined,
  linux = false,
): string {
  if ((error ?? "").trim() === "") return "本地模型启动失败，请到设置页修复本地运行时。";
  if (code === "loopback-blocked") {
    return linux
      ? "Kestrin 无法连接本机上的本地翻译服务，请到设置页检查本机连接和本地运行时。"
      : "Windows 拦住了本机连接，请到设置页点击“修复连接并重试”。";
  }
  if (code === "start-timed-out") return "本地模型启动后没有响应，请到设置页检查本地运行时。";
  return "本地模型启动失败，请到设置页检查本地运行时。";
}

// Whether a PDF run ended by a cancellation, which is no failure to show.
export const runEndedCancelled = (run: Pick<PdfTranslationRun, "lastErrorCode">) =>
  run.lastErrorCode === "cancelled";

export interface RuntimeFacts {
  ready: boolean;
  unavailable: boolean;
  starting: boolean;
  message: string | null;
  // What went wrong in the back end's own words, shown under the message.
  detail: string | null;
  provider: TranslationProvider;
}

export const RUNTIME_NOT_INSTALLED =
  "本机还没有安装本地翻译模型。请到设置页安装本地运行时，或在设置中改用外部翻译 API。";
export const RUNTIME_NOT_INSTALLED_DETAIL =
  "没有图形界面的机器上，可按 README 的“The local model server on Linux”一节放好 llama-server 和模型文件，再回到这里。";
export const RUNTIME_STOPPED = "本地模型已停止。请到设置页启动本地运行时，或在设置中改用外部翻译 API。";
export const RUNTIME_STATUS_UNKNOWN = "无法读取本地运行时的状态，请到设置页检查本地运行时。";

// Whether the local model can translate now, and when not, whether it is on
// its way (a start in progress, or an installed runtime the main layout is
// about to start) or needs the user: not installed, stopped, failed or
// unsupported. Only the first counts as starting, so the toolbar never spins
// for a runtime nothing will start.
export function runtimeFacts(
  vesk: VeskSettings,
  status: ManagedRuntimeStatus | null,
  statusError: string | null = null,
): RuntimeFacts {
  const entry = chooseRuntimeProfile(status, vesk.managedRuntimeProfileId);
  const ready = isProfileUsable(entry);
  const unavailable = vesk.providerPreference === "local" && !ready;
  // A status without profile entries (unsupported hardware) speaks for itself.
  const shown = entry ?? (status?.state ? { state: status.state, message: status.message, process: status.process } : null);
  const state = shown?.state;
  const known = shown !== null;
  const starting =
    unavailable && (known ? state === "starting" || state === "installed" || state === "ready" : statusError === null);
  let message: string | null = null;
  let detail: string | null = null;
  const process = shown?.process as { lastError?: string | null; lastErrorCode?: ErrorCode | null } | null | undefined;
  const lastError = process?.lastError ?? null;
  const statusMessage = (shown?.message as string | null | undefined) ?? null;
  if (state === "failed") {
    message = startFailureText(lastError || statusMessage, process?.lastErrorCode, entry?.profile.platformOs === "linux");
    detail = lastError || statusMessage || null;
  } else if (state === "unsupported") {
    message = statusMessage;
  } else if (state === "not-installed") {
    message = RUNTIME_NOT_INSTALLED;
    detail = RUNTIME_NOT_INSTALLED_DETAIL;
  } else if (state === "stopped") {
    message = RUNTIME_STOPPED;
  } else if (!known && statusError !== null) {
    message = RUNTIME_STATUS_UNKNOWN;
    detail = statusError;
  }
  const provider = selectProvider(
    vesk,
    ready,
    entry?.profile.providerId,
    entry?.process?.baseUrl ?? null,
    entry?.profile.batchChatPath ?? null,
  );
  return { ready, unavailable, starting, message, detail, provider };
}

// An empty value or "auto" reads as English.
export function effectiveSourceLang(
  langs: JobLangs | undefined,
  document: Pick<KestrinDocument, "sourceLang"> | null,
): string {
  const value = langs?.sourceLang ?? document?.sourceLang ?? "";
  return !value || value === "auto" ? "en" : value;
}

// The target the user picked for the job, else the default one. A job whose
// source is already in the default target language (the welcome job: Chinese
// text made to be translated into English) takes its own target instead, so
// it never opens with one language on both sides and translating refused.
export function effectiveTargetLang(
  langs: JobLangs | undefined,
  defaultTargetLang: string,
  sourceLang: string,
  job: Partial<Pick<KestrinJobSummary, "targetLang">> | null,
): string {
  if (langs?.targetLang) return langs.targetLang;
  const own = job?.targetLang;
  return defaultTargetLang === sourceLang && own && own !== sourceLang ? own : defaultTargetLang;
}

export function sourceFileOf(document: KestrinDocument | null, sourceFileId: string | null): KestrinSourceFile | null {
  if (!document) return null;
  return document.files.find((file) => file.id === sourceFileId) ?? document.files[0] ?? null;
}

export type ImportRoad = "document" | "project";

// The text after the last "." decides: the three document formats import as a
// document, anything else (a folder included) as a project folder.
export function importRoad(path: string): ImportRoad {
  const dot = path.lastIndexOf(".");
  const suffix = dot < 0 ? "" : path.slice(dot + 1).toLowerCase();
  return ["txt", "md", "markdown", "pdf"].includes(suffix) ? "document" : "project";
}

// Imports dropped paths one after another, in their order; a failure is
// reported and the next path is still tried.
export async function importDroppedPaths(
  paths: readonly string[],
  onImported: (bundle: KestrinJobBundle) => void,
  onFailure: (text: string) => void,
): Promise<void> {
  for (const path of paths) {
    try {
      const bundle =
        importRoad(path) === "document"
          ? await importKestrinDocumentFromPath(path)
          : await importKestrinProjectFromDirectory(path);
      onImported(bundle);
    } catch (failure) {
      onFailure(failureText(failure, "导入失败"));
    }
  }
}

// The plain-text source of a file as the editor shows it: its blocks in order,
// separated by a blank line.
export function sourceEditText(blocks: readonly KestrinBlock[], fileId: string): string {
  return blocks
    .filter((block) => (block.fileId ?? "file-1") === fileId)
    .sort((a, b) => (a.order ?? 0) - (b.order ?? 0))
    .map((block) => block.sourceText)
    .join("\n\n");
}

// "pdf-pages:1-3,5" names the pages of a running PDF run.
export function activePdfPagesText(targetIds: readonly string[]): string | null {
  const id = targetIds.find((entry) => entry.startsWith("pdf-pages:"));
  return id ? id.slice("pdf-pages:".length) : null;
}

export const recordRunId = (prefix: string) =>
  `${prefix}-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;

// Why a translation file cannot be exported yet, in the words the export
// itself would refuse with, or null when it can: asked before the save dialog
// opens, so the user learns it at once instead of after choosing a place.
// Segments the file skips do not count; every other one must be done (or
// edited) and hold a translation.
export function translationExportBlocker(
  segments: readonly Pick<TranslationSegment, "status" | "translatedText">[],
): string | null {
  const counted = segments.filter((segment) => segment.status !== "skipped");
  if (counted.length === 0) return "当前译文文件没有可导出的译文。";
  if (counted.some((segment) => segment.status !== "done" && segment.status !== "edited")) {
    return "当前译文文件还没有完成翻译，不能导出。";
  }
  if (counted.some((segment) => (segment.translatedText ?? "").trim() === "")) {
    return "当前译文文件存在空译文，不能导出。";
  }
  return null;
}

// One file of a job as its tab shows it: the job summary's counts for that
// file, or the live run's when the run is translating it.
export function fileStatus(
  file: KestrinSourceFile,
  run: ActiveTranslationRun | null,
): { status: DocumentStatus; completed: number; total: number } {
  if (run && run.sourceFileId === file.id) {
    return { status: "running", completed: run.completedSegmentIds.length, total: run.targetSegmentIds.length };
  }
  const total = file.segmentCount ?? 0;
  const completed = file.completedSegments ?? 0;
  let status: DocumentStatus = "untranslated";
  if ((file.failedSegments ?? 0) > 0 || file.translationStatus === "failed") status = "failed";
  else if (file.translationStatus === "completed" || (total > 0 && completed >= total)) status = "completed";
  else if (completed > 0) status = "partial";
  return { status, completed, total };
}

// The segments of one source file (a segment without a file id belongs to
// the first file, as its block does).
export function segmentsOfFile<T extends { fileId?: string | null }>(segments: readonly T[], fileId: string | null): T[] {
  if (fileId === null) return [...segments];
  return segments.filter((segment) => (segment.fileId ?? "file-1") === fileId);
}

// What the workspace knows of the layout pack.
export interface PackFacts {
  state?: string;
  message?: string | null;
  paths?: { bin: string | null } | null;
}

// The tooltip of a PDF translate button held back by the pack. The pack's own
// status speaks of preparing it by clicking the translate button, which is
// disabled here: without the pack the workspace says where to install it, and
// a pack in place that needs an update says so in its own words.
export function engineBlockedText(pack: PackFacts | null, workerMessage: string | null, notInstalled: string): string {
  if (pack) return pack.paths?.bin && pack.message ? pack.message : notInstalled;
  return workerMessage || notInstalled;
}
