import { describe, expect, test } from "vitest";
import type { KestrinJobSummary, KestrinTranslationFile } from "../src/lib/types";
import type { ActiveTranslationRun } from "../src/store/app-store";
import {
  activePages,
  clampPage,
  engineFacts,
  fileSegmentCount,
  largeRequest,
  ownRunOf,
  pagesToTranslate,
  PDF_NOT_INSTALLED,
  PDF_PACK_INSTALLING,
  preparsePlan,
  sourceEditAllowed,
  translationFileForTab,
  type PreparseInput,
} from "../src/workspace/view-logic";

const run = (jobId: string, sourceFileId: string): ActiveTranslationRun => ({
  id: "run-1",
  jobId,
  sourceFileId,
  translationFileId: "t1",
  scope: "file",
  targetSegmentIds: ["s1", "s2"],
  completedSegmentIds: [],
  failedSegmentIds: [],
  startedAt: "1",
});

describe("the shown file's run", () => {
  test.each([
    ["the run of the file shown", run("j1", "f1"), "j1", "f1", true],
    ["another file of the same job", run("j1", "f2"), "j1", "f1", false],
    ["the same file id in another job", run("j2", "f1"), "j1", "f1", false],
    ["no job open", run("j1", "f1"), null, "f1", false],
    ["no run", null, "j1", "f1", false],
  ])("%s", (_what, given, jobId, fileId, own) => {
    expect(ownRunOf(given, jobId, fileId)).toBe(own ? given : null);
  });
});

describe("the segment count of a file", () => {
  const job = { sourceFiles: [{ id: "f1", segmentCount: 40 }, { id: "f2", segmentCount: 7 }] } as Pick<
    KestrinJobSummary,
    "sourceFiles"
  >;
  test.each([
    ["the whole job in: the segments loaded", false, "f2", 3, 3],
    ["a window of the job: the summary's count of that file", true, "f2", 3, 7],
    ["a window and a file the summary lacks: the segments loaded", true, "f9", 3, 3],
  ])("%s", (_what, windowed, fileId, loaded, expected) => {
    expect(fileSegmentCount(windowed, job, fileId, loaded)).toBe(expected);
  });
});

describe("what the PDF engine allows", () => {
  const installedPack = { state: "ready", message: "需要更新", paths: { bin: "/pack/bin" } };
  test.each([
    ["an install under way holds runs back", true, true, installedPack, null, { unavailable: true, message: PDF_PACK_INSTALLING, warming: false }],
    ["no pack installed", true, false, { state: "not-installed", message: "点击翻译准备" }, null, { unavailable: true, message: PDF_NOT_INSTALLED, warming: false }],
    ["the pack's status wins over the worker's", true, false, installedPack, { state: "not-installed", message: "无" }, { unavailable: false, message: "需要更新", warming: false }],
    ["before the pack's status: the worker's", true, false, null, { state: "not-installed", message: "引擎缺失" }, { unavailable: true, message: "引擎缺失", warming: false }],
    ["a worker starting warms", true, false, installedPack, { state: "starting", message: null }, { unavailable: false, message: "需要更新", warming: true }],
    ["a text file is never held back", false, true, null, { state: "not-installed", message: null }, { unavailable: false, message: PDF_PACK_INSTALLING, warming: false }],
  ])("%s", (_what, isPdf, installing, pack, worker, expected) => {
    expect(engineFacts(isPdf, installing, pack, worker as never)).toEqual(expected);
  });
});

describe("pages", () => {
  test.each([
    [0, 10, 1],
    [11, 10, 10],
    [4, 10, 4],
    [3, 0, 1],
  ])("page %i of %i is shown as %i", (page, count, expected) => {
    expect(clampPage(page, count)).toBe(expected);
  });

  test("a translate click takes the selection, else every page", () => {
    expect(pagesToTranslate([3, 5], 8)).toEqual([3, 5]);
    expect(pagesToTranslate([], 4)).toEqual([1, 2, 3, 4]);
    expect(pagesToTranslate([], 0)).toEqual([]);
  });
});

describe("a large page request", () => {
  const many = Array.from({ length: 60 }, (_, i) => i + 1);
  test("asks first when more than fifty pages are left to translate", () => {
    expect(largeRequest(many, 51, 72, false, "zh-CN", "en")).toEqual({
      pages: many,
      remaining: 51,
      pageCount: 72,
      force: false,
      targetLang: "zh-CN",
      sourceLang: "en",
    });
  });
  test("runs at once when the pages left are fewer, however many were chosen", () => {
    expect(largeRequest(many, 50, 72, false, "zh-CN", "en")).toBeNull();
  });
  test("before the pages are counted, the last page chosen stands for the count", () => {
    expect(largeRequest(many, 60, 0, true, "ja", "auto")?.pageCount).toBe(60);
  });
});

describe("the pages the pane marks as running", () => {
  test.each([
    ["the run's pages", ["pdf-pages:2-4,9"], [1], [2, 3, 4, 9]],
    ["the selection without a run", null, [5, 6], [5, 6]],
    ["the selection when the run is a text run", ["s1", "s2"], [7], [7]],
  ])("%s", (_what, targets, selected, expected) => {
    expect(activePages(targets, selected)).toEqual(expected);
  });
});

describe("the background pre-parse", () => {
  const input = (over: Partial<PreparseInput> = {}): PreparseInput => ({
    isPdf: true,
    jobId: "j1",
    pageCount: 20,
    selectedPages: [3, 1, 2, 30],
    runActive: false,
    engineUnavailable: false,
    sourceLang: "en",
    targetLang: "zh-CN",
    providerId: "vesk",
    ...over,
  });

  test("the first selection of a job goes out at once, over the pages the file has", () => {
    expect(preparsePlan(input(), null, null)).toEqual({ jobId: "j1", range: "1-3", key: "j1|1-3|en|zh-CN|vesk", delay: 0 });
  });

  test("a changed selection in the same job waits for the user to stop changing it", () => {
    expect(preparsePlan(input({ selectedPages: [4] }), "j1|1-3|en|zh-CN|vesk", "j1")?.delay).toBe(750);
    expect(preparsePlan(input(), "j0|1|en|zh-CN|vesk", "j0")?.delay).toBe(0);
  });

  test.each([
    ["a text file", input({ isPdf: false })],
    ["no job", input({ jobId: null })],
    ["pages not counted yet", input({ pageCount: 0 })],
    ["nothing selected", input({ selectedPages: [] })],
    ["only pages the file lacks", input({ selectedPages: [40] })],
    ["a run on", input({ runActive: true })],
    ["the engine missing", input({ engineUnavailable: true })],
  ])("none for %s", (_what, given) => {
    expect(preparsePlan(given, null, null)).toBeNull();
  });

  test("the same pages, languages and provider are not pre-parsed twice; a change of any is", () => {
    const key = "j1|1-3|en|zh-CN|vesk";
    expect(preparsePlan(input(), key, "j1")).toBeNull();
    expect(preparsePlan(input({ targetLang: "ja" }), key, "j1")?.key).toBe("j1|1-3|en|ja|vesk");
    expect(preparsePlan(input({ providerId: "api" }), key, "j1")).not.toBeNull();
  });
});

describe("the translation file of another tab", () => {
  const file = (id: string, sourceFileId: string) => ({ id, sourceFileId, targetLang: "zh-CN" }) as KestrinTranslationFile;
  const files = [file("t1", "f1"), file("t2", "f2"), file("t3", "f2")];
  test.each([
    ["the one chosen for that file before", "t3", "f2", "t3"],
    ["the first of that file without a choice", undefined, "f2", "t2"],
    ["a remembered one of another file is not taken", "t1", "f2", "t2"],
    ["none for a file without one", undefined, "f3", null],
  ])("%s", (_what, remembered, fileId, expected) => {
    expect(translationFileForTab(files, remembered, fileId)?.id ?? null).toBe(expected);
  });
});

describe("editing the source in place", () => {
  test.each([
    ["a single text file at rest", "txt", 1, false, false, true],
    ["a Markdown file", "md", 1, false, false, false],
    ["a folder's job", "txt", 2, false, false, false],
    ["a run going on", "txt", 1, true, false, false],
    ["only a window of the job in", "txt", 1, false, true, false],
  ])("%s", (_what, format, files, busy, windowed, allowed) => {
    expect(sourceEditAllowed(format, files, busy, windowed)).toBe(allowed);
  });
});
