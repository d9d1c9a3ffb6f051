import { describe, expect, test } from "vitest";
import { chooseRuntimeProfile } from "../src/lib/runtime-profile";
import { translatePdfPagesRequest } from "../src/lib/commands";
import { detectPlatform } from "../src/lib/platform";
import { pillView, pillTooltip } from "../src/shell/pill";
import type { ManagedRuntimeStatus, Pdf2zhWorkerStatus, RuntimeProfileStatus } from "../src/lib/types";

// Only the members the choice reads.
const entry = (id: string, providerId: string, state = "installed", supported = true) =>
  ({
    profile: { id, providerId },
    state,
    hardware: { supported },
  }) as unknown as RuntimeProfileStatus;

describe("runtime profile choice", () => {
  const lightningUnsupported = entry("lightning", "vesk-lightning-contents", "installed", false);
  const mlx = entry("macos-arm64-mlx", "vesk-mobile-batch-chat");
  const llama = entry("linux-x64-llamacpp-vulkan", "llama-cpp-chat-completions");
  const unsupported = entry("x", "vesk-mobile-batch-chat", "unsupported");
  const other = entry("y", "vesk-mobile-batch-chat", "stopped");
  test.each([
    { what: "no status", entries: null, preferred: null, expected: null },
    { what: "the preferred profile", entries: [llama, other], preferred: "y", expected: "y" },
    { what: "a supported lightning entry", entries: [llama, entry("l", "vesk-lightning-contents")], preferred: "missing", expected: "l" },
    { what: "unsupported lightning yields mlx", entries: [lightningUnsupported, llama, mlx], preferred: null, expected: "macos-arm64-mlx" },
    { what: "then llama.cpp", entries: [unsupported, lightningUnsupported, llama], preferred: null, expected: "linux-x64-llamacpp-vulkan" },
    { what: "then the first supported", entries: [unsupported, other], preferred: null, expected: "y" },
    { what: "then the first", entries: [unsupported], preferred: null, expected: "x" },
  ])("$what", ({ entries, preferred, expected }) => {
    const chosen = chooseRuntimeProfile(entries ? ({ profileStatuses: entries } as unknown as ManagedRuntimeStatus) : null, preferred);
    expect(chosen?.profile.id ?? null).toBe(expected);
  });
});

test("a PDF run for a local provider sends no lightning keys at all", () => {
  const base = {
    jobId: "j", pageSelection: "1-3", targetLang: "zh-CN", veskBaseUrl: "http://127.0.0.1:1",
    providerEndpoint: "/e", providerInternalToken: "t", providerBodyPassword: "p",
  };
  const local = translatePdfPagesRequest({ ...base, providerId: "llama-cpp-chat-completions" });
  expect(Object.keys(local).sort()).toEqual(["jobId", "pageSelection", "providerId", "targetLang", "veskBaseUrl"]);
  const remote = translatePdfPagesRequest({ ...base, providerId: "vesk-lightning-contents" });
  expect(remote).toMatchObject({ providerEndpoint: "/e", providerInternalToken: "t", providerBodyPassword: "p" });
});

test.each([
  ["MacIntel", "macos"],
  ["iPhone", "macos"],
  ["Win32", "windows"],
  ["Linux x86_64", "linux"],
  ["", "linux"],
])("platform string %j is %s", (text, expected) => {
  expect(detectPlatform(text)).toBe(expected);
});

describe("PDF engine pill", () => {
  test.each([
    [{ state: "idle" }, 0, null],
    [{ state: "not-installed", message: "组件需要更新", code: "pack-needs-update" }, 0, "PDF 组件需更新"],
    [{ state: "not-installed", message: "尚未安装", code: "pack-needs-update" }, 0, "PDF 组件需更新"],
    // The code decides, not the message's wording.
    [{ state: "not-installed", message: "组件需要更新", code: "pack-missing" }, 0, "PDF 组件未安装"],
    [{ state: "not-installed", message: "组件需要更新" }, 0, "PDF 组件未安装"],
    [{ state: "not-installed" }, 0, "PDF 组件未安装"],
    [{ state: "starting", warmupStep: 2, warmupTotalSteps: 5, warmupLabel: "加载模型" }, 7, "PDF 引擎预热中 [2/5 加载模型 · 7s]"],
    [{ state: "starting", warmupStep: 2, warmupTotalSteps: 5, warmupLabel: "" }, 0, "PDF 引擎预热中"],
    [{ state: "ready" }, 0, "PDF 引擎已就绪"],
    [{ state: "translating" }, 0, "PDF 引擎工作中"],
    [{ state: "failed" }, 0, "PDF 引擎启动失败"],
  ])("%j after %is shows %j", (status, elapsed, text) => {
    expect(pillView(status as Pdf2zhWorkerStatus, elapsed)?.text ?? null).toBe(text);
  });

  test("the tooltip adds the message and the warm-up time", () => {
    const status = { state: "ready", message: "ok", importMs: 2345 } as Pdf2zhWorkerStatus;
    expect(pillTooltip(pillView(status, 0)!, status)).toEqual(["PDF 引擎已就绪", "ok", "预热耗时 2.3 s"]);
  });
});
