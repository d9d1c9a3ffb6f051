import { startDraggingWindow } from "./shell";

// How far the pointer moves with the button held before the window follows it.
const DRAG_THRESHOLD_PX = 3;

// A press on a window's drag area. The move is handed to the window system
// only once the pointer moves with the button held: a window manager takes
// the pointer for the whole move, so a drag begun on the press itself would
// swallow its release and the page would never see the second click of a
// double click.
export function pressDragArea(event: { button: number; clientX: number; clientY: number }) {
  if (event.button !== 0) return;
  const from = { x: event.clientX, y: event.clientY };
  const end = () => {
    document.removeEventListener("mousemove", moved, true);
    document.removeEventListener("mouseup", end, true);
    window.removeEventListener("blur", end);
  };
  function moved(move: MouseEvent) {
    if ((move.buttons & 1) === 0) return end();
    if (Math.abs(move.clientX - from.x) < DRAG_THRESHOLD_PX && Math.abs(move.clientY - from.y) < DRAG_THRESHOLD_PX) return;
    end();
    startDraggingWindow().catch(() => undefined);
  }
  document.addEventListener("mousemove", moved, true);
  document.addEventListener("mouseup", end, true);
  window.addEventListener("blur", end);
}
