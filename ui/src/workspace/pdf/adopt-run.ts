// Takes on a PDF run of the shown job that the back end still has live while
// this page holds no run record: the window was reloaded mid-run, or the page
// no longer waits on the run's command. The page makes the run its own, shows
// it, can pause it (by job and language, no handle needed), and winds it up as
// a finished run once the snapshot shows it ended.
import type { Dispatch, MutableRefObject, SetStateAction } from "react";
import { advanceSelection, formatPageRange, normalisePages } from "../../lib/pages";
import type { PdfTranslationRun } from "../../lib/types";
import { appStore } from "../../store";
import { reloadJob } from "../job-access";
import type { WorkspaceFacts } from "../use-workspace-facts";
import { recordRunId, runEndedCancelled } from "../workspace-logic";
import { followPdfRun } from "./run-follower";

export interface AdoptedRun {
  live: PdfTranslationRun | null;
  facts: Pick<WorkspaceFacts, "job" | "sourceFile" | "translationFile">;
  pageCount: number;
  setSelectedPages: Dispatch<SetStateAction<number[]>>;
  setPausing: (pausing: boolean) => void;
  setPdfError: (text: string | null) => void;
  stopHandle: MutableRefObject<(() => void) | null>;
  // The stop handle that pauses the job's run in a language.
  pause: (jobId: string, targetLang: string) => () => void;
}

export function adoptPdfRun({ live, facts, pageCount, setSelectedPages, setPausing, setPdfError, stopHandle, pause }: AdoptedRun) {
  const { job, sourceFile, translationFile } = facts;
  if (!live || !job || !sourceFile || sourceFile.format !== "pdf" || live.jobId !== job.id) return;
  const store = appStore.getState();
  if (store.activeTranslationRun !== null) return;
  const recordId = recordRunId("run-pdf-pages");
  const targetId = `pdf-pages:${formatPageRange(live.requestedPages)}`;
  setPausing(live.state === "pausing");
  // The selection the run was started with, as before the reload.
  setSelectedPages(normalisePages(live.requestedPages, pageCount));
  stopHandle.current = pause(job.id, live.targetLang);
  // The phase events before the reload are gone; until the next one the run's
  // own record tells how far it is.
  if (!store.pdfRunProgressByJobId[job.id]) {
    store.setPdfRunProgress(job.id, {
      phase: "translate",
      totalPages: live.requestedPages.length,
      completedPages: live.completedPages.length,
    });
  }
  store.startTranslationRun({
    id: recordId,
    jobId: job.id,
    sourceFileId: sourceFile.id,
    translationFileId: translationFile?.targetLang === live.targetLang ? translationFile.id : "",
    scope: "file",
    targetSegmentIds: [targetId],
    startedAt: live.startedAt,
  });
  const jobId = job.id;
  void followPdfRun({ jobId, targetLang: live.targetLang, runId: live.runId }).ended.then(async (snapshot) => {
    const now = appStore.getState();
    now.markTranslationRunCompleted(recordId, [targetId]);
    now.finishTranslationRun(recordId);
    if (now.activeJobId === jobId) {
      stopHandle.current = null;
      setPausing(false);
    }
    const ended = snapshot?.run?.runId === live.runId ? snapshot.run : null;
    if (ended?.state === "failed" && ended.lastError && !runEndedCancelled(ended)) {
      if (appStore.getState().activeJobId === jobId) setPdfError(ended.lastError);
    }
    try {
      const reloaded = await reloadJob(jobId);
      const listed = reloaded.translationFiles?.find(
        (file) => file.sourceFileId === sourceFile.id && file.targetLang === live.targetLang,
      );
      const after = appStore.getState();
      if (listed && after.activeJobId === jobId) after.setActiveTranslationFileBundle({ translationFile: listed, segments: [] });
    } catch {
      // The job list and the page pane show what the next load finds.
    }
    if (snapshot && live.mode === "continue" && appStore.getState().activeJobId === jobId) {
      const translated = snapshot.pages.pages.filter((page) => page.status === "translated").map((page) => page.pageNumber);
      setSelectedPages((current) => advanceSelection(snapshot.pages.sourcePageCount, current, translated));
    }
  });
}
