// The wizard's two flows, the runtime install and the PDF setup, apart from
// React so that their order and their guards can be exercised on their own.
//
// Every flow carries its own generation. A cancel, a skip or a new flow
// supersedes the one under way: whatever that flow's calls answer afterwards
// changes no step, starts or probes no server and shows no error, and its
// guard lets the next click through at once. A new install waits for the one
// it supersedes to end, since the back end runs one install at a time.
import type {
  ConnectivityDiagnostics,
  ConnectivityRepairResult,
  ManagedRuntimeLogsSummary,
  Pdf2zhStatus,
} from "../lib/types";
import { failureCode } from "../lib/commands";
import { resultText, type Failure, type Step, type Trace } from "./onboarding-logic";

export interface FlowDependencies {
  runtime: {
    install(options: { repair: boolean; profileId: string | null }): Promise<unknown>;
    start(profileId: string | null): Promise<unknown>;
    probe(profileId: string | null): Promise<{ ok?: unknown; message?: unknown } | undefined>;
    readLogs(profileId: string | null): Promise<ManagedRuntimeLogsSummary | undefined>;
    diagnoseConnectivity(profileId: string | null): Promise<ConnectivityDiagnostics | undefined>;
    repairConnectivity(profileId: string | null): Promise<ConnectivityRepairResult | undefined>;
    cancelInstall(): Promise<boolean>;
  };
  pack: {
    refreshStatus(): Promise<Pick<Pdf2zhStatus, "state"> | undefined>;
    install(options: { repair: boolean }): Promise<unknown>;
    cancelInstall(): Promise<boolean>;
    clearError(): void;
  };
  prewarm(): Promise<unknown>;
  errorText(failure: unknown): string;
  // The view.
  step(): Step;
  setStep(step: Step): void;
  setError(failure: Failure | null): void;
  setLogs(logs: ManagedRuntimeLogsSummary | null): void;
  setDiagnostics(diagnostics: ConnectivityDiagnostics | null): void;
  setRepairMessage(message: string | null): void;
  setPdfWarming(warming: boolean): void;
  setSkippedLocal(skipped: boolean): void;
  setSkippedPdf(skipped: boolean): void;
  // Records a step of the technical trace; `fresh` starts a new trace.
  note(change: Partial<Trace>, fresh?: boolean): void;
}

export function createOnboardingFlows(deps: FlowDependencies) {
  let generation = 0;
  let activeRuntimeFlow: number | null = null;
  let lastRuntimeInstall: Promise<unknown> = Promise.resolve();
  let lastPackInstall: Promise<unknown> = Promise.resolve();

  const supersede = () => {
    generation += 1;
  };
  const begin = () => {
    generation += 1;
    const mine = generation;
    return () => mine === generation;
  };

  const runtimeFlow = async (profile: string | null) => {
    // A second request while this flow's own run is going is only recorded.
    if (activeRuntimeFlow !== null && activeRuntimeFlow === generation) {
      deps.note({ flow: "vesk-install", lastAction: "installLocalRuntime.ignoredActiveFlow" });
      return;
    }
    const live = begin();
    const mine = generation;
    activeRuntimeFlow = mine;
    deps.setError(null);
    deps.setLogs(null);
    deps.setDiagnostics(null);
    deps.setRepairMessage(null);
    deps.note({ flow: "vesk-install", lastAction: "installLocalRuntime.begin" }, true);
    deps.setStep("installing-runtime");
    const keepFailureFacts = async () => {
      const [logs, diagnostics] = await Promise.all([
        deps.runtime.readLogs(profile),
        deps.runtime.diagnoseConnectivity(profile),
      ]);
      if (!live()) return;
      deps.setLogs(logs ?? null);
      deps.setDiagnostics(diagnostics ?? null);
    };
    try {
      await lastRuntimeInstall.catch(() => undefined);
      if (!live()) return;
      const installing = deps.runtime.install({ repair: false, profileId: profile });
      lastRuntimeInstall = installing;
      const installed = await installing;
      if (!live()) return;
      deps.note({ lastAction: "runtime.install.returned", installResult: resultText(installed) });
      if (!installed) {
        // The runtime hook keeps the failure as its last error.
        deps.setError(null);
        return;
      }
      const started = await deps.runtime.start(profile);
      if (!live()) return;
      deps.note({ lastAction: "runtime.start.returned", startResult: resultText(started) });
      if (!started) {
        await keepFailureFacts();
        if (live()) deps.setError(null);
        return;
      }
      const probe = await deps.runtime.probe(profile);
      if (!live()) return;
      deps.note({ lastAction: "runtime.probe.returned", probeResult: resultText(probe) });
      if (!probe || probe.ok !== true) {
        await keepFailureFacts();
        if (!live()) return;
        const message = (typeof probe?.message === "string" && probe.message) || "本地翻译引擎探活没有完成。";
        deps.note({ lastAction: "runtime.probe.notOk", lastCaughtError: message });
        deps.setError({ text: message, code: null });
        return;
      }
      deps.setSkippedLocal(false);
      deps.setStep("pdf");
    } catch (failure) {
      if (!live()) return;
      const text = deps.errorText(failure);
      await keepFailureFacts();
      if (!live()) return;
      deps.note({ lastAction: "installLocalRuntime.catch", lastCaughtError: text });
      deps.setError({ text, code: failureCode(failure) });
    } finally {
      if (activeRuntimeFlow === mine) activeRuntimeFlow = null;
    }
  };

  const pdfFlow = async () => {
    const live = begin();
    deps.setError(null);
    deps.setPdfWarming(false);
    deps.pack.clearError();
    deps.setStep("installing-pdf");
    deps.note({ flow: "pdf-setup", lastAction: "beginPdfSetup", lastCaughtError: null });
    try {
      await lastPackInstall.catch(() => undefined);
      if (!live()) return;
      const status = await deps.pack.refreshStatus();
      if (!live()) return;
      if (status?.state !== "installed") {
        const installing = deps.pack.install({ repair: false });
        lastPackInstall = installing;
        await installing;
        if (!live()) return;
      }
      deps.setPdfWarming(true);
      const warm = await deps.prewarm();
      if (!live()) return;
      if (warm !== true) throw new Error("PDF 组件已安装，但预热没有完成。请重试。");
      deps.setSkippedPdf(false);
      deps.setStep("welcome");
    } catch (failure) {
      if (!live()) return;
      const text = deps.errorText(failure);
      deps.note({ lastAction: "beginPdfSetup.catch", lastCaughtError: text });
      deps.setError({ text, code: failureCode(failure) });
    } finally {
      if (live()) deps.setPdfWarming(false);
    }
  };

  return {
    runtimeFlow,
    pdfFlow,
    skipRuntime() {
      supersede();
      deps.setSkippedLocal(true);
      deps.setError(null);
      deps.setStep("pdf");
    },
    skipPdf() {
      supersede();
      deps.setSkippedPdf(true);
      deps.setError(null);
      deps.setStep("welcome");
    },
    retry(profile: string | null) {
      deps.setError(null);
      if (deps.step() === "installing-pdf") void pdfFlow();
      else void runtimeFlow(profile);
    },
    cancel() {
      supersede();
      deps.setError(null);
      if (deps.step() === "installing-pdf") {
        void deps.pack.cancelInstall();
        deps.setPdfWarming(false);
        deps.setStep("pdf");
      } else {
        void deps.runtime.cancelInstall();
        deps.setStep("vesk");
      }
    },
    async repair(profile: string | null) {
      const result = await deps.runtime.repairConnectivity(profile);
      if (!result) return;
      deps.setRepairMessage(result.message);
      deps.setDiagnostics(result.diagnostics);
      if (result.ok) void runtimeFlow(profile);
    },
  };
}

export type OnboardingFlows = ReturnType<typeof createOnboardingFlows>;
