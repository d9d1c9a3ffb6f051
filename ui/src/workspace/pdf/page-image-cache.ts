// Page images drawn by the back end, kept as object URLs of PNG blobs for the
// life of the interface and shared by every pane, thumbnail and job. The least
// recently used image leaves first, and its object URL is revoked with it.
import { renderKestrinPdfPageAsPng } from "../../lib/commands";

export const PAGE_IMAGE_CACHE_SIZE = 96;

export interface PageImageEntry {
  url: string;
  lastUsed: number;
  aspectRatio: number | null;
}

export type PageImageKind = "source" | "translated";

export const pageImageKey = (
  jobId: string,
  kind: PageImageKind,
  pageIndex: number,
  targetWidth: number,
  renderVersion: string | number,
) => [jobId, kind, pageIndex, targetWidth, renderVersion].join(":");

export class PageImageCache {
  // A Map keeps insertion order: an entry is moved to the end whenever it is
  // used, so the first entry is always the least recently used one.
  private entries = new Map<string, PageImageEntry>();

  constructor(
    private readonly limit = PAGE_IMAGE_CACHE_SIZE,
    private readonly revoke: (url: string) => void = (url) => URL.revokeObjectURL(url),
    private readonly now: () => number = Date.now,
  ) {}

  get size(): number {
    return this.entries.size;
  }

  // Reads an entry without counting it as a use.
  peek(key: string): PageImageEntry | undefined {
    return this.entries.get(key);
  }

  get(key: string): PageImageEntry | undefined {
    const entry = this.entries.get(key);
    if (!entry) return undefined;
    entry.lastUsed = this.now();
    this.entries.delete(key);
    this.entries.set(key, entry);
    return entry;
  }

  put(key: string, url: string, aspectRatio: number | null = null): void {
    const old = this.entries.get(key);
    if (old && old.url === url) {
      this.get(key);
      return;
    }
    if (old) {
      this.revoke(old.url);
      this.entries.delete(key);
    }
    this.entries.set(key, { url, lastUsed: this.now(), aspectRatio: aspectRatio ?? old?.aspectRatio ?? null });
    while (this.entries.size > this.limit) {
      const [oldestKey, oldest] = this.entries.entries().next().value as [string, PageImageEntry];
      this.entries.delete(oldestKey);
      this.revoke(oldest.url);
    }
  }

  setAspectRatio(key: string, ratio: number): void {
    const entry = this.entries.get(key);
    if (entry) entry.aspectRatio = ratio;
  }

  has(key: string): boolean {
    return this.entries.has(key);
  }
}

export const pageImageCache = new PageImageCache();

// Requests under way, by key, so that the list, the page map and a re-render
// asking for the same image share one command.
const inFlight = new Map<string, Promise<string>>();

export type RenderPage = (pageIndex: number, width: number) => Promise<Uint8Array>;

// The object URL of a page image: from the cache, else drawn by the back end
// and cached. A failure is passed on and nothing is cached.
export function loadPageImage(
  key: string,
  jobId: string,
  kind: PageImageKind,
  pageIndex: number,
  width: number,
  renderPage: RenderPage | undefined,
  cache: PageImageCache = pageImageCache,
): Promise<string> {
  const cached = cache.get(key);
  if (cached) return Promise.resolve(cached.url);
  const pending = inFlight.get(key);
  if (pending) return pending;
  const render = renderPage ?? ((index: number, w: number) => renderKestrinPdfPageAsPng(jobId, kind, index, w));
  const request = render(pageIndex, width)
    .then((bytes) => {
      const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/png" }));
      cache.put(key, url);
      return url;
    })
    .finally(() => inFlight.delete(key));
  inFlight.set(key, request);
  return request;
}
