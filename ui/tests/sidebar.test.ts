import { describe, expect, test } from "vitest";
import { documentStatus, sortJobs, statusCounts, statusLabel } from "../src/shell/sidebar-logic";
import type { ActiveTranslationRun } from "../src/store/app-store";
import type { KestrinJobSummary } from "../src/lib/types";

const job = (over: Partial<KestrinJobSummary>): KestrinJobSummary =>
  ({
    id: "job-1",
    filename: "a.txt",
    format: "txt",
    status: "ready",
    createdAt: "1",
    updatedAt: "1",
    ...over,
  }) as KestrinJobSummary;

const run = (over: Partial<ActiveTranslationRun> = {}): ActiveTranslationRun => ({
  id: "run-1",
  jobId: "job-1",
  sourceFileId: "file-2",
  translationFileId: "t",
  scope: "file",
  targetSegmentIds: Array.from({ length: 25 }, (_, i) => `s${i}`),
  completedSegmentIds: ["s0", "s1", "s2", "s3", "s4"],
  failedSegmentIds: [],
  startedAt: "1",
  ...over,
});

describe("document status in the sidebar", () => {
  test.each([
    ["3 failed outweigh completed", job({ failedSegments: 3, status: "completed" }), null, "翻译失败"],
    ["all done but status ready", job({ segmentCount: 10, completedSegments: 10 }), null, "已完成"],
    ["partly done", job({ segmentCount: 10, completedSegments: 4 }), null, "已翻译 4/10"],
    ["partly done without a total", job({ completedSegments: 4 }), null, "部分已翻译"],
    ["nothing at all", job({}), null, "未翻译"],
    ["status failed", job({ status: "failed" }), null, "翻译失败"],
    ["a run of any file of the job", job({ failedSegments: 1 }), run(), "正在翻译，5/25"],
    ["a run of another job", job({}), run({ jobId: "job-2" }), "未翻译"],
    ["a PDF page run", job({ format: "pdf" }), run({ targetSegmentIds: ["pdf-pages:1-3"], completedSegmentIds: [] }), "正在翻译，0/1"],
  ])("%s", (_what, summary, live, label) => {
    const status = documentStatus(summary, live);
    const counts = statusCounts(summary, live);
    expect(statusLabel(status, counts.completed, counts.total)).toBe(label);
  });

  test("running without targets", () => {
    expect(statusLabel("running", 0, 0)).toBe("正在翻译");
  });

  test("jobs are listed newest first, equal times by id descending", () => {
    const list = sortJobs([
      job({ id: "a", createdAt: "100" }),
      job({ id: "c", createdAt: "200" }),
      job({ id: "b", createdAt: "200" }),
    ]);
    expect(list.map((j) => j.id)).toEqual(["c", "b", "a"]);
  });
});
