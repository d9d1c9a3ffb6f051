import { describe, expect, test } from "vitest";
import {
  isTranslationComplete,
  remainingSegments,
  retranslateLabel,
  segmentsOfFile,
  selectedSegments,
  sourcePreviewTitle,
  translationPreviewTitle,
} from "../src/preview/preview-logic";
import type { Segment } from "../src/lib/types";

const seg = (id: string, blockId: string, sourceText: string, fileId?: string): Segment =>
  ({ id, blockId, sourceText, status: "pending", fileId }) as Segment;

describe("the preview pages", () => {
  test("a file with 10 segments, 7 done and 1 failed: 2 remain, and it cannot be exported yet", () => {
    const file = { segmentCount: 10, completedSegments: 7, failedSegments: 1 };
    expect(remainingSegments(file)).toBe(2);
    expect(isTranslationComplete(file)).toBe(false);
    expect(isTranslationComplete({ segmentCount: 10, completedSegments: 10, failedSegments: 1 })).toBe(false);
    expect(isTranslationComplete({ segmentCount: 10, completedSegments: 10, failedSegments: 0 })).toBe(true);
    expect(isTranslationComplete({ segmentCount: 0, completedSegments: 0, failedSegments: 0 })).toBe(false);
    expect(remainingSegments({ segmentCount: 3, completedSegments: 3, failedSegments: 2 })).toBe(0);
  });

  test("titles fall back from the relative path to the file name", () => {
    expect(sourcePreviewTitle({ relativePath: "docs/a.md", filename: "a.md" })).toBe("docs/a.md");
    expect(sourcePreviewTitle({ relativePath: "", filename: "a.md" })).toBe("a.md");
    expect(sourcePreviewTitle(null)).toBe("原文预览");
    expect(translationPreviewTitle({ relativePath: "", filename: "" }, "en")).toBe("译文 · en");
  });

  test("only selected blocks with text count, and segments without a file belong to the first", () => {
    const segments = [seg("s1", "b1", "One."), seg("s2", "b2", "   "), seg("s3", "b3", "Three.", "file-2"), seg("s4", "b1", "Four.")];
    expect(segmentsOfFile(segments, "file-1").map((s) => s.id)).toEqual(["s1", "s2", "s4"]);
    expect(selectedSegments(segments, ["b2"])).toEqual([]);
    expect(selectedSegments(segments, ["b1", "b2"]).map((s) => s.id)).toEqual(["s1", "s4"]);
    expect(retranslateLabel(false, 1, 0)).toBe("重翻选中");
    expect(retranslateLabel(false, 2, 3)).toBe("重翻 2 段");
    expect(retranslateLabel(true, 2, 3)).toBe("停止");
  });
});
