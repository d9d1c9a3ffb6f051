import { describe, expect, test } from "vitest";
import {
  advanceSelection,
  defaultSelection,
  formatPageRange,
  nextSelection,
  normalisePages,
  pagesLeftToTranslate,
  parsePageRange,
  selectionLabel,
} from "../src/lib/pages";
// The back end reads the same text by its own, stricter rules; this table,
// shared with its test, shows where the two agree and where they differ.
import sharedCases from "../../tests/pdf/files/page_range_cases.json?raw";

const range = (a: number, b: number) => Array.from({ length: b - a + 1 }, (_, i) => a + i);

describe("page range text", () => {
  test.each([
    ["5, 3-1", [1, 2, 3, 5]],
    ["7 - 9", []],
    ["abc", []],
    ["0", []],
    ["21-30", range(21, 30)],
    [" 2 ,, 2, 4-4 ", [2, 4]],
    ["1.5, -3, 8", [8]],
  ])("reads %j", (text, pages) => {
    expect(parsePageRange(text)).toEqual(pages);
  });

  test.each([
    [[1, 2, 3, 5, 7, 8], "1-3,5,7-8"],
    [[8, 7, 7, 1], "1,7-8"],
    [[4], "4"],
    [[], ""],
  ])("writes %j as %j", (pages, text) => {
    expect(formatPageRange(pages)).toBe(text);
  });

  const cases = JSON.parse(sharedCases) as { text: string; pageCount: number; interface: number[]; why: string }[];
  test.each(cases.map((c) => [c.text, c.pageCount, c.interface, c.why] as const))(
    "the shared case %j of %i pages gives %j (%s)",
    (text, pageCount, pages) => {
      expect(normalisePages(parsePageRange(text), pageCount)).toEqual(pages);
    },
  );

  test("normalising keeps whole pages inside the count", () => {
    expect(normalisePages(parsePageRange("40-45"), 42)).toEqual([40, 41, 42]);
    expect(normalisePages([3, 0, 2.5, 99, 3], 0)).toEqual([3, 99]);
  });
});

describe("selections", () => {
  test.each([
    [0, []],
    [30, range(1, 30)],
    [120, range(1, 10)],
  ])("default selection of %i pages", (count, pages) => {
    expect(defaultSelection(count)).toEqual(pages);
  });

  test("next selection skips translated pages", () => {
    expect(nextSelection(120, range(1, 10))).toEqual(range(11, 20));
    expect(nextSelection(20, [1, 2])).toEqual(range(3, 20));
    expect(nextSelection(20, range(1, 20))).toEqual(range(1, 20));
  });

  test("a finished selection moves on, wrapping to the start", () => {
    expect(advanceSelection(120, range(1, 10), range(1, 10))).toEqual(range(11, 20));
    expect(advanceSelection(12, [11, 12], [5, 6, 7, 8, 9, 10, 11, 12])).toEqual([1, 2]);
    expect(advanceSelection(120, range(1, 10), range(1, 9))).toEqual(range(1, 10));
    expect(advanceSelection(3, [1, 2, 3], [1, 2, 3])).toEqual([1, 2, 3]);
  });

  test.each([
    [[], 10, "未选择页面"],
    [range(1, 120), 120, "全部 120 页"],
    [[7], 120, "第 7 页"],
    [range(1, 10), 120, "第 1-10 页"],
    [[1, 3], 120, "所选 2 页"],
  ])("label of %j in %i pages", (pages, count, label) => {
    expect(selectionLabel(pages, count)).toBe(label);
  });
});

describe("the pages a run will translate", () => {
  const selected = Array.from({ length: 113 }, (_, i) => i + 1);
  const translated = Array.from({ length: 40 }, (_, i) => i + 1);
  test.each([
    ["a plain run leaves the translated pages", false, 73],
    ["a forced run takes them all", true, 113],
  ])("%s", (_what, force, count) => {
    expect(pagesLeftToTranslate(selected, translated, force)).toHaveLength(count);
  });
  test("pages translated outside the selection change nothing", () => {
    expect(pagesLeftToTranslate([5, 6, 7], [1, 2, 6], false)).toEqual([5, 7]);
  });
});
