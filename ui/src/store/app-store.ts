// The one application store: settings, selection, the loaded job, the live text
// run, PDF progress and the last known worker and runtime status. Views read
// fields and change the store only through its actions.
import { createStore, type StoreApi } from "zustand/vanilla";
import { proxyHasUser, proxyUrlWithPassword, splitProxyPassword } from "./proxy";
import { useStore } from "zustand";
import type {
  ErrorCode,
  InstallProgress,
  KestrinDocument,
  KestrinJobBundle,
  KestrinJobSummary,
  KestrinSourceFile,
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

function defaultTransient(): TransientState {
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

const nowMs = () => String(Date.now());

const COMPLETED = new Set(["done", "edited", "skipped"]);

// The status changes of a translation, the same for the preview's segments and
// for a translation file's: a translation that starts (or is prepared again)
// drops the old text and error, one that completes sets its text and drops the
// error, and one that fails keeps the text it had.
type Translatable = { status: string; translatedText?: string | null; error?: string | null };

function withoutResult<S extends Translatable>(segment: S, status: "pending" | "translating"): S {
  const { translatedText: _t, error: _e, ...rest } = segment;
  return { ...rest, status } as S;
}

function completed<S extends Translatable>(segment: S, text: string): S {
  const { error: _e, ...rest } = segment;
  return { ...rest, translatedText: text, status: "done" } as S;
}

function failed<S extends Translatable>(segment: S, message: string): S {
  return { ...segment, status: "failed", error: message };
}

// `segments` with `change` applied to those named in `ids`; `change` gets the
// position of the segment's id in `ids` (where its text stands).
function changeNamed<S>(
  segments: S[],
  idOf: (segment: S) => string,
  ids: string[],
  change: (segment: S, index: number) => S,
): S[] {
  const wanted = new Map(ids.map((id, index) => [id, index]));
  return segments.map((segment) => {
    const index = wanted.get(idOf(segment));
    return index === undefined ? segment : change(segment, index);
  });
}

// Recomputes a job summary's counts and status from its segments.
export function withSegmentCounts(
  job: KestrinJobSummary,
  segments: Segment[],
  lastError?: string,
): KestrinJobSummary {
  const completed = segments.filter((s) => COMPLETED.has(s.status)).length;
  const failed = segments.filter((s) => s.status === "failed").length;
  const translating = segments.some((s) => s.status === "translating");
  let status = "ready";
  if (segments.length === 0) status = "ready";
  else if (translating) status = "translating";
  else if (failed > 0) status = "failed";
  else if (completed === segments.length) status = "completed";
  return {
    ...job,
    status,
    updatedAt: nowMs(),
    lastError: lastError ?? null,
    segmentCount: segments.length,
    completedSegments: completed,
    failedSegments: failed,
  };
}

// Puts a job first, drops its namesakes and sorts newest first (ties by id).
export function putJob(jobs: KestrinJobSummary[], job: KestrinJobSummary): KestrinJobSummary[] {
  const list = [job, ...jobs.filter((other) => other.id !== job.id)];
  return list.sort((a, b) => {
    if (a.createdAt !== b.createdAt) return a.createdAt < b.createdAt ? 1 : -1;
    if (a.id !== b.id) return a.id < b.id ? 1 : -1;
    return 0;
  });
}

function byUpdatedDesc(files: KestrinTranslationFile[]): KestrinTranslationFile[] {
  return [...files].sort((a, b) => (a.updatedAt === b.updatedAt ? 0 : a.updatedAt < b.updatedAt ? 1 : -1));
}

function putTranslationFile(files: KestrinTranslationFile[], file: KestrinTranslationFile) {
  return byUpdatedDesc([file, ...files.filter((other) => other.id !== file.id)]);
}

const isCount = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

// Folds one translation file's counts into its job.
export function translationFileIntoJob(job: KestrinJobSummary, file: KestrinTranslationFile): KestrinJobSummary {
  const sourceFiles = job.sourceFiles ?? [];
  const index = sourceFiles.findIndex((source) => source.id === file.sourceFileId);
  if (index < 0) return job;
  const updated: KestrinSourceFile = {
    ...sourceFiles[index],
    translationStatus: file.status,
    segmentCount: file.segmentCount ?? 0,
    completedSegments: file.completedSegments ?? 0,
    failedSegments: file.failedSegments ?? 0,
    translatingSegments: file.status === "translating" ? 1 : 0,
  };
  const files = sourceFiles.map((source, i) => (i === index ? updated : source));
  if (files.length > 1 && !files.every((source) => isCount(source.segmentCount))) {
    return { ...job, sourceFiles: files };
  }
  let segmentCount = 0;
  let completed = 0;
  let failed = 0;
  if (files.length === 1 && !isCount(files[0].segmentCount)) {
    segmentCount = file.segmentCount ?? 0;
    completed = file.completedSegments ?? 0;
    failed = file.failedSegments ?? 0;
  } else {
    for (const source of files) {
      segmentCount += source.segmentCount ?? 0;
      completed += source.completedSegments ?? 0;
      failed += source.failedSegments ?? 0;
    }
  }
  const translating = files.some((source) => source.translationStatus === "translating");
  let status = "ready";
  if (translating) status = "translating";
  else if (failed > 0) status = "failed";
  else if (segmentCount > 0 && completed === segmentCount) status = "completed";
  return {
    ...job,
    sourceFiles: files,
    segmentCount,
    completedSegments: completed,
    failedSegments: failed,
    status,
  };
}

function bundleJob(bundle: KestrinJobBundle): KestrinJobSummary {
  let job = bundle.job;
  for (const file of bundle.translationFiles ?? []) job = translationFileIntoJob(job, file);
  return job;
}

const loadedDataCleared = {
  activeDocument: null,
  previewSegments: [] as Segment[],
  translationFiles: [] as KestrinTranslationFile[],
  translationSegments: [] as TranslationSegment[],
  translationRevisions: [] as TranslationRevision[],
  activeJobWindowed: false,
};

const selectionCleared = {
  activeJobId: null,
  activeFileId: null,
  activeSourceFileId: null,
  activeTranslationFileId: null,
  activeTranslationRun: null,
  ...loadedDataCleared,
};

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  const { [key]: _dropped, ...rest } = map;
  return rest;
}

function unique(ids: string[]): string[] {
  return [...new Set(ids)];
}

export function createAppStore(initial: PersistedSettings = defaultSettings()): StoreApi<AppState> {
  return createStore<AppState>()((set, get) => {
    // Segments into the selected job: the list becomes the preview, and the
    // selected job's summary is recomputed from it.
    const segmentsIntoSelectedJob = (segments: Segment[], lastError?: string) => {
      const { activeJobId, jobs, activeJobWindowed } = get();
      // A window's segments are a part of the job: counts made from them would
      // be wrong, and they must never stand for the job's segments.
      if (activeJobWindowed) return;
      const job = jobs.find((entry) => entry.id === activeJobId);
      if (!job) {
        set({ previewSegments: segments });
        return;
      }
      set({ previewSegments: segments, jobs: putJob(jobs, withSegmentCounts(job, segments, lastError)) });
    };

    const changePreview = (ids: string[], change: (segment: Segment, index: number) => Segment, lastError?: string) => {
      if (get().activeJobWindowed) return get().previewSegments;
      const next = changeNamed(get().previewSegments, (segment) => segment.id, ids, change);
      segmentsIntoSelectedJob(next, lastError);
      return next;
    };

    // A translation file's segments are named by the source segment they translate.
    const changeTranslation = (ids: string[], change: (segment: TranslationSegment, index: number) => TranslationSegment) => {
      const next = changeNamed(get().translationSegments, (segment) => segment.sourceSegmentId, ids, change);
      set({ translationSegments: next });
      return next;
    };

    // Steps 2 and 3 of showing a bundle: the file and translation file to select.
    const bundleSelection = (bundle: KestrinJobBundle, job: KestrinJobSummary) => {
      const state = get();
      const files = bundle.document.files ?? [];
      const remembered = state.activeFileIdByJobId[job.id];
      const fileId = remembered && files.some((file) => file.id === remembered) ? remembered : (files[0]?.id ?? null);
      let translationFileId: string | null = null;
      if (fileId) {
        const key = sourceKey(job.id, fileId);
        const translationFiles = bundle.translationFiles ?? [];
        const rememberedTranslation = state.activeTranslationFileIdBySourceKey[key];
        if (rememberedTranslation && translationFiles.some((file) => file.id === rememberedTranslation)) {
          translationFileId = rememberedTranslation;
        } else {
          translationFileId = translationFiles.find((file) => file.sourceFileId === fileId)?.id ?? null;
        }
      }
      return { fileId, translationFileId };
    };

    const rememberFile = (jobId: string, fileId: string | null) => {
      const state = get();
      if (fileId) {
        return {
          activeFileIdByJobId: { ...state.activeFileIdByJobId, [jobId]: fileId },
          activeSourceFileIdByJobId: { ...state.activeSourceFileIdByJobId, [jobId]: fileId },
        };
      }
      return {
        activeFileIdByJobId: without(state.activeFileIdByJobId, jobId),
        activeSourceFileIdByJobId: without(state.activeSourceFileIdByJobId, jobId),
      };
    };

    // Shows a job's answer as the active job: the whole job, or a window of it.
    const showBundle = (bundle: KestrinJobBundle, windowed: boolean) => {
      const job = bundleJob(bundle);
      const { fileId, translationFileId } = bundleSelection(bundle, job);
      const state = get();
      set({
        jobs: putJob(state.jobs, job),
        ...(fileId ? rememberFile(job.id, fileId) : {}),
        activeJobId: job.id,
        activeFileId: fileId,
        activeSourceFileId: fileId,
        activeTranslationFileId: translationFileId,
        activeDocument: bundle.document,
        previewSegments: bundle.segments ?? [],
        translationFiles: bundle.translationFiles ?? [],
        translationRevisions: bundle.translationRevisions ?? [],
        translationSegments: [],
        activeJobWindowed: windowed,
      });
    };

    return {
      ...initial,
      ...defaultTransient(),

      setDownloadProxyUrl: (text) => {
        // A password typed into the address moves out of it; an address
        // without a user name has no password to keep.
        const { url, password } = splitProxyPassword(text.trim());
        const downloadProxyPassword = password ?? (proxyHasUser(url) ? get().downloadProxyPassword : "");
        set({ downloadProxy: { ...get().downloadProxy, url }, downloadProxyPassword });
      },
      setDefaultTargetLang: (code) => set({ defaultTargetLang: code }),
      setJobLangs: (jobId, sourceLang, targetLang) =>
        set({ langByJobId: { ...get().langByJobId, [jobId]: { sourceLang, targetLang } } }),
      setPdf2zhWorkerStatus: (status) => set({ pdf2zhWorker: status }),
      setPdfPreparedJobIds: (ids) => set({ pdfPreparedJobIds: unique(ids) }),
      setManagedRuntimeStatus: (status) => set({ managedRuntime: { ...get().managedRuntime, status } }),
      setManagedRuntimeProgress: (progress) => set({ managedRuntime: { ...get().managedRuntime, progress } }),
      setManagedRuntimeError: (lastError, code = null) =>
        set({ managedRuntime: { ...get().managedRuntime, lastError, lastErrorCode: lastError === null ? null : code } }),
      setThemeMode: (themeMode) => set({ themeMode }),
      updateVeskConfig: (partial) => set({ vesk: { ...get().vesk, ...partial } }),
      setTranslationMode: (mode) => set({ vesk: { ...get().vesk, mode } }),

      setJobList: (jobs) => {
        const state = get();
        const listed = new Map(jobs.map((job) => [job.id, job]));
        const fileMap: Record<string, string> = {};
        for (const [jobId, fileId] of Object.entries(state.activeFileIdByJobId)) {
          if (listed.has(jobId)) fileMap[jobId] = fileId;
        }
        for (const job of jobs) {
          const files = job.sourceFiles ?? [];
          const remembered = fileMap[job.id];
          if (!remembered || !files.some((file) => file.id === remembered)) {
            if (files.length > 0) fileMap[job.id] = files[0].id;
          }
        }
        if (state.activeJobId && listed.has(state.activeJobId)) {
          set({
            jobs,
            activeFileId: fileMap[state.activeJobId] ?? state.activeFileId,
            activeFileIdByJobId: fileMap,
          });
        } else {
          set({ jobs, activeFileIdByJobId: fileMap, ...selectionCleared });
        }
      },

      setActiveJobId: (jobId) => {
        const state = get();
        let fileId: string | null = null;
        if (jobId) {
          const job = state.jobs.find((entry) => entry.id === jobId);
          fileId = state.activeFileIdByJobId[jobId] ?? job?.sourceFiles?.[0]?.id ?? null;
        }
        const translationFileId =
          jobId && fileId ? (state.activeTranslationFileIdBySourceKey[sourceKey(jobId, fileId)] ?? null) : null;
        const changed = jobId !== state.activeJobId;
        set({
          activeJobId: jobId,
          activeFileId: fileId,
          activeSourceFileId: fileId,
          activeTranslationFileId: translationFileId,
          ...(changed ? loadedDataCleared : {}),
        });
      },

      setActiveFileId: (fileId) => {
        const state = get();
        const jobId = state.activeJobId;
        const remembered =
          jobId === null
            ? {}
            : fileId
              ? {
                  activeFileIdByJobId: { ...state.activeFileIdByJobId, [jobId]: fileId },
                  activeSourceFileIdByJobId: { ...state.activeSourceFileIdByJobId, [jobId]: fileId },
                }
              : {
                  activeFileIdByJobId: without(state.activeFileIdByJobId, jobId),
                  activeSourceFileIdByJobId: without(state.activeSourceFileIdByJobId, jobId),
                };
        const translationFileId =
          jobId && fileId ? (state.activeTranslationFileIdBySourceKey[sourceKey(jobId, fileId)] ?? null) : null;
        set({
          ...remembered,
          activeFileId: fileId,
          activeSourceFileId: fileId,
          activeTranslationFileId: translationFileId,
        });
      },

      setActiveJobSelection: (jobId, fileId, translationFileId = null) => {
        const state = get();
        let bySourceKey = state.activeTranslationFileIdBySourceKey;
        if (fileId) {
          const key = sourceKey(jobId, fileId);
          bySourceKey = translationFileId ? { ...bySourceKey, [key]: translationFileId } : without(bySourceKey, key);
        }
        const changed = jobId !== state.activeJobId;
        set({
          ...rememberFile(jobId, fileId),
          activeTranslationFileIdBySourceKey: bySourceKey,
          activeJobId: jobId,
          activeFileId: fileId,
          activeSourceFileId: fileId,
          activeTranslationFileId: translationFileId,
          ...(changed ? loadedDataCleared : {}),
        });
      },

      setActiveBundle: (bundle) => showBundle(bundle, false),
      setActiveBundleWindow: (bundle) => showBundle(bundle, true),

      refreshJobBundle: (bundle) => {
        const job = bundleJob(bundle);
        const state = get();
        const jobs = putJob(state.jobs, job);
        if (job.id !== state.activeJobId) {
          set({ jobs });
          return;
        }
        const { fileId, translationFileId } = bundleSelection(bundle, job);
        set({
          jobs,
          ...rememberFile(job.id, fileId),
          activeFileId: fileId,
          activeSourceFileId: fileId,
          activeTranslationFileId: translationFileId,
          activeDocument: bundle.document,
          previewSegments: bundle.segments ?? [],
          translationFiles: bundle.translationFiles ?? [],
          translationRevisions: bundle.translationRevisions ?? [],
          activeJobWindowed: false,
        });
      },

      setActiveTranslationFileBundle: (bundle) => {
        const state = get();
        const file = bundle.translationFile;
        const bySourceKey = state.activeJobId
          ? { ...state.activeTranslationFileIdBySourceKey, [sourceKey(state.activeJobId, file.sourceFileId)]: file.id }
          : state.activeTranslationFileIdBySourceKey;
        set({
          translationFiles: putTranslationFile(state.translationFiles, file),
          activeTranslationFileIdBySourceKey: bySourceKey,
          activeFileId: file.sourceFileId,
          activeSourceFileId: file.sourceFileId,
          activeTranslationFileId: file.id,
          translationSegments: bundle.segments,
        });
      },

      upsertTranslationFile: (file) => {
        const state = get();
        const job = state.jobs.find((entry) => entry.id === state.activeJobId);
        set({
          translationFiles: putTranslationFile(state.translationFiles, file),
          ...(job ? { jobs: putJob(state.jobs, translationFileIntoJob(job, file)) } : {}),
        });
      },

      clearActiveJob: () => set({ ...selectionCleared }),
      clearJobHistory: () =>
        set({
          ...selectionCleared,
          jobs: [],
          pdfPreparedJobIds: [],
          activeFileIdByJobId: {},
          activeSourceFileIdByJobId: {},
          activeTranslationFileIdBySourceKey: {},
        }),

      updateActiveSegments: (segments) => segmentsIntoSelectedJob(segments),
      updateActiveTranslationSegments: (segments) => set({ translationSegments: segments }),

      beginTranslationFileSegmentTranslation: (ids) =>
        changeTranslation(ids, (segment) => withoutResult(segment, "translating")),
      completeTranslationFileSegmentTranslation: (ids, texts) =>
        changeTranslation(ids, (segment, index) => completed(segment, texts[index])),
      failTranslationFileSegmentTranslation: (ids, message) =>
        changeTranslation(ids, (segment) => failed(segment, message)),

      preparePreviewSegmentRetranslation: (ids) => changePreview(ids, (segment) => withoutResult(segment, "pending")),
      beginPreviewSegmentTranslation: (ids) => changePreview(ids, (segment) => withoutResult(segment, "translating")),
      completePreviewSegmentTranslation: (ids, texts) =>
        changePreview(ids, (segment, index) => completed(segment, texts[index])),
      failPreviewSegmentTranslation: (ids, message) =>
        changePreview(ids, (segment) => failed(segment, message), message),

      startTranslationRun: (run) =>
        set({
          activeTranslationRun: {
            ...run,
            completedSegmentIds: [],
            failedSegmentIds: [],
            startedAt: run.startedAt ?? nowMs(),
          },
        }),
      markTranslationRunCompleted: (runId, ids) => {
        const run = get().activeTranslationRun;
        if (!run || run.id !== runId) return;
        const done = new Set(ids);
        set({
          activeTranslationRun: {
            ...run,
            completedSegmentIds: unique([...run.completedSegmentIds, ...ids]),
            failedSegmentIds: run.failedSegmentIds.filter((id) => !done.has(id)),
          },
        });
      },
      markTranslationRunFailed: (runId, ids) => {
        const run = get().activeTranslationRun;
        if (!run || run.id !== runId) return;
        set({ activeTranslationRun: { ...run, failedSegmentIds: unique([...run.failedSegmentIds, ...ids]) } });
      },
      finishTranslationRun: (runId) => {
        const state = get();
        const run = state.activeTranslationRun;
        if (!run || run.id !== runId) return;
        set({ activeTranslationRun: null, pdfRunProgressByJobId: without(state.pdfRunProgressByJobId, run.jobId) });
      },

      setPdfRunProgress: (jobId, progress) => {
        const state = get();
        if (progress === null) {
          set({ pdfRunProgressByJobId: without(state.pdfRunProgressByJobId, jobId) });
          return;
        }
        const previous = state.pdfRunProgressByJobId[jobId];
        const pick = (key: Exclude<keyof PdfRunProgress, "phase">) =>
          progress[key] !== undefined && progress[key] !== null ? progress[key]! : (previous?.[key] ?? null);
        set({
          pdfRunProgressByJobId: {
            ...state.pdfRunProgressByJobId,
            [jobId]: {
              percent: pick("percent"),
              currentPage: pick("currentPage"),
              totalPages: pick("totalPages"),
              completedPages: pick("completedPages"),
              translatedChars: pick("translatedChars"),
              phase: nextPdfPhase(previous?.phase ?? null, progress.phase),
            },
          },
        });
      },
    };
  });
}

export type AppStore = StoreApi<AppState>;

export function useAppStoreOf<T>(store: AppStore, selector: (state: AppState) => T): T {
  return useStore(store, selector);
}
