// The store's actions on translation: the status changes of the preview's and
// a translation file's segments, the live text run, and a PDF run's progress.
import type { Segment, TranslationSegment } from "../lib/types";
import { nextPdfPhase, type Actions, type StoreGet, type StoreSet, type PdfRunProgress } from "./state";
import { changeNamed, completed, failed, nowMs, putJob, unique, without, withoutResult, withSegmentCounts } from "./records";


export type TranslationActions = Pick<
  Actions,
  | "updateActiveSegments"
  | "updateActiveTranslationSegments"
  | "beginTranslationFileSegmentTranslation"
  | "completeTranslationFileSegmentTranslation"
  | "failTranslationFileSegmentTranslation"
  | "preparePreviewSegmentRetranslation"
  | "beginPreviewSegmentTranslation"
  | "completePreviewSegmentTranslation"
  | "failPreviewSegmentTranslation"
  | "startTranslationRun"
  | "markTranslationRunCompleted"
  | "markTranslationRunFailed"
  | "finishTranslationRun"
  | "setPdfRunProgress"
>;

export function translationActions(set: StoreSet, get: StoreGet): TranslationActions {
  // Segments into the selected job: the list becomes the preview, and the
  // selected job's summary is recomputed from it.
  const segmentsIntoSelectedJob = (segments: Segment[], lastError?: string) => {
    const { activeJobId, jobs, activeJobWindowed } = get();
    // A window's segments are a part of the job: counts made from them would
    // be wrong, and they must never stand for the job's segments.
    if (activeJobWindowed) return;
    const job = jobs.find((entry) => entry.id === activeJobId);
    if (!job) {
      set({ previewSegments: segments });
      return;
    }
    set({ previewSegments: segments, jobs: putJob(jobs, withSegmentCounts(job, segments, lastError)) });
  };

  const changePreview = (ids: string[], change: (segment: Segment, index: number) => Segment, lastError?: string) => {
    if (get().activeJobWindowed) return get().previewSegments;
    const next = changeNamed(get().previewSegments, (segment) => segment.id, ids, change);
    segmentsIntoSelectedJob(next, lastError);
    return next;
  };

  // A translation file's segments are named by the source segment they translate.
  const changeTranslation = (ids: string[], change: (segment: TranslationSegment, index: number) => TranslationSegment) => {
    const next = changeNamed(get().translationSegments, (segment) => segment.sourceSegmentId, ids, change);
    set({ translationSegments: next });
    return next;
  };

  return {
    updateActiveSegments: (segments) => segmentsIntoSelectedJob(segments),
    updateActiveTranslationSegments: (segments) => set({ translationSegments: segments }),

    beginTranslationFileSegmentTranslation: (ids) =>
      changeTranslation(ids, (segment) => withoutResult(segment, "translating")),
    completeTranslationFileSegmentTranslation: (ids, texts) =>
      changeTranslation(ids, (segment, index) => completed(segment, texts[index])),
    failTranslationFileSegmentTranslation: (ids, message) =>
      changeTranslation(ids, (segment) => failed(segment, message)),

    preparePreviewSegmentRetranslation: (ids) => changePreview(ids, (segment) => withoutResult(segment, "pending")),
    beginPreviewSegmentTranslation: (ids) => changePreview(ids, (segment) => withoutResult(segment, "translating")),
    completePreviewSegmentTranslation: (ids, texts) =>
      changePreview(ids, (segment, index) => completed(segment, texts[index])),
    failPreviewSegmentTranslation: (ids, message) =>
      changePreview(ids, (segment) => failed(segment, message), message),

    startTranslationRun: (run) =>
      set({
        activeTranslationRun: {
          ...run,
          completedSegmentIds: [],
          failedSegmentIds: [],
          startedAt: run.startedAt ?? nowMs(),
        },
      }),
    markTranslationRunCompleted: (runId, ids) => {
      const run = get().activeTranslationRun;
      if (!run || run.id !== runId) return;
      const done = new Set(ids);
      set({
        activeTranslationRun: {
          ...run,
          completedSegmentIds: unique([...run.completedSegmentIds, ...ids]),
          failedSegmentIds: run.failedSegmentIds.filter((id) => !done.has(id)),
        },
      });
    },
    markTranslationRunFailed: (runId, ids) => {
      const run = get().activeTranslationRun;
      if (!run || run.id !== runId) return;
      set({ activeTranslationRun: { ...run, failedSegmentIds: unique([...run.failedSegmentIds, ...ids]) } });
    },
    finishTranslationRun: (runId) => {
      const state = get();
      const run = state.activeTranslationRun;
      if (!run || run.id !== runId) return;
      set({ activeTranslationRun: null, pdfRunProgressByJobId: without(state.pdfRunProgressByJobId, run.jobId) });
    },

    setPdfRunProgress: (jobId, progress) => {
      const state = get();
      if (progress === null) {
        set({ pdfRunProgressByJobId: without(state.pdfRunProgressByJobId, jobId) });
        return;
      }
      const previous = state.pdfRunProgressByJobId[jobId];
      const pick = (key: Exclude<keyof PdfRunProgress, "phase">) =>
        progress[key] !== undefined && progress[key] !== null ? progress[key]! : (previous?.[key] ?? null);
      set({
        pdfRunProgressByJobId: {
          ...state.pdfRunProgressByJobId,
          [jobId]: {
            percent: pick("percent"),
            currentPage: pick("currentPage"),
            totalPages: pick("totalPages"),
            completedPages: pick("completedPages"),
            translatedChars: pick("translatedChars"),
            phase: nextPdfPhase(previous?.phase ?? null, progress.phase),
          },
        },
      });
    },
  };
}
