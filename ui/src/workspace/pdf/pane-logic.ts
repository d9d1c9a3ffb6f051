// The PDF page pane's rules that need no React: image widths, the merge of a
// page event into the page state, which page the run works on, what each
// page side shows, and the page map's geometry and selection.
import type { PdfPageProgressPayload, PdfPageTranslation, PdfPageTranslationState, PdfTranslationRun } from "../../lib/types";
import { normalisePages } from "../../lib/pages";
import type { PdfRunProgress } from "../../store/app-store";

// Width over height of a page whose image has not arrived yet (A4).
export const DEFAULT_ASPECT_RATIO = 1 / 1.4142;
// Beyond this many run pages, translated pages wait for the run's end before
// they are drawn, so a long run does not compete with its own previews.
export const LARGE_RUN_PAGES = 30;
export const LIST_OVERSCAN = 1;
export const MAP_ROW_HEIGHT = 34;
export const MAP_OVERSCAN = 8;
export const MAP_OPEN_DELAY_MS = 100;
export const MAP_CLOSE_DELAY_MS = 180;
export const MAP_PREVIEW_DELAY_MS = 120;
export const THUMBNAIL_WIDTH = 256;

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);

// One column of the pane: half of what is left beside the margins, never
// narrower than 240 pixels; 0 before the pane has been measured.
export function columnWidth(paneWidth: number): number {
  if (!Number.isFinite(paneWidth) || paneWidth <= 0) return 0;
  return Math.max((paneWidth - 96) / 2, 240);
}

// The width page images are drawn at: the column in device pixels, in steps
// of 64 so that small resizes reuse cached images, between 720 and 1200.
export function renderWidth(paneWidth: number, devicePixelRatio: number): number {
  const column = columnWidth(paneWidth);
  if (column === 0) return 896;
  const ratio = Number.isFinite(devicePixelRatio) ? clamp(devicePixelRatio, 1, 2) : 1;
  const stepped = Math.ceil((column * ratio) / 64) * 64;
  return clamp(stepped, 720, 1200);
}

export const rowHeightEstimate = (column: number) => Math.ceil(column * 1.4142 + 24);

// The folder name of a language among a job's page files.
export function languageDir(code: string): string {
  const cleaned = code
    .trim()
    .replace(/[^A-Za-z0-9_-]+/g, "_")
    .replace(/^_+|_+$/g, "");
  return cleaned === "" ? "unknown" : cleaned;
}

export const pageArtifactPath = (lang: string, page: number) =>
  `translated-pages/${languageDir(lang)}/page-${String(page).padStart(4, "0")}.pdf`;

const EVENT_STATUSES = new Set(["pending", "queued", "translating", "translated", "failed"]);

// Whether a page event belongs to the job and language the pane shows; an
// event without a language counts for the pane's.
export function eventConcernsPane(event: Pick<PdfPageProgressPayload, "jobId" | "targetLang">, jobId: string, lang: string): boolean {
  if (event.jobId !== jobId) return false;
  return !event.targetLang || event.targetLang === lang;
}

// Folds one page event into the page state the pane keeps. `now` is the
// current time in milliseconds as text.
export function mergePageProgress(
  state: PdfPageTranslationState | null,
  event: PdfPageProgressPayload,
  paneLang: string,
  pageCount: number | null,
  now: string,
): PdfPageTranslationState {
  const pageNumber = event.pageNumber;
  const stored = state?.pages.find((page) => page.pageNumber === pageNumber);
  const status = (EVENT_STATUSES.has(event.status) ? event.status : "pending") as PdfPageTranslation["status"];
  const resultKind =
    event.resultKind ??
    stored?.resultKind ??
    (status === "translated" ? "translated" : status === "failed" ? "failed" : undefined);
  const hasArtifact = status === "translated" && resultKind !== "no_text";
  const lang = event.targetLang || paneLang;
  let translatedPdfPath: string | null;
  if (hasArtifact) translatedPdfPath = stored?.translatedPdfPath || pageArtifactPath(lang, pageNumber);
  else if (status === "translated") translatedPdfPath = null;
  else translatedPdfPath = stored?.translatedPdfPath ?? null;

  const entry: PdfPageTranslation = {
    pageNumber,
    status,
    resultKind,
    translatedPdfPath,
    sourceUnitCount: stored?.sourceUnitCount,
    translatedUnitCount: event.translatedUnitCount ?? stored?.translatedUnitCount,
    fallbackUnitCount: event.fallbackUnitCount ?? stored?.fallbackUnitCount,
    sourceChars: stored?.sourceChars,
    translatedChars: stored?.translatedChars,
    artifactVersion: hasArtifact ? (stored?.artifactVersion ?? now) : null,
    artifactCompression: hasArtifact ? (stored?.artifactCompression ?? "fast") : undefined,
    artifactBytes: hasArtifact ? stored?.artifactBytes : undefined,
    artifactCompressionError: hasArtifact ? stored?.artifactCompressionError : undefined,
    error: status === "failed" ? (stored?.error ?? "可重试") : null,
    updatedAt: now,
    lastRunId: event.runId,
  };
  const pages = [...(state?.pages ?? []).filter((page) => page.pageNumber !== pageNumber), entry].sort(
    (a, b) => a.pageNumber - b.pageNumber,
  );
  return {
    schemaVersion: state?.schemaVersion ?? 2,
    sourcePageCount: state?.sourcePageCount || pageCount || Math.max(pageNumber, 1),
    targetLang: state?.targetLang || paneLang,
    pages,
  };
}

// The pages of the running run, else the selected pages.
export function runPages(activePages: readonly number[], selectedPages: readonly number[]): number[] {
  const active = normalisePages(activePages, 0);
  return active.length > 0 ? active : normalisePages(selectedPages, 0);
}

export const isLargeRun = (isTranslating: boolean, pages: readonly number[]) =>
  isTranslating && pages.length > LARGE_RUN_PAGES;

// The page the run is working on: the first run page the back end reports as
// being translated, else the first one not done yet, else the run progress's
// current page taken as a position among the run pages.
export function pageInWork(
  isTranslating: boolean,
  pages: readonly number[],
  byNumber: ReadonlyMap<number, Pick<PdfPageTranslation, "status">>,
  progress: Pick<PdfRunProgress, "currentPage"> | null,
): number | null {
  if (!isTranslating) return null;
  const status = (page: number) => byNumber.get(page)?.status;
  const translating = pages.find((page) => status(page) === "translating");
  if (translating !== undefined) return translating;
  const open = pages.find((page) => status(page) !== "translated" && status(page) !== "failed");
  if (open !== undefined) return open;
  const position = progress?.currentPage;
  if (position != null && position >= 1 && position <= pages.length) return pages[position - 1];
  return null;
}

export type PageActivity = "translating" | "queued" | "translated" | "failed" | "pending";

export function pageActivity(
  page: number,
  status: string | undefined,
  inWork: number | null,
  isTranslating: boolean,
  runPageSet: ReadonlySet<number>,
): PageActivity {
  if (status === "failed" || status === "translated") return status;
  if (page === inWork || status === "translating") return "translating";
  if (status === "queued" || (isTranslating && runPageSet.has(page))) return "queued";
  return "pending";
}

// A translated page gets a new version whenever its file or time changes, so
// a page translated again is fetched again.
export function translatedRenderVersion(entry: PdfPageTranslation | undefined, page: number): string {
  if (!entry || entry.status !== "translated") return "pending";
  if (entry.resultKind === "no_text") return `${page}:no_text:${entry.updatedAt ?? ""}`;
  return `${page}:${entry.translatedPdfPath ?? ""}:${entry.updatedAt || "translated"}`;
}

// The line under a translated side that is not (yet) an image.
export function translatedStatusText(
  page: number,
  entry: PdfPageTranslation | undefined,
  activity: PageActivity,
  largeRun: boolean,
): string | null {
  if (activity === "translating") return null;
  if (activity === "queued") return `等待第 ${page} 页译文`;
  if (entry?.status === "translated") {
    if (entry.resultKind === "no_text") return `第 ${page} 页无可提取文本`;
    if (entry.resultKind === "partial") return `第 ${page} 页部分内容保留原文`;
    if (largeRun) return `第 ${page} 页已完成，预览将在本次结束后加载`;
    return `加载第 ${page} 页译文...`;
  }
  if (entry?.status === "failed") return `失败原因：${entry.error || "可重试"}`;
  return null;
}

export function partialNotice(entry: PdfPageTranslation | undefined): string | null {
  if (entry?.status !== "translated" || entry.resultKind !== "partial") return null;
  return `${entry.translatedUnitCount ?? 0} 个单元已翻译，${entry.fallbackUnitCount ?? 0} 个保留原文`;
}

const PANE_PHASES: Record<string, string> = {
  parse: "正在分析版面",
  translate: "正在翻译",
  render: "正在生成 PDF",
};

export interface EmptyPaneFacts {
  extractionStatus?: string | null;
  isTranslating: boolean;
  progress: Pick<PdfRunProgress, "phase" | "percent"> | null;
  pdfError: string | null;
  translationFileStatus?: string | null;
  segmentCount: number;
  completedSegments: number;
  failedSegments: number;
}

// What an empty pane says once it knows the document has no page to show.
export function emptyPaneText(f: EmptyPaneFacts): string {
  const extraction = f.extractionStatus ?? "done";
  if (extraction === "pending") return "PDF 正在解析，请稍候...";
  if (extraction === "failed") return "PDF 解析失败，请重新导入。";
  if (f.isTranslating) {
    if (!f.progress) return "正在生成翻译后 PDF...";
    const label = PANE_PHASES[f.progress.phase] ?? f.progress.phase;
    return f.progress.percent != null ? `${label} ${f.progress.percent}%` : label;
  }
  if (f.pdfError) return `生成失败：${f.pdfError}`;
  if (f.translationFileStatus === "translated") return "正在加载译文 PDF...";
  if (f.segmentCount === 0) return "等待翻译。Kestrin 将保留 PDF 版面并生成译文 PDF。";
  if (f.completedSegments >= f.segmentCount && f.failedSegments === 0) return "等待生成翻译后 PDF...";
  if (f.completedSegments === 0) return `等待翻译。共 ${f.segmentCount} 段，点击「翻译全部」开始。`;
  return `翻译部分完成 (${f.completedSegments} / ${f.segmentCount})，继续翻译以生成完整译文 PDF。`;
}

// The page whose row's middle lies nearest the middle of the viewport; the
// earlier row wins a tie.
export function nearestPage(
  rows: readonly { index: number; start: number; size: number }[],
  scrollTop: number,
  viewportHeight: number,
): number | null {
  const middle = scrollTop + viewportHeight / 2;
  let best: { index: number; distance: number } | null = null;
  for (const row of rows) {
    const distance = Math.abs(row.start + row.size / 2 - middle);
    if (best === null || distance < best.distance || (distance === best.distance && row.index < best.index)) {
      best = { index: row.index, distance };
    }
  }
  return best === null ? null : best.index + 1;
}

// The page count a snapshot reports.
export function snapshotPageCount(snapshot: { summary?: { totalPages?: number }; pages?: { sourcePageCount?: number } }): number {
  return snapshot.summary?.totalPages || snapshot.pages?.sourcePageCount || 0;
}

export const isLiveRun = (run: Pick<PdfTranslationRun, "state"> | null | undefined) =>
  run?.state === "running" || run?.state === "pausing";

// Page map.
export type MapStatus = "translated" | "failed" | "translating" | "queued" | "none";

export function mapStatus(activity: PageActivity): MapStatus {
  return activity === "pending" ? "none" : activity;
}

export const MAP_STATUS_LABELS: Record<MapStatus, string> = {
  translated: "已翻译",
  failed: "翻译失败",
  translating: "翻译中",
  queued: "等待处理",
  none: "未翻译",
};

// The place of page `index` (from 0) on the collapsed track, in per cent of its height.
export function trackSegment(index: number, pageCount: number): { top: number; height: number } {
  if (pageCount <= 0) return { top: 0, height: 0 };
  return { top: (index / pageCount) * 100, height: Math.max(100 / pageCount, 0.12) };
}

export function trackDot(currentPage: number, pageCount: number): number {
  if (pageCount <= 0) return 1.5;
  return clamp(((currentPage - 0.5) / pageCount) * 100, 1.5, 98.5);
}

// Ticking or unticking a page; with Shift and an anchor every page between the
// two takes the same state.
export function tickPage(
  selected: readonly number[],
  page: number,
  checked: boolean,
  anchor: number | null,
  shift: boolean,
): number[] {
  const next = new Set(selected);
  const from = shift && anchor !== null ? Math.min(anchor, page) : page;
  const to = shift && anchor !== null ? Math.max(anchor, page) : page;
  for (let p = from; p <= to; p += 1) {
    if (checked) next.add(p);
    else next.delete(p);
  }
  return [...next].sort((a, b) => a - b);
}
