// The shell functions as the interface calls them. Each is declared once in the
// back end's shell function table and has a typed call in bindings.generated.ts;
// below are the names the views use and the calls the interface shapes itself.
// Each goes through the same channel as the commands under its permission key;
// the shell refuses whatever the calling window is not granted.
import {
  appVersion as appVersionCall,
  credentialsDelete,
  credentialsGet,
  credentialsSet,
  credentialsWhere,
  dialogOpen,
  processExit,
  processRestart,
  updaterCheck,
  updaterDownloadAndInstall,
  webviewCreateWebviewWindow,
  windowIsMaximized,
  windowIsVisible,
  windowMinimize,
  windowSetTheme,
  windowSetTitle,
  windowStartDragging,
  windowStartResizeDragging,
  windowToggleMaximize,
  type AvailableUpdate,
  type CredentialKeeping,
  type DialogFilterShown,
} from "./bindings.generated";
import { listen, subscribe, type DragDropEvent } from "./events";
import { isLoopbackPage, transport, type Unlisten } from "./transport";

export const currentWindowLabel = () => transport().windowLabel;

export const minimizeWindow = () => windowMinimize();
export const toggleMaximizeWindow = () => windowToggleMaximize();
export const startDraggingWindow = () => windowStartDragging();
export type ResizeDirection =
  | "North"
  | "South"
  | "West"
  | "East"
  | "NorthWest"
  | "NorthEast"
  | "SouthWest"
  | "SouthEast";
export const startResizeDraggingWindow = (direction: ResizeDirection) => windowStartResizeDragging(direction);
export const isWindowMaximized = () => windowIsMaximized();
export const isWindowVisible = () => windowIsVisible();
export const setWindowTheme = (theme: "light" | "dark" | null) => windowSetTheme(theme);
export const setWindowTitle = (title: string) => {
  // A page in a browser tab has no window of its own: its title is the tab's.
  if (typeof document !== "undefined") document.title = title;
  return windowSetTitle(title);
};

// The preview windows of one file: a label per job and file, so that asking
// again brings the open window forward instead of opening a second one.
export type PreviewKind = "source" | "translation";
const labelPart = (text: string) => text.replace(/[^A-Za-z0-9_-]/g, "_");
export function previewWindowLabel(kind: PreviewKind, jobId: string, fileId: string): string {
  return `${kind}-${labelPart(jobId)}-${labelPart(fileId)}`;
}
export function previewRoute(kind: PreviewKind, jobId: string, fileId: string): string {
  const folder = kind === "source" ? "sources" : "translations";
  return `#/preview/${encodeURIComponent(jobId)}/${folder}/${encodeURIComponent(fileId)}`;
}

// Opens the preview of a file in a window of its own: a new window of the
// application, or in a browser a new tab at the same address.
export async function openPreviewWindow(kind: PreviewKind, jobId: string, fileId: string, title: string): Promise<void> {
  const label = previewWindowLabel(kind, jobId, fileId);
  const route = previewRoute(kind, jobId, fileId);
  if (isLoopbackPage()) {
    const url = new URL(window.location.href);
    url.search = `?window=${encodeURIComponent(label)}`;
    url.hash = route;
    const opened = window.open(url.href, label);
    if (!opened) throw new Error("浏览器拦截了新窗口，请允许此页面打开弹出窗口。");
    opened.focus();
    return;
  }
  await webviewCreateWebviewWindow(label, route, title);
}

// The window's resize events: its size and whether it is maximized, as the
// window system reports them (a page in a browser tab gets none).
export interface WindowResized {
  width: number;
  height: number;
  maximized: boolean;
}
export const subscribeWindowResized = (handler: (event: WindowResized) => void): (() => void) =>
  subscribe("kestrin-window-resized", handler);

// The current window's file drag-and-drop events (see DragDropEvent).
export type { DragDropEvent };
export const onDragDropEvent = (handler: (event: DragDropEvent) => void): Promise<Unlisten> =>
  listen("kestrin-window-drag-drop", handler);
// The same for the life of a view: the returned function ends it, also when the
// subscription completes only after the view has gone away.
export const subscribeDragDrop = (handler: (event: DragDropEvent) => void): (() => void) =>
  subscribe("kestrin-window-drag-drop", handler);

export const exitProcess = (code = 0) => processExit(code);
export const restartProcess = () => processRestart();
export const appVersion = () => appVersionCall();

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  filters?: DialogFilterShown[];
}
export const openDialog = (options: OpenDialogOptions) => dialogOpen(options.title, options.directory, options.filters);

// The application's updater. A check answers the newer version the update
// service offers for this platform, or null when this one is the latest.
export type { AvailableUpdate };
export const checkForUpdate = (proxy?: string) => updaterCheck(proxy || undefined);

// What a download reports on its way: its start with the announced length, the
// bytes received since the last report, and its end (installing follows).
export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data: Record<string, never> };

let downloadCounter = 0;

// Downloads and installs the update a check found; resolves once it is
// installed (it takes effect with the next start).
export async function downloadAndInstallUpdate(
  update: AvailableUpdate,
  onEvent: (event: UpdateDownloadEvent) => void,
  proxy?: string,
): Promise<void> {
  downloadCounter += 1;
  const downloadId = `download-${Date.now()}-${downloadCounter}`;
  const stop = subscribe("kestrin-updater-progress", (payload) => {
    if (payload.downloadId === downloadId) onEvent(payload as unknown as UpdateDownloadEvent);
  });
  try {
    await updaterDownloadAndInstall(update.version, downloadId, proxy || undefined);
  } finally {
    stop();
  }
}

// Puts text on the clipboard: the web view's clipboard where it is offered,
// else the editing command that copies a selection.
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // Refused (no permission or no focus): the selection route below may still work.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand("copy");
  document.body.removeChild(area);
  if (!copied) throw new Error("剪贴板不可用");
}

// The credential store that holds the two model-server secrets.
export const readCredential = (key: string, field: string) => credentialsGet(key, field);
export const writeCredential = (key: string, field: string, value: string) => credentialsSet(key, field, value);
export const deleteCredential = (key: string, field: string) => credentialsDelete(key, field);

// Whether the two model-server secrets outlive this run of Kestrin: kept by the
// desktop's Secret Service, or for this session only (a browser page, or a
// desktop without a Secret Service, with the reason).
export type { CredentialKeeping };
let keeping: Promise<CredentialKeeping | null> | null = null;
export function credentialKeeping(): Promise<CredentialKeeping | null> {
  keeping ??= credentialsWhere().catch(() => null);
  return keeping;
}
