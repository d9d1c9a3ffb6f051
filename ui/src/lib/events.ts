// The application events the interface follows, with their payloads, and the
// one subscription rule every view uses.
import { useEffect, useRef } from "react";
import { transport, type Unlisten } from "./transport";
import type {
  InstallProgress,
  Pdf2zhProgressPayload,
  PdfPageProgressPayload,
  Pdf2zhWorkerStatus,
  PdfPrepareCacheStatus,
} from "./types";

// The current window's file drag-and-drop: files from another application
// entering the window, moving over it, leaving it, or dropped with their local
// paths (in the order the source listed them). Only the window under the
// pointer hears it, and only the desktop window has it: a browser page cannot
// learn the paths of dropped files.
export type DragDropEvent =
  | { type: "enter" }
  | { type: "over" }
  | { type: "leave" }
  | { type: "drop"; paths: string[] };

export interface EventPayloads {
  "kestrin-menu-event": "preferences" | "open-file" | "toggle-sidebar" | string;
  "kestrin-onboarding-completed": null;
  "kestrin-pdf2zh-progress": Pdf2zhProgressPayload;
  "kestrin-pdf2zh-worker-status": Pdf2zhWorkerStatus;
  "kestrin-pdf2zh-prepare-cache-status": PdfPrepareCacheStatus;
  "managed-pdf2zh://install-progress": InstallProgress;
  "managed-vesk://install-progress": InstallProgress;
  "kestrin-pdf-page-progress": PdfPageProgressPayload;
  "kestrin-window-drag-drop": DragDropEvent;
  "kestrin-window-resized": { width: number; height: number; maximized: boolean };
  "kestrin-updater-progress": { downloadId: string; event: string; data: Record<string, unknown> };
  // Browser pages only: a dialog the back end waits on, and its end.
  "kestrin-dialog-opened": { id: number };
  "kestrin-dialog-closed": { id: number };
}
export type EventName = keyof EventPayloads;

export function listen<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): Promise<Unlisten> {
  return transport().listen(event, handler as (payload: unknown) => void);
}

// Subscribes for the life of a view. A subscription that is established after
// the view has gone away is ended at once, so a late event reaches no handler.
export function subscribe<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): () => void {
  let live = true;
  let unlisten: Unlisten | null = null;
  listen(event, (payload) => {
    if (live) handler(payload);
  }).then(
    (stop) => {
      if (live) unlisten = stop;
      else stop();
    },
    (error) => console.error(`[events] subscribing to ${event} failed`, error),
  );
  return () => {
    live = false;
    unlisten?.();
  };
}

// The hook form: the newest handler is always the one called.
export function useEvent<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribe(event, (payload) => latest.current(payload)), [event]);
}
