// What the document sidebar shows for each job: its status, the counts beside
// it and the order of the list.
import type { ActiveTranslationRun } from "../store/app-store";
import type { KestrinJobSummary } from "../lib/types";
import type { DocumentStatus } from "../lib/document-status";
export { statusLabel, type DocumentStatus } from "../lib/document-status";

export function documentStatus(job: KestrinJobSummary, run: ActiveTranslationRun | null): DocumentStatus {
  if (run && run.jobId === job.id) return "running";
  const total = job.segmentCount ?? 0;
  const completed = job.completedSegments ?? 0;
  if ((job.failedSegments ?? 0) > 0 || job.status === "failed") return "failed";
  if (job.status === "completed" || (total > 0 && completed >= total)) return "completed";
  if (completed > 0) return "partial";
  return "untranslated";
}

export function statusCounts(job: KestrinJobSummary, run: ActiveTranslationRun | null) {
  if (run && run.jobId === job.id) {
    return { completed: run.completedSegmentIds.length, total: run.targetSegmentIds.length };
  }
  return { completed: job.completedSegments ?? 0, total: job.segmentCount ?? 0 };
}

// Newest first by `createdAt` compared as text, ties by id, also descending.
export function sortJobs(jobs: readonly KestrinJobSummary[]): KestrinJobSummary[] {
  return [...jobs].sort((a, b) => {
    if (a.createdAt !== b.createdAt) return a.createdAt < b.createdAt ? 1 : -1;
    if (a.id !== b.id) return a.id < b.id ? 1 : -1;
    return 0;
  });
}

// A failure's own message when it has a non-blank one.
export function failureMessage(failure: unknown): string | null {
  if (failure instanceof Error && failure.message.trim() !== "") return failure.message;
  if (typeof failure === "string" && failure.trim() !== "") return failure;
  return null;
}
