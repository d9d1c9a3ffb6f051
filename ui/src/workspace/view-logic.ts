// The workspace view's decisions that need no React: which run is the shown
// file's, what the PDF engine allows, which pages a request takes, when the
// background pre-parse goes out and which translation file another tab shows.
import { formatPageRange, isLargeSelection, normalisePages, parsePageRange } from "../lib/pages";
import type { KestrinJobSummary, KestrinTranslationFile, Pdf2zhWorkerStatus } from "../lib/types";
import type { ActiveTranslationRun } from "../store/app-store";
import { activePdfPagesText, engineBlockedText, type PackFacts } from "./workspace-logic";

export const PDF_NOT_INSTALLED = "PDF 组件未安装，请在设置中安装后再翻译。";
export const PDF_PACK_INSTALLING = "PDF 组件正在安装，安装完成后才能翻译。";
export const NO_PAGES_CHOSEN = "请选择要翻译的页面。";

// The run of the file shown, or null when the store's run (if any) is another
// file's.
export function ownRunOf(
  run: ActiveTranslationRun | null,
  jobId: string | null,
  sourceFileId: string | null,
): ActiveTranslationRun | null {
  return run && jobId && sourceFileId && run.jobId === jobId && run.sourceFileId === sourceFileId ? run : null;
}

// The segment count the toolbar shows for a file: a window of the job holds
// only some of its segments, so then the job summary's count is the file's.
export function fileSegmentCount(
  windowed: boolean,
  job: Pick<KestrinJobSummary, "sourceFiles"> | null,
  sourceFileId: string | null,
  loadedCount: number,
): number {
  if (!windowed) return loadedCount;
  return job?.sourceFiles?.find((file) => file.id === sourceFileId)?.segmentCount ?? loadedCount;
}

export interface EngineFacts {
  unavailable: boolean;
  message: string;
  warming: boolean;
}

// The PDF engine's availability, from the pack status once known, else from
// the worker; an install under way holds runs back until it ends.
export function engineFacts(
  isPdf: boolean,
  packInstalling: boolean,
  packStatus: PackFacts | null,
  worker: Pick<Pdf2zhWorkerStatus, "state" | "message"> | null,
): EngineFacts {
  const unavailable =
    isPdf && (packInstalling || (packStatus ? packStatus.state === "not-installed" : worker?.state === "not-installed"));
  const message = packInstalling
    ? PDF_PACK_INSTALLING
    : engineBlockedText(packStatus, worker?.message ?? null, PDF_NOT_INSTALLED);
  return { unavailable, message, warming: !unavailable && worker?.state === "starting" };
}

// A page number moved into 1..count.
export function clampPage(page: number, count: number): number {
  return Math.min(Math.max(page, 1), Math.max(count, 1));
}

// Every page of a document, 1..count.
export const allPages = (count: number): number[] => Array.from({ length: count }, (_, i) => i + 1);

// The pages a translate click asks for: the selection, or else every page.
export const pagesToTranslate = (selected: readonly number[], count: number): number[] =>
  selected.length > 0 ? [...selected] : allPages(count);

// A page request large enough to ask before it runs.
export interface PendingLargeRequest {
  pages: number[];
  // Of those, the pages the run will translate (the others are done).
  remaining: number;
  pageCount: number;
  force: boolean;
  targetLang: string;
  sourceLang: string;
}

// The question a request of `pages` (normalised, not empty) asks first, or
// null when it runs at once: it counts the pages the run will translate.
export function largeRequest(
  pages: number[],
  remaining: number,
  pageCount: number,
  force: boolean,
  targetLang: string,
  sourceLang: string,
): PendingLargeRequest | null {
  if (!isLargeSelection(remaining)) return null;
  const count = pageCount > 0 ? pageCount : Math.max(...pages);
  return { remaining, pages, pageCount: count, force, targetLang, sourceLang };
}

// The pages the page pane marks as running: those of the shown file's run
// ("pdf-pages:1-3,5"), else the selection.
export function activePages(runTargetIds: readonly string[] | null, selected: number[]): number[] {
  const text = runTargetIds ? activePdfPagesText(runTargetIds) : null;
  return text !== null ? parsePageRange(text) : selected;
}

export interface PreparseInput {
  isPdf: boolean;
  jobId: string | null;
  pageCount: number;
  selectedPages: readonly number[];
  runActive: boolean;
  engineUnavailable: boolean;
  sourceLang: string;
  targetLang: string;
  providerId: string;
}

export interface PreparsePlan {
  jobId: string;
  range: string;
  key: string;
  // Milliseconds to wait: a selection that changes within the same job waits
  // until the user stops changing it; the first of a job goes out at once.
  delay: number;
}

// Whether the selected pages are pre-parsed in the background, and how: not
// while a run is on or the engine is missing, nor again for the same pages,
// languages and provider.
export function preparsePlan(
  input: PreparseInput,
  lastKey: string | null,
  lastJobId: string | null,
): PreparsePlan | null {
  const { jobId, pageCount, selectedPages } = input;
  if (!input.isPdf || !jobId || pageCount <= 0 || selectedPages.length === 0) return null;
  if (input.runActive || input.engineUnavailable) return null;
  const pages = normalisePages([...selectedPages], pageCount);
  if (pages.length === 0) return null;
  const range = formatPageRange(pages);
  const key = [jobId, range, input.sourceLang, input.targetLang, input.providerId].join("|");
  if (key === lastKey) return null;
  return { jobId, range, key, delay: lastJobId === jobId ? 750 : 0 };
}

// The translation file another tab of the job shows: the one chosen for that
// file before, else the first the job has for it; null when it has none.
export function translationFileForTab(
  files: readonly KestrinTranslationFile[],
  rememberedId: string | undefined,
  fileId: string,
): KestrinTranslationFile | null {
  return (
    files.find((file) => file.id === rememberedId && file.sourceFileId === fileId) ??
    files.find((file) => file.sourceFileId === fileId) ??
    null
  );
}

// Whether the plain-text source may be edited: a single text file, nothing
// translating and the whole job in.
export function sourceEditAllowed(
  format: string | null | undefined,
  fileCount: number,
  busy: boolean,
  windowed: boolean,
): boolean {
  return format === "txt" && fileCount === 1 && !busy && !windowed;
}
