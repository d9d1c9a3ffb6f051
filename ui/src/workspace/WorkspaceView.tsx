// The main window's content at "/": the toolbar, the error banner and the
// reader of the active job, or the import panel when no job is open. The view
// owns the user's actions on a document; it shows whatever bundle the store
// holds. Each concern lives in a hook of its own (runs, pages, export, source
// edit, drops); this file puts them together.
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import { failureText } from "../lib/commands";
import { openPreviewWindow, type PreviewKind } from "../lib/shell";
import type { KestrinJobBundle } from "../lib/types";
import { appStore } from "../store";
import { sourcePreviewTitle, translationPreviewTitle } from "./preview-titles";
import { FileSwitcher } from "./FileSwitcher";
import { ImportPanel } from "./ImportPanel";
import { LargeRunDialog } from "./LargeRunDialog";
import { DocumentReader } from "./reader/DocumentReader";
import { useDrops } from "./use-drops";
import { useExport } from "./use-export";
import { usePdfEngine, usePdfPreparse } from "./use-pdf-engine";
import { usePdfPages } from "./use-pdf-pages";
import { usePdfRuns } from "./use-pdf-runs";
import { useSourceEdit } from "./use-source-edit";
import { textRuns } from "./text-runs";
import { useTranslationLoad } from "./use-translation-load";
import { useWorkspaceFacts } from "./use-workspace-facts";
import { activePages } from "./view-logic";
import { WorkspaceBanners } from "./WorkspaceBanners";
import { WorkspaceToolbar } from "./WorkspaceToolbar";

const EMPTY_IDS: string[] = [];

export function WorkspaceView() {
  const navigate = useNavigate();
  const facts = useWorkspaceFacts();
  const { activeJobId, document, job, sourceFile, translationFile, ownRun, isPdf, runtime } = facts;
  const { sourceLang, targetLang, translating, windowed, translatedCount, totalCount } = facts;

  const [error, setError] = useState<string | null>(null);
  const [pdfError, setPdfError] = useState<string | null>(null);
  const [selectedBlockIds, setSelectedBlockIds] = useState<string[]>(EMPTY_IDS);
  const [hoveredBlockId, setHoveredBlockId] = useState<string | null>(null);
  // Ends the run under way (a text run's stop, a PDF run's pause).
  const stopHandle = useRef<(() => void) | null>(null);
  const documentId = document?.id ?? null;
  useEffect(() => setSelectedBlockIds(EMPTY_IDS), [documentId]);

  const clearErrors = () => {
    setError(null);
    setPdfError(null);
  };
  const clearSelection = () => setSelectedBlockIds(EMPTY_IDS);

  const pages = usePdfPages(documentId, sourceFile?.id ?? null);
  const engine = usePdfEngine(isPdf, activeJobId, facts.worker);
  usePdfPreparse({
    isPdf,
    jobId: activeJobId,
    pageCount: pages.pageCount,
    selectedPages: pages.selectedPages,
    runActive: facts.run !== null,
    engineUnavailable: engine.unavailable,
    sourceLang,
    targetLang,
    providerId: runtime.provider.id,
  });
  const runContext = { facts, stopHandle, clearSelection, setError, clearErrors };
  const text = textRuns({ ...runContext, selectedBlockIds });
  const pdf = usePdfRuns({ ...runContext, pages, setPdfError });
  const exporter = useExport(facts, setError);
  const edit = useSourceEdit(facts, clearSelection, setError);
  const dragging = useDrops(setError);
  const showFile = useTranslationLoad(facts);

  const onBlockLeave = useCallback(() => setHoveredBlockId(null), []);
  const onToggleBlock = useCallback(
    (id: string) => setSelectedBlockIds((old) => (old.includes(id) ? old.filter((entry) => entry !== id) : [...old, id])),
    [],
  );
  const onImported = useCallback((bundle: KestrinJobBundle) => appStore.getState().setActiveBundle(bundle), []);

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
  const startedAt = ownRun?.startedAt ? Number(ownRun.startedAt) : null;
  const runLang = (id: string) => facts.translationFiles.find((file) => file.id === id)?.targetLang ?? targetLang;

  return (
    <section className="flex h-full min-h-0 flex-col" data-testid="workspace">
      <WorkspaceToolbar
        job={job}
        activeTranslationFile={translationFile}
        isTranslating={translating}
        isPausingTranslation={isPdf && pdf.pausing}
        isTranslationBusyElsewhere={facts.busyElsewhere}
        isJobLoading={windowed}
        isRuntimeStarting={runtime.starting}
        isRuntimeUnavailable={runtime.unavailable}
        runtimeUnavailableMessage={runtime.message}
        runtimeUnavailableDetail={runtime.detail}
        isPdfEngineUnavailable={engine.unavailable}
        pdfEngineUnavailableMessage={engine.message}
        isPdfEngineWarming={engine.warming}
        isPdfEngineInstalling={engine.packInstalling}
        translatedCount={translatedCount}
        totalCount={ownRun ? totalCount : facts.fileSegmentCount}
        runStartedAtMs={startedAt && startedAt > 0 ? startedAt : null}
        pdfProgress={facts.pdfProgress}
        sourceLang={sourceLang}
        targetLang={targetLang}
        selectedBlockCount={selectedBlockIds.length}
        pdfSelectedPageCount={pages.selectedPages.length}
        pdfSelectedPages={pages.selectedPages}
        pdfPageCount={pages.pageCount}
        pdfCurrentPage={pages.currentPage}
        pdfForceRetranslate={pages.force}
        onPdfForceRetranslateChange={pages.setForce}
        onPdfNavigate={pages.navigate}
        onPdfSelectRange={pages.selectRange}
        onSelectAllPages={pages.selectAll}
        onDeselectAllPages={pages.deselectAll}
        onSourceLangChange={(lang) => appStore.getState().setJobLangs(job.id, lang, targetLang)}
        onTargetLangChange={(lang) => appStore.getState().setJobLangs(job.id, sourceLang, lang)}
        onTranslate={(target, source) => (isPdf ? pdf.translate(target, source) : void text.translateFile(target, source))}
        onCancelTranslation={() => {
          if (stopHandle.current) stopHandle.current();
          else if (isPdf && ownRun) pdf.pauseByLanguage(runLang(ownRun.translationFileId));
        }}
        isExporting={exporter.exporting}
        onExport={(kind) => void exporter.exportFile(kind)}
        onRetranslateSelected={() => (isPdf ? pdf.retranslateSelected() : void text.retranslateSelected())}
        onClearSelection={clearSelection}
        onRetranslateAll={() => void text.retranslateAll()}
        onOpenRuntimeSettings={() => navigate("/settings?panel=local-runtime")}
        onOpenSourcePreview={sourceFile ? () => openPreview("source", sourceFile.id, sourcePreviewTitle(sourceFile)) : undefined}
        onOpenTranslationPreview={
          sourceFile && translationFile
            ? () => openPreview("translation", translationFile.id, translationPreviewTitle(sourceFile, translationFile.targetLang))
            : undefined
        }
      />
      <LargeRunDialog
        pending={pdf.pendingLarge}
        onClose={pdf.dismissLarge}
        onAccept={(chosen, firstPagesOnly) => {
          if (firstPagesOnly) pages.setSelectedPages(chosen);
          pdf.acceptLarge(chosen);
        }}
      />
      <WorkspaceBanners notice={exporter.notice} error={error} onDismissNotice={exporter.dismissNotice} />
      <FileSwitcher
        files={document.files}
        summaries={job.sourceFiles ?? []}
        activeFileId={sourceFile?.id ?? null}
        run={facts.run}
        onSelect={showFile}
      />
      <div className="min-h-0 flex-1">
        <DocumentReader
          jobId={activeJobId}
          document={document}
          sourceFile={sourceFile}
          sourceSegments={facts.previewSegments}
          translationFile={translationFile}
          translationSegments={facts.translationSegments}
          isTranslating={translating}
          liveProgress={ownRun ? { completed: translatedCount, total: totalCount } : null}
          hoveredBlockId={hoveredBlockId}
          onBlockHover={setHoveredBlockId}
          onBlockLeave={onBlockLeave}
          selectionEnabled={!translating && !edit.editing && !windowed}
          selectedBlockIds={selectedBlockIds}
          onToggleBlockSelection={onToggleBlock}
          sourceEditEnabled={edit.enabled}
          sourceEditing={edit.editing}
          sourceEditText={edit.editText}
          sourceEditSaving={edit.saving}
          onSourceEditStart={edit.start}
          onSourceEditChange={edit.setEditText}
          onSourceEditSave={edit.save}
          onSourceEditCancel={edit.cancel}
          pdfProgress={facts.pdfProgress}
          pdfError={pdfError}
          pdfActivePages={activePages(ownRun?.targetSegmentIds ?? null, pages.selectedPages)}
          pdfSelectedPages={pages.selectedPages}
          pdfCurrentPage={pages.currentPage}
          pdfNavigationRequest={pages.navigationRequest}
          onPdfPageCountChange={pages.countChanged}
          onPdfCurrentPageChange={pages.setCurrentPage}
          onPdfSelectedPagesChange={pages.setSelectedPages}
          onPdfLiveRunChange={pdf.adopt}
        />
      </div>
    </section>
  );
}
