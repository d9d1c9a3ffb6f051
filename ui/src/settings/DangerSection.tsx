// The danger zone: clearing every piece of local data the application keeps.
import { useState } from "react";
import { btn, ConfirmDialog } from "../components/ConfirmDialog";
import { Spinner } from "../components/icons";
import { clearKestrinLocalData, failureText } from "../lib/commands";
import type { LocalDataResetResult } from "../lib/types";
import { shellCredentials, useAppStore } from "../store";
import { removePersistedSettings } from "../store/persist";
import { clearedNotice } from "./about-logic";

function localStorageOrNull() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function DangerSection() {
  const clearJobHistory = useAppStore((s) => s.clearJobHistory);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [result, setResult] = useState<LocalDataResetResult | null>(null);
  const [error, setError] = useState<string | null>(null);

  const clear = async () => {
    setClearing(true);
    setError(null);
    setResult(null);
    try {
      const answer = await clearKestrinLocalData();
      clearJobHistory();
      await removePersistedSettings({ storage: localStorageOrNull(), credentials: shellCredentials }).catch(
        (failure: unknown) => console.warn("[settings] unable to remove the stored credentials", failure),
      );
      setResult(answer);
      setDialogOpen(false);
    } catch (failure) {
      setError(failureText(failure, "无法清除 Kestrin 本机数据。"));
    } finally {
      setClearing(false);
    }
  };

  return (
    <div className="flex flex-col gap-3" data-testid="danger-section">
      <div className="flex flex-col gap-1">
        <span className="text-sm font-semibold">清除本机数据</span>
        <span className="text-sm text-muted-foreground">删除任务历史、本地模型、PDF 组件和本机设置。不会删除原始文件和已导出的文件。</span>
      </div>
      <button type="button" className={btn("destructive", "w-fit")} disabled={clearing} onClick={() => setDialogOpen(true)}>
        {clearing && <Spinner size={12} />}
        清除数据
      </button>
      {result && (
        <div className="flex flex-col gap-1 rounded-md border border-emerald-300 bg-emerald-50 p-3 text-sm text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950 dark:text-emerald-100" data-testid="clear-result">
          <span>{clearedNotice(result)}</span>
          {result.runtimeStopError && <span>本地模型停止时返回：{result.runtimeStopError}</span>}
        </div>
      )}
      {error && <p className="text-sm text-destructive" data-testid="clear-error">{error}</p>}
      <ConfirmDialog
        open={dialogOpen}
        title="清除本机数据？"
        onClose={() => {
          if (!clearing) setDialogOpen(false);
        }}
        actions={
          <>
            <button type="button" className={btn("outline")} disabled={clearing} onClick={() => setDialogOpen(false)}>
              取消
            </button>
            <button type="button" className={btn("destructive")} disabled={clearing} onClick={() => void clear()}>
              {clearing && <Spinner size={12} />}
              清除本机数据
            </button>
          </>
        }
      >
        <p>将删除任务历史、本地模型、PDF 组件和本机设置。原始文件和已导出的文件会保留。</p>
        <p className="mt-3 rounded-md border border-border bg-muted p-2 text-xs">下次启动 Kestrin 时，需要重新安装本地模型和 PDF 组件。</p>
        {error && <p className="mt-2 text-xs text-destructive">{error}</p>}
      </ConfirmDialog>
    </div>
  );
}
