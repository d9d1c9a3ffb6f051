// What the workspace shows, read from the store: the open job, its shown file
// and translation file, their languages, the run and the runtime's state.
import { useMemo } from "react";
import { useAppStore } from "../store";
import { fileSegmentCount, ownRunOf } from "./view-logic";
import { effectiveSourceLang, effectiveTargetLang, runtimeFacts, segmentsOfFile, sourceFileOf } from "./workspace-logic";

export function useWorkspaceFacts() {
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
  const ownRun = ownRunOf(run, activeJobId, sourceFile?.id ?? null);
  const isPdf = sourceFile?.format === "pdf";
  // A job made from a folder holds the segments of all its files; the toolbar
  // counts and the runs take those of the file shown.
  const fileSegments = useMemo(
    () => (document && document.files.length > 1 ? segmentsOfFile(previewSegments, sourceFile?.id ?? null) : previewSegments),
    [document, previewSegments, sourceFile?.id],
  );
  const runtime = useMemo(
    () => runtimeFacts(vesk, runtimeStatus, runtimeStatusError),
    [vesk, runtimeStatus, runtimeStatusError],
  );

  return {
    activeJobId,
    document,
    activeTranslationFileId,
    previewSegments,
    windowed,
    translationSegments,
    translationFiles,
    run,
    vesk,
    worker,
    job,
    sourceFile,
    translationFile,
    sourceLang,
    targetLang,
    ownRun,
    translating: ownRun !== null,
    busyElsewhere: run !== null && ownRun === null,
    translatedCount: ownRun?.completedSegmentIds.length ?? 0,
    totalCount: ownRun?.targetSegmentIds.length ?? 0,
    isPdf,
    fileSegmentCount: fileSegmentCount(windowed, job, sourceFile?.id ?? null, fileSegments.length),
    pdfProgress: isPdf && activeJobId ? (pdfRunProgressByJobId[activeJobId] ?? null) : null,
    runtime,
  };
}

export type WorkspaceFacts = ReturnType<typeof useWorkspaceFacts>;
