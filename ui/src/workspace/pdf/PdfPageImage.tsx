// One page image of the PDF page pane or its page map: a source page, or the
// translated page over the fading source. It keeps the page's shape before
// the image arrives, and drops an image that arrives after its inputs changed.
import { useEffect, useState } from "react";
import { Spinner } from "../../components/icons";
import { failureText } from "../../lib/commands";
import { DEFAULT_ASPECT_RATIO, type PageActivity } from "./pane-logic";
import { loadPageImage, pageImageCache, pageImageKey, type PageImageKind, type RenderPage } from "./page-image-cache";

export interface PdfPageImageProps {
  jobId: string;
  kind: PageImageKind;
  pageIndex: number;
  renderVersion: string | number;
  targetWidth: number;
  canRender: boolean;
  renderPage?: RenderPage;
  status?: string | null;
  activity?: PageActivity | null;
  backdropSrc?: string | null;
  staticSrc?: string | null;
  imageAlt?: string;
  notice?: string | null;
  onRendered?: (pageIndex: number, src: string | null) => void;
}

interface Shown {
  key: string;
  url: string | null;
  error: string | null;
}

function StatusCard({ page, activity, status }: { page: number; activity: PageActivity | null | undefined; status?: string | null }) {
  const failed = activity === "failed";
  const title = failed
    ? `第 ${page} 页翻译失败`
    : activity === "translating"
      ? "翻译中"
      : activity === "queued"
        ? "等待处理"
        : activity === "translated"
          ? "已翻译"
          : "未翻译";
  const detail = failed ? status || "可重试此页。" : status;
  return (
    <div className="kestrin-pdf-page-status relative z-10 flex max-w-[80%] flex-col items-center gap-1.5 text-center">
      <div
        className={`flex items-center gap-2 font-medium ${failed ? "text-red-600 dark:text-red-400" : ""} ${
          activity === "translating" ? "text-base" : "text-sm"
        }`}
      >
        {activity === "translating" && <Spinner size={14} />}
        {title}
      </div>
      {detail && <div className="text-xs text-muted-foreground">{detail}</div>}
    </div>
  );
}

export function PdfPageImage(props: PdfPageImageProps) {
  const { jobId, kind, pageIndex, targetWidth, renderVersion, canRender, staticSrc, onRendered } = props;
  const page = pageIndex + 1;
  const key = staticSrc ? `static:${staticSrc}` : pageImageKey(jobId, kind, pageIndex, targetWidth, renderVersion);
  const [shown, setShown] = useState<Shown>({ key: "", url: null, error: null });
  const [aspect, setAspect] = useState(DEFAULT_ASPECT_RATIO);

  useEffect(() => setAspect(DEFAULT_ASPECT_RATIO), [jobId, kind, pageIndex]);

  useEffect(() => {
    let live = true;
    setShown({ key, url: null, error: null });
    if (staticSrc) {
      setShown({ key, url: staticSrc, error: null });
      onRendered?.(pageIndex, staticSrc);
      return;
    }
    if (!canRender) {
      onRendered?.(pageIndex, null);
      return;
    }
    const cached = pageImageCache.get(key);
    if (cached) {
      setShown({ key, url: cached.url, error: null });
      if (cached.aspectRatio) setAspect(cached.aspectRatio);
      onRendered?.(pageIndex, cached.url);
      return;
    }
    loadPageImage(key, jobId, kind, pageIndex, targetWidth, props.renderPage).then(
      (url) => {
        if (!live) return;
        setShown({ key, url, error: null });
        onRendered?.(pageIndex, url);
      },
      (failure) => {
        if (!live) return;
        setShown({ key, url: null, error: failureText(failure, "PDF 页渲染失败") });
      },
    );
    return () => {
      live = false;
    };
    // The render function and the callback are taken as they are when the key
    // or the renderability changes; a new closure alone fetches nothing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, canRender, staticSrc]);

  // Until the effect has run for a new key, show what the cache already has,
  // never the image of the inputs before.
  const current = shown.key === key ? shown : { key, url: staticSrc ?? pageImageCache.peek(key)?.url ?? null, error: null };
  const translated = kind === "translated";
  const learnAspect = (image: HTMLImageElement) => {
    if (!image.naturalWidth || !image.naturalHeight) return;
    const ratio = image.naturalWidth / image.naturalHeight;
    setAspect(ratio);
    if (!staticSrc) pageImageCache.setAspectRatio(key, ratio);
  };
  const frameStyle = { aspectRatio: String(aspect) };

  if (canRender && current.error !== null) {
    return (
      <div
        className="kestrin-pdf-page-frame flex items-center justify-center border border-red-300 bg-red-50 p-4 text-sm text-red-700 dark:border-red-900 dark:bg-red-950 dark:text-red-300"
        style={frameStyle}
        data-testid={`pdf-page-${kind}-error`}
        data-page={page}
      >
        第 {page} 页渲染失败：{current.error}
      </div>
    );
  }

  if (canRender && current.url) {
    return (
      <div className="kestrin-pdf-page-frame relative bg-white" style={frameStyle} data-testid={`pdf-page-${kind}`} data-page={page}>
        <img
          className="kestrin-pdf-page-image relative z-[2] block h-full w-full"
          src={current.url}
          alt={props.imageAlt ?? `第 ${page} 页`}
          draggable={false}
          onLoad={(event) => learnAspect(event.currentTarget)}
        />
        {translated && props.backdropSrc && (
          <img className="kestrin-pdf-page-backdrop kestrin-pdf-page-backdrop--exit" src={props.backdropSrc} alt="" aria-hidden />
        )}
        {props.notice && (
          <span className="absolute right-2 top-2 z-[4] rounded-full border border-border bg-background/90 px-2 py-0.5 text-[11px] text-muted-foreground shadow-sm">
            {props.notice}
          </span>
        )}
        {!translated && props.activity === "translating" && <span className="kestrin-pdf-page-scan" aria-hidden />}
      </div>
    );
  }

  if (canRender) {
    const withBackdrop = translated && !!props.backdropSrc;
    return (
      <div
        className={`kestrin-pdf-page-frame relative flex items-center justify-center ${
          withBackdrop ? "kestrin-pdf-page-frame--backdrop" : "kestrin-pdf-page-frame--placeholder"
        }`}
        style={frameStyle}
        data-testid={`pdf-page-${kind}-loading`}
        data-page={page}
      >
        {withBackdrop && (
          <img className="kestrin-pdf-page-backdrop" src={props.backdropSrc!} alt="" aria-hidden onLoad={(e) => learnAspect(e.currentTarget)} />
        )}
        <span className="kestrin-pdf-page-loading-label relative z-10 inline-flex items-center gap-2">
          <Spinner size={12} />
          {props.status || `加载第 ${page} 页...`}
        </span>
      </div>
    );
  }

  // Not renderable: a placeholder of the page's shape.
  const backdropShown = translated && !!props.backdropSrc && props.activity === "translating";
  return (
    <div
      className={`kestrin-pdf-page-frame kestrin-pdf-page-frame--placeholder relative flex items-center justify-center ${
        backdropShown ? "kestrin-pdf-page-frame--backdrop" : ""
      }`}
      style={frameStyle}
      data-testid={`pdf-page-${kind}-placeholder`}
      data-page={page}
      data-activity={props.activity ?? undefined}
    >
      {backdropShown && <img className="kestrin-pdf-page-backdrop" src={props.backdropSrc!} alt="" aria-hidden />}
      {!backdropShown && props.backdropSrc && (
        // Loaded out of sight only to learn the page's shape.
        <img className="hidden" src={props.backdropSrc} alt="" aria-hidden onLoad={(e) => learnAspect(e.currentTarget)} />
      )}
      {translated ? (
        <StatusCard page={page} activity={props.activity} status={props.status} />
      ) : (
        <span className="relative z-10 text-sm text-muted-foreground">{props.status || `第 ${page} 页尚未翻译`}</span>
      )}
    </div>
  );
}
