// The reader of a PDF job: every page as a row of two images, the source on
// the left and its translation on the right, in one virtual list, with the
// page map at the left edge. It reads the pages' states from the job's
// snapshot, follows a running translation page by page through the page
// events, and draws each translated page the moment it is committed.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import {
  countKestrinPdfPages,
  getKestrinPdfSnapshot,
  renderKestrinPdfTranslatedPageAsPng,
} from "../../lib/commands";
import { useEvent } from "../../lib/events";
import { nextSelection } from "../../lib/pages";
import type {
  KestrinDocument,
  KestrinTranslationFile,
  PdfJobSnapshot,
  PdfPageTranslation,
  PdfPageTranslationState,
  PdfTranslationRun,
} from "../../lib/types";
import type { PdfRunProgress } from "../../store/app-store";
import { PdfPageImage } from "./PdfPageImage";
import { PdfPageMap } from "./PdfPageMap";
import {
  columnWidth,
  emptyPaneText,
  eventConcernsPane,
  isLargeRun,
  isLiveRun,
  LIST_OVERSCAN,
  mapStatus,
  mergePageProgress,
  nearestPage,
  pageActivity,
  pageInWork,
  partialNotice,
  renderWidth,
  rowHeightEstimate,
  runPages,
  snapshotPageCount,
  translatedRenderVersion,
  translatedStatusText,
} from "./pane-logic";

export interface PdfPagePaneProps {
  jobId: string;
  document: KestrinDocument;
  translationFile: KestrinTranslationFile | null;
  segmentCount: number;
  completedSegments: number;
  failedSegments: number;
  isTranslating: boolean;
  pdfProgress: PdfRunProgress | null;
  pdfError: string | null;
  activePages: readonly number[];
  selectedPages: readonly number[];
  currentPage: number;
  navigationRequest: { pageNumber: number; requestId: number } | null;
  onPageCountChange: (count: number) => void;
  onCurrentPageChange: (page: number) => void;
  onSelectedPagesChange: (pages: number[]) => void;
  // Told after every snapshot the pane reads: the run of this job and
  // language that the back end still has live, or null. A page that was
  // reloaded mid-run learns this way that a run it did not start goes on.
  onLiveRunChange?: (run: PdfTranslationRun | null) => void;
}

const translatedPages = (state: PdfPageTranslationState) =>
  state.pages.filter((page) => page.status === "translated").map((page) => page.pageNumber);

export function PdfPagePane(props: PdfPagePaneProps) {
  const { jobId, isTranslating } = props;
  const lang = props.translationFile?.targetLang || props.document.targetLang || "";
  const latest = useRef(props);
  latest.current = props;
  // The job and language the pane shows now; answers for others are dropped.
  const shown = useRef({ jobId, lang });
  shown.current = { jobId, lang };

  const [pageCount, setPageCount] = useState<number | null>(null);
  const [pageState, setPageState] = useState<PdfPageTranslationState | null>(null);
  const [sourceImages, setSourceImages] = useState<Record<number, string>>({});
  const [paneWidth, setPaneWidth] = useState(0);
  const pageCountRef = useRef<number | null>(null);
  pageCountRef.current = pageCount;

  const reportRun = (snapshot: PdfJobSnapshot) =>
    latest.current.onLiveRunChange?.(isLiveRun(snapshot.run) ? snapshot.run : null);

  const reload = useCallback(async () => {
    const wanted = { ...shown.current };
    const isShown = () => shown.current.jobId === wanted.jobId && shown.current.lang === wanted.lang;
    try {
      const snapshot = await getKestrinPdfSnapshot(wanted.jobId, wanted.lang || undefined);
      if (!isShown()) return;
      setPageState(snapshot.pages);
      const count = snapshotPageCount(snapshot);
      if (count > 0) {
        setPageCount(count);
        latest.current.onPageCountChange(count);
      }
      reportRun(snapshot);
    } catch (error) {
      console.error("[pdf] failed to load page translation state", error);
    }
  }, []);

  // Loading, again for every job and language.
  useEffect(() => {
    let live = true;
    setPageCount(null);
    setPageState(null);
    setSourceImages({});
    (async () => {
      try {
        const snapshot = await getKestrinPdfSnapshot(jobId, lang || undefined);
        if (!live) return;
        const count = snapshotPageCount(snapshot);
        setPageCount(count);
        setPageState(snapshot.pages);
        latest.current.onPageCountChange(count);
        latest.current.onSelectedPagesChange(nextSelection(count, translatedPages(snapshot.pages)));
        reportRun(snapshot);
      } catch (snapshotError) {
        console.error("[pdf] failed to load page translation state", snapshotError);
        try {
          const count = await countKestrinPdfPages(jobId);
          if (!live) return;
          setPageCount(count);
          latest.current.onPageCountChange(count);
          latest.current.onSelectedPagesChange(nextSelection(count, []));
          void reload();
        } catch (countError) {
          if (live) console.error("[pdf] failed to probe PDF page counts for job", jobId, countError);
        }
      }
    })();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [jobId, lang]);

  // A run that ends leaves its final page states on disk.
  const wasTranslating = useRef(isTranslating);
  useEffect(() => {
    if (wasTranslating.current && !isTranslating) void reload();
    wasTranslating.current = isTranslating;
  }, [isTranslating, reload]);

  useEvent("kestrin-pdf-page-progress", (event) => {
    if (!eventConcernsPane(event, shown.current.jobId, shown.current.lang)) return;
    setPageState((state) => mergePageProgress(state, event, shown.current.lang, pageCountRef.current, String(Date.now())));
  });

  const byNumber = useMemo(() => {
    const map = new Map<number, PdfPageTranslation>();
    for (const page of pageState?.pages ?? []) map.set(page.pageNumber, page);
    return map;
  }, [pageState]);
  const runPageList = useMemo(() => runPages(props.activePages, props.selectedPages), [props.activePages, props.selectedPages]);
  const runSet = useMemo(() => new Set(runPageList), [runPageList]);
  const inWork = pageInWork(isTranslating, runPageList, byNumber, props.pdfProgress);
  const largeRun = isLargeRun(isTranslating, runPageList);
  const activityOf = (page: number) => pageActivity(page, byNumber.get(page)?.status, inWork, isTranslating, runSet);

  // The scroll viewport, its width and the list over it.
  const viewportRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = viewportRef.current;
    if (!element) return;
    setPaneWidth(element.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setPaneWidth(element.clientWidth));
    observer.observe(element);
    return () => observer.disconnect();
  }, [pageCount !== null && pageCount > 0]);
  const targetWidth = renderWidth(paneWidth, window.devicePixelRatio || 1);
  // Before the viewport is measured the window's width stands in for it: an
  // estimate of a sliver would put a screenful of rows into the list's first
  // layout, and each would ask for its page image.
  const estimate = rowHeightEstimate(columnWidth(paneWidth > 0 ? paneWidth : window.innerWidth));
  const count = pageCount ?? 0;

  const lastReported = useRef<number | null>(null);
  const reportCurrent = (page: number) => {
    if (lastReported.current === page) return;
    lastReported.current = page;
    latest.current.onCurrentPageChange(page);
  };
  const list = useVirtualizer({
    count,
    getScrollElement: () => viewportRef.current,
    estimateSize: () => estimate,
    overscan: LIST_OVERSCAN,
    onChange: (instance) => {
      const element = viewportRef.current;
      if (!element) return;
      const page = nearestPage(instance.getVirtualItems(), element.scrollTop, element.clientHeight);
      if (page !== null) reportCurrent(page);
    },
  });
  useLayoutEffect(() => list.measure(), [estimate, list]);

  // Navigation requests of the host, and again once the page count is known.
  const navigate = (page: number) => {
    if (count <= 0) return;
    const clamped = Math.min(Math.max(page, 1), count);
    list.scrollToIndex(clamped - 1, { align: "start" });
    reportCurrent(clamped);
  };
  const request = props.navigationRequest;
  useEffect(() => {
    if (request) navigate(request.pageNumber);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request?.requestId, count]);

  const currentPage =
    lastReported.current !== null && count > 0
      ? lastReported.current
      : Math.min(Math.max(props.currentPage, 1), Math.max(count, 1));

  const onSourceRendered = useCallback((index: number, src: string | null) => {
    setSourceImages((old) => {
      if ((old[index] ?? null) === src) return old;
      const next = { ...old };
      if (src) next[index] = src;
      else delete next[index];
      return next;
    });
  }, []);
  const renderTranslated = useCallback(
    (index: number, width: number) => renderKestrinPdfTranslatedPageAsPng(shown.current.jobId, index + 1, shown.current.lang, width),
    [],
  );

  if (pageCount === null || pageCount === 0) {
    const text =
      pageCount === null
        ? "加载源 PDF..."
        : emptyPaneText({
            extractionStatus: props.document.extractionStatus as string | undefined,
            isTranslating,
            progress: props.pdfProgress,
            pdfError: props.pdfError,
            translationFileStatus: props.translationFile?.status,
            segmentCount: props.segmentCount,
            completedSegments: props.completedSegments,
            failedSegments: props.failedSegments,
          });
    return (
      <div className="flex h-full items-center justify-center p-6 text-sm text-muted-foreground" data-testid="pdf-page-pane" data-state="empty">
        {text}
      </div>
    );
  }

  // Until the viewport has been measured the row estimate is a sliver, and
  // the list would ask for a screenful of pages at once; no row is drawn
  // before the width is known (the measurement lands before the first paint).
  const items = paneWidth > 0 ? list.getVirtualItems() : [];
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="pdf-page-pane" data-page-count={pageCount}>
      {props.pdfError && (
        <div role="alert" data-testid="pdf-error" className="shrink-0 border-b border-red-200 bg-red-50 px-4 py-2 text-sm text-red-700 dark:border-red-900 dark:bg-red-950 dark:text-red-300">
          {props.pdfError}
        </div>
      )}
      <div className="flex min-h-0 flex-1">
        <PdfPageMap
          jobId={jobId}
          pageCount={pageCount}
          pagesByNumber={byNumber}
          statusOf={(page) => mapStatus(activityOf(page))}
          selectedPages={props.selectedPages}
          currentPage={currentPage}
          selectionDisabled={isTranslating}
          onNavigate={navigate}
          onSelectedPagesChange={(pages) => latest.current.onSelectedPagesChange(pages)}
        />
        <div ref={viewportRef} className="min-h-0 min-w-0 flex-1 overflow-y-auto" data-testid="pdf-page-list">
          <div className="relative w-full" style={{ height: list.getTotalSize() }}>
            {items.map((item) => {
              const index = item.index;
              const page = index + 1;
              const entry = byNumber.get(page);
              const activity = activityOf(page);
              const sourceSrc = sourceImages[index] ?? null;
              const noText = entry?.resultKind === "no_text";
              return (
                <div
                  key={page}
                  data-index={index}
                  ref={list.measureElement}
                  className={`absolute inset-x-0 top-0 grid grid-cols-2 gap-4 px-4 ${index === 0 ? "pt-4" : "pt-3"} ${
                    index === pageCount - 1 ? "pb-4" : "pb-3"
                  }`}
                  style={{ transform: `translateY(${item.start}px)` }}
                  data-testid="pdf-page-row"
                  data-page={page}
                  data-activity={activity}
                >
                  <PdfPageImage
                    jobId={jobId}
                    kind="source"
                    pageIndex={index}
                    renderVersion={0}
                    targetWidth={targetWidth}
                    canRender
                    activity={page === inWork ? "translating" : null}
                    onRendered={onSourceRendered}
                  />
                  {noText ? (
                    <PdfPageImage
                      jobId={jobId}
                      kind="translated"
                      pageIndex={index}
                      renderVersion={translatedRenderVersion(entry, page)}
                      targetWidth={targetWidth}
                      canRender={sourceSrc !== null}
                      staticSrc={sourceSrc}
                      activity={activity}
                      status={translatedStatusText(page, entry, activity, largeRun)}
                      imageAlt={`第 ${page} 页译文：无可翻译文本，显示原页`}
                    />
                  ) : (
                    <PdfPageImage
                      jobId={jobId}
                      kind="translated"
                      pageIndex={index}
                      renderVersion={translatedRenderVersion(entry, page)}
                      targetWidth={targetWidth}
                      canRender={entry?.status === "translated" && !!entry.translatedPdfPath && !largeRun}
                      renderPage={renderTranslated}
                      backdropSrc={sourceSrc}
                      activity={activity}
                      status={translatedStatusText(page, entry, activity, largeRun)}
                      notice={partialNotice(entry)}
                      imageAlt={`第 ${page} 页译文`}
                    />
                  )}
                </div>
              );
            })}
          </div>
        </div>
      </div>
    </div>
  );
}
