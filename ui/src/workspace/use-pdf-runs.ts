// The page runs of a PDF file: a translate click, the question a large
// request asks first, the run itself and its pause. A run the page did not
// start (a reload mid-run) is taken on by adoptPdfRun.
import { useEffect, useState, type MutableRefObject } from "react";
import {
  ensureKestrinTranslationFile,
  failureText,
  getKestrinPdfSnapshot,
  isCancellation,
  pauseKestrinPdfRun,
  translateKestrinPdfPages,
} from "../lib/commands";
import { advanceSelection, formatPageRange, isLargeSelection, normalisePages, pagesLeftToTranslate } from "../lib/pages";
import type { PdfTranslationRun } from "../lib/types";
import { appStore } from "../store";
import { reloadJob, wholeJobIn } from "./job-access";
import { adoptPdfRun } from "./pdf/adopt-run";
import type { PdfPages } from "./use-pdf-pages";
import type { WorkspaceFacts } from "./use-workspace-facts";
import { largeRequest, NO_PAGES_CHOSEN, pagesToTranslate, type PendingLargeRequest } from "./view-logic";
import { recordRunId } from "./workspace-logic";

export interface PdfRunsContext {
  facts: WorkspaceFacts;
  pages: PdfPages;
  stopHandle: MutableRefObject<(() => void) | null>;
  clearSelection: () => void;
  setError: (text: string | null) => void;
  setPdfError: (text: string | null) => void;
  clearErrors: () => void;
}

export function usePdfRuns(context: PdfRunsContext) {
  const { facts, pages, stopHandle, clearSelection, setError, setPdfError, clearErrors } = context;
  const { job, sourceFile, translationFile, targetLang, sourceLang, runtime, vesk, translating } = facts;
  const documentId = facts.document?.id ?? null;
  const [pendingLarge, setPendingLarge] = useState<PendingLargeRequest | null>(null);
  const [pausing, setPausing] = useState(false);
  useEffect(() => setPausing(false), [documentId]);
  useEffect(() => setPendingLarge(null), [documentId, sourceFile?.id]);
  useEffect(() => {
    if (!translating) setPausing(false);
  }, [translating]);

  // The stop handle of a PDF run: a pause of the job's run in that language,
  // which stays until the run has ended, so a second stop pauses again.
  const pdfPause = (jobId: string, target: string) => () => {
    setPausing(true);
    pauseKestrinPdfRun(jobId, target).catch((failure) => {
      setPdfError(failureText(failure, "暂停 PDF 翻译失败。"));
      setPausing(false);
    });
  };

  // A run over a page range text.
  const runPdf = async (rangeText: string, forceRun: boolean, target: string, source: string) => {
    if (!job || !sourceFile || !wholeJobIn()) return;
    clearErrors();
    clearSelection();
    const store = appStore.getState();
    const recordId = recordRunId("run-pdf-pages");
    let started = false;
    try {
      const bundle = await ensureKestrinTranslationFile(job.id, sourceFile.id, target);
      appStore.getState().setActiveTranslationFileBundle(bundle);
      const provider = runtime.provider;
      setPausing(false);
      stopHandle.current = pdfPause(job.id, target);
      store.startTranslationRun({
        id: recordId,
        jobId: job.id,
        sourceFileId: sourceFile.id,
        translationFileId: bundle.translationFile.id,
        scope: "file",
        targetSegmentIds: [`pdf-pages:${rangeText}`],
      });
      started = true;
      const lightning = provider.id === "vesk-lightning-contents";
      const state = await translateKestrinPdfPages({
        jobId: job.id,
        pageSelection: rangeText,
        targetLang: target,
        veskBaseUrl: provider.baseUrl,
        providerId: provider.id,
        providerEndpoint: lightning ? provider.endpoint : undefined,
        providerInternalToken: lightning ? provider.internalToken : undefined,
        providerBodyPassword: lightning ? provider.bodyPassword : undefined,
        sourceLang: !source || source === "auto" ? "en" : source,
        timeoutMs: vesk.timeoutMs,
        force: forceRun,
      });
      appStore.getState().markTranslationRunCompleted(recordId, [`pdf-pages:${rangeText}`]);
      appStore.getState().finishTranslationRun(recordId);
      stopHandle.current = null;
      setPausing(false);
      const reloaded = await reloadJob(job.id);
      const listed = reloaded.translationFiles?.find((file) => file.id === bundle.translationFile.id);
      if (listed) appStore.getState().setActiveTranslationFileBundle({ translationFile: listed, segments: [] });
      if (!forceRun) {
        const translated = state.pages.filter((page) => page.status === "translated").map((page) => page.pageNumber);
        const count = state.sourcePageCount || pages.pageCount;
        pages.setSelectedPages((current) => advanceSelection(count, current, translated));
      }
    } catch (failure) {
      console.error("[pdf-translate] failed", failure);
      if (!isCancellation(failure)) setPdfError(failureText(failure, "PDF 按页翻译出错。"));
      if (started) appStore.getState().finishTranslationRun(recordId);
      stopHandle.current = null;
      setPausing(false);
    }
  };

  // A page request, asking first when it is large.
  const requestPages = async (chosen: number[], forceRun: boolean, target: string, source: string, count: number) => {
    const normalised = normalisePages(chosen, count);
    if (normalised.length === 0) {
      setPdfError(NO_PAGES_CHOSEN);
      return;
    }
    // The question counts the pages the run will translate, not those done.
    let remaining = normalised.length;
    if (!forceRun && job && isLargeSelection(remaining)) {
      try {
        const snapshot = await getKestrinPdfSnapshot(job.id, target);
        const translated = snapshot.pages.pages.filter((page) => page.status === "translated").map((page) => page.pageNumber);
        remaining = pagesLeftToTranslate(normalised, translated, false).length;
      } catch (failure) {
        console.warn("[pdf] no page states to count the pages left", failure);
      }
    }
    const question = largeRequest(normalised, remaining, count, forceRun, target, source);
    if (question) setPendingLarge(question);
    else void runPdf(formatPageRange(normalised), forceRun, target, source);
  };

  return {
    pausing,
    pendingLarge,
    dismissLarge: () => setPendingLarge(null),
    // Runs the large request after all, over `chosen` of its pages.
    acceptLarge: (chosen: number[]) => {
      const pending = pendingLarge;
      if (!pending) return;
      const normalised = normalisePages(chosen, pending.pageCount);
      setPendingLarge(null);
      if (normalised.length === 0) {
        setPdfError(NO_PAGES_CHOSEN);
        return;
      }
      void runPdf(formatPageRange(normalised), pending.force, pending.targetLang, pending.sourceLang);
    },
    // Translates the selected pages, or all of them when none is selected.
    translate: (target: string, source: string) => {
      if (!job || !sourceFile) return;
      clearErrors();
      clearSelection();
      const chosen = pagesToTranslate(pages.selectedPages, pages.pageCount);
      if (chosen.length === 0) {
        setPdfError(NO_PAGES_CHOSEN);
        return;
      }
      void requestPages(chosen, pages.force, target, source, pages.pageCount);
    },
    // Translates the selected pages again.
    retranslateSelected: () => {
      if (!job || !sourceFile || !wholeJobIn()) return;
      const target = translationFile?.targetLang ?? targetLang;
      setError(null);
      if (pages.selectedPages.length === 0) {
        setPdfError("请选择要重新翻译的页面。");
        return;
      }
      void requestPages(pages.selectedPages, true, target, sourceLang, pages.pageCount);
    },
    // Pauses the job's run in `target` without a stop handle: a run goes on
    // without the handle a reloaded view lost.
    pauseByLanguage: (target: string) => {
      if (job) pdfPause(job.id, target)();
    },
    adopt: (live: PdfTranslationRun | null) =>
      adoptPdfRun({
        live,
        facts,
        pageCount: pages.pageCount,
        setSelectedPages: pages.setSelectedPages,
        setPausing,
        setPdfError,
        stopHandle,
        pause: pdfPause,
      }),
  };
}
