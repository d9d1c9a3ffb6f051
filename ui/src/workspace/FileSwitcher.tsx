// The files of a job made from a folder, one tab each, with each file's
// status: the tab chosen is the source file the toolbar and the reader show.
import type { KestrinSourceFile } from "../lib/types";
import { statusLabel } from "../lib/document-status";
import type { ActiveTranslationRun } from "../store/app-store";
import { fileStatus } from "./workspace-logic";

const MARK: Record<string, string> = {
  running: "animate-spin rounded-full border-2 border-blue-500 border-t-transparent motion-reduce:animate-none h-2.5 w-2.5",
  completed: "h-1.5 w-1.5 rounded-full bg-green-500",
  failed: "h-2 w-2 rounded-full bg-red-500",
  partial: "h-2 w-2 rounded-full border-[1.5px] border-amber-500",
  untranslated: "h-2 w-2 rounded-full border-[1.5px] border-muted-foreground/40",
};

export function FileSwitcher({
  files,
  summaries,
  activeFileId,
  run,
  onSelect,
}: {
  files: readonly KestrinSourceFile[];
  summaries: readonly KestrinSourceFile[];
  activeFileId: string | null;
  run: ActiveTranslationRun | null;
  onSelect: (fileId: string) => void;
}) {
  if (files.length < 2) return null;
  return (
    <div
      role="tablist"
      aria-label="文件"
      data-testid="file-switcher"
      className="flex shrink-0 gap-1 overflow-x-auto border-b border-border px-4 py-1.5 text-sm"
    >
      {files.map((file) => {
        const summary = summaries.find((entry) => entry.id === file.id) ?? file;
        const { status, completed, total } = fileStatus(summary, run);
        const label = statusLabel(status, completed, total);
        const active = file.id === activeFileId;
        return (
          <button
            key={file.id}
            type="button"
            role="tab"
            aria-selected={active}
            title={`${file.relativePath} · ${label}`}
            data-file-id={file.id}
            onClick={() => onSelect(file.id)}
            className={`flex max-w-[18rem] shrink-0 items-center gap-2 rounded-md px-2.5 py-1 ${
              active ? "bg-accent font-medium text-accent-foreground" : "text-muted-foreground hover:bg-accent/60"
            }`}
          >
            <span role="img" aria-label={label} data-status={status} className="flex h-3 w-3 items-center justify-center">
              <span className={`inline-block ${MARK[status]}`} />
            </span>
            <span className="truncate">{file.relativePath || file.filename}</span>
            {total > 0 && (
              <span className="text-xs tabular-nums text-muted-foreground">
                {completed}/{total}
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}
