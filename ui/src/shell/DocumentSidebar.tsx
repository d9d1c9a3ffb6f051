// The left column: every job with its status, new document, delete and the way
// to the settings page.
import { useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { btn, ConfirmDialog } from "../components/ConfirmDialog";
import { AlertIcon, GearIcon, NewDocumentIcon, TrashIcon, UploadIcon } from "../components/icons";
import { deleteKestrinJob, repairKestrinPdfJob } from "../lib/commands";
import { subscribeDragDrop } from "../lib/shell";
import type { KestrinJobSummary } from "../lib/types";
import { appStore, useAppStore } from "../store";
import { useEffect } from "react";
import { forgetPendingOpens, openJob } from "./open-job";
import {
  documentStatus,
  failureMessage,
  sortJobs,
  statusCounts,
  statusLabel,
  type DocumentStatus,
} from "./sidebar-logic";

const DAMAGED = "文档数据损坏，可删除或重新导入。";

function StatusMark({ status, label }: { status: DocumentStatus; label: string }) {
  let mark;
  switch (status) {
    case "running":
      mark = (
        <span className="inline-block h-3 w-3 animate-spin rounded-full border-2 border-blue-500 border-t-transparent motion-reduce:animate-none" />
      );
      break;
    case "completed":
      mark = <span className="inline-block h-1.5 w-1.5 rounded-full bg-green-500" />;
      break;
    case "failed":
      mark = <AlertIcon size={14} className="text-red-500" />;
      break;
    case "partial":
      mark = <span className="inline-block h-2 w-2 rounded-full border-[1.5px] border-amber-500" />;
      break;
    default:
      mark = <span className="inline-block h-2 w-2 rounded-full border-[1.5px] border-sidebar-foreground/30" />;
  }
  return (
    <span
      role="img"
      aria-label={label}
      title={label}
      data-status={status}
      className="kestrin-status-mark flex h-4 w-4 items-center justify-center transition-opacity duration-150 group-hover:opacity-0 group-focus-within:opacity-0"
    >
      {mark}
    </span>
  );
}

function sidebarButton(active: boolean) {
  return `flex h-8 w-full items-center gap-2 rounded-md px-2 text-left text-sm hover:bg-sidebar-accent ${
    active ? "bg-sidebar-accent font-semibold" : ""
  }`;
}

export function DocumentSidebar({ overlayTitleBar = false }: { overlayTitleBar?: boolean }) {
  const jobs = useAppStore((s) => s.jobs);
  const activeJobId = useAppStore((s) => s.activeJobId);
  const run = useAppStore((s) => s.activeTranslationRun);
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const onSettings = pathname.startsWith("/settings");
  const [pendingDelete, setPendingDelete] = useState<KestrinJobSummary | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);

  useEffect(
    () =>
      subscribeDragDrop((event) => {
        setDragging(event.type === "enter" || event.type === "over");
      }),
    [],
  );

  // A large job shows its first blocks before the whole job is in (open-job.ts).
  const show = (job: KestrinJobSummary) => openJob(appStore, job, () => navigate("/"));

  const open = async (job: KestrinJobSummary) => {
    setError(null);
    try {
      await show(job);
      return;
    } catch (loadFailure) {
      if (job.format !== "pdf") {
        setError(failureMessage(loadFailure) ?? "无法打开文档。");
        return;
      }
    }
    try {
      const repair = await repairKestrinPdfJob(job.id);
      if (!repair.recoverable) {
        setError(repair.warnings?.[0] ?? DAMAGED);
        return;
      }
      await show(job);
    } catch (failure) {
      setError(failureMessage(failure) ?? DAMAGED);
    }
  };

  const confirmDelete = async () => {
    const job = pendingDelete;
    setPendingDelete(null);
    if (!job) return;
    setError(null);
    try {
      const result = await deleteKestrinJob(job.id);
      const store = appStore.getState();
      const wasActive = store.activeJobId === job.id;
      store.setJobList(result.jobs);
      if (wasActive) appStore.getState().clearActiveJob();
      if (result.warning) setError(result.warning);
    } catch (failure) {
      setError(failureMessage(failure) ?? "无法删除文档。");
    }
  };

  const sorted = sortJobs(jobs);
  return (
    <nav className="relative flex h-full flex-col text-sm" aria-label="文档" data-testid="document-sidebar">
      <div className="p-2" style={{ paddingTop: overlayTitleBar ? "3.25rem" : undefined }}>
        <button
          type="button"
          className={sidebarButton(pathname === "/" && !activeJobId)}
          onClick={() => {
            forgetPendingOpens();
            appStore.getState().clearActiveJob();
            navigate("/");
          }}
        >
          <NewDocumentIcon />
          <span>新建文档</span>
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2">
        <div className="px-2 pb-1 pt-2 text-xs text-muted-foreground">文档</div>
        {error && (
          <div role="alert" className="mx-1 mb-2 rounded-md border border-red-300 bg-red-50 px-2 py-1.5 text-xs text-red-700 dark:border-red-900 dark:bg-red-950 dark:text-red-300">
            {error}
          </div>
        )}
        {sorted.length === 0 ? (
          <button type="button" disabled className={`${sidebarButton(false)} opacity-50`}>
            暂无文档
          </button>
        ) : (
          <ul className="flex flex-col gap-0.5">
            {sorted.map((job) => {
              const status = documentStatus(job, run);
              const counts = statusCounts(job, run);
              const label = statusLabel(status, counts.completed, counts.total);
              const active = !onSettings && job.id === activeJobId;
              return (
                <li key={job.id} className="group relative" data-testid="job-row" data-job-id={job.id}>
                  <button
                    type="button"
                    data-active={active}
                    className={`${sidebarButton(active)} pr-8`}
                    onClick={() => void open(job)}
                  >
                    <span className="min-w-0 flex-1 truncate">{job.filename}</span>
                  </button>
                  <span className="pointer-events-none absolute right-2 top-2">
                    <StatusMark status={status} label={label} />
                  </span>
                  <button
                    type="button"
                    title="删除"
                    aria-label="删除"
                    className="absolute right-1.5 top-1.5 flex h-5 w-5 items-center justify-center rounded opacity-0 transition-opacity duration-150 hover:bg-sidebar-border focus:opacity-100 group-hover:opacity-100 group-focus-within:opacity-100"
                    onClick={(event) => {
                      event.stopPropagation();
                      setPendingDelete(job);
                    }}
                  >
                    <TrashIcon size={14} />
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </div>
      <div className="p-2">
        <button type="button" className={sidebarButton(onSettings)} onClick={() => navigate("/settings")}>
          <GearIcon />
          <span>设置</span>
        </button>
      </div>
      {dragging && (
        <div className="pointer-events-none absolute inset-2 flex flex-col items-center justify-center gap-2 rounded-xl border-2 border-dashed border-sidebar-foreground/40 bg-sidebar/80 text-xs text-muted-foreground">
          <UploadIcon size={20} />
          <span>拖入以添加文档</span>
        </div>
      )}
      <ConfirmDialog
        open={pendingDelete !== null}
        title="删除文档"
        onClose={() => setPendingDelete(null)}
        actions={
          <>
            <button type="button" className={btn("outline")} onClick={() => setPendingDelete(null)}>
              取消
            </button>
            <button type="button" className={btn("destructive")} onClick={() => void confirmDelete()}>
              删除
            </button>
          </>
        }
      >
        确定要删除「{pendingDelete?.filename}」吗？此操作将移除翻译记录，无法撤销。
      </ConfirmDialog>
    </nav>
  );
}
