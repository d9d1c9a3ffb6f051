// The titles of the two preview windows of a file: the workspace opens them
// under these names and the previews keep them.
import type { KestrinSourceFile } from "../lib/types";

export function sourcePreviewTitle(file: Pick<KestrinSourceFile, "relativePath" | "filename"> | null | undefined): string {
  return file?.relativePath || file?.filename || "原文预览";
}

export function translationPreviewTitle(
  file: Pick<KestrinSourceFile, "relativePath" | "filename"> | null | undefined,
  targetLang: string,
): string {
  return `${file?.relativePath || file?.filename || "译文"} · ${targetLang}`;
}
