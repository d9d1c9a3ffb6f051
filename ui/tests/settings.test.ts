import { afterEach, describe, expect, test } from "vitest";
import { byteSizeText, speedText, transferPercent } from "../src/lib/format";
import { isAbsolutePath, pdfPackOperations, type PdfPackState, initialPdfPackState } from "../src/lib/pdf-pack-hook";
import { CommandError, setTransport, type Transport } from "../src/lib/transport";
import type {
  ConnectivityDiagnostics,
  ErrorCode,
  InstallProgress,
  NetworkProfile,
  RuntimeProfileStatus,
} from "../src/lib/types";
import { clearedNotice, downloadingText, updateBadge } from "../src/settings/about-logic";
import {
  localEngineRow,
  missingConnectionFields,
  missingFieldsText,
  parseTimeoutInput,
  probeStatus,
  remoteEngineRow,
  secretKeepingText,
  sendsSecretsInTheClear,
  type EngineFacts,
} from "../src/settings/engine-logic";
import { packActions, packInstallPercent, packStatusLine, type PackStatusShown } from "../src/settings/pack-logic";
import { releaseNotesFor, releaseNoteVersions } from "../src/settings/release-notes";
import {
  cardActions,
  connectivityChips,
  cardStatusLine,
  connectivityTexts,
  failureReason,
  hardwareReason,
  isRecommended,
  stateBadge,
} from "../src/settings/runtime-logic";

describe("the byte size text", () => {
  test.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1075, "1.0 KB"], // 1.0498 stays 1.0
    [1076, "1.1 KB"], // 1.0508 rounds up
    [10239, "10.0 KB"], // 9.999 is below 10, so it keeps its decimal
    [10240, "10 KB"],
    [10752, "11 KB"], // 10.5: halves go up
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [398458880, "380 MB"],
    [1610612736, "1.5 GB"],
    [5 * 1024 ** 4, "5120 GB"], // GB is the largest unit
  ])("%d bytes read %s", (bytes, text) => {
    expect(byteSizeText(bytes)).toBe(text);
  });

  test("speeds and percentages", () => {
    expect(speedText(2048)).toBe("2.0 KB/s");
    expect(speedText(0)).toBe("-");
    expect(speedText(null)).toBe("-");
    expect(transferPercent(50, 0)).toBe(0);
    expect(transferPercent(1, 3)).toBe(33);
    expect(transferPercent(500, 100)).toBe(100);
    expect(transferPercent(null, 100)).toBe(0);
  });
});

const facts = (change: Partial<EngineFacts>): EngineFacts => ({
  preference: "local",
  pendingSwitch: null,
  localState: "ready",
  localReady: true,
  remoteConfigured: false,
  probeStatus: "not-tested",
  ...change,
});

describe("the engine rows", () => {
  test.each([
    [{}, { status: "active", badge: "当前" }],
    [{ localReady: false, localState: "starting" }, { status: "blocked", badge: "正在启动" }],
    [{ localReady: false, localState: "stopped" }, { status: "blocked", badge: "需启动" }],
    [{ localReady: false, localState: "not-installed" }, { status: "blocked", badge: "需下载" }],
    [{ localReady: false, localState: "failed" }, { status: "blocked", badge: "启动失败" }],
    [{ localReady: false, localState: "weird" }, { status: "blocked", badge: "检测中" }],
    [{ preference: "remote-api", localState: "installed" }, { status: "idle", badge: "已停止" }],
    [{ preference: "remote-api", localState: "not-installed" }, { status: "idle", badge: "未下载" }],
    [{ preference: "remote-api", localState: null }, { status: "idle", badge: "检测中" }],
    [{ preference: "remote-api", pendingSwitch: "local" as const }, { status: "idle", badge: "正在切换" }],
  ])("local row %j", (change, row) => {
    expect(localEngineRow(facts(change))).toEqual(row);
  });

  test.each([
    [{ remoteConfigured: true, probeStatus: "connected" as const }, { status: "idle", badge: "测试通过" }],
    [{ remoteConfigured: true, probeStatus: "failed" as const }, { status: "idle", badge: "测试失败" }],
    [{ remoteConfigured: true }, { status: "idle", badge: "未测试" }],
    [{}, { status: "idle", badge: "未配置" }],
    [{ preference: "remote-api", remoteConfigured: true }, { status: "active", badge: "当前" }],
    [{ preference: "remote-api" }, { status: "blocked", badge: "缺少配置" }],
    // An unknown stored preference counts as remote.
    [{ preference: "something-old" }, { status: "blocked", badge: "缺少配置" }],
    [{ pendingSwitch: "remote-api" as const }, { status: "idle", badge: "正在切换" }],
  ])("remote row %j", (change, row) => {
    expect(remoteEngineRow(facts(change))).toEqual(row);
  });
});

describe("where the secrets are kept", () => {
  test.each([
    [{ kind: "secret-service", reason: null }, false, true, "密钥服务"],
    [{ kind: "session", reason: null }, true, false, "进程内存"],
    [{ kind: "session", reason: "Cannot autolaunch D-Bus" }, false, false, "（Cannot autolaunch D-Bus）"],
  ])("%j in a browser %s", (keeping, browser, lasting, words) => {
    const note = secretKeepingText(keeping, browser);
    expect(note?.lasting).toBe(lasting);
    expect(note?.text).toContain(words);
  });
  test("nothing is said before the shell has answered", () => {
    expect(secretKeepingText(null, true)).toBeNull();
  });
});

describe("the remote service form", () => {
  const vesk = { baseUrl: "https://x", endpoint: "/e", internalToken: "t", bodyPassword: "p", timeoutMs: 1000 };
  test("missing fields in order, blanks count as missing", () => {
    const all = missingConnectionFields({ baseUrl: " ", endpoint: "", internalToken: "\t", bodyPassword: "", timeoutMs: 0 });
    expect(missingFieldsText(all)).toBe("请先填写：服务地址、接口路径、访问密钥、请求口令、超时时间。");
    expect(missingConnectionFields(vesk)).toEqual([]);
    expect(missingFieldsText([])).toBe("");
  });

  test.each([
    ["12.7", 12],
    ["0", null],
    ["-5", null],
    ["", null],
    ["abc", null],
    ["300000", 300000],
  ])("timeout input %j stores %j", (text, stored) => {
    expect(parseTimeoutInput(text)).toBe(stored);
  });

  test("probe status", () => {
    expect(probeStatus(null, null)).toBe("not-tested");
    expect(probeStatus({ ok: true }, null)).toBe("connected");
    expect(probeStatus({ ok: false }, null)).toBe("failed");
    expect(probeStatus(null, "无法连接到翻译服务。")).toBe("failed");
  });

  test.each([
    ["http://203.0.113.5:8080", "t", "", true],
    ["HTTP://translate.example.org", "", "p", true],
    ["http://127.0.0.1:8765", "t", "p", false],
    ["http://localhost:8765", "t", "p", false],
    ["http://[::1]:8765", "t", "p", false],
    ["https://translate.example.org", "t", "p", false],
    ["http://203.0.113.5:8080", "", "", false],
    ["http://127.0.0.1.evil.example", "t", "", true],
  ])("secrets to %s in the clear: %s %s → %s", (baseUrl, internalToken, bodyPassword, warned) => {
    expect(sendsSecretsInTheClear({ baseUrl, internalToken, bodyPassword })).toBe(warned);
  });
});

// Only the members the cards read.
const profile = (id: string, providerId: string, state: string, extra: Record<string, unknown> = {}) =>
  ({
    profile: { id, providerId, recommended: true },
    state,
    ...extra,
  }) as unknown as RuntimeProfileStatus;

describe("the runtime cards", () => {
  test.each([
    ["", null, "本地模型启动失败。"],
    ["/health 请求失败\n\nKestrin 本机连接诊断: Windows 无法连接 127.0.0.1。", "loopback-blocked", "Windows 拦住了本机连接，Kestrin 无法连接本地翻译服务。"],
    ["llama-server 在 45 秒内未就绪", "start-timed-out", "本地翻译服务启动后没有及时响应。"],
    ["ggml_vulkan: vk::DeviceLostError", "gpu-unavailable", "显卡 Vulkan 初始化失败，可尝试更新显卡驱动或改用 CPU 回退。"],
    ["--- sidecar log ---\n\n  model file missing  \nmore", "start-failed", "model file missing"],
    // The wording decides nothing: without the code, the first line is shown.
    ["connect to 127.0.0.1:8765 refused (timed out)", "internal", "connect to 127.0.0.1:8765 refused (timed out)"],
    ["vk:: Vulkan text in a plain message", null, "vk:: Vulkan text in a plain message"],
    ["x".repeat(300), null, `${"x".repeat(120)}...`],
  ] as [string, ErrorCode | null, string][])("failure %j with code %s reads %j", (lastError, lastErrorCode, reason) => {
    expect(failureReason(profile("p", "llama-cpp-chat-completions", "failed", { process: { lastError, lastErrorCode } }))).toBe(
      reason,
    );
  });

  test("on Linux a refused local connection does not blame Windows", () => {
    const linux = profile("p", "llama-cpp-chat-completions", "failed", {
      process: { lastError: "Failed to connect to 127.0.0.1 port 9", lastErrorCode: "loopback-blocked" },
    });
    linux.profile.platformOs = "linux";
    expect(failureReason(linux)).toBe("Kestrin 无法连接本机上的本地翻译服务，可在下方检查本机连接。");
  });

  test.each([
    // The Linux llama.cpp row names where its program goes; others say nothing.
    ["linux", "llama-cpp-chat-completions", null, { mark: "faint", text: "放到 /data/llama-server" }],
    ["linux", "vesk-lightning-contents", null, null],
    ["windows", "llama-cpp-chat-completions", null, null],
    // A failed install's reason stands first.
    ["linux", "llama-cpp-chat-completions", "下载失败", { mark: "destructive", text: "安装失败 · 下载失败" }],
  ])("a %s %s card not installed, last install failing with %j", (platformOs, providerId, failure, line) => {
    const entry = profile("p", providerId, "not-installed", {
      installPlan: { items: [{ kind: "runtime", state: "missing", message: "放到 /data/llama-server" }] },
    });
    entry.profile.platformOs = platformOs;
    expect(cardStatusLine(entry, failure)).toEqual(line);
  });

  test("the status message stands in for a missing process error", () => {
    expect(failureReason(profile("p", "x", "failed", { message: "server exited early" }))).toBe("server exited early");
  });

  test.each([
    // What a profile lacks follows from its server, whatever the check said.
    ["vesk-lightning-contents", "未检测到可用的 CUDA GPU。", "需要 NVIDIA GPU"],
    ["llama-cpp-chat-completions", "no device", "需要 Vulkan 可用显卡"],
    ["other", "", "当前设备不可用"],
    ["other", "NVIDIA Vulkan", "NVIDIA Vulkan"],
    ["other", `\n${"y".repeat(80)}`, `${"y".repeat(64)}...`],
  ])("a %s profile whose hardware says %j reads %j", (providerId, message, reason) => {
    expect(hardwareReason(profile("p", providerId, "unsupported", { hardware: { supported: false, message } }))).toBe(reason);
  });

  test("lightning with supported hardware takes the recommendation from llama.cpp", () => {
    const lightning = profile("l", "vesk-lightning-contents", "not-installed", { hardware: { supported: true } });
    const llama = profile("c", "llama-cpp-chat-completions", "ready");
    expect(isRecommended(lightning, [lightning, llama])).toBe(true);
    expect(isRecommended(llama, [lightning, llama])).toBe(false);
    const unsupported = { ...lightning, hardware: { ...lightning.hardware, supported: false } };
    expect(isRecommended(unsupported, [unsupported, llama])).toBe(false);
    expect(isRecommended(llama, [unsupported, llama])).toBe(true);
  });

  test.each([
    ["not-installed", ["install"], "未安装", "muted"],
    ["ready", ["repair", "stop"], "运行中", "accent"],
    ["stopped", ["start", "repair"], "已停止", "muted"],
    ["failed", ["start", "repair"], "失败", "destructive"],
    ["starting", ["starting"], "启动中", "accent"],
    ["unsupported", [], "不支持", "muted"],
    ["mystery", [], null, null],
  ])("state %s offers %j", (state, actions, badge, tone) => {
    expect(cardActions(state)).toEqual(actions);
    const shown = stateBadge(state);
    expect(shown?.text ?? null).toBe(badge);
    expect(shown?.tone ?? null).toBe(tone);
  });

  // Only the members the card reads; a network lists only what it names.
  const network = (known: Partial<NetworkProfile>): NetworkProfile => ({
    name: null,
    interfaceAlias: null,
    networkCategory: null,
    ipv4Connectivity: null,
    ipv6Connectivity: null,
    ...known,
  });
  const diagnostics = (change: Partial<ConnectivityDiagnostics>) =>
    ({
      targetLoopbackOk: true,
      loopbackIpv4Ok: true,
      loopbackIpv6Ok: null,
      networkProfiles: [],
      ...change,
    }) as ConnectivityDiagnostics;

  test("the connectivity card speaks of Linux on Linux", () => {
    expect(connectivityTexts(null, true).text).not.toContain("Windows");
    const linux = (change: Partial<ConnectivityDiagnostics>) => diagnostics({ platform: "linux-x86_64", ...change });
    expect(connectivityTexts(linux({})).text).toBe("本机回环连接正常。现在可以重新启动本地翻译引擎。");
    const blocked = connectivityTexts(linux({ targetLoopbackOk: false }));
    expect(blocked.title).toBe("本机连接被拦住了");
    expect(blocked.text).not.toContain("Windows");
  });

  test("the connectivity card's texts and chips", () => {
    expect(connectivityTexts(null).title).toBe("检查本机连接");
    expect(connectivityTexts(diagnostics({})).title).toBe("本机连接检查通过");
    const blocked = connectivityTexts(diagnostics({ targetLoopbackOk: false, networkProfiles: [network({ networkCategory: "Public" })] }));
    expect(blocked.title).toBe("Windows 拦住了本机连接");
    expect(blocked.text).toContain("专用网络");
    expect(connectivityChips(diagnostics({})).map((c) => c.text)).toEqual(["127.0.0.1 可连接", "::1 未检测"]);
    expect(
      connectivityChips(
        diagnostics({
          loopbackIpv4Ok: false,
          loopbackIpv6Ok: true,
          networkProfiles: [
            network({ interfaceAlias: "Wi-Fi", networkCategory: "Private" }),
            network({ name: "Lan" }),
            network({ name: "Third" }),
          ],
        }),
      ).map((c) => c.text),
    ).toEqual(["127.0.0.1 失败", "::1 可连接", "Wi-Fi: Private · Lan: Unknown"]);
  });
});

describe("the PDF pack panel", () => {
  test.each([
    [{ state: "installed" }, false, false, "已就绪", "reinstall"],
    [{ state: "unsupported", message: "no" }, false, false, "不支持", "none"],
    [{ state: "not-installed", message: "PDF 版面处理组件需要更新：…", code: "pack-needs-update" }, false, false, "需更新", "install"],
    [{ state: "not-installed", message: "尚未安装", code: "pack-needs-update" }, false, false, "需更新", "install"],
    // The code decides, not the message's wording.
    [{ state: "not-installed", message: "PDF 版面处理组件需要更新：…", code: "pack-missing" }, false, false, "未安装", "install"],
    [{ state: "not-installed" }, false, false, "未安装", "install"],
    [{ state: "installed" }, true, false, "安装中", "cancel"],
    [{ state: "installed" }, false, true, "检查中", "reinstall"],
    [null, false, false, "检查中", "install"],
  ] as [PackStatusShown | null, boolean, boolean, string, string][])(
    "status %j (installing %s, refreshing %s) shows %s with %s",
    (status, installing, refreshing, title, actions) => {
      expect(packStatusLine(status, installing, refreshing).title).toBe(title);
      expect(packActions(status, installing)).toBe(actions);
    },
  );

  test("the install percentage", () => {
    expect(packInstallPercent(null)).toBe(0);
    expect(packInstallPercent({ phase: "downloading", bytesDone: 10, bytesTotal: 0 } as InstallProgress)).toBe(0);
    expect(packInstallPercent({ phase: "downloading", bytesDone: 10, bytesTotal: 40 } as InstallProgress)).toBe(25);
    expect(packInstallPercent({ phase: "done", bytesDone: 0, bytesTotal: 0 } as InstallProgress)).toBe(100);
  });
});

describe("the PDF pack hook", () => {
  const calls: { command: string; args: Record<string, unknown> | undefined }[] = [];
  const transport = (answers: Record<string, unknown>): Transport => ({
    windowLabel: "main",
    invoke: async (command, args) => {
      calls.push({ command, args });
      const answer = answers[command];
      if (answer instanceof Error) throw answer;
      return answer ?? null;
    },
    listen: async () => () => undefined,
  });
  afterEach(() => {
    setTransport(null);
    calls.length = 0;
  });

  const rig = (answers: Record<string, unknown>, pickFile?: () => Promise<string | null>, proxy = "") => {
    setTransport(transport(answers));
    let state: PdfPackState = initialPdfPackState;
    const ops = pdfPackOperations({ proxyUrl: () => proxy, update: (change) => (state = { ...state, ...change(state) }), pickFile });
    return { ops, state: () => state };
  };

  test.each(["/tmp/packs #1/a%20b?c.tar.gz", "C:\\packs\\a.zip", "D:/p.tgz"])("an imported archive %j goes as a path", async (path) => {
    const { ops } = rig({ get_pdf2zh_status: { state: "installed" } }, async () => path);
    await ops.importFromFile();
    const install = calls.find((c) => c.command === "install_pdf2zh_pack");
    expect(install?.args).toEqual({ options: { repair: true, packPath: path, proxyUrl: "" } });
  });

  test("a relative path or a dismissed dialog installs nothing", async () => {
    expect(isAbsolutePath("packs/a.tar.gz")).toBe(false);
    const { ops } = rig({}, async () => "packs/a.tar.gz");
    await expect(ops.importFromFile()).rejects.toThrow("文件路径不是绝对路径: packs/a.tar.gz");
    const dismissed = rig({}, async () => null);
    await expect(dismissed.ops.importFromFile()).resolves.toBeUndefined();
    expect(calls.filter((c) => c.command === "install_pdf2zh_pack")).toEqual([]);
  });

  test("a failed install keeps its text and code, reloads the status and fails with the command's failure", async () => {
    const refusal = new CommandError("PDF 翻译正在进行", "busy");
    const { ops, state } = rig({ install_pdf2zh_pack: refusal, get_pdf2zh_status: { state: "installed" } }, undefined, "http://u@p:1");
    await expect(ops.install({ repair: true })).rejects.toBe(refusal);
    expect(state().lastError).toBe("PDF 翻译正在进行");
    expect(state().lastErrorCode).toBe("busy");
    expect(state().status).toEqual({ state: "installed" });
    expect(state().isInstalling).toBe(false);
    expect(calls[0].args).toEqual({ options: { repair: true, proxyUrl: "http://u@p:1" } });
    // A new install clears the old error.
    setTransport(transport({ get_pdf2zh_status: { state: "installed" } }));
    await ops.install({ repair: true });
    expect(state().lastError).toBeNull();
    expect(state().lastErrorCode).toBeNull();
  });
});

describe("the about section", () => {
  test.each([
    ["latest", "已是最新"],
    ["available", "发现新版本"],
    ["downloading", "正在处理"],
    ["ready-to-restart", "需要重启"],
    ["failed", "更新失败"],
    ["idle", "未检查"],
  ] as const)("status %s shows %s", (status, text) => {
    expect(updateBadge(status).text).toBe(text);
  });

  test("download progress text", () => {
    expect(downloadingText(0, null)).toBe("正在下载更新");
    expect(downloadingText(2048, null)).toBe("正在下载更新：2.0 KB");
    expect(downloadingText(1536, 10240)).toBe("正在下载更新：1.5 KB / 10 KB");
  });

  test("the clear notice", () => {
    expect(clearedNotice({ items: [{ label: "任务历史与缓存", deleted: false }] })).toBe("未找到需要清除的数据。");
    expect(
      clearedNotice({
        items: [
          { label: "任务历史与缓存", deleted: true },
          { label: "本地模型", deleted: false },
          { label: "初始设置状态", deleted: true },
        ],
      }),
    ).toBe("已清除：任务历史与缓存、初始设置状态。");
  });

  test("release notes: 17 versions newest first, the running one with its six highlights", () => {
    const versions = releaseNoteVersions();
    expect(versions).toHaveLength(17);
    expect(versions[0]).toBe("0.1.0-beta.24");
    expect(versions[versions.length - 1]).toBe("0.1.0-beta.7");
    expect(versions).not.toContain("0.1.0-beta.10");
    expect(releaseNotesFor("0.1.0-beta.24")?.highlights).toHaveLength(6);
    for (const version of versions) {
      const count = releaseNotesFor(version)!.highlights.length;
      expect(count).toBeGreaterThanOrEqual(3);
      expect(count).toBeLessThanOrEqual(6);
    }
    expect(releaseNotesFor("读取中")).toBeNull();
  });
});
