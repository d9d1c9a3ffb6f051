import { afterEach, expect, test } from "vitest";
import { setTransport, transport } from "../src/lib/transport";
import { onDragDropEvent, subscribeDragDrop, type DragDropEvent } from "../src/lib/shell";

// The desktop window's page as the shell sees it: a message handler for the
// commands and the event entry point the shell calls with each event.
function desktopPage() {
  const sent: unknown[] = [];
  const page = {
    webkit: {
      messageHandlers: {
        kestrin: {
          postMessage: async (message: unknown) => {
            sent.push(message);
            return JSON.stringify({ ok: null });
          },
        },
      },
    },
  } as unknown as Window;
  (globalThis as { window?: Window }).window = page;
  setTransport(null);
  transport();
  const shellEvent = (event: string, payload: unknown) => page.__kestrinEvent?.(event, payload);
  return { sent, shellEvent };
}

afterEach(() => {
  setTransport(null);
  delete (globalThis as { window?: Window }).window;
});

test("the shell's drag-and-drop events reach the window's listeners as they were sent", async () => {
  const { shellEvent } = desktopPage();
  const seen: DragDropEvent[] = [];
  const stop = await onDragDropEvent((event) => seen.push(event));
  shellEvent("kestrin-window-drag-drop", { type: "enter" });
  shellEvent("kestrin-window-drag-drop", { type: "over" });
  shellEvent("kestrin-menu-event", "open-file");
  shellEvent("kestrin-window-drag-drop", { type: "drop", paths: ["/in/Group 22.md", "/in/译文.PDF"] });
  shellEvent("kestrin-window-drag-drop", { type: "leave" });
  expect(seen).toEqual([
    { type: "enter" },
    { type: "over" },
    { type: "drop", paths: ["/in/Group 22.md", "/in/译文.PDF"] },
    { type: "leave" },
  ]);
  stop();
  shellEvent("kestrin-window-drag-drop", { type: "enter" });
  expect(seen).toHaveLength(4);
});

test("a view's drag-and-drop subscription ended before it stood hears nothing", async () => {
  const { sent, shellEvent } = desktopPage();
  const seen: DragDropEvent[] = [];
  const stop = subscribeDragDrop((event) => seen.push(event));
  stop();
  await Promise.resolve();
  shellEvent("kestrin-window-drag-drop", { type: "drop", paths: ["/a.txt"] });
  expect(seen).toEqual([]);
  // Listening is the page's own affair: no command goes to the back end.
  expect(sent).toEqual([]);
});
