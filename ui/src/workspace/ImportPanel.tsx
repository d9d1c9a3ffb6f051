// The card shown when no job is open: import a file or a folder, or create an
// empty text file.
import { useState } from "react";
import { btn } from "../components/ConfirmDialog";
import { DocumentIcon } from "../components/icons";
import {
  createBlankTxtDocument,
  failureText,
  importKestrinDocumentFromPath,
  importKestrinProjectFromDirectory,
  pickKestrinImportDirectory,
  pickKestrinImportPath,
} from "../lib/commands";
import type { KestrinJobBundle } from "../lib/types";

export function ImportPanel({
  onImported,
  isDraggingOver,
}: {
  onImported: (bundle: KestrinJobBundle) => void;
  isDraggingOver: boolean;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [name, setName] = useState("");

  const act = async (work: () => Promise<void>, fallback: string) => {
    setError(null);
    setBusy(true);
    try {
      await work();
    } catch (failure) {
      setError(failureText(failure, fallback));
    } finally {
      setBusy(false);
    }
  };

  const importFile = () =>
    act(async () => {
      const path = await pickKestrinImportPath();
      if (!path) return;
      onImported(await importKestrinDocumentFromPath(path));
    }, "无法导入这个文件。");
  const importFolder = () =>
    act(async () => {
      const path = await pickKestrinImportDirectory();
      if (!path) return;
      onImported(await importKestrinProjectFromDirectory(path));
    }, "无法导入这个文件夹。");
  const createFile = () => {
    if (busy || name.trim() === "") return;
    return act(async () => {
      onImported(await createBlankTxtDocument(name));
      setName("");
    }, "无法创建新文件。");
  };

  return (
    <div className="flex h-full items-center justify-center p-8" data-testid="import-panel">
      <div
        className={`flex w-[30rem] max-w-full flex-col items-center gap-4 rounded-xl border-2 border-dashed px-8 py-10 text-center transition-colors ${
          isDraggingOver ? "border-primary bg-primary/5" : "border-border"
        }`}
      >
        <DocumentIcon size={36} className="text-muted-foreground" />
        <div>
          <div className="text-base font-semibold">拖入文件或文件夹</div>
          <div className="mt-1 text-sm text-muted-foreground">支持 TXT · Markdown · PDF</div>
        </div>
        <div className="flex gap-2">
          <button type="button" className={btn("primary")} disabled={busy} onClick={() => void importFile()}>
            导入文件
          </button>
          <button type="button" className={btn("outline")} disabled={busy} onClick={() => void importFolder()}>
            导入文件夹
          </button>
        </div>
        <div className="flex w-full gap-2">
          <input
            className="h-8 min-w-0 flex-1 rounded-md border border-border bg-background px-3 text-sm"
            placeholder="新建文件名，例如 notes.txt"
            value={name}
            onChange={(event) => setName(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter") void createFile();
            }}
          />
          <button
            type="button"
            className={btn("outline")}
            disabled={busy || name.trim() === ""}
            onClick={() => void createFile()}
          >
            新建文件
          </button>
        </div>
        {error && (
          <div role="alert" className="text-sm text-destructive">
            {error}
          </div>
        )}
      </div>
    </div>
  );
}
