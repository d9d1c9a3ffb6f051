import { useLocation } from "react-router-dom";
import { useAppStore } from "../store";
import type { KestrinSourceFile } from "../lib/types";
import { FormatIcon } from "./FormatIcon";
import { PdfEnginePill } from "./PdfEnginePill";
import type { Platform } from "../lib/platform";

export function pageTitle(pathname: string, filename: string | undefined): string {
  if (pathname === "/settings") return "设置";
  return filename ?? "Kestrin";
}

export function Header({
  platform,
  sidebarOpen,
  onToggleSidebar,
}: {
  platform: Platform;
  sidebarOpen: boolean;
  onToggleSidebar: () => void;
}) {
  const { pathname } = useLocation();
  const document = useAppStore((s) => s.activeDocument);
  const activeSourceFileId = useAppStore((s) => s.activeSourceFileId);
  const activeFile: KestrinSourceFile | undefined =
    document?.files.find((file) => file.id === activeSourceFileId) ?? document?.files[0];
  const onRoot = pathname === "/";
  const title = pageTitle(pathname, document?.filename);
  return (
    <header className="flex h-12 shrink-0 items-center justify-between border-b border-border px-3">
      <div
        className="flex min-w-0 items-center gap-2"
        style={{ marginLeft: platform === "macos" && !sidebarOpen ? "5rem" : undefined }}
      >
        <button
          type="button"
          aria-label="Toggle Sidebar"
          className="no-drag inline-flex h-7 w-7 items-center justify-center rounded-md hover:bg-accent"
          onClick={onToggleSidebar}
        >
          <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.4" aria-hidden>
            <rect x="1.5" y="2.5" width="13" height="11" rx="2" />
            <path d="M6 2.5v11" />
          </svg>
        </button>
        <span className="h-4 w-px bg-border" />
        {onRoot && activeFile && <FormatIcon format={activeFile.format} />}
        <h1 className="truncate text-sm font-semibold" data-testid="page-title">
          {title}
        </h1>
      </div>
      <div>{onRoot && activeFile?.format === "pdf" && <PdfEnginePill />}</div>
    </header>
  );
}
