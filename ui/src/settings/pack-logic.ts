// The PDF pack panel's rules: the status line, the action row and the
// install progress percentage.
import { transferPercent } from "../lib/format";
import type { InstallProgress, Pdf2zhStatus } from "../lib/types";

// What the panel reads of the pack's status.
export type PackStatusShown = Pick<Pdf2zhStatus, "state"> & Partial<Pick<Pdf2zhStatus, "message" | "code">>;

export type PackMark = "spinner" | "accent" | "muted" | "amber" | "faint";
export interface PackStatusLine {
  mark: PackMark;
  title: string;
  text: string | null;
}

export function packStatusLine(
  status: PackStatusShown | null,
  installActive: boolean,
  refreshing: boolean,
): PackStatusLine {
  if (installActive) return { mark: "spinner", title: "安装中", text: null };
  if (refreshing || !status) return { mark: "spinner", title: "检查中", text: null };
  if (status.state === "installed") return { mark: "accent", title: "已就绪", text: null };
  if (status.state === "unsupported") return { mark: "muted", title: "不支持", text: status.message ?? null };
  if (status.code === "pack-needs-update") return { mark: "amber", title: "需更新", text: null };
  return { mark: "faint", title: "未安装", text: null };
}

export type PackActions = "cancel" | "reinstall" | "install" | "none";
export function packActions(status: PackStatusShown | null, installActive: boolean): PackActions {
  if (status?.state === "unsupported" && !installActive) return "none";
  if (installActive) return "cancel";
  if (status?.state === "installed") return "reinstall";
  return "install";
}

export function packInstallPercent(progress: InstallProgress | null): number {
  if (!progress) return 0;
  if (progress.phase === "done") return 100;
  return transferPercent(progress.bytesDone, progress.bytesTotal);
}

// Why the install buttons are off while a PDF translation runs.
export const PDF_RUN_BLOCKS_INSTALL = "PDF 翻译进行中，暂停或完成后才能安装或重新安装 PDF 组件。";
