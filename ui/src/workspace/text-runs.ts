// The segment runs of a text or Markdown file: translating what is left,
// re-translating the selected blocks, and re-translating the whole file.
import type { MutableRefObject } from "react";
import { createKestrinTranslationRevision, ensureKestrinTranslationFile, failureText, isCancellation } from "../lib/commands";
import { batchSizeFor, failedRunText, runRequest, runTargets, runTranslation, type RunTarget } from "../lib/run-client";
import type { KestrinTranslationFile, Segment } from "../lib/types";
import { appStore } from "../store";
import { reloadJob, wholeJobIn, wholeSegmentsOf } from "./job-access";
import type { WorkspaceFacts } from "./use-workspace-facts";
import { recordRunId, segmentsOfFile } from "./workspace-logic";

export interface TextRunsContext {
  facts: WorkspaceFacts;
  // Ends the run under way; null while none runs.
  stopHandle: MutableRefObject<(() => void) | null>;
  selectedBlockIds: string[];
  clearSelection: () => void;
  setError: (text: string | null) => void;
  clearErrors: () => void;
}

export function textRuns({ facts, stopHandle, selectedBlockIds, clearSelection, setError, clearErrors }: TextRunsContext) {
  const { job, sourceFile, translationFile, targetLang, sourceLang, runtime, vesk } = facts;
  // The cause the back end gave for the last run that failed.
  let lastRunFailure: string | null = null;

  // Runs the segment translation of `targets` as the store's run record.
  const runSegments = async (
    recordPrefix: string,
    scope: "file" | "selection",
    jobId: string,
    file: KestrinTranslationFile,
    targets: RunTarget[],
    source: string,
    target: string,
  ) => {
    const store = appStore.getState();
    const recordId = recordRunId(recordPrefix);
    lastRunFailure = null;
    let stop: () => void = () => undefined;
    const stopped = new Promise<void>((resolve) => {
      stop = resolve;
    });
    stopHandle.current = () => {
      stop();
      stopHandle.current = null;
    };
    store.startTranslationRun({
      id: recordId,
      jobId,
      sourceFileId: file.sourceFileId,
      translationFileId: file.id,
      scope,
      targetSegmentIds: targets.map((t) => t.id),
    });
    try {
      const provider = runtime.provider;
      return await runTranslation({
        jobId,
        translationFile: file,
        targets,
        provider,
        batchSize: batchSizeFor(provider),
        cancelPromise: stopped,
        request: runRequest(vesk, source, target),
        onBatchCompleted: (ids) => appStore.getState().markTranslationRunCompleted(recordId, ids),
        onBatchFailed: (ids) => appStore.getState().markTranslationRunFailed(recordId, ids),
        onRunFailed: (message) => {
          lastRunFailure = message;
        },
        onTranslationFileSaved: ({ translationFile: saved, segments }) => {
          const now = appStore.getState();
          now.upsertTranslationFile(saved);
          if (
            now.activeJobId === jobId &&
            now.activeSourceFileId === file.sourceFileId &&
            now.activeTranslationFileId === file.id
          ) {
            now.updateActiveTranslationSegments(segments);
          }
        },
      });
    } finally {
      appStore.getState().finishTranslationRun(recordId);
      stopHandle.current = null;
    }
  };

  return {
    // Translates the file's pending and failed segments.
    translateFile: async (target: string, source: string) => {
      if (!job || !sourceFile || !wholeJobIn()) return;
      clearErrors();
      clearSelection();
      try {
        const bundle = await ensureKestrinTranslationFile(job.id, sourceFile.id, target);
        appStore.getState().setActiveTranslationFileBundle(bundle);
        const segments = wholeSegmentsOf(job.id);
        if (!segments) return;
        const targets = runTargets(segmentsOfFile(segments, sourceFile.id), bundle.segments, ["pending", "failed"]);
        if (targets.length === 0) return;
        const outcome = await runSegments("run", "file", job.id, bundle.translationFile, targets, source, target);
        if (outcome === "failed") setError(failedRunText(lastRunFailure));
        await reloadJob(job.id);
      } catch (failure) {
        if (!isCancellation(failure)) setError(failureText(failure, "翻译出错。"));
      }
    },

    // Re-translates the selected blocks.
    retranslateSelected: async () => {
      if (!job || !sourceFile || !wholeJobIn()) return;
      const target = translationFile?.targetLang ?? targetLang;
      setError(null);
      if (selectedBlockIds.length === 0) return;
      try {
        const revised = await createKestrinTranslationRevision(
          job.id,
          sourceFile.id,
          "selection-retranslation",
          selectedBlockIds,
        );
        if (revised.segments.length > 0) appStore.getState().refreshJobBundle(revised);
        const bundle = await ensureKestrinTranslationFile(job.id, sourceFile.id, target);
        const chosen = new Set(selectedBlockIds);
        const segments = wholeSegmentsOf(job.id);
        if (!segments) return;
        const sources = segments.filter((segment: Segment) => segment.blockId && chosen.has(segment.blockId));
        const targets = runTargets(sources, bundle.segments, "all");
        if (targets.length === 0) return;
        appStore.getState().setActiveTranslationFileBundle(bundle);
        await runSegments("run-sel", "selection", job.id, bundle.translationFile, targets, sourceLang, target);
        clearSelection();
        await reloadJob(job.id);
      } catch (failure) {
        setError(failureText(failure, "重新翻译失败。"));
      }
    },

    // Re-translates the whole file.
    retranslateAll: async () => {
      if (!job || !sourceFile || !wholeJobIn()) return;
      const target = translationFile?.targetLang ?? targetLang;
      clearErrors();
      clearSelection();
      try {
        const revised = await createKestrinTranslationRevision(job.id, sourceFile.id, "file-retranslation", null);
        if (revised.segments.length > 0) appStore.getState().refreshJobBundle(revised);
        const bundle = await ensureKestrinTranslationFile(job.id, sourceFile.id, target);
        const segments = wholeSegmentsOf(job.id);
        if (!segments) return;
        const targets = runTargets(segmentsOfFile(segments, sourceFile.id), bundle.segments, "all");
        if (targets.length === 0) return;
        appStore.getState().setActiveTranslationFileBundle(bundle);
        const outcome = await runSegments("run-all", "file", job.id, bundle.translationFile, targets, sourceLang, target);
        if (outcome === "failed") setError(failedRunText(lastRunFailure));
        await reloadJob(job.id);
      } catch (failure) {
        if (!isCancellation(failure)) setError(failureText(failure, "重新翻译失败。"));
      }
    },
  };
}
