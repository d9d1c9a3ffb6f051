import { describe, expect, test } from "vitest";
import { createAppStore, defaultSettings, translationFileIntoJob } from "../src/store/app-store";
import type {
  KestrinDocument,
  KestrinJobBundle,
  KestrinJobSummary,
  KestrinSourceFile,
  KestrinTranslationFile,
  Segment,
  TranslationSegment,
} from "../src/lib/types";

const file = (id: string, extra: Record<string, unknown> = {}) =>
  ({
    id,
    filename: `${id}.txt`,
    relativePath: `${id}.txt`,
    format: "text",
    ...extra,
  }) as KestrinSourceFile;

const job = (id: string, createdAt: string, files = [file(`${id}-f1`)]): KestrinJobSummary =>
  ({
    id,
    filename: `${id}.txt`,
    format: "text",
    sourceFiles: files,
    status: "ready",
    createdAt,
    updatedAt: createdAt,
  }) as KestrinJobSummary;

const segment = (id: string, status: string, translatedText?: string): Segment =>
  ({
    id,
    sourceText: `source ${id}`,
    status,
    ...(translatedText === undefined ? {} : { translatedText }),
  }) as Segment;

const bundle = (summary: KestrinJobSummary, segments: Segment[] = [], translationFiles: KestrinTranslationFile[] = []): KestrinJobBundle =>
  ({
  job: summary,
  document: { id: summary.id, filename: summary.filename, format: "text", files: summary.sourceFiles ?? [] } as KestrinDocument,
  segments,
  translationFiles,
  translationRevisions: [],
  }) as unknown as KestrinJobBundle;

describe("job list and selection", () => {
  test("a new list without the selected job clears the selection and the loaded job", () => {
    const store = createAppStore();
    store.getState().setActiveBundle(bundle(job("a", "1"), [segment("s1", "pending")]));
    store.getState().setJobList([job("b", "2")]);
    const s = store.getState();
    expect(s.activeJobId).toBeNull();
    expect(s.activeDocument).toBeNull();
    expect(s.previewSegments).toEqual([]);
    expect(s.jobs.map((j) => j.id)).toEqual(["b"]);
    expect(s.activeFileIdByJobId).toEqual({ b: "b-f1" });
  });

  test("selecting the job already selected keeps the loaded document and segments", () => {
    const store = createAppStore();
    store.getState().setActiveBundle(bundle(job("a", "1"), [segment("s1", "pending")]));
    store.getState().setActiveJobId("a");
    expect(store.getState().activeDocument?.id).toBe("a");
    expect(store.getState().previewSegments).toHaveLength(1);
    store.getState().setJobList([job("a", "1"), job("b", "2")]);
    store.getState().setActiveJobId("b");
    expect(store.getState().activeDocument).toBeNull();
    expect(store.getState().activeFileId).toBe("b-f1");
  });

  test("the job list is newest first, ties by id descending, without duplicates", () => {
    const store = createAppStore();
    store.getState().setActiveBundle(bundle(job("a", "5")));
    store.getState().setActiveBundle(bundle(job("c", "7")));
    store.getState().setActiveBundle(bundle(job("b", "7")));
    store.getState().setActiveBundle(bundle(job("a", "5")));
    expect(store.getState().jobs.map((j) => j.id)).toEqual(["c", "b", "a"]);
  });

  test("a bundle restores the remembered file and translation file of its job", () => {
    const store = createAppStore({
      ...defaultSettings(),
      activeFileIdByJobId: { a: "f2" },
      activeTranslationFileIdBySourceKey: { "a:f2": "t-remembered" },
    });
    const summary = job("a", "1", [file("f1"), file("f2")]);
    const translations: KestrinTranslationFile[] = [
      { id: "t-other", sourceFileId: "f2", targetLang: "en", status: "ready", updatedAt: "2" } as KestrinTranslationFile,
      { id: "t-remembered", sourceFileId: "f2", targetLang: "zh-CN", status: "ready", updatedAt: "1" } as KestrinTranslationFile,
    ];
    store.getState().setActiveBundle(bundle(summary, [], translations));
    const s = store.getState();
    expect([s.activeFileId, s.activeSourceFileId, s.activeTranslationFileId]).toEqual(["f2", "f2", "t-remembered"]);
  });

  test("refreshing a job that is not selected only updates the list", () => {
    const store = createAppStore();
    store.getState().setActiveBundle(bundle(job("a", "1"), [segment("s1", "pending")]));
    store.getState().refreshJobBundle(bundle(job("b", "2"), [segment("x", "done")]));
    const s = store.getState();
    expect(s.activeJobId).toBe("a");
    expect(s.previewSegments.map((p) => p.id)).toEqual(["s1"]);
    expect(s.jobs.map((j) => j.id)).toEqual(["b", "a"]);
  });
});

describe("segment counts", () => {
  test.each([
    { statuses: [], status: "ready", completed: 0, failed: 0 },
    { statuses: ["done", "edited", "skipped"], status: "completed", completed: 3, failed: 0 },
    { statuses: ["done", "failed", "translating"], status: "translating", completed: 1, failed: 1 },
    { statuses: ["done", "failed"], status: "failed", completed: 1, failed: 1 },
    { statuses: ["done", "pending"], status: "ready", completed: 1, failed: 0 },
  ])("segments $statuses make the job $status", ({ statuses, status, completed, failed }) => {
    const store = createAppStore();
    store.getState().setActiveBundle(bundle(job("a", "1")));
    store.getState().updateActiveSegments(statuses.map((s, i) => segment(`s${i}`, s)));
    const summary = store.getState().jobs[0];
    expect([summary.status, summary.segmentCount, summary.completedSegments, summary.failedSegments]).toEqual([
      status,
      statuses.length,
      completed,
      failed,
    ]);
  });

  test("a failed preview translation marks the segments and records the message on the job", () => {
    const store = createAppStore();
    store.getState().setActiveBundle(bundle(job("a", "1"), [segment("s1", "done", "old"), segment("s2", "pending")]));
    const next = store.getState().failPreviewSegmentTranslation(["s2"], "超时");
    expect(next[1]).toMatchObject({ status: "failed", error: "超时" });
    expect(next[0]).toMatchObject({ status: "done", translatedText: "old" });
    expect(store.getState().jobs[0]).toMatchObject({ status: "failed", lastError: "超时" });
    const retried = store.getState().beginPreviewSegmentTranslation(["s1", "s2"]);
    expect(retried.every((s) => s.status === "translating" && !("translatedText" in s) && !("error" in s))).toBe(true);
  });

  test("a translation file's segments change by the source segment they translate, texts by position", () => {
    const store = createAppStore();
    const part = (sourceSegmentId: string, status: string, translatedText?: string) =>
      ({ sourceSegmentId, targetLang: "en", status, ...(translatedText === undefined ? {} : { translatedText }) }) as TranslationSegment;
    store.getState().updateActiveTranslationSegments([part("s1", "done", "one"), part("s2", "pending"), part("s3", "failed")]);
    // Named out of order: each text goes to the segment named at its position.
    const begun = store.getState().beginTranslationFileSegmentTranslation(["s3", "s2"]);
    expect(begun.map((s) => s.status)).toEqual(["done", "translating", "translating"]);
    const done = store.getState().completeTranslationFileSegmentTranslation(["s3", "s2"], ["three", "two"]);
    expect(done.map((s) => s.translatedText)).toEqual(["one", "two", "three"]);
    const failedOnce = store.getState().failTranslationFileSegmentTranslation(["s1"], "超时");
    expect(failedOnce[0]).toMatchObject({ status: "failed", error: "超时", translatedText: "one" });
    expect(store.getState().translationSegments).toBe(failedOnce);
    const again = store.getState().beginTranslationFileSegmentTranslation(["s1"]);
    expect("translatedText" in again[0] || "error" in again[0]).toBe(false);
  });

  test("a translation file folds its counts into a single-file job", () => {
    const summary = job("a", "1");
    const folded = translationFileIntoJob(summary, {
      id: "t", sourceFileId: "a-f1", targetLang: "zh-CN", status: "translating",
      segmentCount: 4, completedSegments: 2, failedSegments: 0, updatedAt: "3",
    } as KestrinTranslationFile);
    expect(folded).toMatchObject({ status: "translating", segmentCount: 4, completedSegments: 2, failedSegments: 0 });
    expect(folded.sourceFiles?.[0]).toMatchObject({ translationStatus: "translating", translatingSegments: 1 });
    // A file of another job's source changes nothing.
    expect(translationFileIntoJob(summary, { id: "t", sourceFileId: "zz", targetLang: "en", status: "done", updatedAt: "1" } as KestrinTranslationFile)).toBe(summary);
  });

  test("a multi-file job without counts on every file only updates its file list", () => {
    const summary = job("a", "1", [file("f1"), file("f2")]);
    (summary.sourceFiles![1] as Partial<KestrinSourceFile>).segmentCount = undefined;
    const folded = translationFileIntoJob(summary, {
      id: "t", sourceFileId: "f1", targetLang: "en", status: "completed",
      segmentCount: 2, completedSegments: 2, failedSegments: 0, updatedAt: "1",
    } as KestrinTranslationFile);
    expect(folded.status).toBe("ready");
    expect(folded.segmentCount).toBeUndefined();
    expect(folded.sourceFiles?.[0].translationStatus).toBe("completed");
  });
});

describe("runs and progress", () => {
  test("marks for another run change nothing; the live run's marks move ids between lists", () => {
    const store = createAppStore();
    store.getState().startTranslationRun({
      id: "r1", jobId: "a", sourceFileId: "f", translationFileId: "t", scope: "file", targetSegmentIds: ["s1", "s2"],
    });
    const before = store.getState().activeTranslationRun;
    store.getState().markTranslationRunCompleted("r0", ["s1"]);
    expect(store.getState().activeTranslationRun).toBe(before);
    store.getState().markTranslationRunFailed("r1", ["s1", "s2"]);
    store.getState().markTranslationRunCompleted("r1", ["s1"]);
    expect(store.getState().activeTranslationRun).toMatchObject({ completedSegmentIds: ["s1"], failedSegmentIds: ["s2"] });
    expect(store.getState().activeTranslationRun?.startedAt).toMatch(/^\d+$/);
  });

  test("finishing the run removes its job's PDF progress", () => {
    const store = createAppStore();
    store.getState().setPdfRunProgress("a", { phase: "translating", percent: 10 });
    store.getState().startTranslationRun({
      id: "r1", jobId: "a", sourceFileId: "f", translationFileId: "t", scope: "file", targetSegmentIds: [],
    });
    store.getState().finishTranslationRun("r1");
    expect(store.getState().activeTranslationRun).toBeNull();
    expect(store.getState().pdfRunProgressByJobId).toEqual({});
  });

  test("progress with only a phase keeps the previous pages and percent", () => {
    const store = createAppStore();
    store.getState().setPdfRunProgress("a", { phase: "rendering", percent: 40, currentPage: 3, totalPages: 9, completedPages: 2, translatedChars: 500 });
    store.getState().setPdfRunProgress("a", { phase: "finishing" });
    expect(store.getState().pdfRunProgressByJobId.a).toEqual({
      phase: "finishing", percent: 40, currentPage: 3, totalPages: 9, completedPages: 2, translatedChars: 500,
    });
    store.getState().setPdfRunProgress("a", null);
    expect(store.getState().pdfRunProgressByJobId).toEqual({});
  });

  test("a later window's engine warm-up reads as translating; a new run's warm-up does not", () => {
    const store = createAppStore();
    const phases = (list: string[]) =>
      list.map((phase) => {
        store.getState().setPdfRunProgress("a", { phase });
        return store.getState().pdfRunProgressByJobId.a.phase;
      });
    expect(phases(["split", "warmup", "parse", "translate", "render", "warmup", "parse", "warmup"])).toEqual([
      "split", "warmup", "parse", "translate", "render", "translate", "parse", "translate",
    ]);
    store.getState().setPdfRunProgress("a", null);
    expect(phases(["warmup"])).toEqual(["warmup"]);
  });

  test("settings actions: trimmed proxy, prepared ids without repeats, partial connection updates", () => {
    const store = createAppStore();
    store.getState().setDownloadProxyUrl("  http://proxy.local:3128 \n");
    store.getState().setPdfPreparedJobIds(["b", "a", "b", "c", "a"]);
    store.getState().updateVeskConfig({ timeoutMs: 5000 });
    const s = store.getState();
    expect(s.downloadProxy.url).toBe("http://proxy.local:3128");
    expect(s.pdfPreparedJobIds).toEqual(["b", "a", "c"]);
    expect(s.vesk).toMatchObject({ timeoutMs: 5000, endpoint: "/v1/batch/completions", providerPreference: "local" });
  });
});
