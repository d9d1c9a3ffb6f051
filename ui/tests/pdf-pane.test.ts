import { afterEach, describe, expect, test, vi } from "vitest";
import type { PdfJobSnapshot, PdfPageProgressPayload, PdfPageTranslation, PdfPageTranslationState } from "../src/lib/types";
import {
  columnWidth,
  emptyPaneText,
  eventConcernsPane,
  languageDir,
  mergePageProgress,
  nearestPage,
  pageActivity,
  pageInWork,
  renderWidth,
  tickPage,
  trackDot,
  translatedRenderVersion,
  translatedStatusText,
  type EmptyPaneFacts,
} from "../src/workspace/pdf/pane-logic";
import { PageImageCache } from "../src/workspace/pdf/page-image-cache";
import { followPdfRun } from "../src/workspace/pdf/run-follower";

const page = (over: Partial<PdfPageTranslation> & { pageNumber: number }): PdfPageTranslation => ({
  status: "pending",
  translatedPdfPath: null,
  artifactVersion: null,
  error: null,
  updatedAt: "1000",
  lastRunId: null,
  ...over,
});

const event = (over: Partial<PdfPageProgressPayload> & { pageNumber: number }): PdfPageProgressPayload => ({
  jobId: "job",
  targetLang: "zh-CN",
  runId: "run-pdf-2",
  status: "translated",
  ...over,
});

describe("render widths", () => {
  test.each([
    // pane width, device pixel ratio, column, render width
    [0, 1, 0, 896],
    [Number.NaN, 2, 0, 896],
    [-5, 1, 0, 896],
    [400, 1, 240, 720], // the column never narrows below 240, the width never below 720
    [1296, 1, 600, 720],
    [1696, 1, 800, 832], // 800 rounds up to the next step of 64
    [1376, 1, 640, 720],
    [1600, 1.5, 752, 1152], // 1128 device pixels up to 1152
    [1600, 3, 752, 1200], // the ratio counts at most 2, the width at most 1200
    [1600, 0.5, 752, 768], // nor less than 1
    [1600, Number.NaN, 752, 768],
  ])("a pane %d wide at ratio %d", (width, ratio, column, render) => {
    expect(columnWidth(width)).toBe(column);
    expect(renderWidth(width, ratio)).toBe(render);
  });

  test("small resizes keep the same width, so cached images are reused", () => {
    const widths = new Set([1400, 1410, 1420, 1430].map((w) => renderWidth(w, 2)));
    expect(widths.size).toBe(1);
  });
});

describe("a page event merged into the page state", () => {
  const now = "5000";

  test.each([
    [" zh-CN ", "zh-CN"],
    ["zh/CN..x", "zh_CN_x"],
    ["__", "unknown"],
    ["", "unknown"],
  ])("the language %j lives in the folder %j", (code, dir) => {
    expect(languageDir(code)).toBe(dir);
  });

  test("a translated page gets its artifact path, a version and the event's counts", () => {
    const state: PdfPageTranslationState = {
      schemaVersion: 2,
      sourcePageCount: 12,
      targetLang: "zh-CN",
      pages: [page({ pageNumber: 7, status: "translating", sourceUnitCount: 9, sourceChars: 400 }), page({ pageNumber: 2 })],
    };
    const merged = mergePageProgress(state, event({ pageNumber: 7, resultKind: "partial", translatedUnitCount: 6, fallbackUnitCount: 3 }), "zh-CN", 12, now);
    const entry = merged.pages.find((p) => p.pageNumber === 7)!;
    expect(entry).toMatchObject({
      status: "translated",
      resultKind: "partial",
      translatedPdfPath: "translated-pages/zh-CN/page-0007.pdf",
      sourceUnitCount: 9,
      sourceChars: 400,
      translatedUnitCount: 6,
      fallbackUnitCount: 3,
      artifactVersion: now,
      artifactCompression: "fast",
      error: null,
      updatedAt: now,
      lastRunId: "run-pdf-2",
    });
    expect(merged.pages.map((p) => p.pageNumber)).toEqual([2, 7]);
    expect(merged.sourcePageCount).toBe(12);
  });

  test("a stored artifact path and version are kept; a page without text has no artifact", () => {
    const stored = page({
      pageNumber: 3,
      status: "translated",
      resultKind: "translated",
      translatedPdfPath: "translated-pages/zh-CN/page-0003.pdf",
      artifactVersion: "900",
      artifactCompression: "best",
      artifactBytes: 12000,
    });
    const state = { schemaVersion: 2, sourcePageCount: 5, targetLang: "zh-CN", pages: [stored] };
    const again = mergePageProgress(state, event({ pageNumber: 3 }), "zh-CN", 5, now).pages[0];
    expect(again).toMatchObject({ translatedPdfPath: stored.translatedPdfPath, artifactVersion: "900", artifactCompression: "best", artifactBytes: 12000, resultKind: "translated" });
    const noText = mergePageProgress(state, event({ pageNumber: 3, resultKind: "no_text" }), "zh-CN", 5, now).pages[0];
    expect(noText).toMatchObject({ translatedPdfPath: null, artifactVersion: null, resultKind: "no_text" });
    expect(noText.artifactBytes).toBeUndefined();
  });

  test.each([
    // event status, stored page, expected status, error, path
    ["failed", page({ pageNumber: 1 }), "failed", "可重试", null],
    ["failed", page({ pageNumber: 1, error: "模型超时" }), "failed", "模型超时", null],
    ["queued", page({ pageNumber: 1, translatedPdfPath: "translated-pages/zh-CN/page-0001.pdf", status: "translated" }), "queued", null, "translated-pages/zh-CN/page-0001.pdf"],
    ["exploded", page({ pageNumber: 1 }), "pending", null, null],
  ] as const)("a %s event", (status, stored, expected, error, path) => {
    const state = { schemaVersion: 2, sourcePageCount: 5, targetLang: "zh-CN", pages: [stored] };
    const entry = mergePageProgress(state, event({ pageNumber: 1, status: status as PdfPageProgressPayload["status"] }), "zh-CN", 5, now).pages[0];
    expect(entry.status).toBe(expected);
    expect(entry.error).toBe(error);
    expect(entry.translatedPdfPath).toBe(path);
    if (expected === "failed") expect(entry.resultKind).toBe("failed");
  });

  test("without a state the pane's language and count stand in", () => {
    const merged = mergePageProgress(null, event({ pageNumber: 4, targetLang: "" }), "en", null, now);
    expect(merged).toMatchObject({ schemaVersion: 2, sourcePageCount: 4, targetLang: "en" });
    expect(merged.pages[0].translatedPdfPath).toBe("translated-pages/en/page-0004.pdf");
    expect(mergePageProgress(null, event({ pageNumber: 4 }), "en", 40, now).sourcePageCount).toBe(40);
  });

  test.each([
    [{ jobId: "job", targetLang: "zh-CN" }, true],
    [{ jobId: "job", targetLang: "" }, true],
    [{ jobId: "job", targetLang: "en" }, false],
    [{ jobId: "other", targetLang: "zh-CN" }, false],
  ])("event %j concerns the pane of job/zh-CN: %s", (e, concerns) => {
    expect(eventConcernsPane(e, "job", "zh-CN")).toBe(concerns);
  });
});

describe("the run's pages", () => {
  const states = (entries: Record<number, PdfPageTranslation["status"]>) =>
    new Map(Object.entries(entries).map(([n, status]) => [Number(n), { status }]));

  test.each([
    ["the page the back end translates", [3, 4, 5], { 3: "translated", 4: "queued", 5: "translating" }, null, 5],
    ["else the first page not done", [3, 4, 5], { 3: "translated", 4: "failed" }, null, 5],
    ["else the progress's position among the run pages", [3, 4, 5], { 3: "translated", 4: "failed", 5: "translated" }, 2, 4],
    ["a position outside the run counts for nothing", [3, 4, 5], { 3: "translated", 4: "failed", 5: "translated" }, 9, null],
  ] as const)("in work: %s", (_what, pages, entries, currentPage, expected) => {
    expect(pageInWork(true, pages, states(entries), currentPage === null ? null : { currentPage })).toBe(expected);
  });

  test("no page is in work without a run", () => {
    expect(pageInWork(false, [1], states({}), { currentPage: 1 })).toBeNull();
  });

  test.each([
    [2, "translated", 2, true, "translated"],
    [2, "failed", 2, true, "failed"],
    [2, "pending", 2, true, "translating"],
    [3, "translating", null, false, "translating"],
    [3, "queued", null, false, "queued"],
    [3, undefined, 2, true, "queued"],
    [9, undefined, 2, true, "pending"],
    [3, "pending", null, false, "pending"],
  ] as const)("page %d stored %s, in work %s, running %s: %s", (p, status, inWork, running, activity) => {
    expect(pageActivity(p, status, inWork, running, new Set([2, 3]))).toBe(activity);
  });
});

describe("the translated side of a page", () => {
  const translated = page({ pageNumber: 5, status: "translated", resultKind: "translated", translatedPdfPath: "p5.pdf", updatedAt: "42" });

  test("a page translated again gets a new version", () => {
    expect(translatedRenderVersion(translated, 5)).toBe("5:p5.pdf:42");
    expect(translatedRenderVersion({ ...translated, updatedAt: "43" }, 5)).not.toBe(translatedRenderVersion(translated, 5));
    expect(translatedRenderVersion({ ...translated, resultKind: "no_text" }, 5)).toBe("5:no_text:42");
    expect(translatedRenderVersion(page({ pageNumber: 5, status: "failed" }), 5)).toBe("pending");
    expect(translatedRenderVersion(undefined, 5)).toBe("pending");
  });

  test.each([
    [translated, "translating", false, null],
    [undefined, "queued", false, "等待第 5 页译文"],
    [translated, "translated", true, "第 5 页已完成，预览将在本次结束后加载"],
    [translated, "translated", false, "加载第 5 页译文..."],
    [{ ...translated, resultKind: "partial" }, "translated", true, "第 5 页部分内容保留原文"],
    [{ ...translated, resultKind: "no_text" }, "translated", false, "第 5 页无可提取文本"],
    [page({ pageNumber: 5, status: "failed", error: "超时" }), "failed", false, "失败原因：超时"],
    [page({ pageNumber: 5, status: "failed" }), "failed", false, "失败原因：可重试"],
    [undefined, "pending", false, null],
  ] as const)("status text %#", (entry, activity, largeRun, text) => {
    expect(translatedStatusText(5, entry as PdfPageTranslation | undefined, activity, largeRun)).toBe(text);
  });
});

describe("an empty pane", () => {
  const facts = (over: Partial<EmptyPaneFacts> = {}): EmptyPaneFacts => ({
    isTranslating: false,
    progress: null,
    pdfError: null,
    segmentCount: 0,
    completedSegments: 0,
    failedSegments: 0,
    ...over,
  });
  test.each([
    [facts({ extractionStatus: "pending", isTranslating: true }), "PDF 正在解析，请稍候..."],
    [facts({ extractionStatus: "failed" }), "PDF 解析失败，请重新导入。"],
    [facts({ isTranslating: true, progress: { phase: "parse", percent: 40 } }), "正在分析版面 40%"],
    [facts({ isTranslating: true, progress: { phase: "warmup", percent: null } }), "warmup"],
    [facts({ isTranslating: true }), "正在生成翻译后 PDF..."],
    [facts({ pdfError: "坏了", segmentCount: 3 }), "生成失败：坏了"],
    [facts({ translationFileStatus: "translated", segmentCount: 3 }), "正在加载译文 PDF..."],
    [facts(), "等待翻译。Kestrin 将保留 PDF 版面并生成译文 PDF。"],
    [facts({ segmentCount: 4, completedSegments: 4 }), "等待生成翻译后 PDF..."],
    [facts({ segmentCount: 4 }), "等待翻译。共 4 段，点击「翻译全部」开始。"],
    [facts({ segmentCount: 4, completedSegments: 4, failedSegments: 1 }), "翻译部分完成 (4 / 4)，继续翻译以生成完整译文 PDF。"],
  ])("%#: %s", (f, text) => {
    expect(emptyPaneText(f)).toBe(text);
  });
});

describe("the current page and the page map", () => {
  test("the row whose middle is nearest the viewport's middle is current; the earlier wins a tie", () => {
    const rows = [0, 1, 2, 3].map((index) => ({ index, start: index * 100, size: 100 }));
    expect(nearestPage(rows, 0, 100)).toBe(1);
    expect(nearestPage(rows, 160, 100)).toBe(3);
    expect(nearestPage(rows, 100, 200)).toBe(2); // middles 150 and 250 lie 50 from 200
    expect(nearestPage([], 0, 100)).toBeNull();
  });

  test("the dot stays on the track", () => {
    expect(trackDot(1, 300)).toBe(1.5);
    expect(trackDot(300, 300)).toBe(98.5);
    expect(trackDot(3, 4)).toBe(62.5);
  });

  test.each([
    ["a tick adds", [1], 5, true, null, false, [1, 5]],
    ["an untick removes", [1, 5], 5, false, null, false, [1]],
    ["shift after ticking page 3 selects 3 to 8", [3], 8, true, 3, true, [3, 4, 5, 6, 7, 8]],
    ["shift upwards", [], 2, true, 6, true, [2, 3, 4, 5, 6]],
    ["shift unticks the range", [1, 2, 3, 4, 5, 6], 2, false, 5, true, [1, 6]],
    ["shift without an anchor is a plain tick", [], 4, true, null, true, [4]],
  ] as const)("%s", (_what, selected, p, checked, anchor, shift, result) => {
    expect(tickPage(selected, p, checked, anchor, shift)).toEqual(result);
  });
});

describe("the page image cache", () => {
  const make = (limit = 3) => {
    const revoked: string[] = [];
    let clock = 0;
    const cache = new PageImageCache(limit, (url) => revoked.push(url), () => (clock += 1));
    return { cache, revoked };
  };

  test("the least recently used image leaves first and its URL is revoked", () => {
    const { cache, revoked } = make(3);
    cache.put("a", "blob:a");
    cache.put("b", "blob:b");
    cache.put("c", "blob:c");
    cache.get("a"); // a is used again, so b is now the oldest
    cache.put("d", "blob:d");
    expect(revoked).toEqual(["blob:b"]);
    expect(cache.has("a") && cache.has("c") && cache.has("d")).toBe(true);
    expect(cache.size).toBe(3);
  });

  test("the 97th image evicts one of the default 96", () => {
    const revoked: string[] = [];
    const cache = new PageImageCache(undefined, (url) => revoked.push(url));
    for (let i = 1; i <= 97; i += 1) cache.put(`k${i}`, `blob:${i}`);
    expect(cache.size).toBe(96);
    expect(revoked).toEqual(["blob:1"]);
  });

  test("storing the same address only touches it; a new one replaces and revokes the old", () => {
    const { cache, revoked } = make(2);
    cache.put("a", "blob:a1");
    cache.setAspectRatio("a", 0.7);
    cache.put("b", "blob:b");
    cache.put("a", "blob:a1");
    cache.put("c", "blob:c"); // b is the oldest now
    expect(revoked).toEqual(["blob:b"]);
    cache.put("a", "blob:a2");
    expect(revoked).toEqual(["blob:b", "blob:a1"]);
    expect(cache.get("a")).toMatchObject({ url: "blob:a2", aspectRatio: 0.7 });
    expect(cache.peek("zzz")).toBeUndefined();
  });
});

describe("following a run the page did not start", () => {
  afterEach(() => vi.useRealTimers());

  const snapshot = (state: string | null, runId = "run-pdf-1"): PdfJobSnapshot =>
    ({
      source: null,
      pages: { schemaVersion: 2, sourcePageCount: 3, targetLang: "zh-CN", pages: [] },
      run: state === null ? null : { runId, state },
      summary: { totalPages: 3, completedPages: 0, failedPages: 0, pendingPages: 3 },
      repairWarnings: [],
    }) as unknown as PdfJobSnapshot;

  test.each([
    ["completes", ["running", "pausing", "paused"], "paused"],
    ["is replaced by a newer run", ["running", "running-newer"], "running-newer"],
    ["loses its record", ["running", null], null],
  ])("ends when the run %s", async (_what, states, endState) => {
    vi.useFakeTimers();
    const answers = states.map((s) => (s === "running-newer" ? snapshot("running", "run-pdf-2") : snapshot(s)));
    const read = vi.fn(async () => answers.shift()!);
    const follower = followPdfRun({ jobId: "job", targetLang: "zh-CN", runId: "run-pdf-1" }, read, 1000);
    for (let i = 0; i < states.length; i += 1) await vi.advanceTimersByTimeAsync(1000);
    const ended = await follower.ended;
    expect(read).toHaveBeenCalledTimes(states.length);
    expect(read).toHaveBeenCalledWith("job", "zh-CN");
    if (endState === null) expect(ended?.run).toBeNull();
    else if (endState === "running-newer") expect(ended?.run?.runId).toBe("run-pdf-2");
    else expect(ended?.run?.state).toBe(endState);
  });

  test("four failed reads are ridden out, five give the run up", async () => {
    vi.useFakeTimers();
    let calls = 0;
    const read = vi.fn(async () => {
      calls += 1;
      if (calls <= 4) throw new Error("busy");
      return snapshot("completed");
    });
    const follower = followPdfRun({ jobId: "job", targetLang: "zh-CN", runId: "run-pdf-1" }, read, 1000);
    await vi.advanceTimersByTimeAsync(5000);
    expect((await follower.ended)?.run?.state).toBe("completed");

    const failing = vi.fn(async () => {
      throw new Error("项目不存在。");
    });
    const gone = followPdfRun({ jobId: "job", targetLang: "zh-CN", runId: "run-pdf-1" }, failing, 1000);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await gone.ended).toBeNull();
    expect(failing).toHaveBeenCalledTimes(5);
  });
});
