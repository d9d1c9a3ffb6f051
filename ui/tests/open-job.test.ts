// Opening a job from the sidebar: a large job's window first, then the whole
// job; nothing writes from a window's segments; a late answer of an earlier
// click never replaces the job clicked after it.
import { describe, expect, test } from "vitest";
import { FIRST_PAINT_BLOCKS, forgetPendingOpens, openJob, type JobLoader } from "../src/shell/open-job";
import { createAppStore } from "../src/store/app-store";
import type { KestrinDocument, KestrinJobBundle, KestrinJobSummary, KestrinJobWindow, Segment } from "../src/lib/types";

const BIG = FIRST_PAINT_BLOCKS * 3;

const summary = (id: string, segmentCount: number): KestrinJobSummary =>
  ({
    id,
    filename: `${id}.txt`,
    format: "txt",
    sourceFiles: [{ id: "file-1", filename: `${id}.txt`, relativePath: `${id}.txt`, format: "txt", segmentCount }],
    status: "ready",
    createdAt: "1",
    updatedAt: "1",
    segmentCount,
  }) as KestrinJobSummary;

const segment = (jobId: string, i: number): Segment =>
  ({ id: `${jobId}-s${i}`, blockId: `${jobId}-b${i}`, fileId: "file-1", sourceText: `text ${i}`, status: "pending" }) as Segment;

// The back end's two answers: a window holds the first blocks, the whole all.
const answer = (job: KestrinJobSummary, window?: KestrinJobWindow | null): KestrinJobBundle => {
  const count = window ? Math.min(window.blocks, job.segmentCount ?? 0) : (job.segmentCount ?? 0);
  const segments = Array.from({ length: count }, (_, i) => segment(job.id, i));
  return {
    job,
    document: {
      id: job.id,
      filename: job.filename,
      format: "txt",
      files: job.sourceFiles ?? [],
      blocks: segments.map((s) => ({ id: s.blockId, fileId: "file-1", sourceText: s.sourceText })),
    } as unknown as KestrinDocument,
    segments,
    translationFiles: [],
    translationRevisions: [],
  } as unknown as KestrinJobBundle;
};

// A loader whose answers the test releases one by one, in any order.
function heldLoader() {
  const calls: { jobId: string; window: KestrinJobWindow | null; release: () => void; fail: (e: unknown) => void }[] = [];
  const jobs = new Map<string, KestrinJobSummary>();
  const load: JobLoader = (jobId, window) =>
    new Promise((resolve, reject) => {
      calls.push({
        jobId,
        window: window ?? null,
        release: () => resolve(answer(jobs.get(jobId)!, window)),
        fail: reject,
      });
    });
  return { calls, jobs, load };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("opening a job", () => {
  test("a large job shows its window, with its writers shut, until the whole job replaces it", async () => {
    const store = createAppStore();
    const loader = heldLoader();
    const big = summary("big", BIG);
    loader.jobs.set("big", big);
    let shown = 0;
    const opened = openJob(store, big, () => (shown += 1), loader.load);

    expect(loader.calls).toHaveLength(1);
    expect(loader.calls[0].window).toEqual({ fileId: "file-1", blocks: FIRST_PAINT_BLOCKS });
    loader.calls[0].release();
    await settle();
    let s = store.getState();
    expect(shown).toBe(1);
    expect(s.activeJobId).toBe("big");
    expect(s.activeJobWindowed).toBe(true);
    expect(s.previewSegments).toHaveLength(FIRST_PAINT_BLOCKS);

    // The segment actions refuse a window: neither the segments nor the
    // job's counts (those of the whole job) change.
    const before = s.jobs.find((j) => j.id === "big");
    s.updateActiveSegments(s.previewSegments.slice(0, 3));
    s.beginPreviewSegmentTranslation(["big-s0"]);
    s = store.getState();
    expect(s.previewSegments).toHaveLength(FIRST_PAINT_BLOCKS);
    expect(s.previewSegments[0].status).toBe("pending");
    expect(s.jobs.find((j) => j.id === "big")).toBe(before);

    expect(loader.calls).toHaveLength(2);
    expect(loader.calls[1].window).toBeNull();
    loader.calls[1].release();
    expect(await opened).toBe(true);
    s = store.getState();
    expect(shown).toBe(1);
    expect(s.activeJobWindowed).toBe(false);
    expect(s.previewSegments).toHaveLength(BIG);
    // With the whole job in, the segment actions work again.
    s.beginPreviewSegmentTranslation(["big-s0"]);
    expect(store.getState().previewSegments[0].status).toBe("translating");
  });

  test("a small job, and the job already shown whole, are loaded whole at once", async () => {
    const store = createAppStore();
    const loader = heldLoader();
    const small = summary("small", FIRST_PAINT_BLOCKS);
    loader.jobs.set("small", small);
    const first = openJob(store, small, () => undefined, loader.load);
    expect(loader.calls[0].window).toBeNull();
    loader.calls[0].release();
    expect(await first).toBe(true);
    expect(store.getState().activeJobWindowed).toBe(false);

    const big = summary("big", BIG);
    loader.jobs.set("big", big);
    store.getState().setActiveBundle(answer(big));
    const again = openJob(store, big, () => undefined, loader.load);
    expect(loader.calls[1].window).toBeNull();
    loader.calls[1].release();
    expect(await again).toBe(true);
    expect(store.getState().previewSegments).toHaveLength(BIG);
  });

  // A is clicked, then B; the answers arrive in the order given. Whatever
  // the order, B ends shown whole and nothing of A is shown after B's click.
  test.each([
    ["A's whole answer after B's window", ["A window", "click B", "A whole", "B window", "B whole"]],
    ["A's whole answer after B's whole answer", ["A window", "click B", "B window", "B whole", "A whole"]],
    ["A's window after B's click", ["click B", "B window", "A window", "B whole"]],
  ])("a late answer of the first click is dropped: %s", async (_what, steps) => {
    const store = createAppStore();
    const loader = heldLoader();
    const a = summary("a", BIG);
    const b = summary("b", BIG);
    loader.jobs.set("a", a);
    loader.jobs.set("b", b);
    const openedA = openJob(store, a, () => undefined, loader.load);
    let openedB: Promise<boolean> | null = null;
    const held = async (jobId: string, windowed: boolean) => {
      for (let i = 0; i < 50; i += 1) {
        const call = loader.calls.find((c) => c.jobId === jobId && (c.window !== null) === windowed);
        if (call) return call;
        await settle();
      }
      throw new Error(`no load of ${jobId}`);
    };
    for (const step of steps) {
      if (step === "click B") {
        openedB = openJob(store, b, () => undefined, loader.load);
      } else {
        const [jobId, part] = step.split(" ");
        const call = await held(jobId.toLowerCase(), part === "window");
        const before = store.getState();
        call.release();
        await settle();
        // After B's click an answer of A changes nothing at all.
        if (openedB && jobId === "A") expect(store.getState(), `after "${step}"`).toBe(before);
      }
    }
    expect(await openedB).toBe(true);
    expect(await openedA).toBe(false);
    const s = store.getState();
    expect(s.activeJobId).toBe("b");
    expect(s.activeJobWindowed).toBe(false);
    expect(s.previewSegments).toHaveLength(BIG);
    expect(s.previewSegments.every((segment) => segment.id.startsWith("b-"))).toBe(true);
  });

  test("leaving a job while its whole answer is on the way keeps it closed", async () => {
    const store = createAppStore();
    const loader = heldLoader();
    const big = summary("big", BIG);
    loader.jobs.set("big", big);
    const opened = openJob(store, big, () => undefined, loader.load);
    loader.calls[0].release();
    await settle();
    expect(store.getState().activeJobWindowed).toBe(true);
    // "新建文档".
    forgetPendingOpens();
    store.getState().clearActiveJob();
    loader.calls[1].release();
    expect(await opened).toBe(false);
    expect(store.getState().activeJobId).toBeNull();
    expect(store.getState().activeDocument).toBeNull();
  });

  test("a failed whole load does not leave the window standing, and a failed window falls back to the whole", async () => {
    const store = createAppStore();
    const loader = heldLoader();
    const big = summary("big", BIG);
    loader.jobs.set("big", big);
    const opened = openJob(store, big, () => undefined, loader.load);
    loader.calls[0].release();
    await settle();
    loader.calls[1].fail("项目不存在。");
    await expect(opened).rejects.toBe("项目不存在。");
    expect(store.getState().activeJobId).toBeNull();
    expect(store.getState().activeJobWindowed).toBe(false);

    let shown = 0;
    const again = openJob(store, big, () => (shown += 1), loader.load);
    loader.calls[2].fail("当前文件不存在。");
    await settle();
    expect(loader.calls[3].window).toBeNull();
    loader.calls[3].release();
    expect(await again).toBe(true);
    expect(shown).toBe(1);
    expect(store.getState().previewSegments).toHaveLength(BIG);
    expect(store.getState().activeJobWindowed).toBe(false);
  });
});
