import { exitProcess, minimizeWindow, toggleMaximizeWindow } from "../lib/shell";
import { pressDragArea } from "../lib/drag";
import type { Platform } from "../lib/platform";

// The title bar the interface draws itself on Windows and Linux.
export function TitleBar({ platform }: { platform: Platform }) {
  const linux = platform === "linux";
  const button = linux
    ? "h-3.5 w-3.5 rounded-full bg-neutral-400/60 hover:bg-neutral-500"
    : "h-full w-11 hover:bg-accent";
  return (
    <div
      className="window-titlebar flex h-9 shrink-0 select-none items-stretch bg-sidebar text-sidebar-foreground"
      data-testid="window-titlebar"
    >
      <div
        className="flex-1"
        onMouseDown={(event) => {
          if (event.button !== 0) return;
          if (event.detail >= 2) toggleMaximizeWindow().catch(() => undefined);
          else pressDragArea(event);
        }}
      />
      <div className={`flex items-center ${linux ? "gap-2 px-3" : ""}`}>
        <button type="button" aria-label="Minimize window" className={button} onClick={() => minimizeWindow().catch(() => undefined)} />
        <button type="button" aria-label="Maximize window" className={button} onClick={() => toggleMaximizeWindow().catch(() => undefined)} />
        <button
          type="button"
          aria-label="Close window"
          className={`${button} ${linux ? "" : "hover:bg-destructive"}`}
          onClick={() => exitProcess(0).catch(() => undefined)}
        />
      </div>
    </div>
  );
}
