// The PDF pack panel: the layout pack's state, its install or re-install
// (also from a chosen archive), the install's progress and cancel, the
// download proxy and the pack's paths.
import { useEffect, useState } from "react";
import { btn } from "../components/ConfirmDialog";
import { AlertIcon, DownloadIcon, RefreshIcon, Spinner, UploadIcon } from "../components/icons";
import { speedText } from "../lib/format";
import { isPackInstallActive, usePdfPack } from "../lib/pdf-pack-hook";
import { useAppStore } from "../store";
import { effectiveDownloadProxyUrl } from "../store/app-store";
import { appStore } from "../store";
import { packActions, packInstallPercent, packStatusLine, PDF_RUN_BLOCKS_INSTALL } from "./pack-logic";
import { Collapsible, DetailRows, Dot, ErrorBox, ProgressBar, ProxyField } from "./ui";

const MARKS = {
  accent: "bg-[var(--kestrin-settings-accent)]",
  muted: "bg-muted-foreground/50",
  amber: "bg-amber-500",
  faint: "bg-muted-foreground/25",
};

export function PdfPackPanel() {
  const pack = usePdfPack(() => effectiveDownloadProxyUrl(appStore.getState()));
  const proxyUrl = useAppStore((s) => s.downloadProxy.url);
  const proxyHasPassword = useAppStore((s) => s.downloadProxyPassword !== "");
  const setDownloadProxyUrl = useAppStore((s) => s.setDownloadProxyUrl);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [localError, setLocalError] = useState<string | null>(null);
  const { refreshStatus } = pack;
  useEffect(() => {
    void refreshStatus();
  }, [refreshStatus]);

  const installActive = isPackInstallActive(pack.progress);
  const line = packStatusLine(pack.status, installActive, pack.isRefreshing);
  const actions = packActions(pack.status, installActive);
  const percent = packInstallPercent(pack.progress);
  // A running PDF translation keeps the pack in use: no install until it ends.
  const runBlocks = pack.status?.pdfRunActive === true;
  const installDisabled = pack.isInstalling || runBlocks;
  const blockedTitle = runBlocks ? PDF_RUN_BLOCKS_INSTALL : undefined;
  // The install's own failure is already in the error box.
  const install = (repair: boolean) => {
    setLocalError(null);
    void pack.install({ repair }).catch(() => undefined);
  };
  const importFile = () => {
    setLocalError(null);
    void pack.importFromFile().catch((error: unknown) => {
      // A refused path never reached the install: show it like an install failure.
      if (error instanceof Error) setLocalError(error.message);
    });
  };
  const shownError = pack.lastError ?? localError;

  const rows: [string, string][] = [];
  const status = pack.status;
  if (status?.profile) {
    rows.push(["平台", `${status.profile.platformOs}/${status.profile.platformArch}`]);
    rows.push(["组件版本", status.profile.packDirectoryName ?? ""]);
  }
  if (status?.paths) {
    if (status.paths.bin) rows.push(["程序路径", status.paths.bin]);
    rows.push(["组件路径", status.paths.packDir ?? ""]);
    rows.push(["日志路径", status.paths.logsDir ?? ""]);
  }
  if (status?.installPlan) rows.push(["状态说明", status.installPlan.message ?? ""]);

  return (
    <section id="pdf2zh" className="flex flex-col gap-3" data-testid="pdf-pack-panel">
      <div className="flex items-baseline gap-2" data-testid="pdf-pack-status">
        <span className="flex h-3 w-3 items-center justify-center self-center">
          {line.mark === "spinner" ? <Spinner size={12} /> : <Dot className={MARKS[line.mark]} />}
        </span>
        <div className="flex flex-col gap-0.5">
          <span className="text-sm font-semibold">{line.title}</span>
          {line.text && <span className="text-xs text-muted-foreground">{line.text}</span>}
        </div>
      </div>

      {installActive && pack.progress && (
        <div className="flex flex-col gap-2" data-testid="pdf-pack-progress">
          <div className="flex items-center justify-between gap-3 text-xs">
            <span className="truncate">{pack.progress.message}</span>
            <span className="shrink-0 tabular-nums text-muted-foreground">
              {percent}%{(pack.progress.speedBytesPerSec ?? 0) > 0 && ` · ${speedText(pack.progress.speedBytesPerSec)}`}
            </span>
          </div>
          <ProgressBar percent={percent} />
        </div>
      )}

      <div className="flex flex-wrap items-center gap-2">
        {actions === "cancel" && (
          <button type="button" className={btn("outline", "h-8 text-xs")} onClick={() => void pack.cancelInstall()}>
            取消安装
          </button>
        )}
        {actions === "reinstall" && (
          <>
            <button type="button" className={btn("outline", "h-8 text-xs")} disabled={installDisabled} title={blockedTitle} onClick={() => install(true)}>
              <RefreshIcon size={12} />
              重新安装
            </button>
            <button type="button" className={btn("ghost", "h-8 text-xs")} disabled={installDisabled} title={blockedTitle} onClick={importFile}>
              <UploadIcon size={12} />
              导入文件
            </button>
          </>
        )}
        {actions === "install" && (
          <>
            <button type="button" className={btn("primary", "h-8 text-xs")} disabled={installDisabled} title={blockedTitle} onClick={() => install(false)}>
              {pack.isInstalling ? <Spinner size={12} /> : <DownloadIcon size={12} />}
              安装
            </button>
            <button type="button" className={btn("outline", "h-8 text-xs")} disabled={installDisabled} title={blockedTitle} onClick={importFile}>
              <UploadIcon size={12} />
              导入安装包
            </button>
          </>
        )}
        <button
          type="button"
          className={btn("ghost", "h-8 text-xs")}
          disabled={pack.isRefreshing || installActive}
          onClick={() => void pack.refreshStatus()}
        >
          {pack.isRefreshing && <Spinner size={12} />}
          检查
        </button>
      </div>
      {runBlocks && actions !== "none" && !installActive && (
        <p className="text-xs text-amber-700 dark:text-amber-300" data-testid="pdf-pack-run-blocks">
          {PDF_RUN_BLOCKS_INSTALL}
        </p>
      )}

      {(installActive || status?.state === "not-installed") && (
        <ProxyField
          id="pdf2zh-download-proxy"
          value={proxyUrl}
          hasPassword={proxyHasPassword}
          disabled={installActive}
          onChange={setDownloadProxyUrl}
        />
      )}

      {shownError && (
        <ErrorBox>
          <AlertIcon size={14} className="mt-0.5 shrink-0" />
          <span data-testid="pdf-pack-error">{shownError}</span>
        </ErrorBox>
      )}

      {status?.state !== "unsupported" && (
        <Collapsible title="详情" open={detailsOpen} onOpenChange={setDetailsOpen}>
          <DetailRows rows={rows} />
        </Collapsible>
      )}
    </section>
  );
}
