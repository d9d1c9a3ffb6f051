import type { Pdf2zhWorkerStatus } from "../lib/types";

export interface PillView {
  dot: "amber" | "amber-spinner" | "emerald" | "blue-spinner" | "rose";
  text: string;
  action: "settings" | null;
}

// The warm-up text of a starting worker.
export function warmupText(status: Pdf2zhWorkerStatus, elapsedSeconds: number): string {
  const base = "PDF 引擎预热中";
  const details: string[] = [];
  const step = status.warmupStep;
  const total = status.warmupTotalSteps;
  const label = status.warmupLabel ?? "";
  if (typeof step === "number" && typeof total === "number" && label !== "") details.push(`${step}/${total} ${label}`);
  if (elapsedSeconds > 0) details.push(`${elapsedSeconds}s`);
  return details.length > 0 ? `${base} [${details.join(" · ")}]` : base;
}

// What the PDF engine pill shows for a worker status; null hides it.
export function pillView(status: Pdf2zhWorkerStatus | null, elapsedSeconds: number): PillView | null {
  switch (status?.state) {
    case "not-installed":
      return {
        dot: "amber",
        text: status.code === "pack-needs-update" ? "PDF 组件需更新" : "PDF 组件未安装",
        action: "settings",
      };
    case "starting":
      return { dot: "amber-spinner", text: warmupText(status, elapsedSeconds), action: null };
    case "ready":
      return { dot: "emerald", text: "PDF 引擎已就绪", action: null };
    case "translating":
      return { dot: "blue-spinner", text: "PDF 引擎工作中", action: null };
    case "failed":
      return { dot: "rose", text: "PDF 引擎启动失败", action: null };
    default:
      return null;
  }
}

// The tooltip's lines.
export function pillTooltip(view: PillView, status: Pdf2zhWorkerStatus): string[] {
  const lines = [view.text];
  if (status.message) lines.push(status.message);
  if (typeof status.importMs === "number" && status.importMs > 0) {
    lines.push(`预热耗时 ${(status.importMs / 1000).toFixed(1)} s`);
  }
  return lines;
}
