import { useEffect, useState, type ReactNode } from "react";
import {
  isWindowMaximized,
  startResizeDraggingWindow,
  subscribeWindowResized,
  type ResizeDirection,
} from "../lib/shell";

const HANDLES: { direction: ResizeDirection; style: React.CSSProperties; cursor: string }[] = [
  { direction: "North", style: { top: 0, left: "1rem", right: "1rem", height: "0.5rem" }, cursor: "n-resize" },
  { direction: "South", style: { bottom: 0, left: "1rem", right: "1rem", height: "0.5rem" }, cursor: "s-resize" },
  { direction: "West", style: { left: 0, top: "1rem", bottom: "1rem", width: "0.5rem" }, cursor: "w-resize" },
  { direction: "East", style: { right: 0, top: "1rem", bottom: "1rem", width: "0.5rem" }, cursor: "e-resize" },
  { direction: "NorthWest", style: { top: 0, left: 0, width: "1rem", height: "1rem" }, cursor: "nw-resize" },
  { direction: "NorthEast", style: { top: 0, right: 0, width: "1rem", height: "1rem" }, cursor: "ne-resize" },
  { direction: "SouthWest", style: { bottom: 0, left: 0, width: "1rem", height: "1rem" }, cursor: "sw-resize" },
  { direction: "SouthEast", style: { bottom: 0, right: 0, width: "1rem", height: "1rem" }, cursor: "se-resize" },
];

// The window frame on Linux: rounded corners unless maximized, and invisible
// resize handles along the edges while the window can be resized.
export function WindowFrame({
  children,
  className,
  resizable,
}: {
  children: ReactNode;
  className: string;
  resizable: boolean;
}) {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const read = () =>
      isWindowMaximized().then(
        (value) => setMaximized(value === true),
        () => undefined,
      );
    void read();
    // The window's own resize event carries the maximized state; the page's
    // resize may come before the window system has told the shell.
    const stopResized = subscribeWindowResized((event) => setMaximized(event.maximized));
    window.addEventListener("resize", read);
    document.body.classList.add("kestrin-window-framed");
    return () => {
      stopResized();
      window.removeEventListener("resize", read);
      document.body.classList.remove("kestrin-window-framed", "kestrin-window-maximized");
    };
  }, []);
  useEffect(() => {
    document.body.classList.toggle("kestrin-window-maximized", maximized);
  }, [maximized]);
  return (
    <div
      className={`${className} relative h-full w-full overflow-hidden ${maximized ? "" : "rounded-[12px]"}`}
      data-maximized={maximized}
    >
      {children}
      {resizable &&
        !maximized &&
        HANDLES.map((handle) => (
          <div
            key={handle.direction}
            aria-hidden
            className="fixed z-[9999]"
            style={{ ...handle.style, cursor: handle.cursor }}
            onMouseDown={(event) => {
              if (event.button !== 0) return;
              event.preventDefault();
              event.stopPropagation();
              startResizeDraggingWindow(handle.direction).catch(() => undefined);
            }}
          />
        ))}
    </div>
  );
}
