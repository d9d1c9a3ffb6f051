// The onboarding window: the local runtime, the PDF component and the
// welcome, each install with its progress, cancel, retry, skip and, when it
// fails, a readable summary and a copyable technical report.
//
// The flows themselves, with the generations that keep a superseded flow
// from changing anything, are in flows.ts.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { createOnboardingFlows } from "./flows";
import { btn } from "../components/ConfirmDialog";
import { AlertIcon, ArrowRightIcon, CheckIcon, CloseIcon, CopyIcon, DownloadIcon, Spinner } from "../components/icons";
import {
  completeOnboardingAndOpenMain,
  getOnboardingDecision,
  getPdf2zhWorkerStatus,
  prewarmPdf2zhWorker,
} from "../lib/commands";
import { subscribe } from "../lib/events";
import { usePdfPack } from "../lib/pdf-pack-hook";
import { errorText } from "../lib/run-client";
import { useManagedRuntime } from "../store/runtime-hook";
import { copyText } from "../lib/shell";
import { isLoopbackPage } from "../lib/transport";
import { mainAddressAfterOnboarding } from "./first-start";
import type { ConnectivityDiagnostics, ManagedRuntimeLogsSummary, Pdf2zhWorkerStatus } from "../lib/types";
import { ConnectivityCard } from "../settings/ConnectivityCard";
import { pressDragArea } from "../lib/drag";
import { WindowFrame } from "../components/WindowFrame";
import { platform, platformClass } from "../lib/platform";
import { useDarkTheme } from "../components/theme";
import { appStore, useAppStore } from "../store";
import { effectiveDownloadProxyUrl } from "../store/app-store";
import {
  busySentence,
  canCancel,
  emptyTrace,
  errorSummary,
  failureOf,
  packDiagnostics,
  phaseCaption,
  progressLine,
  shownFailure,
  runtimeDiagnostics,
  runtimeFacts,
  sizeCaption,
  stepFrame,
  technicalReport,
  warmupProgress,
  type ShownProgress,
  type Failure,
  type Step,
  type Trace,
} from "./onboarding-logic";
import { welcomeDescription } from "./welcome";

const LLAMA_CAPTION = `兼容更多 ${platform === "linux" ? "Linux" : "Windows"} 设备。之后仍可在设置里切回 Lightning。`;


export function OnboardingWizard() {
  // The wizard follows the system's light or dark preference, not the stored theme.
  const dark = useDarkTheme("system");
  const runtime = useManagedRuntime(appStore);
  const pack = usePdfPack(() => effectiveDownloadProxyUrl(appStore.getState()));
  const updateVeskConfig = useAppStore((s) => s.updateVeskConfig);

  const [step, setStep] = useState<Step>("vesk");
  const [skippedLocal, setSkippedLocal] = useState(false);
  const [skippedPdf, setSkippedPdf] = useState(false);
  const [error, setError] = useState<Failure | null>(null);
  const [continuing, setContinuing] = useState(false);
  const [pdfWarming, setPdfWarming] = useState(false);
  const [worker, setWorker] = useState<Pdf2zhWorkerStatus | null>(null);
  const [warmupSeconds, setWarmupSeconds] = useState(0);
  const [selectedProfileId, setSelectedProfileId] = useState<string | null>(null);
  const [logs, setLogs] = useState<ManagedRuntimeLogsSummary | null>(null);
  const [diagnostics, setDiagnostics] = useState<ConnectivityDiagnostics | null>(null);
  const [repairMessage, setRepairMessage] = useState<string | null>(null);
  const [trace, setTrace] = useState<Trace>(emptyTrace);
  const [decision, setDecision] = useState<{ modelSizeBytes: number; isReturningUser: boolean } | null>(null);

  const facts = runtimeFacts(runtime.status, selectedProfileId, decision?.modelSizeBytes ?? null, runtime.isRefreshing);
  const chooseProfile = useCallback(
    (id: string) => {
      setSelectedProfileId(id);
      updateVeskConfig({ managedRuntimeProfileId: id });
    },
    [updateVeskConfig],
  );

  // The first profile the status picks becomes the wizard's (and the main window's).
  useEffect(() => {
    if (!selectedProfileId && facts.selected) chooseProfile(facts.selected.profile.id);
  }, [selectedProfileId, facts.selected, chooseProfile]);

  useEffect(() => {
    let live = true;
    getOnboardingDecision().then(
      (d) => live && setDecision({ modelSizeBytes: d.modelSizeBytes, isReturningUser: d.isReturningUser }),
      () => undefined,
    );
    getPdf2zhWorkerStatus().then(
      (status) => live && setWorker(status),
      () => undefined,
    );
    const stop = subscribe("kestrin-pdf2zh-worker-status", (status) => setWorker(status));
    return () => {
      live = false;
      stop();
    };
  }, []);

  useEffect(() => {
    if (!pdfWarming) {
      setWarmupSeconds(0);
      return;
    }
    const began = Date.now();
    const timer = window.setInterval(() => setWarmupSeconds(Math.floor((Date.now() - began) / 1000)), 1000);
    return () => window.clearInterval(timer);
  }, [pdfWarming]);

  // The flows see the newest hooks and step through these references.
  const latest = useRef({ runtime, pack, step });
  latest.current = { runtime, pack, step };
  const [flows] = useState(() =>
    createOnboardingFlows({
      runtime: {
        install: (options) => latest.current.runtime.install(options),
        start: (id) => latest.current.runtime.start(id),
        probe: (id) => latest.current.runtime.probe(id) as Promise<{ ok?: unknown; message?: unknown } | undefined>,
        readLogs: (id) => latest.current.runtime.readLogs(id),
        diagnoseConnectivity: (id) => latest.current.runtime.diagnoseConnectivity(id),
        repairConnectivity: (id) => latest.current.runtime.repairConnectivity(id),
        cancelInstall: () => latest.current.runtime.cancelInstall(),
      },
      pack: {
        refreshStatus: () => latest.current.pack.refreshStatus(),
        install: (options) => latest.current.pack.install(options),
        cancelInstall: () => latest.current.pack.cancelInstall(),
        clearError: () => latest.current.pack.clearError(),
      },
      prewarm: () => prewarmPdf2zhWorker(),
      errorText,
      step: () => latest.current.step,
      setStep: (next) => {
        latest.current.step = next;
        setStep(next);
      },
      setError,
      setLogs,
      setDiagnostics,
      setRepairMessage,
      setPdfWarming,
      setSkippedLocal,
      setSkippedPdf,
      note: (change, fresh) =>
        setTrace((old) => ({ ...(fresh ? emptyTrace : old), ...change, lastEventAt: new Date().toISOString() })),
    }),
  );

  const runtimeFlow = (profileId?: string | null) => {
    const profile = profileId ?? selectedProfileId ?? facts.selected?.profile.id ?? null;
    if (profile) chooseProfile(profile);
    void flows.runtimeFlow(profile);
  };
  const skipRuntime = () => flows.skipRuntime();
  const skipPdf = () => flows.skipPdf();
  const useLlama = () => {
    if (!facts.llama) return;
    setError(null);
    runtimeFlow(facts.llama.profile.id);
  };
  const retry = () => flows.retry(selectedProfileId);
  const cancel = () => flows.cancel();
  const diagnose = async () => {
    const result = await runtime.diagnoseConnectivity(selectedProfileId);
    setDiagnostics(result ?? null);
  };
  const repair = () => void flows.repair(selectedProfileId);
  const startUsing = () => {
    setContinuing(true);
    completeOnboardingAndOpenMain({ skippedLocalInstall: skippedLocal })
      .then(() => {
        // A browser tab is the wizard's window and the main window in turn.
        if (isLoopbackPage()) window.location.replace(mainAddressAfterOnboarding(window.location.href));
      })
      .catch((failure: unknown) => {
      console.error("complete onboarding failed", failure);
      setContinuing(false);
    });
  };

  const frame = stepFrame(step);
  const returning = decision?.isReturningUser === true;
  const label = facts.runtimeLabel;
  let content: ReactNode;
  let title: string;
  let description: string | null = null;

  if (step === "vesk") {
    title = returning ? `下载 ${label}` : `安装 ${label}`;
    description = returning ? "安装适合这台设备的本地翻译运行时。" : "Kestrin 会把运行时和翻译模型安装在本机应用数据目录。";
    const primary = facts.detecting
      ? { text: "正在检测本机支持", caption: "Kestrin 正在检测这台设备是否可以运行托管的本地翻译服务。", icon: <Spinner size={16} /> }
      : facts.hardwareSupported
        ? { text: `安装 ${label}`, caption: sizeCaption(facts.modelSize), icon: <DownloadIcon size={16} /> }
        : {
            text: "继续",
            caption:
              (facts.selected?.hardware?.message as string | undefined) ||
              "这台设备不能安装当前选择的本地运行时。你可以先继续，之后再配置远程 API。",
            icon: <ArrowRightIcon size={16} />,
          };
    content = (
      <ChoiceStep
        primary={primary}
        primaryDisabled={runtime.isInstalling || (facts.detecting && !facts.hardwareSupported)}
        onPrimary={() => (facts.hardwareSupported ? runtimeFlow(selectedProfileId) : skipRuntime())}
        secondary={
          facts.llamaAlternative
            ? { text: "改用 llama.cpp Vulkan", caption: LLAMA_CAPTION, disabled: runtime.isInstalling, onClick: useLlama }
            : null
        }
        proxyField
        skipLabel="暂时跳过 VESK"
        onSkip={skipRuntime}
      />
    );
  } else if (step === "installing-runtime") {
    title = `正在准备 ${label}`;
    const shown = shownFailure(error, failureOf(runtime.lastError, runtime.lastErrorCode));
    const diagnosticsRows = runtimeDiagnostics({
      step,
      trace,
      flags: runtime,
      selected: facts.selected,
    });
    content = (
      <ProgressStep
        progress={runtime.progress}
        error={shown?.text ?? null}
        retryLabel="重新下载"
        captions={{ downloading: sizeCaption(facts.modelSize), fallback: sizeCaption(facts.modelSize) }}
        report={() =>
          technicalReport({ now: new Date(), progress: runtime.progress, diagnostics: diagnosticsRows, logs, error: shown?.text ?? "" })
        }
        connectivity={
          <ConnectivityCard
            diagnostics={diagnostics}
            loading={runtime.isDiagnosingConnectivity}
            repairing={runtime.isRepairingConnectivity}
            repairMessage={repairMessage}
            onDiagnose={() => void diagnose()}
            onRepair={repair}
          />
        }
        fallback={facts.llamaAlternative ? { text: "改装 llama.cpp Vulkan", caption: LLAMA_CAPTION, onClick: useLlama } : null}
        skipLabel="跳过 VESK，继续下一步"
        onSkip={skipRuntime}
        onRetry={retry}
        onCancel={cancel}
      />
    );
    if (shown) {
      title = "下载没有完成";
      description = errorSummary(shown);
    }
  } else if (step === "pdf") {
    title = "下载 PDF 组件";
    description = "用于保留 PDF 页面结构。以后也可以在设置里补装。";
    content = (
      <ChoiceStep
        primary={{ text: "安装 PDF 组件", caption: "仅在处理 PDF 文档时需要，整个流程仍然只在本机运行。", icon: <DownloadIcon size={16} /> }}
        primaryDisabled={pack.isInstalling || pack.isRefreshing}
        onPrimary={() => void flows.pdfFlow()}
        secondary={null}
        proxyField={false}
        skipLabel="暂时跳过 PDF"
        onSkip={skipPdf}
      />
    );
  } else if (step === "installing-pdf") {
    title = pdfWarming ? "正在启动 PDF 引擎" : "正在准备 PDF 组件";
    const shown = shownFailure(error, failureOf(pack.lastError, pack.lastErrorCode));
    const diagnosticsRows = packDiagnostics({ step, trace, status: pack.status, worker, warmupSeconds });
    const progress: ShownProgress | null = pdfWarming ? warmupProgress(worker, warmupSeconds) : pack.progress;
    content = (
      <ProgressStep
        progress={progress}
        error={shown?.text ?? null}
        retryLabel="重试 PDF 安装"
        captions={{ downloading: "正在下载 PDF 版面处理组件", fallback: "用于保留 PDF 页面结构，仅在本机运行" }}
        report={() => technicalReport({ now: new Date(), progress, diagnostics: diagnosticsRows, logs: null, error: shown?.text ?? "" })}
        connectivity={null}
        fallback={null}
        skipLabel="暂时跳过 PDF 组件"
        onSkip={skipPdf}
        onRetry={retry}
        onCancel={cancel}
      />
    );
    if (shown) {
      title = "PDF 组件没有准备完成";
      description = errorSummary(shown);
    }
  } else {
    title = "欢迎使用 Kestrin";
    description = welcomeDescription(skippedLocal, skippedPdf);
    content = (
      <div className="flex flex-col gap-5">
        <p className="flex items-center gap-2 text-sm text-green-600 dark:text-green-400">
          <CheckIcon size={16} />
          已完成准备
        </p>
        <button type="button" className={btn("primary", "h-11 w-full text-base")} disabled={continuing} onClick={startUsing}>
          开始使用
          <ArrowRightIcon size={16} />
        </button>
      </div>
    );
  }

  return (
    <WindowFrame
      className={`kestrin-onboarding ${platformClass(platform)} ${dark ? "dark" : ""} ${
        platform === "linux" ? "bg-background" : "bg-transparent"
      } select-none text-foreground`}
      resizable={false}
    >
      <div
        className="absolute inset-x-0 top-0 h-10"
        data-testid="onboarding-drag-region"
        onMouseDown={pressDragArea}
      />
      <div className="flex h-full items-center justify-center overflow-auto px-8 py-12">
        <section className="flex w-full max-w-md flex-col gap-5 text-left" data-testid="onboarding" data-step={step}>
          <div className="flex flex-col gap-2">
            <span className="text-xs text-muted-foreground">{frame.label}</span>
            <div className="h-1 w-full overflow-hidden rounded bg-muted" role="progressbar" aria-valuenow={frame.progress}>
              <div className="h-full bg-primary transition-[width] duration-300" style={{ width: `${frame.progress}%` }} />
            </div>
          </div>
          <div className="flex flex-col gap-2">
            <h1 className="text-xl font-semibold">{title}</h1>
            {description && <p className="text-sm leading-6 text-muted-foreground">{description}</p>}
          </div>
          {content}
        </section>
      </div>
    </WindowFrame>
  );
}

function ChoiceStep({
  primary,
  primaryDisabled,
  onPrimary,
  secondary,
  proxyField,
  skipLabel,
  onSkip,
}: {
  primary: { text: string; caption: string; icon: ReactNode };
  primaryDisabled: boolean;
  onPrimary: () => void;
  secondary: { text: string; caption: string; disabled: boolean; onClick: () => void } | null;
  proxyField: boolean;
  skipLabel: string;
  onSkip: () => void;
}) {
  const [proxyOpen, setProxyOpen] = useState(false);
  const proxyUrl = useAppStore((s) => s.downloadProxy.url);
  const proxyHasPassword = useAppStore((s) => s.downloadProxyPassword !== "");
  const setDownloadProxyUrl = useAppStore((s) => s.setDownloadProxyUrl);
  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-col gap-2">
        <button
          type="button"
          className={btn("primary", "h-11 w-full text-base")}
          disabled={primaryDisabled}
          onClick={onPrimary}
          data-testid="onboarding-primary"
        >
          {primary.icon}
          {primary.text}
        </button>
        <span className="text-xs text-muted-foreground">{primary.caption}</span>
      </div>
      {secondary && (
        <div className="flex flex-col gap-1 rounded-lg border border-border p-3">
          <button
            type="button"
            className="flex w-fit items-center gap-1.5 text-sm font-medium hover:underline disabled:opacity-50"
            disabled={secondary.disabled}
            onClick={secondary.onClick}
          >
            {secondary.text}
            <ArrowRightIcon size={14} />
          </button>
          <span className="text-xs text-muted-foreground">{secondary.caption}</span>
        </div>
      )}
      {proxyField && proxyOpen && (
        <div className="flex flex-col gap-1.5">
          <div className="flex items-center justify-between">
            <label htmlFor="onboarding-proxy" className="text-xs font-medium">
              下载代理
            </label>
            <button type="button" className="text-xs text-muted-foreground hover:text-foreground" onClick={() => setProxyOpen(false)}>
              收起
            </button>
          </div>
          <input
            id="onboarding-proxy"
            className="h-8 select-text rounded-md border border-input bg-background px-2 font-mono text-xs outline-none focus:ring-2 focus:ring-ring"
            placeholder="http://127.0.0.1:7897（留空 = 自动检测）"
            spellCheck={false}
            autoComplete="off"
            value={proxyUrl}
            onChange={(event) => setDownloadProxyUrl(event.target.value)}
          />
          {proxyHasPassword && <span className="text-[11px] text-muted-foreground">代理密码已保存在系统凭据中，不会显示。</span>}
        </div>
      )}
      <div className="flex items-center justify-between gap-3">
        {proxyField && !proxyOpen ? (
          <button type="button" className="text-xs text-muted-foreground hover:text-foreground" onClick={() => setProxyOpen(true)}>
            {proxyUrl ? "调整下载代理" : "下载慢时设置代理"}
          </button>
        ) : (
          <span />
        )}
        <button type="button" className="text-xs text-muted-foreground hover:text-foreground" onClick={onSkip}>
          {skipLabel}
        </button>
      </div>
    </div>
  );
}

function CopyReportButton({ report }: { report: () => string }) {
  const [label, setLabel] = useState<"复制" | "已复制" | "复制失败">("复制");
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = () => {
    window.clearTimeout(timer.current);
    copyText(report()).then(
      () => {
        setLabel("已复制");
        timer.current = window.setTimeout(() => setLabel("复制"), 1800);
      },
      () => {
        setLabel("复制失败");
        timer.current = window.setTimeout(() => setLabel("复制"), 2400);
      },
    );
  };
  return (
    <button type="button" className={btn("ghost", "h-6 px-2 text-xs")} onClick={copy} data-testid="onboarding-copy-report">
      <CopyIcon size={12} />
      {label}
    </button>
  );
}

function ProgressStep({
  progress,
  error,
  retryLabel,
  captions,
  report,
  connectivity,
  fallback,
  skipLabel,
  onSkip,
  onRetry,
  onCancel,
}: {
  progress: ShownProgress | null;
  error: string | null;
  retryLabel: string;
  captions: { downloading: string; fallback: string };
  report: () => string;
  connectivity: ReactNode;
  fallback: { text: string; caption: string; onClick: () => void } | null;
  skipLabel: string;
  onSkip: () => void;
  onRetry: () => void;
  onCancel: () => void;
}) {
  const [detailsOpen, setDetailsOpen] = useState(false);
  if (error) {
    return (
      <div className="flex flex-col gap-4" data-testid="onboarding-error">
        <p className="flex items-center gap-2 text-sm text-red-600 dark:text-red-400">
          <AlertIcon size={14} />
          需要处理后重试
        </p>
        {connectivity}
        <div className="flex flex-col gap-2">
          <div className="flex items-center justify-between">
            <button
              type="button"
              aria-expanded={detailsOpen}
              className="text-xs font-medium text-muted-foreground hover:text-foreground"
              onClick={() => setDetailsOpen(!detailsOpen)}
            >
              技术错误信息
            </button>
            <CopyReportButton report={report} />
          </div>
          {detailsOpen && (
            <pre className="max-h-32 select-text overflow-auto whitespace-pre-wrap rounded-md bg-muted p-2 font-mono text-[11px] [overflow-wrap:anywhere]">
              {error}
            </pre>
          )}
        </div>
        <button type="button" className={btn("primary", "h-11 w-full text-base")} onClick={onRetry}>
          <DownloadIcon size={16} />
          {retryLabel}
        </button>
        {fallback && (
          <div className="flex flex-col gap-1 rounded-lg border border-border p-3">
            <button type="button" className={btn("outline", "w-fit")} onClick={fallback.onClick}>
              <DownloadIcon size={14} />
              {fallback.text}
            </button>
            <span className="text-xs text-muted-foreground">{fallback.caption}</span>
          </div>
        )}
        <button type="button" className="w-fit text-xs text-muted-foreground hover:text-foreground" onClick={onSkip}>
          {skipLabel}
        </button>
      </div>
    );
  }
  const sentence = busySentence(progress?.phase);
  const line = progressLine(progress);
  return (
    <div className="flex flex-col gap-4" data-testid="onboarding-progress" data-phase={progress?.phase ?? ""}>
      <p className="text-sm text-muted-foreground">{phaseCaption(progress, captions)}</p>
      {sentence ? (
        <div className="flex flex-col gap-2">
          <div className="h-1.5 w-full overflow-hidden rounded-full bg-muted">
            <div className="h-full w-full animate-pulse rounded-full bg-primary" />
          </div>
          <p className="flex items-center gap-2 text-xs text-muted-foreground">
            <Spinner size={12} />
            {sentence}
          </p>
        </div>
      ) : (
        <div className="flex flex-col gap-2">
          <div className="h-1.5 w-full overflow-hidden rounded-full bg-muted" role="progressbar" aria-valuenow={line.percent}>
            <div className="h-full rounded-full bg-primary transition-[width] duration-200" style={{ width: `${line.percent}%` }} />
          </div>
          <p className="text-xs tabular-nums text-muted-foreground">{line.text}</p>
        </div>
      )}
      <button
        type="button"
        className="flex w-fit items-center gap-1 text-xs text-muted-foreground hover:text-foreground disabled:opacity-40"
        disabled={!canCancel(progress)}
        onClick={onCancel}
        data-testid="onboarding-cancel"
      >
        <CloseIcon size={12} />
        取消
      </button>
    </div>
  );
}
