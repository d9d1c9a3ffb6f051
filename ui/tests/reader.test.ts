import { describe, expect, test } from "vitest";
import {
  blockStatus,
  blockTranslationText,
  displayText,
  fileBlocks,
  segmentsByBlock,
  syncedScrollTop,
  translationsBySegmentId,
} from "../src/workspace/reader/reader-logic";
import type { KestrinBlock, KestrinDocument, Segment, TranslationSegment } from "../src/lib/types";

const block = (over: Partial<KestrinBlock> = {}): KestrinBlock =>
  ({
    id: "b1",
    sourceText: "Source text.",
    shouldTranslate: true,
    ...over,
  }) as KestrinBlock;
const seg = (id: string, index?: number, blockId = "b1"): Segment =>
  ({
    id,
    blockId,
    segmentIndexInBlock: index,
    sourceText: id,
    status: "pending",
  }) as Segment;
const tr = (id: string, text: string | null, targetLang = "en", status = "done"): TranslationSegment => ({
  sourceSegmentId: id,
  translatedText: text,
  targetLang,
  status,
});

describe("block translation text", () => {
  const segments = segmentsByBlock([seg("s2", 1), seg("s1"), seg("x", 0, "b2")]).get("b1")!;

  test("segments follow their position in the block, a missing one first", () => {
    expect(segments.map((s) => s.id)).toEqual(["s1", "s2"]);
  });

  test.each([
    ["Chinese joins without blanks", "zh-CN", "第一句。第二句。"],
    ["Japanese in any case", "JA", "第一句。第二句。"],
    ["other languages join with one blank", "en", "第一句。 第二句。"],
  ])("%s", (_what, lang, expected) => {
    const map = translationsBySegmentId([tr("s1", " 第一句。 ", lang), tr("s2", "第二句。", lang)]);
    expect(blockTranslationText(block(), segments, map)).toBe(expected);
  });

  test("a block that is not translated shows its source on both sides", () => {
    expect(blockTranslationText(block({ shouldTranslate: false, sourceText: "```code```" }), [], new Map())).toBe(
      "```code```",
    );
  });

  test("some segments translated show those, a block without segments nothing", () => {
    const map = translationsBySegmentId([tr("s2", "Two.")]);
    expect(blockTranslationText(block(), segments, map)).toBe("Two.");
    expect(blockTranslationText(block(), undefined, map)).toBe("");
  });
});

describe("Markdown prefixes", () => {
  test.each([
    [block({ type: "heading", style: { marker: "##" } }), "Title", "## Title"],
    [block({ type: "heading", style: { marker: "  " } }), "Title", "# Title"],
    [block({ type: "heading" }), "Title", "# Title"],
    [block({ type: "list_item", style: { marker: "1." } }), "One", "1. One"],
    [block({ type: "list_item" }), "One", "- One"],
    [block({ type: "blockquote" }), "Said", "> Said"],
    [block({ type: "paragraph" }), "Plain", "Plain"],
  ])("%j", (b, text, shown) => {
    expect(displayText(b, text, true)).toBe(shown);
  });

  test("plain text gets no prefix", () => {
    expect(displayText(block({ type: "heading" }), "Title", false)).toBe("Title");
  });
});

describe("block status while translating", () => {
  const segments = [seg("s1"), seg("s2", 1)];
  test.each([
    ["not translating", false, [tr("s1", "a"), tr("s2", "b")], null],
    ["one segment translating", true, [tr("s1", null, "en", "translating"), tr("s2", "b")], "translating"],
    ["one pending", true, [tr("s1", "a"), tr("s2", "b", "en", "pending")], "queued"],
    ["one without text", true, [tr("s1", "a")], "queued"],
    ["all done", true, [tr("s1", "a"), tr("s2", "b")], "translated"],
  ])("%s", (_what, running, translations, expected) => {
    expect(blockStatus(running as boolean, segments, translationsBySegmentId(translations as TranslationSegment[]))).toBe(
      expected,
    );
  });
});

test("blocks without a file belong to file-1", () => {
  const document = {
    id: "d",
    filename: "d",
    format: "markdown",
    files: [],
    blocks: [block({ id: "a" }), block({ id: "b", fileId: "file-2" }), block({ id: "c", fileId: "file-1" })],
  } as unknown as KestrinDocument;
  expect(fileBlocks(document, "file-1").map((b) => b.id)).toEqual(["a", "c"]);
});

test("scroll offsets are proportional to each pane's range", () => {
  expect(syncedScrollTop({ scrollTop: 250, scrollHeight: 1500, clientHeight: 500 }, { scrollHeight: 3500, clientHeight: 500 })).toBe(750);
  expect(syncedScrollTop({ scrollTop: 0, scrollHeight: 400, clientHeight: 500 }, { scrollHeight: 3500, clientHeight: 500 })).toBe(0);
  expect(syncedScrollTop({ scrollTop: 100, scrollHeight: 600, clientHeight: 500 }, { scrollHeight: 300, clientHeight: 500 })).toBe(0);
});
