// Pure changes to the job records the store holds: a job summary's counts from
// its segments or translation files, the ordered job and translation-file
// lists, and a translation's status changes on a segment.
import type {
  KestrinJobBundle,
  KestrinJobSummary,
  KestrinSourceFile,
  KestrinTranslationFile,
  Segment,
  TranslationRevision,
  TranslationSegment,
} from "../lib/types";

export const nowMs = () => String(Date.now());

const COMPLETED = new Set(["done", "edited", "skipped"]);

// The status changes of a translation, the same for the preview's segments and
// for a translation file's: a translation that starts (or is prepared again)
// drops the old text and error, one that completes sets its text and drops the
// error, and one that fails keeps the text it had.
type Translatable = { status: string; translatedText?: string | null; error?: string | null };

export function withoutResult<S extends Translatable>(segment: S, status: "pending" | "translating"): S {
  const { translatedText: _t, error: _e, ...rest } = segment;
  return { ...rest, status } as S;
}

export function completed<S extends Translatable>(segment: S, text: string): S {
  const { error: _e, ...rest } = segment;
  return { ...rest, translatedText: text, status: "done" } as S;
}

export function failed<S extends Translatable>(segment: S, message: string): S {
  return { ...segment, status: "failed", error: message };
}

// `segments` with `change` applied to those named in `ids`; `change` gets the
// position of the segment's id in `ids` (where its text stands).
export function changeNamed<S>(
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

export function putTranslationFile(files: KestrinTranslationFile[], file: KestrinTranslationFile) {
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

export function bundleJob(bundle: KestrinJobBundle): KestrinJobSummary {
  let job = bundle.job;
  for (const file of bundle.translationFiles ?? []) job = translationFileIntoJob(job, file);
  return job;
}

export const loadedDataCleared = {
  activeDocument: null,
  previewSegments: [] as Segment[],
  translationFiles: [] as KestrinTranslationFile[],
  translationSegments: [] as TranslationSegment[],
  translationRevisions: [] as TranslationRevision[],
  activeJobWindowed: false,
};

export const selectionCleared = {
  activeJobId: null,
  activeFileId: null,
  activeSourceFileId: null,
  activeTranslationFileId: null,
  activeTranslationRun: null,
  ...loadedDataCleared,
};

export function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  const { [key]: _dropped, ...rest } = map;
  return rest;
}

export function unique(ids: string[]): string[] {
  return [...new Set(ids)];
}
