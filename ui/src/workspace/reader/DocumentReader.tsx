// The document reader: one source file of a job, as block panes side by side
// (bilingual) or alone (source), or handed whole to the PDF page pane.
import { useEffect, useRef, type UIEvent } from "react";
import { languageLabel } from "../../lib/languages";
import type {
  KestrinDocument,
  PdfTranslationRun,
  KestrinSourceFile,
  KestrinTranslationFile,
  Segment,
  TranslationSegment,
} from "../../lib/types";
import type { PdfRunProgress } from "../../store/app-store";
import { PdfPagePane } from "../pdf/PdfPagePane";
import { BlockPane, type Side } from "./BlockPane";
import { syncedScrollTop } from "./reader-logic";

const noop = () => undefined;
const SCROLL_DRIVE_MS = 150;

export interface DocumentReaderProps {
  jobId?: string | null;
  document?: KestrinDocument | null;
  sourceFile?: KestrinSourceFile | null;
  sourceSegments?: readonly Segment[];
  translationFile?: KestrinTranslationFile | null;
  translationSegments?: readonly TranslationSegment[];
  layout?: "bilingual" | "source";
  isTranslating?: boolean;
  liveProgress?: { completed: number; total: number } | null;
  hoveredBlockId?: string | null;
  onBlockHover?: (blockId: string) => void;
  onBlockLeave?: () => void;
  selectedBlockIds?: readonly string[];
  selectionEnabled?: boolean;
  onToggleBlockSelection?: (blockId: string) => void;
  sourceEditEnabled?: boolean;
  sourceEditing?: boolean;
  sourceEditText?: string;
  sourceEditSaving?: boolean;
  onSourceEditStart?: () => void;
  onSourceEditChange?: (text: string) => void;
  onSourceEditSave?: () => void;
  onSourceEditCancel?: () => void;
  pdfProgress?: PdfRunProgress | null;
  pdfError?: string | null;
  pdfActivePages?: readonly number[];
  pdfSelectedPages?: readonly number[];
  pdfCurrentPage?: number;
  pdfNavigationRequest?: { pageNumber: number; requestId: number } | null;
  onPdfPageCountChange?: (count: number) => void;
  onPdfCurrentPageChange?: (page: number) => void;
  onPdfSelectedPagesChange?: (pages: number[]) => void;
  onPdfLiveRunChange?: (run: PdfTranslationRun | null) => void;
}

const EMPTY: readonly never[] = [];

function SourceHeader(props: DocumentReaderProps) {
  const saving = props.sourceEditSaving ?? false;
  return (
    <div className="flex h-10 items-center justify-between px-4 text-xs font-semibold text-muted-foreground">
      <span>原文</span>
      {props.sourceEditEnabled &&
        (props.sourceEditing ? (
          <span className="flex gap-1">
            <button
              type="button"
              disabled={saving}
              className="h-6 rounded px-2 text-xs hover:bg-accent disabled:opacity-50"
              onClick={props.onSourceEditCancel}
            >
              取消
            </button>
            <button
              type="button"
              disabled={saving}
              className="h-6 rounded bg-primary px-2 text-xs text-primary-foreground disabled:opacity-50"
              onClick={props.onSourceEditSave}
            >
              {saving ? "保存中" : "保存"}
            </button>
          </span>
        ) : (
          <button type="button" className="h-6 rounded px-2 text-xs hover:bg-accent" onClick={props.onSourceEditStart}>
            编辑
          </button>
        ))}
    </div>
  );
}

function SourceEditor(props: DocumentReaderProps) {
  return (
    <div className="flex h-full flex-col gap-2 p-4">
      <p className="text-xs text-muted-foreground">保存后，未改动的段落保留译文；改动过的段落需要重新翻译。</p>
      <textarea
        aria-label="原文"
        className="min-h-0 w-full flex-1 resize-none rounded-md border border-border bg-background p-3 text-sm leading-7 outline-none focus:ring-1 focus:ring-ring"
        value={props.sourceEditText ?? ""}
        placeholder="输入原文。空行会作为段落分隔。"
        spellCheck={false}
        onChange={(event) => props.onSourceEditChange?.(event.target.value)}
      />
    </div>
  );
}

export function DocumentReader(props: DocumentReaderProps) {
  const layout = props.layout ?? "bilingual";
  const sourceRef = useRef<HTMLDivElement>(null);
  const translationRef = useRef<HTMLDivElement>(null);
  const driving = useRef<Side | null>(null);
  const timer = useRef<number | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) window.clearTimeout(timer.current);
    },
    [],
  );

  const { document, sourceFile } = props;
  if (document && props.jobId && document.format === "pdf" && layout === "bilingual") {
    const live = props.liveProgress;
    const file = props.translationFile;
    return (
      <PdfPagePane
        jobId={props.jobId}
        document={document}
        translationFile={file ?? null}
        segmentCount={live?.total ?? file?.segmentCount ?? props.sourceSegments?.length ?? 0}
        completedSegments={live?.completed ?? file?.completedSegments ?? 0}
        failedSegments={file?.failedSegments ?? 0}
        isTranslating={props.isTranslating ?? false}
        pdfProgress={props.pdfProgress ?? null}
        pdfError={props.pdfError ?? null}
        activePages={props.pdfActivePages ?? EMPTY}
        selectedPages={props.pdfSelectedPages ?? EMPTY}
        currentPage={props.pdfCurrentPage ?? 1}
        navigationRequest={props.pdfNavigationRequest ?? null}
        onPageCountChange={props.onPdfPageCountChange ?? noop}
        onCurrentPageChange={props.onPdfCurrentPageChange ?? noop}
        onSelectedPagesChange={props.onPdfSelectedPagesChange ?? noop}
        onLiveRunChange={props.onPdfLiveRunChange}
      />
    );
  }
  if (!document || !sourceFile) {
    return (
      <div className="flex h-full items-center justify-center rounded-lg border border-border text-sm text-muted-foreground">
        选择一个源文件。
      </div>
    );
  }

  const pane = (side: Side, ref: React.RefObject<HTMLDivElement>, onScroll?: (s: Side, e: UIEvent<HTMLDivElement>) => void) => (
    <BlockPane
      document={document}
      file={sourceFile}
      side={side}
      sourceSegments={props.sourceSegments ?? EMPTY}
      translationSegments={props.translationSegments ?? EMPTY}
      hoveredBlockId={props.hoveredBlockId}
      selectedBlockIds={props.selectedBlockIds}
      selectionEnabled={props.selectionEnabled}
      isTranslating={props.isTranslating}
      onBlockHover={props.onBlockHover}
      onBlockLeave={props.onBlockLeave}
      onToggleBlockSelection={props.onToggleBlockSelection}
      onScroll={onScroll}
      viewportRef={ref}
    />
  );

  if (layout === "source") {
    return (
      <div className="flex h-full min-h-0 flex-col rounded-lg border border-border" data-testid="reader">
        <SourceHeader {...props} />
        <div className="min-h-0 flex-1">{props.sourceEditing ? <SourceEditor {...props} /> : pane("source", sourceRef)}</div>
      </div>
    );
  }

  const onScroll = (side: Side, event: UIEvent<HTMLDivElement>) => {
    if (driving.current && driving.current !== side) return;
    const from = event.currentTarget;
    const other = side === "source" ? translationRef.current : sourceRef.current;
    if (!other) return;
    const target = syncedScrollTop(from, other);
    if (Math.abs(other.scrollTop - target) <= 2) return;
    driving.current = side;
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => {
      driving.current = null;
      timer.current = null;
    }, SCROLL_DRIVE_MS);
    other.scrollTop = target;
  };

  const file = props.translationFile;
  return (
    <div className="grid h-full min-h-0 grid-cols-2 grid-rows-[auto_1fr]" data-testid="reader">
      <div className="border-b border-r border-border">
        <SourceHeader {...props} />
      </div>
      <div className="border-b border-border">
        <div className="flex h-10 items-center gap-2 px-4 text-xs font-semibold text-muted-foreground">
          <span>译文</span>
          {file && (
            <span className="rounded-full border border-border px-2 py-0.5 text-[11px] font-normal" data-testid="translation-lang">
              {languageLabel(file.targetLang)}
            </span>
          )}
        </div>
      </div>
      <div className="min-h-0">
        {props.sourceEditing ? <SourceEditor {...props} /> : pane("source", sourceRef, onScroll)}
      </div>
      <div className="min-h-0">
        {file ? (
          pane("translation", translationRef, onScroll)
        ) : (
          <div className="flex h-full items-center justify-center text-sm text-muted-foreground">
            选择或创建一个目标语言译文文件。
          </div>
        )}
      </div>
    </div>
  );
}
