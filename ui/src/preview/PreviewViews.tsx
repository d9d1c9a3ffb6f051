// Two pages that fill a window of their own and show one file of a job
// outside the main layout: the source of a file, read-only, and a
// translation file beside its source, with its progress, re-translation of
// selected paragraphs and export. They are reached by their route alone.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useParams } from "react-router-dom";
import { AlertIcon, CheckIcon, ClockIcon, RetranslateIcon, Spinner, StopIcon } from "../components/icons";
import { btn } from "../components/ConfirmDialog";
import {
  createKestrinTranslationRevision,
  exportKestrinTranslationFile,
  failureText,
  loadKestrinJob,
  loadKestrinTranslationFile,
  pickKestrinExportPath,
} from "../lib/commands";
import { defaultExportFileName, exportDialogFormat, selectProvider } from "../lib/provider";
import { batchSizeFor, engineReady, fileProgressPercent, runRequest, runTargets, runTranslation } from "../lib/run-client";
import { useManagedRuntime } from "../store/runtime-hook";
import { chooseRuntimeProfile, isProfileUsable } from "../lib/runtime-profile";
import { setWindowTitle } from "../lib/shell";
import type { KestrinJobBundle, KestrinTranslationFileBundle } from "../lib/types";
import { useDarkTheme } from "../components/theme";
import { appStore, useAppStore } from "../store";
import { DocumentReader } from "../workspace/reader/DocumentReader";
import {
  isTranslationComplete,
  remainingSegments,
  retranslateLabel,
  segmentsOfFile,
  selectedSegments,
  sourcePreviewTitle,
  statusBadge,
  translationPreviewTitle,
} from "./preview-logic";

const POLL_MS = 1000;

function Page({ dark, children, testId }: { dark: boolean; children: ReactNode; testId: string }) {
  return (
    <div
      className={`flex h-screen flex-col bg-[#f3f1e9] text-foreground dark:bg-stone-800 ${dark ? "dark" : ""}`}
      data-testid={testId}
    >
      {children}
    </div>
  );
}

function Loading({ text }: { text: string }) {
  return (
    <div className="flex h-full items-center justify-center gap-2 text-sm text-muted-foreground">
      <Spinner size={14} />
      {text}
    </div>
  );
}

function Failure({ text }: { text: string }) {
  return (
    <div role="alert" className="flex h-full items-center justify-center text-sm text-red-700 dark:text-red-300" data-testid="preview-error">
      {text}
    </div>
  );
}

export function SourcePreview() {
  const { jobId, sourceFileId } = useParams();
  const dark = useDarkTheme(useAppStore((s) => s.themeMode));
  const [bundle, setBundle] = useState<KestrinJobBundle | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setBundle(null);
    setError(null);
    if (!jobId || !sourceFileId) {
      setError("缺少原文预览参数。");
      setLoading(false);
      return;
    }
    setLoading(true);
    loadKestrinJob(jobId).then(
      (loaded) => {
        if (!live) return;
        setBundle(loaded);
        const file = loaded.document.files.find((f) => f.id === sourceFileId);
        setWindowTitle(sourcePreviewTitle(file)).catch(() => undefined);
        setLoading(false);
      },
      (failure) => {
        if (!live) return;
        setError(failureText(failure, "原文预览加载失败。"));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [jobId, sourceFileId]);

  const file = bundle?.document.files.find((f) => f.id === sourceFileId) ?? null;
  const segments = useMemo(() => (bundle && file ? segmentsOfFile(bundle.segments, file.id) : []), [bundle, file]);

  return (
    <Page dark={dark} testId="source-preview">
      <header className="flex h-14 shrink-0 flex-col justify-center border-b border-border px-5">
        <div className="truncate text-sm font-semibold">{file?.relativePath || "原文预览"}</div>
        <div className="text-xs text-muted-foreground">{segments.length} 段</div>
      </header>
      <main className="min-h-0 flex-1 p-4">
        {loading ? (
          <Loading text="正在加载原文预览..." />
        ) : error ? (
          <Failure text={error} />
        ) : (
          <DocumentReader layout="source" document={bundle?.document ?? null} sourceFile={file} sourceSegments={segments} />
        )}
      </main>
    </Page>
  );
}

const BADGE_TONES = {
  done: "border-border",
  failed: "border-transparent bg-destructive text-destructive-foreground",
  running: "border-border",
  waiting: "border-border text-muted-foreground",
};

export function TranslationPreview() {
  const { jobId, translationFileId } = useParams();
  const dark = useDarkTheme(useAppStore((s) => s.themeMode));
  const vesk = useAppStore((s) => s.vesk);
  const runtime = useManagedRuntime(appStore);
  const [bundle, setBundle] = useState<KestrinJobBundle | null>(null);
  const [fileBundle, setFileBundle] = useState<KestrinTranslationFileBundle | null>(null);
  const [hovered, setHovered] = useState<string | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const [retranslating, setRetranslating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const stopHandle = useRef<(() => void) | null>(null);

  useEffect(() => {
    let live = true;
    setBundle(null);
    setFileBundle(null);
    setError(null);
    if (!jobId || !translationFileId) {
      setError("缺少预览参数。");
      setLoading(false);
      return;
    }
    setLoading(true);
    Promise.all([loadKestrinJob(jobId), loadKestrinTranslationFile(jobId, translationFileId)]).then(
      ([loadedJob, loadedFile]) => {
        if (!live) return;
        setBundle(loadedJob);
        setFileBundle(loadedFile);
        setSelected([]);
        setHovered(null);
        const source = loadedJob.document.files.find((f) => f.id === loadedFile.translationFile.sourceFileId);
        setWindowTitle(translationPreviewTitle(source, loadedFile.translationFile.targetLang)).catch(() => undefined);
        setLoading(false);
      },
      (failure) => {
        if (!live) return;
        setError(failureText(failure, "译文预览加载失败。"));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [jobId, translationFileId]);

  // Another window may be translating this file: its progress shows here
  // within a second, except while this view runs a re-translation itself.
  useEffect(() => {
    if (!jobId || !translationFileId || retranslating) return;
    let live = true;
    const timer = window.setInterval(() => {
      loadKestrinTranslationFile(jobId, translationFileId).then(
        (loaded) => {
          if (live) setFileBundle(loaded);
        },
        () => undefined,
      );
    }, POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [jobId, translationFileId, retranslating]);

  const translationFile = fileBundle?.translationFile ?? null;
  const sourceFile = bundle && translationFile ? (bundle.document.files.find((f) => f.id === translationFile.sourceFileId) ?? null) : null;
  const sourceSegments = useMemo(
    () => (bundle && sourceFile ? segmentsOfFile(bundle.segments, sourceFile.id) : []),
    [bundle, sourceFile],
  );
  const chosen = useMemo(() => selectedSegments(sourceSegments, selected), [sourceSegments, selected]);
  const profile = chooseRuntimeProfile(runtime.status, vesk.managedRuntimeProfileId);
  const runtimeReady = isProfileUsable(profile);
  const connectionReady = engineReady(vesk, runtimeReady);
  const loaded = bundle !== null && fileBundle !== null && sourceFile !== null;
  const canRetranslate = loaded && chosen.length > 0 && connectionReady && !retranslating;
  const complete = isTranslationComplete(translationFile);

  const exportFile = async (kind: "translation" | "bilingual") => {
    if (!jobId || !translationFile || !sourceFile) return;
    try {
      const path = await pickKestrinExportPath(
        defaultExportFileName(sourceFile.relativePath, sourceFile.format, translationFile.targetLang, kind),
        exportDialogFormat(sourceFile.format),
      );
      if (!path) return;
      await exportKestrinTranslationFile(jobId, translationFile.id, kind, path);
      setFileBundle(await loadKestrinTranslationFile(jobId, translationFile.id));
    } catch {
      // The view stays as it was.
    }
  };

  const retranslate = async () => {
    if (!canRetranslate || !jobId || !translationFile || !sourceFile || !fileBundle || !bundle) return;
    const targets = runTargets(chosen, fileBundle.segments, "all");
    if (targets.length === 0) {
      setError("选中的段落没有可重翻的文本。");
      return;
    }
    let stop: () => void = () => undefined;
    const stopped = new Promise<void>((resolve) => {
      stop = resolve;
    });
    const handle = () => stop();
    stopHandle.current = handle;
    setRetranslating(true);
    try {
      const revised = await createKestrinTranslationRevision(jobId, sourceFile.id, "selection-retranslation", selected);
      setBundle(revised);
      const provider = selectProvider(
        vesk,
        runtimeReady,
        profile?.profile.providerId,
        profile?.process?.baseUrl ?? null,
        profile?.profile.batchChatPath ?? null,
      );
      const outcome = await runTranslation({
        jobId,
        translationFile,
        targets,
        provider,
        batchSize: batchSizeFor(provider),
        cancelPromise: stopped,
        request: runRequest(vesk, sourceFile.sourceLang || bundle.document.sourceLang || "", translationFile.targetLang),
        onTranslationFileSaved: (saved) => setFileBundle(saved),
      });
      if (outcome === "completed") setSelected([]);
    } catch (failure) {
      setError(failureText(failure, "选中段落重翻失败。"));
    } finally {
      setRetranslating(false);
      if (stopHandle.current === handle) stopHandle.current = null;
    }
  };

  const badge = translationFile ? statusBadge(translationFile.status) : null;
  const percent = translationFile ? fileProgressPercent(translationFile) : 0;
  const barColour =
    translationFile?.status === "failed" ? "bg-red-500" : translationFile?.status === "translated" ? "bg-primary" : "bg-primary/60";

  return (
    <Page dark={dark} testId="translation-preview">
      <header className="flex h-14 shrink-0 items-center justify-between gap-4 border-b border-border px-5">
        <div className="min-w-0">
          <div className="truncate text-sm font-semibold">{sourceFile?.relativePath || "译文预览"}</div>
          {translationFile && (
            <div className="flex items-center gap-2 text-xs text-muted-foreground">
              <span className="rounded-full border border-border px-1.5">{translationFile.targetLang}</span>
              <span className="tabular-nums">
                {translationFile.completedSegments ?? 0}/{translationFile.segmentCount ?? 0} 段
              </span>
            </div>
          )}
        </div>
        <div className="flex shrink-0 items-center gap-2">
          <button
            type="button"
            className={btn("outline")}
            disabled={retranslating ? false : !canRetranslate}
            onClick={() => (retranslating ? stopHandle.current?.() : void retranslate())}
          >
            {retranslating ? <StopIcon size={14} /> : <RetranslateIcon size={14} />}
            {retranslateLabel(retranslating, selected.length, chosen.length)}
          </button>
          <button type="button" className={btn("outline")} disabled={!complete} onClick={() => void exportFile("translation")}>
            导出译文
          </button>
          <button type="button" className={btn("outline")} disabled={!complete} onClick={() => void exportFile("bilingual")}>
            导出双语
          </button>
        </div>
      </header>
      <div className="flex h-10 shrink-0 items-center justify-between gap-4 border-b border-border bg-background px-5 text-xs" data-testid="preview-status">
        {!translationFile || !badge ? (
          <span className="text-muted-foreground">等待译文状态</span>
        ) : (
          <>
            <div className="flex items-center gap-3 tabular-nums">
              <span className={`inline-flex items-center gap-1 rounded-full border px-2 py-0.5 ${BADGE_TONES[badge.tone]}`}>
                {badge.tone === "done" && <CheckIcon size={12} />}
                {badge.tone === "failed" && <AlertIcon size={12} />}
                {badge.tone === "running" && <Spinner size={10} />}
                {badge.tone === "waiting" && <ClockIcon size={12} />}
                {badge.label}
              </span>
              <span>
                {translationFile.completedSegments ?? 0}/{translationFile.segmentCount ?? 0} 段
              </span>
              {(translationFile.failedSegments ?? 0) > 0 && <span>失败 {translationFile.failedSegments}</span>}
              {translationFile.status === "translating" && <span>剩余 {remainingSegments(translationFile)}</span>}
            </div>
            <div className="flex items-center gap-2">
              <div className="h-1.5 w-48 overflow-hidden rounded-full bg-muted">
                <div className={`h-full ${barColour}`} style={{ width: `${percent}%` }} />
              </div>
              <span className="w-9 text-right tabular-nums">{percent}%</span>
            </div>
          </>
        )}
      </div>
      <main className="min-h-0 flex-1 p-4">
        {loading ? (
          <Loading text="正在加载译文预览..." />
        ) : error ? (
          <Failure text={error} />
        ) : (
          <DocumentReader
            layout="bilingual"
            document={bundle?.document ?? null}
            sourceFile={sourceFile}
            sourceSegments={sourceSegments}
            translationFile={translationFile}
            translationSegments={fileBundle?.segments ?? []}
            hoveredBlockId={hovered}
            onBlockHover={setHovered}
            onBlockLeave={() => setHovered(null)}
            selectionEnabled={!retranslating}
            selectedBlockIds={selected}
            onToggleBlockSelection={(id) => setSelected((old) => (old.includes(id) ? old.filter((e) => e !== id) : [...old, id]))}
          />
        )}
      </main>
    </Page>
  );
}
