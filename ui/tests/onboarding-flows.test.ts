// The wizard's flows with calls whose answers the test releases: a flow that
// a cancel or another flow superseded never moves the step, never starts or
// probes a server, and never holds back the next click.
import { describe, expect, test } from "vitest";
import { createOnboardingFlows, type FlowDependencies } from "../src/onboarding/flows";
import type { Failure, Step } from "../src/onboarding/onboarding-logic";
import { CommandError } from "../src/lib/commands";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function rig() {
  const calls: string[] = [];
  const installs: ReturnType<typeof deferred<unknown>>[] = [];
  const packInstalls: ReturnType<typeof deferred<unknown>>[] = [];
  const view = { step: "vesk" as Step, error: null as Failure | null, warming: false, skippedLocal: false, skippedPdf: false };
  let probeAnswer: { ok: boolean; message?: string } | undefined = { ok: true };
  let packState = "not-installed";
  let warmAnswer: unknown = true;
  const deps: FlowDependencies = {
    runtime: {
      install: (options) => {
        calls.push(`install ${options.profileId}`);
        const d = deferred<unknown>();
        installs.push(d);
        return d.promise;
      },
      start: async (id) => {
        calls.push(`start ${id}`);
        return { baseUrl: "http://127.0.0.1:1" };
      },
      probe: async (id) => {
        calls.push(`probe ${id}`);
        return probeAnswer;
      },
      readLogs: async () => ({ logFile: "l", logTail: [], message: "m" }),
      diagnoseConnectivity: async () => undefined,
      repairConnectivity: async () => undefined,
      cancelInstall: async () => {
        calls.push("cancel runtime");
        return true;
      },
    },
    pack: {
      refreshStatus: async () => ({ state: packState }),
      install: () => {
        calls.push("install pack");
        const d = deferred<unknown>();
        packInstalls.push(d);
        return d.promise;
      },
      cancelInstall: async () => {
        calls.push("cancel pack");
        return true;
      },
      clearError: () => undefined,
    },
    prewarm: async () => {
      calls.push("prewarm");
      return warmAnswer;
    },
    errorText: (failure) => (failure instanceof Error ? failure.message : String(failure)),
    step: () => view.step,
    setStep: (step) => {
      view.step = step;
    },
    setError: (failure) => {
      view.error = failure;
    },
    setLogs: () => undefined,
    setDiagnostics: () => undefined,
    setRepairMessage: () => undefined,
    setPdfWarming: (warming) => {
      view.warming = warming;
    },
    setSkippedLocal: (skipped) => {
      view.skippedLocal = skipped;
    },
    setSkippedPdf: (skipped) => {
      view.skippedPdf = skipped;
    },
    note: () => undefined,
  };
  const flows = createOnboardingFlows(deps);
  return {
    flows,
    calls,
    installs,
    packInstalls,
    view,
    setProbe: (answer: typeof probeAnswer) => (probeAnswer = answer),
    setPackState: (state: string) => (packState = state),
    setWarm: (answer: unknown) => (warmAnswer = answer),
  };
}

describe("the runtime flow", () => {
  test("install, start and probe lead to the PDF step", async () => {
    const r = rig();
    const flow = r.flows.runtimeFlow("p1");
    expect(r.view.step).toBe("installing-runtime");
    await settle();
    r.installs[0].resolve({ ready: true });
    await flow;
    expect(r.calls).toEqual(["install p1", "start p1", "probe p1"]);
    expect(r.view.step).toBe("pdf");
  });

  test("a completion after a cancel changes nothing and starts nothing", async () => {
    const r = rig();
    const flow = r.flows.runtimeFlow("p1");
    await settle();
    r.flows.cancel();
    expect(r.view.step).toBe("vesk");
    // The back end finished the install before the cancel reached it.
    r.installs[0].resolve({ ready: true });
    await flow;
    expect(r.calls).toEqual(["install p1", "cancel runtime"]);
    expect(r.view.step).toBe("vesk");
    expect(r.view.error).toBeNull();
  });

  test("a failure after a cancel shows nothing", async () => {
    const r = rig();
    const flow = r.flows.runtimeFlow("p1");
    await settle();
    r.flows.cancel();
    r.installs[0].reject(new Error("下载失败"));
    await flow;
    expect(r.view.error).toBeNull();
    expect(r.view.step).toBe("vesk");
  });

  test("the click after a cancel is not swallowed: it installs once the old install has ended", async () => {
    const r = rig();
    const first = r.flows.runtimeFlow("p1");
    await settle();
    r.flows.cancel();
    const second = r.flows.runtimeFlow("p1");
    expect(r.view.step).toBe("installing-runtime");
    await settle();
    // One install at a time: the new one waits for the superseded one.
    expect(r.calls.filter((c) => c.startsWith("install"))).toHaveLength(1);
    r.installs[0].resolve(undefined);
    await first;
    await settle();
    expect(r.calls.filter((c) => c.startsWith("install"))).toHaveLength(2);
    r.installs[1].resolve({ ready: true });
    await second;
    expect(r.calls.filter((c) => c.startsWith("start"))).toEqual(["start p1"]);
    expect(r.view.step).toBe("pdf");
  });

  test("a second request while the flow runs is only recorded", async () => {
    const r = rig();
    const first = r.flows.runtimeFlow("p1");
    await r.flows.runtimeFlow("p1");
    await settle();
    expect(r.calls).toEqual(["install p1"]);
    r.installs[0].resolve({ ready: true });
    await first;
    expect(r.view.step).toBe("pdf");
  });

  test("a probe that is not ok keeps the step with its message, or the wizard's own", async () => {
    const r = rig();
    r.setProbe({ ok: false });
    const flow = r.flows.runtimeFlow("p1");
    await settle();
    r.installs[0].resolve({ ready: true });
    await flow;
    expect(r.view.step).toBe("installing-runtime");
    expect(r.view.error).toEqual({ text: "本地翻译引擎探活没有完成。", code: null });
  });

  test("skipping while installing supersedes the flow", async () => {
    const r = rig();
    const flow = r.flows.runtimeFlow("p1");
    await settle();
    r.flows.skipRuntime();
    expect(r.view.step).toBe("pdf");
    expect(r.view.skippedLocal).toBe(true);
    r.installs[0].resolve({ ready: true });
    await flow;
    expect(r.calls).not.toContain("start p1");
    expect(r.view.step).toBe("pdf");
  });
});

describe("the PDF setup", () => {
  test("an installed pack is only warmed", async () => {
    const r = rig();
    r.setPackState("installed");
    await r.flows.pdfFlow();
    expect(r.calls).toEqual(["prewarm"]);
    expect(r.view.step).toBe("welcome");
    expect(r.view.warming).toBe(false);
  });

  test("an install that completes after a cancel warms nothing and leaves the PDF step", async () => {
    const r = rig();
    r.view.step = "pdf";
    const flow = r.flows.pdfFlow();
    await settle();
    expect(r.view.step).toBe("installing-pdf");
    r.flows.cancel();
    expect(r.view.step).toBe("pdf");
    r.packInstalls[0].resolve({ ready: true });
    await flow;
    expect(r.calls).toEqual(["install pack", "cancel pack"]);
    expect(r.view.step).toBe("pdf");
  });

  test("a warm-up that does not answer true is an error on the step", async () => {
    const r = rig();
    r.setPackState("installed");
    r.setWarm(false);
    await r.flows.pdfFlow();
    expect(r.view.step).toBe("installing-pdf");
    expect(r.view.error).toEqual({ text: "PDF 组件已安装，但预热没有完成。请重试。", code: null });
    expect(r.view.warming).toBe(false);
  });

  test("a rejected install keeps the command's code with its message", async () => {
    const r = rig();
    r.view.step = "pdf";
    const flow = r.flows.pdfFlow();
    await settle();
    r.packInstalls[0].reject(new CommandError("PDF 版面处理组件安装已取消。", "cancelled"));
    await flow;
    expect(r.view.step).toBe("installing-pdf");
    expect(r.view.error).toEqual({ text: "PDF 版面处理组件安装已取消。", code: "cancelled" });
  });
});
