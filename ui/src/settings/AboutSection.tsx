// The about section: the running version, its release notes, and checking
// for, installing and starting an update. The update's state lives in the
// page (useUpdater), so a download goes on being followed across sections.
import { useCallback, useEffect, useRef, useState } from "react";
import { btn } from "../components/ConfirmDialog";
import { RefreshIcon, Spinner } from "../components/icons";
import { failureText } from "../lib/commands";
import { appVersion, checkForUpdate, downloadAndInstallUpdate, restartProcess, type AvailableUpdate } from "../lib/shell";
import { appStore } from "../store";
import { effectiveDownloadProxyUrl } from "../store/app-store";
import { downloadingText, isUpdateBusy, updateBadge, type UpdateStatus } from "./about-logic";
import { releaseNotesFor } from "./release-notes";
import { Badge, Collapsible } from "./ui";

export interface UpdaterState {
  status: UpdateStatus;
  available: AvailableUpdate | null;
  error: string | null;
  received: number;
  total: number | null;
}

const initial: UpdaterState = { status: "idle", available: null, error: null, received: 0, total: null };

// Waits until the restarted application answers, then loads the page anew
// from it (a browser page outlives the process it talks to; a window does
// not). The old process still answers while it shuts down, so an answer
// counts only once the connection has dropped or the version has changed.
async function reloadWhenBack(runningVersion: string) {
  let dropped = false;
  for (let attempt = 0; attempt < 1200; attempt += 1) {
    await new Promise((resolve) => window.setTimeout(resolve, 250));
    try {
      const version = await appVersion();
      if (dropped || version !== runningVersion) {
        window.location.reload();
        return;
      }
    } catch {
      dropped = true;
    }
  }
}

export function useUpdater(runningVersion: string) {
  const [state, setState] = useState<UpdaterState>(initial);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const update = useCallback((change: Partial<UpdaterState> | ((old: UpdaterState) => Partial<UpdaterState>)) => {
    if (!live.current) return;
    setState((old) => ({ ...old, ...(typeof change === "function" ? change(old) : change) }));
  }, []);
  const proxy = () => effectiveDownloadProxyUrl(appStore.getState()).trim() || undefined;

  const check = async () => {
    update({ status: "checking", available: null, error: null, received: 0, total: null });
    try {
      const found = await checkForUpdate(proxy());
      update(found ? { status: "available", available: found } : { status: "latest" });
    } catch (error) {
      update({ status: "failed", error: failureText(error, "无法检查更新。请稍后重试。") });
    }
  };
  const install = async () => {
    const available = state.available;
    if (!available) return;
    update({ status: "downloading", error: null, received: 0, total: null });
    try {
      await downloadAndInstallUpdate(
        available,
        (event) => {
          if (event.event === "Started") update({ received: 0, total: event.data.contentLength ?? null, status: "downloading" });
          else if (event.event === "Progress") update((old) => ({ received: old.received + event.data.chunkLength }));
          else update({ status: "installing" });
        },
        proxy(),
      );
      update({ status: "ready-to-restart" });
    } catch (error) {
      update({ status: "failed", error: failureText(error, "无法安装更新。请稍后重新下载。") });
    }
  };
  const restart = async () => {
    update({ status: "installing", error: null });
    try {
      await restartProcess();
      void reloadWhenBack(runningVersion);
    } catch (error) {
      update({ status: "failed", error: failureText(error, "无法重启 Kestrin。请手动退出后重新打开。") });
    }
  };
  return { state, check, install, restart };
}

export function useVersionText() {
  const [version, setVersion] = useState("读取中");
  useEffect(() => {
    let live = true;
    appVersion().then(
      (value) => live && setVersion(typeof value === "string" && value ? value : "未知版本"),
      () => live && setVersion("未知版本"),
    );
    return () => {
      live = false;
    };
  }, []);
  return version;
}

export function AboutSection({ version, updater }: { version: string; updater: ReturnType<typeof useUpdater> }) {
  const { state } = updater;
  const [notesOpen, setNotesOpen] = useState(false);
  const badge = updateBadge(state.status);
  const notes = releaseNotesFor(version);
  return (
    <div className="flex flex-col gap-4" data-testid="about-section">
      <div className="flex flex-wrap items-center gap-2">
        <span className="text-base font-semibold" data-testid="version-text">
          Kestrin {version}
        </span>
        <Badge tone={badge.tone} spinner={badge.spinner}>
          {badge.text}
        </Badge>
      </div>
      {notes && notes.highlights.length > 0 && (
        <Collapsible title="当前版本特性" open={notesOpen} onOpenChange={setNotesOpen}>
          <ul className="list-disc pl-5 text-sm leading-6 text-muted-foreground">
            {notes.highlights.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
        </Collapsible>
      )}
      <UpdateText state={state} />
      <div className="flex flex-wrap gap-2">
        <button type="button" className={btn("outline")} disabled={isUpdateBusy(state.status)} onClick={() => void updater.check()}>
          <RefreshIcon size={14} className={state.status === "checking" ? "animate-spin" : ""} />
          检查更新
        </button>
        {state.status === "available" && state.available && (
          <button type="button" className={btn("primary")} onClick={() => void updater.install()}>
            安装更新
          </button>
        )}
        {state.status === "ready-to-restart" && (
          <button type="button" className={btn("primary")} onClick={() => void updater.restart()}>
            重启应用
          </button>
        )}
      </div>
    </div>
  );
}

function UpdateText({ state }: { state: UpdaterState }) {
  const line = (text: string, spinner = false) => (
    <p className="flex items-center gap-2 text-sm text-muted-foreground" data-testid="update-text">
      {spinner && <Spinner size={12} />}
      {text}
    </p>
  );
  switch (state.status) {
    case "failed":
      return (
        <p className="text-sm text-red-600 dark:text-red-400 [overflow-wrap:anywhere]" data-testid="update-text">
          {state.error ?? "无法完成更新。请稍后再次检查。"}
        </p>
      );
    case "available":
      if (!state.available) return null;
      return (
        <div className="flex flex-col gap-2 rounded-lg border border-border p-3" data-testid="update-text">
          <div className="flex flex-wrap items-center gap-2 text-sm">
            新版本包含
            <span className="kestrin-settings-accent-badge rounded-full px-2 text-xs">{state.available.version}</span>
            {state.available.date && <span className="text-xs text-muted-foreground">{state.available.date}</span>}
          </div>
          <p className="whitespace-pre-line text-sm text-muted-foreground">{state.available.body || "这个版本没有更新说明。"}</p>
        </div>
      );
    case "downloading":
      return line(downloadingText(state.received, state.total), true);
    case "installing":
      return line("正在安装更新。请保持 Kestrin 打开。", true);
    case "ready-to-restart":
      return line("更新已安装。重启 Kestrin 后会进入新版本。");
    case "checking":
      return line("正在检查更新…", true);
    default:
      return null;
  }
}
