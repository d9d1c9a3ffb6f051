// The file chooser a browser page shows for a dialog the back end opened
// (open a file, pick a folder, save a file): the page has no native one. It
// lists the user's folders through the loopback transport, as the dialog lets
// it — folders for a folder dialog, folders and the files of the dialog's
// filter otherwise — and answers the dialog with the path chosen, or cancels
// it. Several tabs may show the same dialog; the first answer wins and the
// others close when the back end says the dialog has ended.
import { useCallback, useEffect, useRef, useState } from "react";
import { btn } from "./ConfirmDialog";
import { DocumentIcon } from "./icons";
import {
  answerChooserDialog,
  isLoopbackPage,
  joinPath,
  listChooserFolder,
  openChooserDialogs,
  splitSuggestion,
  type ChooserDialog,
  type ChooserListing,
} from "../lib/dialog-chooser";
import { failureText } from "../lib/commands";
import { subscribe } from "../lib/events";

function FolderIcon({ className = "" }: { className?: string }) {
  return (
    <svg width={16} height={16} viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinejoin="round" aria-hidden className={className}>
      <path d="M1.5 4A1.5 1.5 0 0 1 3 2.5h3l1.5 1.8H13A1.5 1.5 0 0 1 14.5 5.8V12A1.5 1.5 0 0 1 13 13.5H3A1.5 1.5 0 0 1 1.5 12z" />
    </svg>
  );
}

const DEFAULT_TITLE = { open: "打开文件", save: "保存文件", folder: "选择文件夹" } as const;
const CONFIRM = { open: "打开", save: "保存", folder: "选择此文件夹" } as const;

export function FileChooserHost() {
  const [dialogs, setDialogs] = useState<ChooserDialog[]>([]);
  // Answers may come back out of order: only the latest request's counts, so
  // a dialog answered meanwhile never comes back from an older answer.
  const latest = useRef(0);
  const refresh = useCallback(() => {
    const mine = ++latest.current;
    openChooserDialogs().then(
      (open) => {
        if (mine === latest.current) setDialogs(open);
      },
      () => undefined,
    );
  }, []);
  useEffect(() => {
    if (!isLoopbackPage()) return;
    refresh();
    const stops = [subscribe("kestrin-dialog-opened", refresh), subscribe("kestrin-dialog-closed", refresh)];
    return () => stops.forEach((stop) => stop());
  }, [refresh]);
  const dialog = dialogs[0];
  if (!dialog) return null;
  return <FileChooser key={dialog.id} dialog={dialog} onDone={refresh} />;
}

function FileChooser({ dialog, onDone }: { dialog: ChooserDialog; onDone: () => void }) {
  const start = dialog.kind === "save" ? splitSuggestion(dialog.defaultPath, dialog.home) : { dir: dialog.home, name: "" };
  const [listing, setListing] = useState<ChooserListing | null>(null);
  const [location, setLocation] = useState(start.dir);
  const [selected, setSelected] = useState<string | null>(null);
  const [name, setName] = useState(start.name);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [replacing, setReplacing] = useState(false);
  const loadCounter = useRef(0);

  const load = useCallback(
    async (dir: string) => {
      const mine = ++loadCounter.current;
      setError(null);
      try {
        const next = await listChooserFolder(dialog.id, dir);
        if (mine !== loadCounter.current) return;
        setListing(next);
        setLocation(next.dir);
        setSelected(null);
        setReplacing(false);
      } catch (failure) {
        if (mine === loadCounter.current) setError(failureText(failure, "无法读取这个文件夹。"));
      }
    },
    [dialog.id],
  );
  useEffect(() => {
    void load(start.dir);
    // The start folder is read once per dialog.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [load]);

  const answer = async (path: string | null) => {
    setBusy(true);
    setError(null);
    try {
      await answerChooserDialog(dialog.id, path);
      onDone();
    } catch (failure) {
      setError(failureText(failure, "无法使用这个位置。"));
      // A dialog another tab answered is gone: this one closes too.
      onDone();
    } finally {
      setBusy(false);
    }
  };

  const dir = listing?.dir ?? location;
  const chosenPath = (): string | null => {
    if (dialog.kind === "save") return name.trim() ? joinPath(dir, name.trim()) : null;
    if (dialog.kind === "folder") return selected ?? dir;
    return selected;
  };
  const confirm = () => {
    const path = chosenPath();
    if (!path) {
      setError(dialog.kind === "save" ? "请填写文件名。" : "请选择一个文件。");
      return;
    }
    if (dialog.kind === "save" && !replacing && listing?.entries.some((e) => !e.folder && e.name === name.trim())) {
      setReplacing(true);
      return;
    }
    void answer(path);
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !busy) void answer(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const filter = dialog.filters[0];
  const title = dialog.title || DEFAULT_TITLE[dialog.kind];
  return (
    <div className="fixed inset-0 z-[60] flex items-center justify-center bg-black/40" data-window-no-drag>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={title}
        data-testid="file-chooser"
        data-kind={dialog.kind}
        data-dir={listing?.dir ?? ""}
        className="flex h-[34rem] max-h-[90vh] w-[40rem] max-w-[94vw] flex-col rounded-lg border border-border bg-background text-foreground shadow-xl"
      >
        <div className="border-b border-border px-5 pb-3 pt-4">
          <h2 className="text-base font-semibold">{title}</h2>
          <div className="mt-3 flex gap-2">
            <button
              type="button"
              className={btn("outline", "h-8 shrink-0")}
              disabled={!listing?.parent}
              onClick={() => listing?.parent && void load(listing.parent)}
            >
              上一级
            </button>
            <button type="button" className={btn("outline", "h-8 shrink-0")} onClick={() => void load(dialog.home)}>
              主文件夹
            </button>
            <input
              aria-label="位置"
              className="h-8 min-w-0 flex-1 rounded-md border border-border bg-background px-2 text-sm"
              value={location}
              onChange={(event) => setLocation(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter") void load(location);
              }}
            />
          </div>
        </div>
        <ul className="min-h-0 flex-1 overflow-y-auto px-2 py-2 text-sm" aria-label="文件夹内容" data-testid="chooser-entries">
          {listing?.entries.length === 0 && (
            <li className="px-3 py-6 text-center text-muted-foreground">
              {dialog.kind === "folder" ? "这里没有子文件夹。" : "这里没有可选的文件或文件夹。"}
            </li>
          )}
          {listing?.entries.map((entry) => (
            <li key={entry.path}>
              <button
                type="button"
                data-path={entry.path}
                aria-pressed={selected === entry.path}
                className={`flex w-full items-center gap-2 rounded-md px-3 py-1.5 text-left hover:bg-accent ${
                  selected === entry.path ? "bg-accent font-medium" : ""
                }`}
                onClick={() => {
                  if (entry.folder && dialog.kind !== "folder") {
                    void load(entry.path);
                  } else if (dialog.kind === "save") {
                    setName(entry.name);
                    setReplacing(false);
                  } else {
                    setSelected(entry.path);
                  }
                }}
                onDoubleClick={() => {
                  if (entry.folder) void load(entry.path);
                  else if (dialog.kind === "open") void answer(entry.path);
                }}
              >
                {entry.folder ? (
                  <FolderIcon className="shrink-0 text-amber-600 dark:text-amber-400" />
                ) : (
                  <DocumentIcon className="shrink-0 text-muted-foreground" />
                )}
                <span className="truncate">{entry.name}</span>
              </button>
            </li>
          ))}
          {listing?.truncated && <li className="px-3 py-2 text-xs text-muted-foreground">只列出了前 5000 项，请输入路径。</li>}
        </ul>
        <div className="border-t border-border px-5 pb-4 pt-3">
          {dialog.kind === "save" && (
            <label className="mb-3 flex items-center gap-2 text-sm">
              <span className="shrink-0">文件名</span>
              <input
                aria-label="文件名"
                className="h-8 min-w-0 flex-1 rounded-md border border-border bg-background px-2"
                value={name}
                onChange={(event) => {
                  setName(event.target.value);
                  setReplacing(false);
                }}
                onKeyDown={(event) => {
                  if (event.key === "Enter") confirm();
                }}
              />
            </label>
          )}
          {dialog.kind === "folder" && (
            <div className="mb-3 truncate text-sm text-muted-foreground">将选择：{selected ?? dir}</div>
          )}
          {filter && dialog.kind !== "folder" && (
            <div className="mb-2 text-xs text-muted-foreground">
              {filter.name}（{filter.extensions.map((ext) => `*.${ext}`).join("、")}）
            </div>
          )}
          {replacing && <div className="mb-2 text-sm text-amber-700 dark:text-amber-300">“{name.trim()}”已存在，再点一次“替换”覆盖它。</div>}
          {error && (
            <div role="alert" className="mb-2 text-sm text-red-600 dark:text-red-400">
              {error}
            </div>
          )}
          <div className="flex justify-end gap-2">
            <button type="button" className={btn("ghost")} disabled={busy} onClick={() => void answer(null)}>
              取消
            </button>
            <button type="button" className={btn("primary")} disabled={busy} onClick={confirm}>
              {replacing ? "替换" : CONFIRM[dialog.kind]}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
