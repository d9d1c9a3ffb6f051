// The application events the interface follows, with their payloads, and the
// one subscription rule every view uses.
import { useEffect, useRef } from "react";
import { transport, type Unlisten } from "./transport";
import type { EventName, EventPayloads } from "./bindings.generated";

// The payload map is generated from the back end's event table.
export type { EventName, EventPayloads } from "./bindings.generated";

// The current window's file drag-and-drop: files from another application
// entering the window, moving over it, leaving it, or dropped with their local
// paths (in the order the source listed them). Only the window under the
// pointer hears it, and only the desktop window has it: a browser page cannot
// learn the paths of dropped files.
export type DragDropEvent = EventPayloads["kestrin-window-drag-drop"];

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
