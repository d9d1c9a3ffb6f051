// Page numbers of a PDF job as the workspace and its toolbar handle them: the
// page range text the user types, the normalised selection, and the default and
// advancing selections after a run.

export const DEFAULT_SELECTION_THRESHOLD = 30;
export const DEFAULT_SELECTION_SIZE = 10;
export const LARGE_SELECTION = 50;

// Whole numbers from 1 to the page count (no upper bound without a count),
// without repeats, ascending.
export function normalisePages(pages: readonly number[], pageCount: number): number[] {
  const kept = pages.filter(
    (page) => Number.isInteger(page) && page >= 1 && (pageCount <= 0 || page <= pageCount),
  );
  return [...new Set(kept)].sort((a, b) => a - b);
}

// "5, 3-1" gives 1, 2, 3, 5. A range takes no spaces inside it, so "7 - 9"
// gives nothing; parts that are not positive whole numbers are ignored. The
// back end's reader of the run's page selection (parse_pdf_page_selection in
// src/pdf/page_state.h) is stricter on purpose: it refuses what this one
// skips, since the text it gets is what formatPageRange wrote. The table
// tests/pdf/files/page_range_cases.json, read by both sides' tests, shows
// where the two agree and where they differ.
export function parsePageRange(text: string): number[] {
  const pages: number[] = [];
  for (const raw of text.split(",")) {
    const part = raw.trim();
    if (part === "") continue;
    const range = /^(\d+)-(\d+)$/.exec(part);
    if (range) {
      const a = Number(range[1]);
      const b = Number(range[2]);
      for (let page = Math.min(a, b); page <= Math.max(a, b); page += 1) pages.push(page);
      continue;
    }
    if (/^\d+$/.test(part)) {
      const value = Number(part);
      if (value > 0) pages.push(value);
    }
  }
  return normalisePages(pages, 0);
}

// Pages 1, 2, 3, 5, 7, 8 are written "1-3,5,7-8".
export function formatPageRange(pages: readonly number[]): string {
  const sorted = normalisePages(pages, 0);
  const pieces: string[] = [];
  let i = 0;
  while (i < sorted.length) {
    let j = i;
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j] + 1) j += 1;
    pieces.push(i === j ? String(sorted[i]) : `${sorted[i]}-${sorted[j]}`);
    i = j + 1;
  }
  return pieces.join(",");
}

const range = (from: number, to: number) => Array.from({ length: Math.max(0, to - from + 1) }, (_, k) => from + k);

export function defaultSelection(pageCount: number): number[] {
  if (pageCount <= 0) return [];
  if (pageCount <= DEFAULT_SELECTION_THRESHOLD) return range(1, pageCount);
  return range(1, DEFAULT_SELECTION_SIZE);
}

export function nextSelection(pageCount: number, translated: readonly number[]): number[] {
  const done = new Set(translated);
  const untranslated = range(1, pageCount).filter((page) => !done.has(page));
  if (done.size === 0 || untranslated.length === 0) return defaultSelection(pageCount);
  return pageCount <= DEFAULT_SELECTION_THRESHOLD ? untranslated : untranslated.slice(0, DEFAULT_SELECTION_SIZE);
}

export function advanceSelection(pageCount: number, selected: readonly number[], translated: readonly number[]): number[] {
  if (selected.length === 0) return nextSelection(pageCount, translated);
  const done = new Set(translated);
  if (selected.some((page) => !done.has(page))) return [...selected];
  const untranslated = range(1, pageCount).filter((page) => !done.has(page));
  if (untranslated.length === 0) return [...selected];
  const last = Math.max(...selected);
  const after = untranslated.filter((page) => page > last);
  const before = untranslated.filter((page) => page <= last);
  return [...after, ...before].slice(0, selected.length);
}

export function selectionLabel(pages: readonly number[], pageCount: number): string {
  const sorted = normalisePages(pages, pageCount);
  if (sorted.length === 0) return "未选择页面";
  if (pageCount > 0 && sorted.length === pageCount) return `全部 ${pageCount} 页`;
  if (sorted.length === 1) return `第 ${sorted[0]} 页`;
  const consecutive = sorted[sorted.length - 1] - sorted[0] === sorted.length - 1;
  if (consecutive) return `第 ${sorted[0]}-${sorted[sorted.length - 1]} 页`;
  return `所选 ${sorted.length} 页`;
}

export const isLargeSelection = (count: number) => count > LARGE_SELECTION;

// The selected pages a run will translate: all of them when forced, else
// those not translated yet (a plain run leaves translated pages as they are).
export function pagesLeftToTranslate(selected: readonly number[], translated: readonly number[], force: boolean): number[] {
  if (force) return [...selected];
  const done = new Set(translated);
  return selected.filter((page) => !done.has(page));
}
