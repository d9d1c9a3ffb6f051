// The page map at the PDF page pane's left edge: collapsed, a track of page
// statuses with a dot for the current page; opened by pointing at it or
// focusing it, a list of pages to jump to and tick for translation, beside
// quick previews of the pages around the one pointed at.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useRef, useState } from "react";
import type { PdfPageTranslation } from "../../lib/types";
import { PdfPageImage } from "./PdfPageImage";
import {
  MAP_CLOSE_DELAY_MS,
  MAP_OPEN_DELAY_MS,
  MAP_OVERSCAN,
  MAP_PREVIEW_DELAY_MS,
  MAP_ROW_HEIGHT,
  MAP_STATUS_LABELS,
  THUMBNAIL_WIDTH,
  tickPage,
  trackDot,
  trackSegment,
  type MapStatus,
} from "./pane-logic";

export interface PdfPageMapProps {
  jobId: string;
  pageCount: number;
  pagesByNumber: ReadonlyMap<number, PdfPageTranslation>;
  // The status each page shows (the pane's page activity, without "pending").
  statusOf: (page: number) => MapStatus;
  selectedPages: readonly number[];
  currentPage: number;
  selectionDisabled: boolean;
  onNavigate: (page: number) => void;
  onSelectedPagesChange: (pages: number[]) => void;
}

const TRACK_COLOURS: Record<MapStatus, string> = {
  translated: "bg-emerald-500",
  failed: "bg-red-500",
  translating: "bg-amber-500",
  queued: "bg-primary",
  none: "",
};
const DOT_COLOURS: Record<MapStatus, string> = { ...TRACK_COLOURS, none: "bg-muted-foreground/30" };

function Thumbnail({ jobId, page, pageCount, onNavigate, middle }: { jobId: string; page: number; pageCount: number; onNavigate: (page: number) => void; middle: boolean }) {
  if (page < 1 || page > pageCount) return <div className="aspect-[1/1.4142] w-full" aria-hidden />;
  return (
    <button
      type="button"
      className={`block w-full overflow-hidden rounded-md shadow-sm ring-1 ring-border transition-opacity ${middle ? "opacity-100" : "opacity-60"}`}
      onClick={() => onNavigate(page)}
      aria-label={`转到第 ${page} 页`}
    >
      <PdfPageImage
        jobId={jobId}
        kind="source"
        pageIndex={page - 1}
        renderVersion={0}
        targetWidth={THUMBNAIL_WIDTH}
        canRender
        imageAlt={`第 ${page} 页原文快速预览`}
      />
    </button>
  );
}

export function PdfPageMap(props: PdfPageMapProps) {
  const { jobId, pageCount, currentPage } = props;
  const [open, setOpen] = useState(false);
  const [inspected, setInspected] = useState(1);
  const [preview, setPreview] = useState(1);
  const anchor = useRef<number | null>(null);
  const openTimer = useRef<number | null>(null);
  const closeTimer = useRef<number | null>(null);
  const listRef = useRef<HTMLDivElement>(null);

  const clearTimers = () => {
    if (openTimer.current !== null) window.clearTimeout(openTimer.current);
    if (closeTimer.current !== null) window.clearTimeout(closeTimer.current);
    openTimer.current = null;
    closeTimer.current = null;
  };
  useEffect(() => clearTimers, []);

  const openNow = () => {
    clearTimers();
    if (open) return;
    setInspected(currentPage);
    setPreview(currentPage);
    setOpen(true);
  };
  const openSoon = () => {
    if (closeTimer.current !== null) {
      window.clearTimeout(closeTimer.current);
      closeTimer.current = null;
    }
    if (open || openTimer.current !== null) return;
    openTimer.current = window.setTimeout(() => {
      openTimer.current = null;
      setInspected(currentPage);
      setPreview(currentPage);
      setOpen(true);
    }, MAP_OPEN_DELAY_MS);
  };
  const closeSoon = () => {
    if (openTimer.current !== null) {
      window.clearTimeout(openTimer.current);
      openTimer.current = null;
    }
    if (closeTimer.current !== null) window.clearTimeout(closeTimer.current);
    closeTimer.current = window.setTimeout(() => {
      closeTimer.current = null;
      setOpen(false);
    }, MAP_CLOSE_DELAY_MS);
  };

  // Another job closes the map and starts it over at page 1.
  useEffect(() => {
    clearTimers();
    setOpen(false);
    setInspected(1);
    setPreview(1);
    anchor.current = null;
  }, [jobId]);

  // The previews follow the inspected page once it has rested a moment.
  useEffect(() => {
    if (!open || inspected === preview) return;
    const timer = window.setTimeout(() => setPreview(inspected), MAP_PREVIEW_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [open, inspected, preview]);

  const list = useVirtualizer({
    count: open ? pageCount : 0,
    getScrollElement: () => listRef.current,
    estimateSize: () => MAP_ROW_HEIGHT,
    overscan: MAP_OVERSCAN,
  });
  useEffect(() => {
    if (open && pageCount > 0) list.scrollToIndex(Math.min(Math.max(currentPage, 1), pageCount) - 1, { align: "center" });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, currentPage, pageCount]);

  const selected = new Set(props.selectedPages);
  const tick = (page: number, checked: boolean, shift: boolean) => {
    const next = tickPage(props.selectedPages, page, checked, anchor.current, shift);
    anchor.current = page;
    props.onSelectedPagesChange(next);
  };

  // Only pages with a status have a mark on the track.
  const marks: { page: number; status: MapStatus }[] = [];
  for (let page = 1; page <= pageCount; page += 1) {
    const status = props.statusOf(page);
    if (status !== "none") marks.push({ page, status });
  }

  return (
    <div
      className="relative h-full w-9 shrink-0"
      data-window-no-drag
      onPointerEnter={openSoon}
      onPointerLeave={closeSoon}
      onFocus={openNow}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) closeSoon();
      }}
    >
      {/* The track stays mounted under the open map, so focus on it survives the opening. */}
      <div className="flex h-full items-stretch justify-center py-3" data-testid="pdf-page-track">
          <button
            type="button"
            className="relative w-1.5 rounded-full bg-muted outline-none focus-visible:ring-2 focus-visible:ring-ring"
            aria-label="PDF 页面导航"
          >
            {marks.map(({ page, status }) => {
              const { top, height } = trackSegment(page - 1, pageCount);
              return (
                <span
                  key={page}
                  className={`absolute inset-x-0 ${TRACK_COLOURS[status]}`}
                  style={{ top: `${top}%`, height: `${height}%` }}
                />
              );
            })}
            {pageCount > 0 && (
              <span
                className="absolute left-1/2 h-2.5 w-2.5 -translate-x-1/2 -translate-y-1/2 rounded-full border-2 border-background bg-foreground shadow"
                style={{ top: `${trackDot(currentPage, pageCount)}%` }}
                data-testid="pdf-page-map-dot"
              />
            )}
          </button>
        </div>
      {open && (
        <div
          className="absolute inset-y-0 left-0 z-30 flex rounded-r-xl border-r border-border bg-background shadow-xl"
          style={{ width: "min(26rem, 48vw)" }}
          role="region"
          aria-label="PDF 页面导航与选择"
          data-testid="pdf-page-map"
          data-open="true"
        >
          <div ref={listRef} className="h-full w-40 shrink-0 overflow-y-auto border-r border-border py-2" aria-label="PDF 页面列表" role="list">
            <div className="relative w-full" style={{ height: list.getTotalSize() }}>
              {list.getVirtualItems().map((item) => {
                const page = item.index + 1;
                const status = props.statusOf(page);
                const current = page === currentPage;
                return (
                  <div
                    key={page}
                    role="listitem"
                    data-index={item.index}
                    ref={list.measureElement}
                    className={`absolute inset-x-0 flex items-center gap-2 px-2 text-sm ${
                      current ? "font-semibold" : ""
                    } ${page === inspected ? "bg-accent" : ""}`}
                    style={{ top: item.start, height: MAP_ROW_HEIGHT }}
                    onPointerEnter={() => setInspected(page)}
                    onFocus={() => setInspected(page)}
                  >
                    <input
                      type="checkbox"
                      aria-label={`选择第 ${page} 页`}
                      checked={selected.has(page)}
                      disabled={props.selectionDisabled}
                      onChange={() => undefined}
                      onClick={(event) => tick(page, event.currentTarget.checked, event.shiftKey)}
                    />
                    <button
                      type="button"
                      className={`flex min-w-0 flex-1 items-center gap-2 rounded px-1.5 py-1 text-left ${
                        current ? "bg-primary/10 text-foreground" : "hover:bg-accent"
                      }`}
                      aria-label={`转到第 ${page} 页，${MAP_STATUS_LABELS[status]}`}
                      aria-current={current ? "page" : undefined}
                      onClick={() => props.onNavigate(page)}
                    >
                      <span className={`h-2 w-2 shrink-0 rounded-full ${DOT_COLOURS[status]}`} />
                      <span className="tabular-nums">第 {page} 页</span>
                    </button>
                  </div>
                );
              })}
            </div>
          </div>
          <div
            className="relative flex min-w-0 flex-1 flex-col justify-center gap-3 overflow-hidden px-4"
            style={{
              maskImage: "linear-gradient(to bottom, transparent, black 18%, black 82%, transparent)",
              WebkitMaskImage: "linear-gradient(to bottom, transparent, black 18%, black 82%, transparent)",
            }}
            data-testid="pdf-page-map-previews"
          >
            {[preview - 1, preview, preview + 1].map((page, i) => (
              <Thumbnail key={i} jobId={jobId} page={page} pageCount={pageCount} onNavigate={props.onNavigate} middle={i === 1} />
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
