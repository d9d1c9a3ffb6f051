// What the workspace toolbar shows and allows, from the values the workspace
// view hands it.
import { formatPageRange, normalisePages, parsePageRange, selectionLabel } from "../lib/pages";
import type { KestrinTranslationFile } from "../lib/types";

export const PHASE_LABELS: Record<string, string> = {
  split: "正在准备页面",
  warmup: "准备翻译引擎",
  parse: "解析版面",
  translate: "翻译中",
  render: "生成 PDF",
};

export const phaseLabel = (phase: string) => PHASE_LABELS[phase] ?? phase;

export interface ToolbarFacts {
  isPdf: boolean;
  translationFile: Pick<KestrinTranslationFile, "status" | "segmentCount" | "completedSegments"> | null;
  sourceLang: string;
  targetLang: string;
  selectedPageCount: number;
  busyElsewhere: boolean;
  // Only the first blocks of the job are in yet (see store's activeJobWindowed).
  jobLoading?: boolean;
  runtimeUnavailable: boolean;
  runtimeUnavailableMessage?: string | null;
  pdfEngineUnavailable: boolean;
  pdfEngineUnavailableMessage?: string | null;
  pdfEngineWarming: boolean;
}

export function exportOffered(f: Pick<ToolbarFacts, "isPdf" | "translationFile">): boolean {
  if (!f.translationFile) return false;
  return f.isPdf || (f.translationFile.completedSegments ?? 0) > 0;
}

export function isComplete(f: Pick<ToolbarFacts, "isPdf" | "translationFile">): boolean {
  const file = f.translationFile;
  if (!file) return false;
  if (f.isPdf) return file.status === "translated";
  return (file.segmentCount ?? 0) > 0 && (file.completedSegments ?? 0) >= (file.segmentCount ?? 0);
}

// The reason the main action is blocked, shown as its tooltip; null when free.
export function blockingReason(f: ToolbarFacts): string | null {
  if (f.sourceLang === f.targetLang) return "原文与译文语言不能相同";
  if (f.jobLoading) return "文档仍在载入";
  if (f.busyElsewhere) return "另一个文件正在翻译";
  if (f.runtimeUnavailable) return f.runtimeUnavailableMessage || "本地翻译模型尚未就绪";
  if (f.isPdf && f.pdfEngineUnavailable) {
    return f.pdfEngineUnavailableMessage || "PDF 组件未安装，请在设置中安装后再翻译。";
  }
  if (f.isPdf && f.pdfEngineWarming) return "PDF 引擎预热中，请稍候";
  if (f.isPdf && f.selectedPageCount === 0) return "请选择页面";
  return null;
}

// The selection label where the toolbar uses it: only with pages selected and
// a known page count, else the word "页面".
export function pagesWord(pages: readonly number[], pageCount: number): string {
  const selected = normalisePages(pages, pageCount);
  if (selected.length === 0 || pageCount <= 0) return "页面";
  return selectionLabel(selected, pageCount);
}

export function selectionBadge(pages: readonly number[], pageCount: number): string {
  if (pageCount <= 0) return "等待页数";
  const selected = normalisePages(pages, pageCount);
  const label = selectionLabel(selected, pageCount);
  return selected.length === pageCount ? label : `${label} · 共 ${pageCount} 页`;
}

// Minutes and seconds, minutes not capped: 2 h 5 min 7 s reads 125:07.
export function formatElapsed(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}

// The page field's text when committed: the page to go to, or null to return
// the field to the current page.
export function committedPage(text: string, pageCount: number): number | null {
  if (pageCount <= 0) return null;
  const value = text === "" ? 0 : Number(text);
  if (!Number.isInteger(value)) return null;
  return Math.min(Math.max(value, 1), pageCount);
}

// What the workspace says once an export is written.
export const exportedNotice = (path: string) => `已导出到 ${path}`;

// The page-range field's text once the selection has changed: kept while it
// still names the selected pages, else the selection itself, so the field
// never names other pages than the chip and the button.
export function rangeFieldText(text: string, selected: readonly number[], pageCount: number): string {
  const wanted = normalisePages(selected, pageCount);
  const typed = parsePageRange(text);
  const same = typed.length === wanted.length && typed.every((page, i) => page === wanted[i]);
  if (same) return text;
  return wanted.length === 0 ? "" : formatPageRange(wanted);
}
