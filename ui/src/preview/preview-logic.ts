// What the two preview pages show, without React.
import type { KestrinTranslationFile, Segment } from "../lib/types";

// The titles are the workspace's too: it names the windows it opens.
export { sourcePreviewTitle, translationPreviewTitle } from "../workspace/preview-titles";

// A segment without a file belongs to the first one.
export const segmentsOfFile = (segments: readonly Segment[], fileId: string) =>
  segments.filter((segment) => (segment.fileId ?? "file-1") === fileId);

type Counts = Pick<KestrinTranslationFile, "segmentCount" | "completedSegments" | "failedSegments">;

// Every segment translated and none failed.
export function isTranslationComplete(file: Counts | null | undefined): boolean {
  if (!file) return false;
  const total = file.segmentCount ?? 0;
  return total > 0 && (file.completedSegments ?? 0) >= total && (file.failedSegments ?? 0) === 0;
}

export function remainingSegments(file: Counts): number {
  return Math.max(0, (file.segmentCount ?? 0) - (file.completedSegments ?? 0) - (file.failedSegments ?? 0));
}

// The source segments of the selected blocks that have text to translate.
export function selectedSegments(sourceSegments: readonly Segment[], selectedBlockIds: readonly string[]): Segment[] {
  const chosen = new Set(selectedBlockIds);
  return sourceSegments.filter(
    (segment) => segment.blockId !== undefined && chosen.has(segment.blockId) && (segment.sourceText ?? "").trim() !== "",
  );
}

export type StatusBadge = { label: string; tone: "done" | "failed" | "running" | "waiting" };

export function statusBadge(status: string): StatusBadge {
  if (status === "translated") return { label: "已完成", tone: "done" };
  if (status === "failed") return { label: "翻译失败", tone: "failed" };
  if (status === "translating") return { label: "翻译中", tone: "running" };
  return { label: "待翻译", tone: "waiting" };
}

export function retranslateLabel(retranslating: boolean, selectedBlockCount: number, selectedSegmentCount: number): string {
  if (retranslating) return "停止";
  return selectedSegmentCount > 0 ? `重翻 ${selectedBlockCount} 段` : "重翻选中";
}
