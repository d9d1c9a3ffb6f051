// What each block row of the reader shows: the block's segments, its
// translation text, its Markdown prefix and its status while a run goes on.
import type { KestrinBlock, KestrinDocument, Segment, TranslationSegment } from "../../lib/types";

export type BlockStatus = "translating" | "queued" | "translated" | null;

// Source segments grouped by block, each group in segment order (a missing
// position counts as 0; equal positions keep their list order).
export function segmentsByBlock(segments: readonly Segment[]): Map<string, Segment[]> {
  const groups = new Map<string, Segment[]>();
  for (const segment of segments) {
    if (!segment.blockId) continue;
    let group = groups.get(segment.blockId);
    if (!group) {
      group = [];
      groups.set(segment.blockId, group);
    }
    group.push(segment);
  }
  for (const group of groups.values()) {
    group.sort((a, b) => (a.segmentIndexInBlock ?? 0) - (b.segmentIndexInBlock ?? 0));
  }
  return groups;
}

export function translationsBySegmentId(segments: readonly TranslationSegment[]): Map<string, TranslationSegment> {
  return new Map(segments.map((segment) => [segment.sourceSegmentId, segment]));
}

// The document's blocks of one file, in document order; a block without a
// file belongs to "file-1".
export function fileBlocks(document: KestrinDocument | null | undefined, fileId: string): KestrinBlock[] {
  return (document?.blocks ?? []).filter((block) => (block.fileId ?? "file-1") === fileId);
}

const CJK = /^(zh|ja|ko)/i;

export function blockTranslationText(
  block: KestrinBlock,
  segments: readonly Segment[] | undefined,
  translations: ReadonlyMap<string, TranslationSegment>,
): string {
  if (!block.shouldTranslate) return block.sourceText;
  if (!segments || segments.length === 0) return "";
  const pieces = segments.map((segment) => (translations.get(segment.id)?.translatedText ?? "").trim());
  const lang = segments.map((segment) => translations.get(segment.id)?.targetLang).find((value) => !!value);
  const joiner = lang && CJK.test(lang) ? "" : " ";
  return pieces.join(joiner).trim();
}

function marker(block: KestrinBlock, fallback: string): string {
  // A block's style is any JSON value; a list item's marker is one of its keys.
  const style = block.style as { marker?: unknown } | null | undefined;
  const value = style?.marker;
  return typeof value === "string" && value.trim() !== "" ? value : fallback;
}

// The Markdown prefix a block type carries back into its text.
export function displayText(block: KestrinBlock, text: string, markdown: boolean): string {
  if (!markdown) return text;
  switch (block.type) {
    case "heading":
      return `${marker(block, "#")} ${text}`;
    case "list_item":
      return `${marker(block, "-")} ${text}`;
    case "blockquote":
      return `> ${text}`;
    default:
      return text;
  }
}

export function blockStatus(
  isTranslating: boolean,
  segments: readonly Segment[] | undefined,
  translations: ReadonlyMap<string, TranslationSegment>,
): BlockStatus {
  if (!isTranslating || !segments || segments.length === 0) return null;
  const entries = segments.map((segment) => translations.get(segment.id));
  if (entries.some((entry) => entry?.status === "translating")) return "translating";
  if (entries.some((entry) => entry?.status === "pending" || (entry?.translatedText ?? "").trim() === "")) {
    return "queued";
  }
  return "translated";
}

// The other pane's scroll offset for a move of this one, proportional to the
// scrollable range of each.
export function syncedScrollTop(
  from: { scrollTop: number; scrollHeight: number; clientHeight: number },
  to: { scrollHeight: number; clientHeight: number },
): number {
  const range = from.scrollHeight - from.clientHeight;
  const ratio = range > 0 ? from.scrollTop / range : 0;
  return ratio * Math.max(to.scrollHeight - to.clientHeight, 0);
}
