// The one way views run segment translations: pick the segments, start the
// back-end run through the command of the chosen protocol, follow it by
// polling its status, report finished and failed segments and saved files to
// the host, and stop it on request.
import {
  cancelVeskTranslationRun,
  getVeskTranslationRunStatus,
  startVeskLlamaCppChatRun,
  startVeskMobileBatchChatRun,
  startVeskTranslationRun,
  type TranslationRunRequest,
} from "./commands";
import { connectionRequest, selectProvider, type ConnectionSettings, type TranslationProvider } from "./provider";
import type { KestrinTranslationFile, Segment, TranslationSegment } from "./types";

export const STATUS_POLL_MS = 300;
export const STATUS_ATTEMPTS = 5;

export interface EngineSettings extends ConnectionSettings {}

// Whether translation buttons may be offered at all.
export function engineReady(settings: EngineSettings, managedRuntimeReady: boolean): boolean {
  if (!(settings.timeoutMs > 0)) return false;
  if (settings.providerPreference === "local") return managedRuntimeReady;
  return [settings.baseUrl, settings.endpoint, settings.internalToken, settings.bodyPassword].every(
    (value) => (value ?? "").trim() !== "",
  );
}

export function batchSizeFor(provider: Pick<TranslationProvider, "id">): number {
  return provider.id === "vesk-lightning-contents" ? 100 : 16;
}

export interface RunTarget {
  id: string;
  order: number;
  sourceText: string;
}

// The segments a run translates. With "all" every translatable segment is
// taken; with a list of statuses only those whose translation has one of them.
export function runTargets(
  sourceSegments: readonly Segment[],
  translationSegments: readonly TranslationSegment[],
  statuses: "all" | readonly string[],
): RunTarget[] {
  const statusById = new Map<string, string>();
  for (const segment of translationSegments) statusById.set(segment.sourceSegmentId, segment.status);
  return sourceSegments
    .filter((segment) => {
      if ((segment.sourceText ?? "").trim() === "") return false;
      const translated = statusById.get(segment.id);
      if (segment.status === "skipped" || translated === "skipped") return false;
      if (statuses === "all") return true;
      return translated !== undefined && statuses.includes(translated);
    })
    .map((segment) => ({ id: segment.id, order: segment.order ?? 0, sourceText: segment.sourceText }))
    .sort((a, b) => a.order - b.order);
}

export type RunOutcome = "noop" | "completed" | "failed" | "stopped";

export interface RunRequest extends ConnectionSettings {
  sourceLang: string;
  targetLang: string;
}

// The request settings every view hands the run client: the connection the
// user chose and the language pair of the run, as the caller decided them.
export function runRequest(settings: ConnectionSettings, sourceLang: string, targetLang: string): RunRequest {
  return { ...connectionRequest(settings), providerPreference: settings.providerPreference, sourceLang, targetLang };
}

export interface SavedTranslationFile {
  translationFile: KestrinTranslationFile;
  segments: TranslationSegment[];
}

export interface RunOptions {
  jobId: string;
  translationFile: KestrinTranslationFile;
  targets: readonly RunTarget[];
  request: RunRequest;
  provider?: TranslationProvider;
  batchSize: number;
  cancelPromise?: Promise<unknown>;
  onBatchCompleted?: (ids: string[]) => void;
  onBatchFailed?: (ids: string[]) => void;
  onTranslationFileSaved?: (saved: SavedTranslationFile) => void;
  // The back end's own words for a run that ended "failed" (the request's
  // error, say a refused connection).
  onRunFailed?: (message: string) => void;
  // Tests shorten the waits; the interface always uses the real clock.
  sleep?: (ms: number) => Promise<void>;
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// "run-" + milliseconds + "-" + up to six base-36 characters.
export function newRunId(prefix = "run"): string {
  return `${prefix}-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
}

function startCommand(id: TranslationProvider["id"]) {
  if (id === "vesk-mobile-batch-chat") return startVeskMobileBatchChatRun;
  if (id === "llama-cpp-chat-completions") return startVeskLlamaCppChatRun;
  return startVeskTranslationRun;
}

interface StartState {
  settled: boolean;
  failure: { error: unknown } | null;
}

// The back end registers a run only once its start command has read and saved
// the run's translation file, which a slow disk can make take longer than the
// retries below; a failed read while the start is still pending therefore
// does not count, and a start that failed meanwhile answers with its own error.
async function readStatus(runId: string, sleep: (ms: number) => Promise<void>, start: StartState) {
  let failedAttempts = 0;
  for (;;) {
    try {
      return await getVeskTranslationRunStatus(runId);
    } catch (error) {
      if (start.failure) throw start.failure.error;
      if (!start.settled) {
        await sleep(STATUS_POLL_MS);
        continue;
      }
      failedAttempts += 1;
      if (failedAttempts >= STATUS_ATTEMPTS) throw error;
      await sleep(STATUS_POLL_MS);
    }
  }
}

export async function runTranslation(options: RunOptions): Promise<RunOutcome> {
  if (options.targets.length === 0) return "noop";
  const sleep = options.sleep ?? realSleep;
  const runId = newRunId();
  const provider =
    options.provider ?? selectProvider(options.request, false, null, null, null);
  const ids = options.targets.map((target) => target.id);
  const request: TranslationRunRequest = {
    runId,
    jobId: options.jobId,
    translationFileId: options.translationFile.id,
    sourceSegmentIds: ids,
    baseUrl: provider.baseUrl,
    timeoutMs: provider.timeoutMs,
    sourceLang: options.request.sourceLang,
    targetLang: options.request.targetLang,
    batchSize: options.batchSize,
  };
  if (provider.id === "vesk-lightning-contents") {
    request.endpoint = provider.endpoint ?? "";
    request.internalToken = provider.internalToken ?? "";
    request.bodyPassword = provider.bodyPassword ?? "";
  }

  // The start command answers only when the run has ended; the status poll
  // runs beside it and its failure is picked up at the next poll.
  const start: StartState = { settled: false, failure: null };
  const settled = startCommand(provider.id)(request).then(
    () => {
      start.settled = true;
    },
    (error: unknown) => {
      start.settled = true;
      start.failure = { error };
    },
  );

  let stopRequested = false;
  const cancel = () => cancelVeskTranslationRun(runId).catch(() => undefined);
  options.cancelPromise?.then(() => {
    stopRequested = true;
    void cancel();
  });

  const reportedDone = new Set<string>();
  const reportedFailed = new Set<string>();
  const fresh = (list: readonly string[] | undefined, seen: Set<string>) => {
    const out: string[] = [];
    for (const id of list ?? []) {
      if (seen.has(id)) continue;
      seen.add(id);
      out.push(id);
    }
    return out;
  };

  try {
    for (;;) {
      if (start.failure) throw start.failure.error;
      const status = await readStatus(runId, sleep, start);
      if (status.translationFile && status.segments) {
        options.onTranslationFileSaved?.({
          translationFile: status.translationFile as unknown as KestrinTranslationFile,
          segments: status.segments as unknown as TranslationSegment[],
        });
      }
      const done = fresh(status.completedSegmentIds, reportedDone);
      if (done.length > 0) options.onBatchCompleted?.(done);
      const failed = fresh(status.failedSegmentIds, reportedFailed);
      if (failed.length > 0) options.onBatchFailed?.(failed);
      if (status.state === "completed" || status.state === "failed" || status.state === "cancelled") {
        await settled;
        if (status.state === "failed" && status.message) options.onRunFailed?.(status.message);
        return status.state === "completed" ? "completed" : status.state === "failed" ? "failed" : "stopped";
      }
      if (stopRequested && status.state === "running") void cancel();
      await sleep(STATUS_POLL_MS);
    }
  } catch (error) {
    await settled;
    throw error;
  }
}

// 0 to 100, to the nearest whole number.
export function fileProgressPercent(file: Pick<KestrinTranslationFile, "segmentCount" | "completedSegments">): number {
  const total = file.segmentCount ?? 0;
  if (total <= 0) return 0;
  return Math.round(Math.min(100, ((file.completedSegments ?? 0) / total) * 100));
}

// What a failed run says: the usual advice, and the cause when the back end
// gave one.
export function failedRunText(cause: string | null | undefined): string {
  const advice = "翻译失败，请检查 API 配置或网络。";
  const detail = (cause ?? "").trim();
  return detail ? `${advice}原因：${detail}` : advice;
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return JSON.stringify(error);
}
