// The main window's content at "/": the toolbar, the error banner and the
// reader of the active job, or the import panel when no job is open. The view
// owns the user's actions on a document; it shows whatever bundle the store
// holds.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import { btn, ConfirmDialog } from "../components/ConfirmDialog";
import {
  createKestrinTranslationRevision,
  ensureKestrinTranslationFile,
  exportKestrinTranslatedPdf,
  exportKestrinTranslationFile,
  failureText,
  getKestrinPdfSnapshot,
  getPdf2zhInstallProgress,
  getPdf2zhStatus,
  isCancellation,
  loadKestrinJob,
  loadKestrinTranslationFile,
  pauseKestrinPdfRun,
  pickKestrinExportPath,
  preparseKestrinPdfPages,
  translateKestrinPdfPages,
  updateTxtSourceFile,
} from "../lib/commands";
import { subscribe } from "../lib/events";
import { isPackInstallActive } from "../lib/pdf-pack-hook";
import { openPreviewWindow, subscribeDragDrop, type PreviewKind } from "../lib/shell";
import {
  advanceSelection,
  defaultSelection,
  formatPageRange,
  isLargeSelection,
  pagesLeftToTranslate,
  normalisePages,
  parsePageRange,
} from "../lib/pages";
import { defaultExportFileName, exportDialogFormat } from "../lib/provider";
import { batchSizeFor, failedRunText, runRequest, runTargets, runTranslation, type RunTarget } from "../lib/run-client";
import type { KestrinJobBundle, KestrinTranslationFile, PdfTranslationRun, Segment } from "../lib/types";
import { appStore, useAppStore } from "../store";
import { sourcePreviewTitle, translationPreviewTitle } from "./preview-titles";
import { FileSwitcher } from "./FileSwitcher";
import { ImportPanel } from "./ImportPanel";
import { followPdfRun } from "./pdf/run-follower";
import { DocumentReader } from "./reader/DocumentReader";
import {
  activePdfPagesText,
  effectiveSourceLang,
  engineBlockedText,
  effectiveTargetLang,
  importDroppedPaths,
  recordRunId,
  runEndedCancelled,
  runtimeFacts,
  segmentsOfFile,
  sourceEditText,
  sourceFileOf,
  translationExportBlocker,
  type PackFacts,
} from "./workspace-logic";
import { exportedNotice } from "./toolbar-logic";
import { WorkspaceToolbar } from "./WorkspaceToolbar";

const NOT_INSTALLED = "PDF 组件未安装，请在设置中安装后再翻译。";
const PACK_INSTALLING = "PDF 组件正在安装，安装完成后才能翻译。";
const EMPTY_IDS: string[] = [];

interface PendingLargeRequest {
  pages: number[];
  // Of those, the pages the run will translate (the others are done).
  remaining: number;
  pageCount: number;
  force: boolean;
  targetLang: string;
  sourceLang: string;
}

export function WorkspaceView() {
  const navigate = useNavigate();
  const activeJobId = useAppStore((s) => s.activeJobId);
  const document = useAppStore((s) => s.activeDocument);
  const activeSourceFileId = useAppStore((s) => s.activeSourceFileId);
  const activeTranslationFileId = useAppStore((s) => s.activeTranslationFileId);
  const previewSegments = useAppStore((s) => s.previewSegments);
  // Only the first blocks of the job are in until its whole answer arrives:
  // every action that writes from the job's segments waits for it.
  const windowed = useAppStore((s) => s.activeJobWindowed);
  const translationSegments = useAppStore((s) => s.translationSegments);
  const translationFiles = useAppStore((s) => s.translationFiles);
  const run = useAppStore((s) => s.activeTranslationRun);
  const jobs = useAppStore((s) => s.jobs);
  const vesk = useAppStore((s) => s.vesk);
  const runtimeStatus = useAppStore((s) => s.managedRuntime.status);
  const runtimeStatusError = useAppStore((s) => s.managedRuntime.lastError);
  const worker = useAppStore((s) => s.pdf2zhWorker);
  const defaultTargetLang = useAppStore((s) => s.defaultTargetLang);
  const langByJobId = useAppStore((s) => s.langByJobId);
  const pdfRunProgressByJobId = useAppStore((s) => s.pdfRunProgressByJobId);

  const job = jobs.find((entry) => entry.id === activeJobId) ?? null;
  const sourceFile = sourceFileOf(document, activeSourceFileId);
  const translationFile = translationFiles.find((file) => file.id === activeTranslationFileId) ?? null;
  const langs = activeJobId ? langByJobId[activeJobId] : undefined;
  const sourceLang = effectiveSourceLang(langs, document);
  const targetLang = effectiveTargetLang(langs, defaultTargetLang, sourceLang, job);
  const ownRun = run && activeJobId && sourceFile && run.jobId === activeJobId && run.sourceFileId === sourceFile.id ? run : null;
  const translating = ownRun !== null;
  const busyElsewhere = run !== null && ownRun === null;
  const translatedCount = ownRun?.completedSegmentIds.length ?? 0;
  const totalCount = ownRun?.targetSegmentIds.length ?? 0;
  const isPdf = sourceFile?.format === "pdf";
  // A job made from a folder holds the segments of all its files; the toolbar
  // counts and the runs take those of the file shown.
  const fileSegments = useMemo(
    () => (document && document.files.length > 1 ? segmentsOfFile(previewSegments, sourceFile?.id ?? null) : previewSegments),
    [document, previewSegments, sourceFile?.id],
  );
  // A window holds only some of the file's segments; the count is the job's.
  const fileSegmentCount = windowed
    ? (job?.sourceFiles?.find((file) => file.id === sourceFile?.id)?.segmentCount ?? fileSegments.length)
    : fileSegments.length;
  const pdfProgress = isPdf && activeJobId ? (pdfRunProgressByJobId[activeJobId] ?? null) : null;
  const runtime = useMemo(
    () => runtimeFacts(vesk, runtimeStatus, runtimeStatusError),
    [vesk, runtimeStatus, runtimeStatusError],
  );

  // View state.
  const [error, setError] = useState<string | null>(null);
  const [pdfError, setPdfError] = useState<string | null>(null);
  const [selectedBlockIds, setSelectedBlockIds] = useState<string[]>(EMPTY_IDS);
  const [pageCount, setPageCount] = useState(0);
  const [selectedPages, setSelectedPages] = useState<number[]>([]);
  const [currentPage, setCurrentPage] = useState(1);
  const [navigationRequest, setNavigationRequest] = useState<{ pageNumber: number; requestId: number } | null>(null);
  const [force, setForce] = useState(false);
  const [pendingLarge, setPendingLarge] = useState<PendingLargeRequest | null>(null);
  const [pausing, setPausing] = useState(false);
  const [hoveredBlockId, setHoveredBlockId] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [editText, setEditText] = useState("");
  const [saving, setSaving] = useState(false);
  const [dragging, setDragging] = useState(false);
  // An export under way, and where the last one went.
  const [exporting, setExporting] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [packStatus, setPackStatus] = useState<PackFacts | null>(null);
  // A layout pack install (from the settings or the wizard) keeps PDF runs out
  // until it ends.
  const [packInstalling, setPackInstalling] = useState(false);
  const stopHandle = useRef<(() => void) | null>(null);
  // The cause the back end gave for the last run that failed.
  const lastRunFailure = useRef<string | null>(null);
  const navigationCounter = useRef(0);
  const lastPreparseKey = useRef<string | null>(null);
  const lastPreparseJob = useRef<string | null>(null);
  // The translation file load started while the job was a window, until it ends.
  const windowTranslationLoad = useRef<string | null>(null);

  // Resets on a new document and on a new source file.
  const documentId = document?.id ?? null;
  const sourceFileId = sourceFile?.id ?? null;
  useEffect(() => {
    setSelectedBlockIds(EMPTY_IDS);
    setPageCount(0);
    setSelectedPages([]);
    setForce(false);
    setPausing(false);
  }, [documentId]);
  useEffect(() => {
    setNotice(null);
    setCurrentPage(1);
    setNavigationRequest(null);
    setPendingLarge(null);
    setEditing(false);
    setEditText("");
  }, [documentId, sourceFileId]);
  useEffect(() => {
    if (!translating) setPausing(false);
  }, [translating]);

  // The PDF engine's availability, from the pack status once known, else from
  // the worker.
  const engineUnavailable =
    isPdf &&
    (packInstalling || (packStatus ? packStatus.state === "not-installed" : worker?.state === "not-installed"));
  const engineMessage = packInstalling ? PACK_INSTALLING : engineBlockedText(packStatus, worker?.message ?? null, NOT_INSTALLED);
  const engineWarming = !engineUnavailable && worker?.state === "starting";

  const clearErrors = () => {
    setError(null);
    setPdfError(null);
  };

  // The writers below act on the whole job only: with a window of it in the
  // store they would read a part of its segments as all of them.
  const wholeJobIn = () => !appStore.getState().activeJobWindowed;
  // The job's segments as a writer reads them after waiting on the back end:
  // null once the store holds anything but the whole of that job (the user
  // may have left it and opened it again, as a window, meanwhile).
  const wholeSegmentsOf = (jobId: string): Segment[] | null => {
    const now = appStore.getState();
    return now.activeJobId === jobId && !now.activeJobWindowed ? now.previewSegments : null;
  };

  const reloadJob = async (jobId: string) => {
    const bundle = await loadKestrinJob(jobId);
    appStore.getState().refreshJobBundle(bundle);
    return bundle;
  };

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
    lastRunFailure.current = null;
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
      const outcome = await runTranslation({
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
          lastRunFailure.current = message;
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
      return outcome;
    } finally {
      appStore.getState().finishTranslationRun(recordId);
      stopHandle.current = null;
    }
  };

  // Flow 1: translate a text or Markdown file.
  const translateFile = async (target: string, source: string) => {
    if (!job || !sourceFile || !wholeJobIn()) return;
    clearErrors();
    setSelectedBlockIds(EMPTY_IDS);
    try {
      const bundle = await ensureKestrinTranslationFile(job.id, sourceFile.id, target);
      appStore.getState().setActiveTranslationFileBundle(bundle);
      const segments = wholeSegmentsOf(job.id);
      if (!segments) return;
      const targets = runTargets(segmentsOfFile(segments, sourceFile.id), bundle.segments, ["pending", "failed"]);
      if (targets.length === 0) return;
      const outcome = await runSegments("run", "file", job.id, bundle.translationFile, targets, source, target);
      if (outcome === "failed") setError(failedRunText(lastRunFailure.current));
      await reloadJob(job.id);
    } catch (failure) {
      if (!isCancellation(failure)) setError(failureText(failure, "翻译出错。"));
    }
  };

  // Flow 4: a PDF run over a page range text.
  const runPdf = async (rangeText: string, forceRun: boolean, target: string, source: string) => {
    if (!job || !sourceFile || !wholeJobIn()) return;
    clearErrors();
    setSelectedBlockIds(EMPTY_IDS);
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
        const count = state.sourcePageCount || pageCount;
        setSelectedPages((current) => advanceSelection(count, current, translated));
      }
    } catch (failure) {
      console.error("[pdf-translate] failed", failure);
      if (!isCancellation(failure)) setPdfError(failureText(failure, "PDF 按页翻译出错。"));
      if (started) appStore.getState().finishTranslationRun(recordId);
      stopHandle.current = null;
      setPausing(false);
    }
  };

  // The stop handle of a PDF run: a pause of the job's run in that language,
  // which stays until the run has ended, so a second stop pauses again.
  const pdfPause = (jobId: string, target: string) => () => {
    setPausing(true);
    pauseKestrinPdfRun(jobId, target).catch((failure) => {
      setPdfError(failureText(failure, "暂停 PDF 翻译失败。"));
      setPausing(false);
    });
  };

  // A run of the shown job and language that the back end still has live
  // while this page holds no run record: the window was reloaded mid-run, or
  // the page no longer waits on the run's command. The page takes the run on
  // as its own, shows it, can pause it (by job and language, no handle
  // needed), and winds it up as a finished run once the snapshot shows it
  // ended.
  const adoptPdfRun = (live: PdfTranslationRun | null) => {
    if (!live || !job || !sourceFile || sourceFile.format !== "pdf" || live.jobId !== job.id) return;
    const store = appStore.getState();
    if (store.activeTranslationRun !== null) return;
    const recordId = recordRunId("run-pdf-pages");
    const targetId = `pdf-pages:${formatPageRange(live.requestedPages)}`;
    setPausing(live.state === "pausing");
    // The selection the run was started with, as before the reload.
    setSelectedPages(normalisePages(live.requestedPages, pageCount));
    stopHandle.current = pdfPause(job.id, live.targetLang);
    // The phase events before the reload are gone; until the next one the
    // run's own record tells how far it is.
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
  };

  // Flow 3: a page request, asking first when it is large.
  const requestPages = async (pages: number[], forceRun: boolean, target: string, source: string, count: number) => {
    const normalised = normalisePages(pages, count);
    if (normalised.length === 0) {
      setPdfError("请选择要翻译的页面。");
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
    if (isLargeSelection(remaining)) {
      setPendingLarge({
        remaining,
        pages: normalised,
        pageCount: count > 0 ? count : Math.max(...normalised),
        force: forceRun,
        targetLang: target,
        sourceLang: source,
      });
      return;
    }
    void runPdf(formatPageRange(normalised), forceRun, target, source);
  };

  const acceptLarge = (pages: number[]) => {
    const pending = pendingLarge;
    if (!pending) return;
    const normalised = normalisePages(pages, pending.pageCount);
    setPendingLarge(null);
    if (normalised.length === 0) {
      setPdfError("请选择要翻译的页面。");
      return;
    }
    void runPdf(formatPageRange(normalised), pending.force, pending.targetLang, pending.sourceLang);
  };

  // Flow 2: translate PDF pages.
  const translatePdf = (target: string, source: string) => {
    if (!job || !sourceFile) return;
    clearErrors();
    setSelectedBlockIds(EMPTY_IDS);
    const pages = selectedPages.length > 0 ? selectedPages : Array.from({ length: pageCount }, (_, i) => i + 1);
    if (pages.length === 0) {
      setPdfError("请选择要翻译的页面。");
      return;
    }
    void requestPages(pages, force, target, source, pageCount);
  };

  // Flow 5: re-translate the selected blocks (or the selected pages of a PDF).
  const retranslateSelected = async () => {
    if (!job || !sourceFile || !wholeJobIn()) return;
    const target = translationFile?.targetLang ?? targetLang;
    setError(null);
    if (isPdf) {
      if (selectedPages.length === 0) {
        setPdfError("请选择要重新翻译的页面。");
        return;
      }
      void requestPages(selectedPages, true, target, sourceLang, pageCount);
      return;
    }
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
      setSelectedBlockIds(EMPTY_IDS);
      await reloadJob(job.id);
    } catch (failure) {
      setError(failureText(failure, "重新翻译失败。"));
    }
  };

  // Flow 6: re-translate the whole file.
  const retranslateAll = async () => {
    if (!job || !sourceFile || !wholeJobIn()) return;
    const target = translationFile?.targetLang ?? targetLang;
    clearErrors();
    setSelectedBlockIds(EMPTY_IDS);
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
      if (outcome === "failed") setError(failedRunText(lastRunFailure.current));
      await reloadJob(job.id);
    } catch (failure) {
      if (!isCancellation(failure)) setError(failureText(failure, "重新翻译失败。"));
    }
  };

  // Flow 8: export.
  const exportFile = async (kind: "translation" | "bilingual") => {
    if (exporting || !job || !activeTranslationFileId || !sourceFile || !document || !wholeJobIn()) return;
    setError(null);
    setNotice(null);
    const file = document.files.find((entry) => entry.id === sourceFile.id);
    if (!file) return;
    try {
      if (file.format !== "pdf") {
        // The file as stored now, not as the store last saw it: a stopped run
        // may have left segments pending that the toolbar's counts predate.
        const stored = await loadKestrinTranslationFile(job.id, activeTranslationFileId);
        const blocker = translationExportBlocker(stored.segments);
        if (blocker) {
          setError(blocker);
          return;
        }
      }
      const lang = translationFile?.targetLang ?? "zh-CN";
      const path = await pickKestrinExportPath(
        defaultExportFileName(file.relativePath, file.format, lang, kind),
        exportDialogFormat(file.format),
      );
      if (!path) return;
      setExporting(true);
      if (file.format === "pdf") {
        await exportKestrinTranslatedPdf(job.id, translationFile?.targetLang ?? targetLang, path);
      } else {
        await exportKestrinTranslationFile(job.id, activeTranslationFileId, kind, path);
      }
      setNotice(exportedNotice(path));
    } catch (failure) {
      setError(failureText(failure, "导出失败。"));
    } finally {
      setExporting(false);
    }
  };

  // Flow 9: the plain-text source edit.
  const editEnabled =
    sourceFile?.format === "txt" && (document?.files.length ?? 0) === 1 && !translating && !busyElsewhere && !windowed;
  const saveSource = async () => {
    if (saving || !job || !sourceFile || !wholeJobIn()) return;
    setSaving(true);
    setError(null);
    // The language shown before the edit is shown again after it.
    const lang = translationFile?.targetLang ?? null;
    try {
      const bundle = await updateTxtSourceFile(job.id, sourceFile.id, editText);
      appStore.getState().setActiveBundle(bundle);
      setSelectedBlockIds(EMPTY_IDS);
      setEditing(false);
      setEditText("");
      if (lang) {
        // The save stores the translation files empty; ensuring the language
        // again brings back the translations of the unchanged paragraphs, and
        // only the changed ones wait for a run.
        const ensured = await ensureKestrinTranslationFile(job.id, sourceFile.id, lang);
        appStore.getState().setActiveTranslationFileBundle(ensured);
        await reloadJob(job.id);
      }
    } catch (failure) {
      setError(failureText(failure, "保存原文失败。"));
    } finally {
      setSaving(false);
    }
  };

  // Flow 10: drops onto the window import their paths one after another.
  const importDropped = useCallback(async (paths: readonly string[]) => {
    if (paths.length === 0) return;
    setError(null);
    await importDroppedPaths(paths, (bundle) => appStore.getState().setActiveBundle(bundle), setError);
  }, []);
  useEffect(
    () =>
      subscribeDragDrop((event) => {
        if (event.type === "enter" || event.type === "over") setDragging(true);
        else if (event.type === "leave") setDragging(false);
        else {
          setDragging(false);
          void importDropped(event.paths ?? []);
        }
      }),
    [importDropped],
  );

  // Flow 11: the background pre-parse of the selected pages.
  const providerId = runtime.provider.id;
  useEffect(() => {
    if (!isPdf || !activeJobId || pageCount <= 0 || selectedPages.length === 0) return;
    if (run !== null || engineUnavailable) return;
    const pages = normalisePages(selectedPages, pageCount);
    if (pages.length === 0) return;
    const range = formatPageRange(pages);
    const key = [activeJobId, range, sourceLang, targetLang, providerId].join("|");
    if (key === lastPreparseKey.current) return;
    const delay = lastPreparseJob.current === activeJobId ? 750 : 0;
    lastPreparseJob.current = activeJobId;
    const timer = window.setTimeout(() => {
      preparseKestrinPdfPages({ jobId: activeJobId, pageSelection: range, targetLang, providerId, sourceLang }).then(
        (answer) => {
          if (answer.status !== "skipped") lastPreparseKey.current = key;
        },
        () => undefined,
      );
    }, delay);
    return () => window.clearTimeout(timer);
  }, [isPdf, activeJobId, pageCount, selectedPages, run, engineUnavailable, sourceLang, targetLang, providerId]);

  // The layout pack's install, as it runs and when it ends.
  useEffect(() => {
    if (!isPdf) return;
    let live = true;
    getPdf2zhInstallProgress().then(
      (progress) => live && setPackInstalling(isPackInstallActive(progress)),
      () => undefined,
    );
    const stop = subscribe("managed-pdf2zh://install-progress", (progress) => {
      const active = isPackInstallActive(progress);
      setPackInstalling(active);
      if (!active) {
        getPdf2zhStatus().then(
          (status) => live && setPackStatus(status as PackFacts),
          () => undefined,
        );
      }
    });
    return () => {
      live = false;
      stop();
    };
  }, [isPdf]);

  // Flow 12: background loads.
  useEffect(() => {
    if (!isPdf) return;
    getPdf2zhStatus().then(
      (status) => setPackStatus(status as PackFacts),
      () => undefined,
    );
  }, [isPdf, activeJobId]);
  useEffect(() => {
    if (!activeJobId || !activeTranslationFileId || !document || translating) return;
    if (appStore.getState().translationSegments.length > 0) return;
    // The whole job replacing its window changes the document but not the
    // translation file the window's load is still fetching: no second load.
    const key = `${activeJobId}:${activeTranslationFileId}`;
    if (windowTranslationLoad.current === key) return;
    const mine = appStore.getState().activeJobWindowed ? key : null;
    windowTranslationLoad.current = mine;
    loadKestrinTranslationFile(activeJobId, activeTranslationFileId)
      .then(
        (bundle) => {
          const now = appStore.getState();
          if (now.activeJobId === activeJobId && now.activeTranslationFileId === activeTranslationFileId) {
            now.setActiveTranslationFileBundle(bundle);
          }
        },
        () => undefined,
      )
      .finally(() => {
        if (mine !== null && windowTranslationLoad.current === mine) windowTranslationLoad.current = null;
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [document, activeTranslationFileId, activeJobId]);

  const onBlockLeave = useCallback(() => setHoveredBlockId(null), []);
  const onToggleBlock = useCallback(
    (id: string) => setSelectedBlockIds((old) => (old.includes(id) ? old.filter((entry) => entry !== id) : [...old, id])),
    [],
  );
  const onImported = useCallback((bundle: KestrinJobBundle) => appStore.getState().setActiveBundle(bundle), []);

  // Shows another file of the job with its translation file: the one chosen
  // for it before, else the first the job has for it. Its segments load in the
  // background (flow 12) once the store holds none.
  const showFile = useCallback((fileId: string) => {
    const store = appStore.getState();
    const jobId = store.activeJobId;
    if (!jobId || fileId === store.activeSourceFileId) return;
    const remembered = store.activeTranslationFileIdBySourceKey[`${jobId}:${fileId}`];
    const chosen =
      store.translationFiles.find((file) => file.id === remembered && file.sourceFileId === fileId) ??
      store.translationFiles.find((file) => file.sourceFileId === fileId);
    if (chosen) store.setActiveTranslationFileBundle({ translationFile: chosen, segments: [] });
    else store.setActiveFileId(fileId);
  }, []);

  if (!activeJobId || !document || !job) {
    return (
      <section className="h-full" data-testid="workspace">
        <ImportPanel onImported={onImported} isDraggingOver={dragging} />
      </section>
    );
  }

  const openPreview = (kind: PreviewKind, fileId: string, title: string) => {
    setError(null);
    openPreviewWindow(kind, job.id, fileId, title).catch((failure) => setError(failureText(failure, "预览窗口无法打开。")));
  };
  const activePagesText = ownRun ? activePdfPagesText(ownRun.targetSegmentIds) : null;
  const activePages = activePagesText !== null ? parsePageRange(activePagesText) : selectedPages;
  const navigate_ = (page: number) => {
    if (pageCount <= 0) return;
    const clamped = Math.min(Math.max(page, 1), pageCount);
    navigationCounter.current += 1;
    setCurrentPage(clamped);
    setNavigationRequest({ pageNumber: clamped, requestId: navigationCounter.current });
  };
  const startedAt = ownRun?.startedAt ? Number(ownRun.startedAt) : null;
  const suggested = pendingLarge ? defaultSelection(pendingLarge.pageCount).length : 0;

  return (
    <section className="flex h-full min-h-0 flex-col" data-testid="workspace">
      <WorkspaceToolbar
        job={job}
        activeTranslationFile={translationFile}
        isTranslating={translating}
        isPausingTranslation={isPdf && pausing}
        isTranslationBusyElsewhere={busyElsewhere}
        isJobLoading={windowed}
        isRuntimeStarting={runtime.starting}
        isRuntimeUnavailable={runtime.unavailable}
        runtimeUnavailableMessage={runtime.message}
        runtimeUnavailableDetail={runtime.detail}
        isPdfEngineUnavailable={engineUnavailable}
        pdfEngineUnavailableMessage={engineMessage}
        isPdfEngineWarming={engineWarming}
        isPdfEngineInstalling={packInstalling}
        translatedCount={translatedCount}
        totalCount={ownRun ? totalCount : fileSegmentCount}
        runStartedAtMs={startedAt && startedAt > 0 ? startedAt : null}
        pdfProgress={pdfProgress}
        sourceLang={sourceLang}
        targetLang={targetLang}
        selectedBlockCount={selectedBlockIds.length}
        pdfSelectedPageCount={selectedPages.length}
        pdfSelectedPages={selectedPages}
        pdfPageCount={pageCount}
        pdfCurrentPage={currentPage}
        pdfForceRetranslate={force}
        onPdfForceRetranslateChange={setForce}
        onPdfNavigate={navigate_}
        onPdfSelectRange={(text) => {
          const pages = normalisePages(parsePageRange(text), pageCount);
          if (pages.length > 0) setSelectedPages(pages);
        }}
        onSelectAllPages={() => setSelectedPages(Array.from({ length: pageCount }, (_, i) => i + 1))}
        onDeselectAllPages={() => setSelectedPages([])}
        onSourceLangChange={(lang) => appStore.getState().setJobLangs(job.id, lang, targetLang)}
        onTargetLangChange={(lang) => appStore.getState().setJobLangs(job.id, sourceLang, lang)}
        onTranslate={(target, source) => (isPdf ? translatePdf(target, source) : void translateFile(target, source))}
        onCancelTranslation={() => {
          if (stopHandle.current) stopHandle.current();
          // A PDF run goes on without the handle a reloaded view lost: it is
          // paused by its job and language.
          else if (isPdf && ownRun) pdfPause(job.id, translationFiles.find((f) => f.id === ownRun.translationFileId)?.targetLang ?? targetLang)();
        }}
        isExporting={exporting}
        onExport={(kind) => void exportFile(kind)}
        onRetranslateSelected={() => void retranslateSelected()}
        onClearSelection={() => setSelectedBlockIds(EMPTY_IDS)}
        onRetranslateAll={() => void retranslateAll()}
        onOpenRuntimeSettings={() => navigate("/settings?panel=local-runtime")}
        onOpenSourcePreview={sourceFile ? () => openPreview("source", sourceFile.id, sourcePreviewTitle(sourceFile)) : undefined}
        onOpenTranslationPreview={
          sourceFile && translationFile
            ? () => openPreview("translation", translationFile.id, translationPreviewTitle(sourceFile, translationFile.targetLang))
            : undefined
        }
      />
      <ConfirmDialog
        open={pendingLarge !== null}
        title={`翻译 ${pendingLarge?.remaining ?? 0} 页？`}
        onClose={() => setPendingLarge(null)}
        actions={
          <>
            <button type="button" className={btn("ghost")} onClick={() => setPendingLarge(null)}>
              取消
            </button>
            <button
              type="button"
              className={btn("outline")}
              onClick={() => {
                const first = defaultSelection(pendingLarge?.pageCount ?? 0);
                setSelectedPages(first);
                acceptLarge(first);
              }}
            >
              先翻译前 {suggested} 页
            </button>
            <button type="button" className={btn("primary")} onClick={() => acceptLarge(pendingLarge?.pages ?? [])}>
              继续翻译 {pendingLarge?.remaining ?? 0} 页
            </button>
          </>
        }
      >
        这个 PDF 共 {pendingLarge?.pageCount ?? 0} 页。本次会占用较长时间和磁盘空间， 运行时会降低译文实时预览。建议先翻译前{" "}
        {suggested} 页确认效果。
      </ConfirmDialog>
      {notice && !error && (
        <div
          role="status"
          data-testid="workspace-notice"
          className="flex shrink-0 items-center gap-2 border-b border-emerald-200 bg-emerald-50 px-4 py-2 text-sm text-emerald-800 dark:border-emerald-900 dark:bg-emerald-950 dark:text-emerald-200"
        >
          <span className="min-w-0 flex-1 break-all">{notice}</span>
          <button type="button" className={btn("ghost", "h-6 px-2")} onClick={() => setNotice(null)}>
            知道了
          </button>
        </div>
      )}
      {error && (
        <div role="alert" data-testid="workspace-error" className="shrink-0 border-b border-red-200 bg-red-50 px-4 py-2 text-sm text-red-700 dark:border-red-900 dark:bg-red-950 dark:text-red-300">
          {error}
        </div>
      )}
      <FileSwitcher
        files={document.files}
        summaries={job.sourceFiles ?? []}
        activeFileId={sourceFile?.id ?? null}
        run={run}
        onSelect={showFile}
      />
      <div className="min-h-0 flex-1">
        <DocumentReader
          jobId={activeJobId}
          document={document}
          sourceFile={sourceFile}
          sourceSegments={previewSegments}
          translationFile={translationFile}
          translationSegments={translationSegments}
          isTranslating={translating}
          liveProgress={ownRun ? { completed: translatedCount, total: totalCount } : null}
          hoveredBlockId={hoveredBlockId}
          onBlockHover={setHoveredBlockId}
          onBlockLeave={onBlockLeave}
          selectionEnabled={!translating && !editing && !windowed}
          selectedBlockIds={selectedBlockIds}
          onToggleBlockSelection={onToggleBlock}
          sourceEditEnabled={editEnabled}
          sourceEditing={editing}
          sourceEditText={editText}
          sourceEditSaving={saving}
          onSourceEditStart={() => {
            setError(null);
            setEditText(sourceEditText(document.blocks ?? [], sourceFile?.id ?? "file-1"));
            setEditing(true);
          }}
          onSourceEditChange={setEditText}
          onSourceEditSave={() => void saveSource()}
          onSourceEditCancel={() => {
            setEditing(false);
            setEditText("");
          }}
          pdfProgress={pdfProgress}
          pdfError={pdfError}
          pdfActivePages={activePages}
          pdfSelectedPages={selectedPages}
          pdfCurrentPage={currentPage}
          pdfNavigationRequest={navigationRequest}
          onPdfPageCountChange={(count) => {
            setPageCount(count);
            setCurrentPage((page) => Math.min(Math.max(page, 1), Math.max(count, 1)));
          }}
          onPdfCurrentPageChange={setCurrentPage}
          onPdfSelectedPagesChange={setSelectedPages}
          onPdfLiveRunChange={adoptPdfRun}
        />
      </div>
    </section>
  );
}
