// The managed runtime panel: one card per runtime profile, to choose the
// current one, install, repair, start and stop its model server, read its
// details and log, set the download proxy, and check loopback connectivity.
import { useState } from "react";
import { btn } from "../components/ConfirmDialog";
import { DownloadIcon, PlayIcon, RefreshIcon, Spinner, StopIcon, WarningIcon } from "../components/icons";
import { byteSizeText, speedText } from "../lib/format";
import { chooseRuntimeProfile } from "../lib/runtime-profile";
import { useManagedRuntime } from "../store/runtime-hook";
import type { ConnectivityDiagnostics, ManagedRuntimeLogsSummary, RuntimeProfileStatus } from "../lib/types";
import { appStore, useAppStore } from "../store";
import { ConnectivityCard } from "./ConnectivityCard";
import {
  cardActions,
  cardStatusLine,
  currentProfileId,
  isRecommended,
  isRuntimeInstallActive,
  runningProfile,
  stateBadge,
} from "./runtime-logic";
import { transferPercent } from "../lib/format";
import { Badge, Collapsible, DetailRows, Dot, ProgressBar, ProxyField } from "./ui";

export function RuntimePanel({ translationActive }: { translationActive: boolean }) {
  const runtime = useManagedRuntime(appStore);
  const storedId = useAppStore((s) => s.vesk.managedRuntimeProfileId);
  const updateVeskConfig = useAppStore((s) => s.updateVeskConfig);
  const proxyUrl = useAppStore((s) => s.downloadProxy.url);
  const proxyHasPassword = useAppStore((s) => s.downloadProxyPassword !== "");
  const setDownloadProxyUrl = useAppStore((s) => s.setDownloadProxyUrl);

  const [detailsOpen, setDetailsOpen] = useState<string | null>(null);
  const [logsOpen, setLogsOpen] = useState<Set<string>>(new Set());
  const [logs, setLogs] = useState<Map<string, ManagedRuntimeLogsSummary | null>>(new Map());
  const [logsLoading, setLogsLoading] = useState<string | null>(null);
  const [target, setTarget] = useState<string | null>(null);
  const [diagnostics, setDiagnostics] = useState<ConnectivityDiagnostics | null>(null);
  const [repairMessage, setRepairMessage] = useState<string | null>(null);
  // Why the last install of a profile failed, shown on its card while it is
  // not installed.
  const [installFailure, setInstallFailure] = useState<{ profileId: string; message: string } | null>(null);

  const status = runtime.status;
  const entries = status?.profileStatuses ?? [];
  const selected = chooseRuntimeProfile(status, storedId);
  const currentId = currentProfileId(status, storedId);
  const installActive = isRuntimeInstallActive(runtime.progress);
  const busy = translationActive || runtime.isInstalling || runtime.isStarting || runtime.isStopping || installActive;

  // Stops another running profile first; false when that stop failed.
  const stopOther = async (profileId: string) => {
    const running = runningProfile(status);
    if (running && running.profile.id !== profileId) return runtime.stop(running.profile.id);
    return true;
  };

  const act = async (profileId: string, work: () => Promise<unknown>) => {
    setTarget(profileId);
    try {
      await work();
    } finally {
      setTarget(null);
    }
  };

  const makeCurrent = (profileId: string) => {
    if (busy || profileId === currentId) return;
    void act(profileId, async () => {
      if (!(await stopOther(profileId))) return;
      updateVeskConfig({ managedRuntimeProfileId: profileId });
      await runtime.refreshStatus(profileId);
    });
  };
  const install = (profileId: string, repair: boolean) => {
    if (busy) return;
    void act(profileId, async () => {
      setInstallFailure(null);
      const result = await runtime.install({ profileId, repair });
      const progress = appStore.getState().managedRuntime.progress;
      const message = appStore.getState().managedRuntime.lastError;
      if (!result && message && progress?.phase !== "cancelled") setInstallFailure({ profileId, message });
    });
  };
  const start = (profileId: string) => {
    if (busy) return;
    void act(profileId, async () => {
      if (!(await stopOther(profileId))) return;
      updateVeskConfig({ managedRuntimeProfileId: profileId });
      await runtime.start(profileId);
    });
  };
  const stop = (profileId: string) => {
    if (busy) return;
    void act(profileId, () => runtime.stop(profileId));
  };
  const diagnose = async () => {
    const result = await runtime.diagnoseConnectivity(currentId);
    setDiagnostics(result ?? null);
  };
  const repair = async () => {
    const result = await runtime.repairConnectivity(currentId);
    if (!result) return;
    setRepairMessage(result.message);
    setDiagnostics(result.diagnostics);
    if (result.ok && currentId && selected?.state === "failed") await runtime.start(currentId);
  };
  const toggleLogs = async (profileId: string, open: boolean) => {
    setLogsOpen((old) => {
      const next = new Set(old);
      if (open) next.add(profileId);
      else next.delete(profileId);
      return next;
    });
    if (!open || logs.has(profileId)) return;
    setLogsLoading(profileId);
    const summary = await runtime.readLogs(profileId);
    setLogs((old) => new Map(old).set(profileId, summary ?? null));
    setLogsLoading(null);
  };

  const showProxy = installActive || entries.some((entry) => entry.state === "not-installed" || entry.state === "failed");
  const percent = transferPercent(runtime.progress?.bytesDone, runtime.progress?.bytesTotal);

  return (
    <section id="local-vesk" className="flex flex-col gap-3" data-testid="runtime-panel">
      {translationActive && (
        <p className="flex items-center gap-2 rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-xs text-amber-800 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-200">
          <WarningIcon size={14} />
          停止当前翻译后才能切换或修复本地模型。
        </p>
      )}
      {installActive && runtime.progress && (
        <div className="flex flex-col gap-2 rounded-lg border border-border p-3" data-testid="runtime-install-progress">
          <div className="flex items-center justify-between gap-3 text-xs">
            <span className="truncate">{runtime.progress.message || "正在安装本地模型"}</span>
            <span className="shrink-0 tabular-nums text-muted-foreground">
              {percent}%
              {(runtime.progress.speedBytesPerSec ?? 0) > 0 && ` · ${speedText(runtime.progress.speedBytesPerSec)}`}
            </span>
          </div>
          <ProgressBar percent={percent} />
          <button type="button" className={btn("outline", "h-7 w-fit text-xs")} onClick={() => void runtime.cancelInstall()}>
            取消下载
          </button>
        </div>
      )}
      {entries.length === 0 ? (
        <p className="flex items-center gap-2 py-4 text-sm text-muted-foreground">
          <Spinner size={14} />
          正在读取本地模型状态
        </p>
      ) : (
        <ul className="divide-y divide-border overflow-hidden rounded-lg border border-border">
          {entries.map((entry) => (
            <ProfileCard
              key={entry.profile.id}
              entry={entry}
              all={entries}
              current={entry.profile.id === currentId}
              busy={busy}
              target={target === entry.profile.id}
              detailsOpen={detailsOpen === entry.profile.id}
              onDetails={(open) => {
                setDetailsOpen(open ? entry.profile.id : null);
                // Closing a card's details closes every log section.
                if (!open) setLogsOpen(new Set());
              }}
              logsOpen={logsOpen.has(entry.profile.id)}
              logsLoading={logsLoading === entry.profile.id}
              logs={logs.has(entry.profile.id) ? (logs.get(entry.profile.id) ?? null) : undefined}
              onLogs={(open) => void toggleLogs(entry.profile.id, open)}
              onMakeCurrent={() => makeCurrent(entry.profile.id)}
              onInstall={(repair) => install(entry.profile.id, repair)}
              installFailure={installFailure?.profileId === entry.profile.id ? installFailure.message : null}
              onStart={() => start(entry.profile.id)}
              onStop={() => stop(entry.profile.id)}
              connectivity={
                entry.profile.id === currentId &&
                (!!runtime.lastError || entry.state === "failed" || !!diagnostics) && (
                  <ConnectivityCard
                    diagnostics={diagnostics}
                    loading={runtime.isDiagnosingConnectivity}
                    repairing={runtime.isRepairingConnectivity}
                    repairMessage={repairMessage}
                    onDiagnose={() => void diagnose()}
                    onRepair={() => void repair()}
                  />
                )
              }
            />
          ))}
        </ul>
      )}
      {showProxy && (
        <ProxyField
          id="managed-vesk-download-proxy"
          value={proxyUrl}
          hasPassword={proxyHasPassword}
          disabled={installActive}
          onChange={setDownloadProxyUrl}
        />
      )}
    </section>
  );
}

function ProfileCard({
  entry,
  all,
  current,
  busy,
  target,
  detailsOpen,
  onDetails,
  logsOpen,
  logsLoading,
  logs,
  onLogs,
  onMakeCurrent,
  onInstall,
  onStart,
  onStop,
  connectivity,
  installFailure = null,
}: {
  entry: RuntimeProfileStatus;
  all: RuntimeProfileStatus[];
  current: boolean;
  busy: boolean;
  target: boolean;
  detailsOpen: boolean;
  onDetails: (open: boolean) => void;
  logsOpen: boolean;
  logsLoading: boolean;
  logs: ManagedRuntimeLogsSummary | null | undefined;
  onLogs: (open: boolean) => void;
  onMakeCurrent: () => void;
  onInstall: (repair: boolean) => void;
  onStart: () => void;
  onStop: () => void;
  connectivity: React.ReactNode;
  installFailure?: string | null;
}) {
  const [pathsOpen, setPathsOpen] = useState(false);
  const { profile } = entry;
  const unsupported = entry.state === "unsupported";
  const badge = stateBadge(entry.state);
  const line = cardStatusLine(entry, installFailure);
  const tint = !current
    ? ""
    : entry.state === "failed"
      ? "bg-red-50/70 ring-1 ring-inset ring-red-200 dark:bg-red-950/40 dark:ring-red-900"
      : unsupported
        ? "bg-muted/70"
        : "bg-muted/40";
  const spin = (on: boolean) => on && target && busy;
  const disabled = busy || unsupported;
  return (
    <li className={`flex flex-col gap-2 p-3 ${tint}`} data-testid={`runtime-card-${profile.id}`}>
      <div className="flex flex-wrap items-start justify-between gap-2">
        <div className="flex min-w-0 flex-col gap-1">
          <div className="flex flex-wrap items-center gap-1.5">
            <span className="text-sm font-semibold">{profile.runtimeLabel ?? profile.id}</span>
            {isRecommended(entry, all) && <Badge tone="neutral">推荐</Badge>}
            {current && <Badge tone="accent">当前</Badge>}
            {badge && <Badge tone={badge.tone}>{badge.text}</Badge>}
          </div>
          {line && (
            <span className="flex items-center gap-1.5 text-xs text-muted-foreground" data-testid="runtime-card-line">
              {line.mark === "spinner" ? (
                <Spinner size={11} />
              ) : (
                <Dot className={line.mark === "destructive" ? "bg-red-500" : "bg-muted-foreground/40"} />
              )}
              <span className="[overflow-wrap:anywhere]">{line.text}</span>
            </span>
          )}
        </div>
        <div className="flex flex-wrap items-center gap-1.5">
          <button
            type="button"
            className={btn(current ? "ghost" : "outline", "h-7 text-xs")}
            disabled={current || unsupported || busy}
            onClick={onMakeCurrent}
          >
            {current ? "已设为当前" : "设为当前"}
          </button>
          {cardActions(entry.state).map((action) => {
            switch (action) {
              case "install":
                return (
                  <button key={action} type="button" className={btn("primary", "h-7 text-xs")} disabled={disabled} onClick={() => onInstall(false)}>
                    {spin(true) ? <Spinner size={12} /> : <DownloadIcon size={12} />}
                    下载安装
                  </button>
                );
              case "repair":
                return (
                  <button key={action} type="button" className={btn("outline", "h-7 text-xs")} disabled={disabled} onClick={() => onInstall(true)}>
                    <RefreshIcon size={12} />
                    校验修复
                  </button>
                );
              case "stop":
                return (
                  <button key={action} type="button" className={btn("outline", "h-7 text-xs")} disabled={disabled} onClick={onStop}>
                    {spin(true) ? <Spinner size={12} /> : <StopIcon size={12} />}
                    停止
                  </button>
                );
              case "start":
                return (
                  <button key={action} type="button" className={btn("primary", "h-7 text-xs")} disabled={disabled} onClick={onStart}>
                    {spin(true) ? <Spinner size={12} /> : <PlayIcon size={12} />}
                    启动
                  </button>
                );
              case "starting":
                return (
                  <button key={action} type="button" className={btn("outline", "h-7 text-xs")} disabled>
                    <Spinner size={12} />
                    正在启动
                  </button>
                );
            }
          })}
        </div>
      </div>
      {connectivity}
      {!unsupported && (
        <Collapsible title="详情" open={detailsOpen} onOpenChange={onDetails}>
          <div className="flex flex-col gap-2">
            <DetailRows
              rows={[
                ["Profile", profile.id],
                ["模型文件", `${profile.modelFilename ?? ""} (${byteSizeText(profile.modelSizeBytes ?? 0)})`],
                ["校验", `SHA-256 ${(profile.modelSha256 ?? "").slice(0, 16)}...`],
                ...(entry.process?.baseUrl ? [["监听", entry.process.baseUrl] as [string, string]] : []),
                ["健康检查", profile.healthPath ?? ""],
                ["翻译接口", profile.batchChatPath ?? ""],
                ...(entry.process?.pid ? [["进程 PID", String(entry.process.pid)] as [string, string]] : []),
              ]}
            />
            <Collapsible title="路径" open={pathsOpen} onOpenChange={setPathsOpen}>
              <DetailRows
                rows={[
                  ["模型路径", entry.paths?.modelFile ?? ""],
                  ["日志路径", entry.paths?.logsDir ?? ""],
                  ...(entry.paths?.runtimeDir ? [["运行包", entry.paths.runtimeDir] as [string, string]] : []),
                ]}
              />
            </Collapsible>
            <Collapsible title="日志" open={logsOpen} onOpenChange={onLogs}>
              {logsLoading ? (
                <span className="text-xs text-muted-foreground">正在读取日志</span>
              ) : logs && logs.logTail.length === 0 ? (
                <span className="text-xs text-muted-foreground">{logs.message}</span>
              ) : logs ? (
                <pre className="max-h-40 overflow-auto whitespace-pre-wrap rounded-md bg-muted p-2 font-mono text-[11px] [overflow-wrap:anywhere]" data-testid="runtime-log">
                  {logs.logTail.join("\n")}
                </pre>
              ) : (
                <span className="text-xs text-muted-foreground">展开后读取日志。</span>
              )}
            </Collapsible>
          </div>
        </Collapsible>
      )}
    </li>
  );
}
