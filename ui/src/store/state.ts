// The store's shape: the settings that persist, the state a session builds up,
// the actions views call, and their starting values.
import type { StoreApi } from "zustand/vanilla";
import { proxyUrlWithPassword } from "./proxy";
import type {
  ErrorCode,
  InstallProgress,
  KestrinDocument,
  KestrinJobSummary,
  KestrinJobBundle,
  KestrinTranslationFile,
  KestrinTranslationFileBundle,
  ManagedRuntimeStatus,
  Pdf2zhWorkerStatus,
  Segment,
  TranslationRevision,
  TranslationSegment,
} from "../lib/types";

export type ThemeMode = "light" | "dark" | "system";
export type TranslationMode = "fast" | "balanced" | "coherent";

export interface VeskSettings {
  baseUrl: string;
  endpoint: string;
  internalToken: string;
  bodyPassword: string;
  timeoutMs: number;
  mode: TranslationMode;
  providerPreference: string;
  managedRuntimeProfileId: string | null;
}

export interface JobLangs {
  sourceLang: string;
  targetLang: string;
}

export interface PersistedSettings {
  themeMode: ThemeMode;
  vesk: VeskSettings;
  downloadProxy: { url: string };
  defaultTargetLang: string;
  langByJobId: Record<string, JobLangs>;
  activeJobId: string | null;
  activeFileId: string | null;
  activeFileIdByJobId: Record<string, string>;
  activeSourceFileId: string | null;
  activeTranslationFileId: string | null;
  activeSourceFileIdByJobId: Record<string, string>;
  activeTranslationFileIdBySourceKey: Record<string, string>;
}

export const PERSISTED_KEYS: (keyof PersistedSettings)[] = [
  "themeMode",
  "vesk",
  "downloadProxy",
  "defaultTargetLang",
  "langByJobId",
  "activeJobId",
  "activeFileId",
  "activeFileIdByJobId",
  "activeSourceFileId",
  "activeTranslationFileId",
  "activeSourceFileIdByJobId",
  "activeTranslationFileIdBySourceKey",
];

export const SECRET_FIELDS = ["internalToken", "bodyPassword"] as const;
export type SecretField = (typeof SECRET_FIELDS)[number];

export interface TranslationRunDescriptor {
  id: string;
  jobId: string;
  sourceFileId: string;
  translationFileId: string;
  scope: string;
  targetSegmentIds: string[];
  startedAt?: string;
}

export interface ActiveTranslationRun extends TranslationRunDescriptor {
  completedSegmentIds: string[];
  failedSegmentIds: string[];
  startedAt: string;
}

export interface PdfRunProgress {
  percent: number | null;
  currentPage: number | null;
  totalPages: number | null;
  completedPages: number | null;
  translatedChars: number | null;
  phase: string;
}

// The phase a run shows next. Every window of pages warms the engine up
// again; once the run has got past its own start, that reads as translating
// rather than as the engine being prepared anew.
export function nextPdfPhase(previous: string | null, next: string): string {
  const underWay = previous === "parse" || previous === "translate" || previous === "render";
  return next === "warmup" && underWay ? "translate" : next;
}

export interface PdfRunProgressUpdate {
  percent?: number | null;
  currentPage?: number | null;
  totalPages?: number | null;
  completedPages?: number | null;
  translatedChars?: number | null;
  phase: string;
}

export interface TransientState {
  jobs: KestrinJobSummary[];
  activeDocument: KestrinDocument | null;
  previewSegments: Segment[];
  translationFiles: KestrinTranslationFile[];
  translationSegments: TranslationSegment[];
  translationRevisions: TranslationRevision[];
  // The active job is held as a window of it (its first blocks and their
  // segments, see shell/open-job.ts) until its whole answer replaces it.
  // Meanwhile nothing may write from its segments: the segment actions below
  // refuse, and the workspace's writers wait.
  activeJobWindowed: boolean;
  activeTranslationRun: ActiveTranslationRun | null;
  pdfRunProgressByJobId: Record<string, PdfRunProgress>;
  pdfPreparedJobIds: string[];
  pdf2zhWorker: Pdf2zhWorkerStatus | null;
  managedRuntime: {
    status: ManagedRuntimeStatus | null;
    progress: InstallProgress | null;
    lastError: string | null;
    // The code of the last error when a command reported one.
    lastErrorCode: ErrorCode | null;
  };
  // The download proxy's password: kept in the credential store, never in
  // local storage and never in the proxy field (see store/proxy.ts).
  downloadProxyPassword: string;
}

export interface Actions {
  setDownloadProxyUrl(url: string): void;
  setDefaultTargetLang(code: string): void;
  setJobLangs(jobId: string, sourceLang: string, targetLang: string): void;
  setPdf2zhWorkerStatus(status: Pdf2zhWorkerStatus | null): void;
  setPdfPreparedJobIds(ids: string[]): void;
  setManagedRuntimeStatus(status: ManagedRuntimeStatus | null): void;
  setManagedRuntimeProgress(progress: InstallProgress | null): void;
  setManagedRuntimeError(error: string | null, code?: ErrorCode | null): void;
  setThemeMode(mode: ThemeMode): void;
  updateVeskConfig(partial: Partial<VeskSettings>): void;
  setTranslationMode(mode: TranslationMode): void;
  setJobList(jobs: KestrinJobSummary[]): void;
  setActiveJobId(jobId: string | null): void;
  setActiveFileId(fileId: string | null): void;
  setActiveJobSelection(jobId: string, fileId: string | null, translationFileId?: string | null): void;
  setActiveBundle(bundle: KestrinJobBundle): void;
  setActiveBundleWindow(bundle: KestrinJobBundle): void;
  refreshJobBundle(bundle: KestrinJobBundle): void;
  setActiveTranslationFileBundle(bundle: KestrinTranslationFileBundle): void;
  upsertTranslationFile(file: KestrinTranslationFile): void;
  clearActiveJob(): void;
  clearJobHistory(): void;
  updateActiveSegments(segments: Segment[]): void;
  updateActiveTranslationSegments(segments: TranslationSegment[]): void;
  beginTranslationFileSegmentTranslation(ids: string[]): TranslationSegment[];
  completeTranslationFileSegmentTranslation(ids: string[], texts: string[]): TranslationSegment[];
  failTranslationFileSegmentTranslation(ids: string[], message: string): TranslationSegment[];
  preparePreviewSegmentRetranslation(ids: string[]): Segment[];
  beginPreviewSegmentTranslation(ids: string[]): Segment[];
  completePreviewSegmentTranslation(ids: string[], texts: string[]): Segment[];
  failPreviewSegmentTranslation(ids: string[], message: string): Segment[];
  startTranslationRun(run: TranslationRunDescriptor): void;
  markTranslationRunCompleted(runId: string, ids: string[]): void;
  markTranslationRunFailed(runId: string, ids: string[]): void;
  finishTranslationRun(runId: string): void;
  setPdfRunProgress(jobId: string, progress: PdfRunProgressUpdate | null): void;
}

export type AppState = PersistedSettings & TransientState & Actions;

// The proxy address the install, update and pack commands receive: the stored
// address with its password put back.
export function effectiveDownloadProxyUrl(state: Pick<AppState, "downloadProxy" | "downloadProxyPassword">): string {
  return proxyUrlWithPassword(state.downloadProxy.url, state.downloadProxyPassword);
}

export function defaultVesk(): VeskSettings {
  return {
    baseUrl: "https://vesk.example.com",
    endpoint: "/v1/batch/completions",
    internalToken: "",
    bodyPassword: "",
    timeoutMs: 120000,
    mode: "balanced",
    providerPreference: "local",
    managedRuntimeProfileId: null,
  };
}

export function defaultSettings(): PersistedSettings {
  return {
    themeMode: "system",
    vesk: defaultVesk(),
    downloadProxy: { url: "" },
    defaultTargetLang: "zh-CN",
    langByJobId: {},
    activeJobId: null,
    activeFileId: null,
    activeFileIdByJobId: {},
    activeSourceFileId: null,
    activeTranslationFileId: null,
    activeSourceFileIdByJobId: {},
    activeTranslationFileIdBySourceKey: {},
  };
}

export function defaultTransient(): TransientState {
  return {
    jobs: [],
    activeDocument: null,
    previewSegments: [],
    translationFiles: [],
    translationSegments: [],
    translationRevisions: [],
    activeJobWindowed: false,
    activeTranslationRun: null,
    pdfRunProgressByJobId: {},
    pdfPreparedJobIds: [],
    pdf2zhWorker: null,
    managedRuntime: { status: null, progress: null, lastError: null, lastErrorCode: null },
    downloadProxyPassword: "",
  };
}

export const sourceKey = (jobId: string, sourceFileId: string) => `${jobId}:${sourceFileId}`;

export type AppStore = StoreApi<AppState>;
// How the action slices write and read the store.
export type StoreSet = AppStore["setState"];
export type StoreGet = AppStore["getState"];
