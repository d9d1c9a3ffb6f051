import { describe, expect, test } from "vitest";
import {
  canCancel,
  errorSummary,
  failureOf,
  phaseCaption,
  progressLine,
  runtimeFacts,
  shownFailure,
  sizeCaption,
  stepFrame,
  technicalReport,
  warmupProgress,
  type Failure,
} from "../src/onboarding/onboarding-logic";
import type { ErrorCode, ManagedRuntimeStatus, RuntimeProfileStatus } from "../src/lib/types";

const MiB = 1024 * 1024;

describe("the wizard's texts", () => {
  test.each([
    [0, "下载完成后无需再联网"],
    [null, "下载完成后无需再联网"],
    [500 * MiB, "约 500 MB · 下载完成后无需再联网"],
    [1.5 * 1024 * MiB, "约 1.5 GB · 下载完成后无需再联网"],
    [1024 * MiB, "约 1.0 GB · 下载完成后无需再联网"],
    [501498208, "约 478 MB · 下载完成后无需再联网"],
  ])("size %s is captioned %s", (bytes, caption) => {
    expect(sizeCaption(bytes)).toBe(caption);
  });

  const STARTED_NOT_READY = "本地翻译引擎启动没有完成。下面保留了可复制的错误信息，方便发给开发者排查。";
  test.each([
    [null, null, "安装没有完成。请重试，或复制错误信息发给开发者排查。"],
    ["", null, "安装没有完成。请重试，或复制错误信息发给开发者排查。"],
    // A server that was launched and never became ready, whatever its log says.
    ["Sidecar 进程在就绪前退出\n--- sidecar log ---\nsomething", "start-failed", STARTED_NOT_READY],
    ["/health 在 45 秒内未就绪。", "start-timed-out", STARTED_NOT_READY],
    ["Vulkan device lost", "gpu-unavailable", STARTED_NOT_READY],
    ["无法连接 127.0.0.1", "loopback-blocked", STARTED_NOT_READY],
    // The wording alone decides nothing: an install failure that quotes a log
    // marker is summed up by its first line.
    ["main: llama_server crashed", "internal", "main: llama_server crashed"],
    ["--- sidecar log ---\nslot load_model failed", null, "slot load_model failed"],
    ["\r\n  first line  \r\nsecond", "internal", "first line"],
    ["--- header\n\nreal reason", null, "real reason"],
    ["x".repeat(200), null, `${"x".repeat(120)}…`],
    ["---\n---", null, "安装没有完成。请重试，或复制错误信息发给开发者排查。"],
  ] as [string | null, ErrorCode | null, string][])("error %j with code %s is summed up as %j", (text, code, summary) => {
    expect(errorSummary(failureOf(text, code))).toBe(summary);
  });

  test.each([
    // The first failure given is shown; a cancellation shows nothing, even
    // when a later one would.
    [[{ text: "下载失败", code: "internal" }, { text: "older", code: null }], "下载失败"],
    [[null, { text: "安装已取消。", code: "cancelled" }], null],
    [[{ text: "安装已取消。", code: "cancelled" }, { text: "下载失败", code: "internal" }], null],
    // A text that merely mentions a cancellation is an error like any other.
    [[{ text: "服务返回：已取消的请求无法重试", code: "internal" }], "服务返回：已取消的请求无法重试"],
    [[null, null], null],
  ] as [(Failure | null)[], string | null][])("failures %j show %j", (failures, shown) => {
    expect(shownFailure(...failures)?.text ?? null).toBe(shown);
  });

  const captions = { downloading: "DL", fallback: "FB" };
  test.each([
    [null, "FB"],
    [{ phase: "preflight" }, "准备中…"],
    [{ phase: "downloading" }, "DL"],
    [{ phase: "downloading", message: "下载中 40%" }, "下载中 40%"],
    [{ phase: "writing-manifest" }, "写入安装清单…"],
    [{ phase: "cancelled" }, "已取消"],
    [{ phase: "idle" }, "FB"],
  ])("progress %j is captioned %s", (progress, caption) => {
    expect(phaseCaption(progress, captions)).toBe(caption);
  });

  test("the progress line and the cancel button", () => {
    expect(progressLine({ phase: "downloading", bytesDone: 512 * 1024, bytesTotal: 2 * MiB, speedBytesPerSec: 1536 }).text).toBe(
      "25% · 512 KB / 2.0 MB · 1.5 KB/s",
    );
    expect(progressLine({ phase: "downloading", bytesDone: 10, bytesTotal: 0 }).text).toBe("0% · 10 B / 0 B");
    expect(progressLine(null).percent).toBe(0);
    for (const phase of ["preflight", "downloading", "verifying", "writing-manifest", "extracting"]) {
      expect(canCancel({ phase })).toBe(true);
    }
    for (const phase of ["preparing", "done", "failed", "cancelled"]) expect(canCancel({ phase })).toBe(false);
    expect(canCancel(null)).toBe(false);
  });

  test("the warm-up progress", () => {
    expect(warmupProgress(null, 0).message).toBe("正在启动本机 PDF 处理进程");
    expect(warmupProgress({ state: "starting", warmupStep: 2, warmupTotalSteps: 5, warmupLabel: "加载字体" }, 7)).toMatchObject({
      phase: "preparing",
      bytesTotal: 0,
      message: "第 2/5 阶段：加载字体 · 已用 7 秒",
    });
    expect(warmupProgress({ state: "ready", warmupStep: 2, warmupTotalSteps: 5, warmupLabel: "x" }, 3).message).toBe(
      "正在启动本机 PDF 处理进程 · 已用 3 秒",
    );
  });

  test("steps are numbered and filled", () => {
    expect(stepFrame("installing-runtime")).toEqual({ label: "步骤 1 / 3", progress: 33 });
    expect(stepFrame("pdf")).toEqual({ label: "步骤 2 / 3", progress: 66 });
    expect(stepFrame("welcome")).toEqual({ label: "步骤 3 / 3", progress: 100 });
  });

  test("the technical report keeps its order and leaves out empty values", () => {
    const report = technicalReport({
      now: new Date("2026-12-17T10:00:00.123Z"),
      progress: { phase: "downloading", bytesDone: 5, bytesTotal: 9, speedBytesPerSec: 0, message: "下载中", lastError: null },
      diagnostics: [
        ["component", "managed-vesk"],
        ["flow", null],
        ["isInstalling", false],
        ["statusMessage", ""],
        ["processPid", 42],
      ],
      logs: { logFile: "/l/runtime.log", message: "ok", logTail: Array.from({ length: 100 }, (_, i) => `line ${i}`) },
      error: "boom",
    });
    const lines = report.split("\n");
    expect(lines.slice(0, 6)).toEqual([
      "Kestrin onboarding error",
      "time: 2026-12-17T10:00:00.123Z",
      "phase: downloading",
      "bytes: 5/9",
      "progressMessage: 下载中",
      "component: managed-vesk",
    ]);
    expect(lines).toContain("isInstalling: false");
    expect(lines).toContain("processPid: 42");
    expect(report).not.toContain("flow:");
    expect(report).not.toContain("statusMessage:");
    expect(lines).toContain("--- tail ---");
    expect(lines).toContain("line 20");
    expect(lines).not.toContain("line 19");
    expect(lines.slice(-3)).toEqual(["", "error:", "boom"]);
  });
});

// Only the members the wizard reads.
const entry = (id: string, providerId: string, state: string, supported: boolean, extra = {}) =>
  ({
    profile: { id, providerId, runtimeLabel: id.toUpperCase(), modelSizeBytes: 123 },
    state,
    hardware: { supported },
    ...extra,
  }) as unknown as RuntimeProfileStatus;

describe("the wizard's runtime facts", () => {
  const status = (entries: RuntimeProfileStatus[]) => ({ profileStatuses: entries }) as unknown as ManagedRuntimeStatus;

  test("a lightning profile with supported hardware offers the llama.cpp alternative", () => {
    const facts = runtimeFacts(
      status([entry("lightning", "vesk-lightning-contents", "not-installed", true), entry("llama", "llama-cpp-chat-completions", "not-installed", true)]),
      null,
      999,
      false,
    );
    expect(facts.selected?.profile.id).toBe("lightning");
    expect(facts.llamaAlternative).toBe(true);
    expect(facts.runtimeLabel).toBe("LIGHTNING");
    expect(facts.modelSize).toBe(123);
    expect(facts.hardwareSupported).toBe(true);
  });

  test("no alternative once llama.cpp is chosen, or when it is unsupported", () => {
    const entries = [entry("lightning", "vesk-lightning-contents", "not-installed", true), entry("llama", "llama-cpp-chat-completions", "unsupported", false)];
    expect(runtimeFacts(status(entries), null, null, false).llamaAlternative).toBe(false);
    entries[1] = entry("llama", "llama-cpp-chat-completions", "not-installed", true);
    expect(runtimeFacts(status(entries), "llama", null, false).llamaAlternative).toBe(false);
  });

  test("without a status: detecting while refreshing, the decision's size and the plain label", () => {
    const facts = runtimeFacts(null, null, 4096, true);
    expect(facts.detecting).toBe(true);
    expect(facts.hardwareSupported).toBe(false);
    expect(facts.modelSize).toBe(4096);
    expect(facts.runtimeLabel).toBe("VESK local runtime");
  });
});
