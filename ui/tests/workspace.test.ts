import { afterEach, describe, expect, test } from "vitest";
import {
  blockingReason,
  committedPage,
  exportOffered,
  formatElapsed,
  isComplete,
  pagesWord,
  phaseLabel,
  rangeFieldText,
  selectionBadge,
  type ToolbarFacts,
} from "../src/workspace/toolbar-logic";
import {
  activePdfPagesText,
  effectiveSourceLang,
  effectiveTargetLang,
  importRoad,
  runtimeFacts,
  RUNTIME_NOT_INSTALLED,
  RUNTIME_STATUS_UNKNOWN,
  RUNTIME_STOPPED,
  sourceEditText,
  runEndedCancelled,
  startFailureText,
  engineBlockedText,
  translationExportBlocker,
} from "../src/workspace/workspace-logic";
import { createAppStore, defaultSettings, defaultVesk } from "../src/store/app-store";
import type { ErrorCode, KestrinBlock, KestrinJobBundle, ManagedRuntimeStatus, PdfTranslationRun } from "../src/lib/types";
import { setTransport } from "../src/lib/transport";
import { loadJobList } from "../src/shell/job-list";

const facts = (over: Partial<ToolbarFacts> = {}): ToolbarFacts => ({
  isPdf: false,
  translationFile: null,
  sourceLang: "en",
  targetLang: "zh-CN",
  selectedPageCount: 0,
  busyElsewhere: false,
  runtimeUnavailable: false,
  pdfEngineUnavailable: false,
  pdfEngineWarming: false,
  ...over,
});

describe("the toolbar's main action", () => {
  test.each([
    ["equal languages win over every other reason", facts({ sourceLang: "zh-CN", busyElsewhere: true, runtimeUnavailable: true }), "原文与译文语言不能相同"],
    ["only the first blocks of the job in", facts({ jobLoading: true, busyElsewhere: true }), "文档仍在载入"],
    ["another file translating", facts({ busyElsewhere: true, runtimeUnavailable: true }), "另一个文件正在翻译"],
    ["runtime with its message", facts({ runtimeUnavailable: true, runtimeUnavailableMessage: "坏了" }), "坏了"],
    ["runtime without a message", facts({ runtimeUnavailable: true }), "本地翻译模型尚未就绪"],
    ["PDF engine missing", facts({ isPdf: true, pdfEngineUnavailable: true, selectedPageCount: 1 }), "PDF 组件未安装，请在设置中安装后再翻译。"],
    ["PDF engine warming", facts({ isPdf: true, pdfEngineWarming: true, selectedPageCount: 1 }), "PDF 引擎预热中，请稍候"],
    ["PDF without pages", facts({ isPdf: true }), "请选择页面"],
    ["a text job is free", facts({ pdfEngineUnavailable: true }), null],
  ])("%s", (_what, f, reason) => {
    expect(blockingReason(f)).toBe(reason);
  });

  test("complete and export follow the translation file", () => {
    const file = { status: "translated", segmentCount: 10, completedSegments: 10 };
    expect(isComplete(facts({ translationFile: file }))).toBe(true);
    expect(isComplete(facts({ translationFile: { ...file, completedSegments: 9 } }))).toBe(false);
    expect(isComplete(facts({ isPdf: true, translationFile: { ...file, status: "partial" } }))).toBe(false);
    expect(exportOffered(facts({ translationFile: { ...file, completedSegments: 0 } }))).toBe(false);
    expect(exportOffered(facts({ isPdf: true, translationFile: { ...file, completedSegments: 0 } }))).toBe(true);
    expect(exportOffered(facts())).toBe(false);
  });

  test.each([
    [[], 120, "页面", "未选择页面 · 共 120 页"],
    [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 120, "第 1-10 页", "第 1-10 页 · 共 120 页"],
    [Array.from({ length: 120 }, (_, i) => i + 1), 120, "全部 120 页", "全部 120 页"],
    [[1], 0, "页面", "等待页数"],
  ])("pages %j of %i", (pages, count, word, badge) => {
    expect(pagesWord(pages, count)).toBe(word);
    expect(selectionBadge(pages, count)).toBe(badge);
  });

  test.each([
    ["12", 120, 12],
    ["999", 120, 120],
    ["", 120, 1],
    ["5", 0, null],
  ])("page field %j on %i pages", (text, count, page) => {
    expect(committedPage(text, count)).toBe(page);
  });

  test.each([
    // The typed text stays while it names the selection, in whatever form.
    ["2-4", [2, 3, 4], "2-4"],
    ["4,2,3", [2, 3, 4], "4,2,3"],
    // A selection made elsewhere replaces it.
    ["2-4", [5, 6, 7], "5-7"],
    ["", [1, 2, 3, 9], "1-3,9"],
    ["2-4", [], ""],
    // Pages past the end are not the document's.
    ["1-200", [1, 2, 3, 4, 5, 6, 7, 8, 9, 10], "1-10"],
  ])("the range field %j with pages %j reads %j", (text, selected, shown) => {
    expect(rangeFieldText(text, selected, 10)).toBe(shown);
  });

  test("phase labels and elapsed time", () => {
    expect(phaseLabel("render")).toBe("生成 PDF");
    expect(phaseLabel("odd")).toBe("odd");
    expect(formatElapsed((2 * 3600 + 5 * 60 + 7) * 1000)).toBe("125:07");
    expect(formatElapsed(-5)).toBe("00:00");
  });
});

describe("the workspace's rules", () => {
  test.each([
    [null, null, "本地模型启动失败，请到设置页修复本地运行时。"],
    [" ", "start-failed", "本地模型启动失败，请到设置页修复本地运行时。"],
    ["connect to 127.0.0.1 refused", "loopback-blocked", "Windows 拦住了本机连接，请到设置页点击“修复连接并重试”。"],
    ["health check", "start-timed-out", "本地模型启动后没有响应，请到设置页检查本地运行时。"],
    ["exit status 3", "start-failed", "本地模型启动失败，请到设置页检查本地运行时。"],
    // The wording decides nothing: without a code these are plain failures.
    ["connect to 127.0.0.1 refused", null, "本地模型启动失败，请到设置页检查本地运行时。"],
    ["模型在 45 秒内未就绪 (timed out)", "internal", "本地模型启动失败，请到设置页检查本地运行时。"],
  ] as [string | null, ErrorCode | null, string][])("start failure %j with code %s", (error, code, text) => {
    expect(startFailureText(error, code)).toBe(text);
  });

  test.each([
    ["failed", "cancelled", true],
    ["failed", "internal", false],
    ["failed", null, false],
    ["failed", undefined, false],
  ] as const)("a run %s with code %s ended by a cancellation: %s", (state, lastErrorCode, cancelled) => {
    expect(runEndedCancelled({ state, lastError: "已取消 PDF 翻译。", lastErrorCode } as PdfTranslationRun)).toBe(cancelled);
  });

  test.each([
    ["no pack at all", { state: "not-installed", message: "尚未安装 PDF 版面处理组件。请先在设置中安装，或点击 PDF 翻译时自动准备。", paths: { bin: null } }, "未装"],
    ["a pack without its model", { state: "not-installed", message: "PDF 版面处理组件需要更新", paths: { bin: "/p/bin/pdf2zh" } }, "PDF 版面处理组件需要更新"],
    ["no pack status yet", null, "未装"],
  ])("the disabled PDF button's tooltip with %s", (_what, pack, text) => {
    expect(engineBlockedText(pack, null, "未装")).toBe(text);
  });

  test("a refused local connection on Linux names no Windows and no repair button", () => {
    expect(startFailureText("Failed to connect to 127.0.0.1 port 9", "loopback-blocked", true)).toBe(
      "Kestrin 无法连接本机上的本地翻译服务，请到设置页检查本机连接和本地运行时。",
    );
  });

  test.each([
    ["/a/b/notes.TXT", "document"],
    ["/a/Report.PDF", "document"],
    ["/a/x.markdown", "document"],
    ["/a/folder", "project"],
    ["/a/letter.docx", "project"],
    ["/a.b/folder", "project"],
  ])("a dropped %s imports as a %s", (path, road) => {
    expect(importRoad(path)).toBe(road);
  });

  test("source language: auto and empty read as English", () => {
    expect(effectiveSourceLang({ sourceLang: "auto", targetLang: "zh-CN" }, null)).toBe("en");
    expect(effectiveSourceLang(undefined, { sourceLang: null })).toBe("en");
    expect(effectiveSourceLang(undefined, { sourceLang: "zh-CN" })).toBe("zh-CN");
  });

  test("the runtime as the toolbar sees it", () => {
    // Only the members the toolbar reads.
    const status = (state: string, extra: Record<string, unknown> = {}) =>
      ({
        profileStatuses: [
          { profile: { id: "p", providerId: "llama-cpp-chat-completions" }, state, process: { baseUrl: "http://127.0.0.1:9" }, ...extra },
        ],
      }) as unknown as ManagedRuntimeStatus;
    const local = defaultVesk();
    expect(runtimeFacts(local, status("ready"))).toMatchObject({
      ready: true,
      unavailable: false,
      provider: { id: "llama-cpp-chat-completions", baseUrl: "http://127.0.0.1:9" },
    });
    const remote = { ...local, providerPreference: "remote-api" };
    expect(runtimeFacts(remote, null)).toMatchObject({ unavailable: false, provider: { id: "vesk-lightning-contents" } });
  });

  // Only a runtime something is starting (or about to start) spins; every
  // other state says what the user has to do, so the toolbar never waits on
  // a runtime that nothing will start.
  test.each([
    ["status not read yet", null, null, true, null],
    ["status could not be read", null, "boom", false, RUNTIME_STATUS_UNKNOWN],
    ["starting", "starting", null, true, null],
    ["installed, the layout starts it", "installed", null, true, null],
    ["ready without an address yet", "ready-no-url", null, true, null],
    ["not installed", "not-installed", null, false, RUNTIME_NOT_INSTALLED],
    ["stopped", "stopped", null, false, RUNTIME_STOPPED],
    ["failed", "failed", null, false, "本地模型启动后没有响应，请到设置页检查本地运行时。"],
    ["unsupported", "unsupported", null, false, "需要 NVIDIA 显卡"],
    ["unsupported, no profile entries", "unsupported-top", null, false, "需要 NVIDIA 显卡"],
  ])("local runtime %s", (_what, state, statusError, starting, message) => {
    let status: ManagedRuntimeStatus | null = null;
    if (state === "unsupported-top") {
      status = { state: "unsupported", message: "需要 NVIDIA 显卡", profileStatuses: [] } as unknown as ManagedRuntimeStatus;
    } else if (state !== null) {
      const entry: Record<string, unknown> = {
        profile: { id: "p", providerId: "llama-cpp-chat-completions" },
        state: state === "ready-no-url" ? "ready" : state,
        process:
          state === "failed"
            ? { baseUrl: null, lastError: "server timed out", lastErrorCode: "start-timed-out" }
            : { baseUrl: null },
        message: state === "unsupported" ? "需要 NVIDIA 显卡" : "本地 VESK 运行时尚未就绪，请检查缺失项。",
      };
      status = { profileStatuses: [entry] } as unknown as ManagedRuntimeStatus;
    }
    const facts = runtimeFacts(defaultVesk(), status, statusError);
    expect(facts).toMatchObject({ ready: false, unavailable: true, starting, message });
    if (state === "failed") expect(facts.detail).toBe("server timed out");
    if (state === "not-installed") expect(facts.detail).toContain("llama-server");
  });

  test.each([
    ["every segment done or edited", [["done", "Hallo"], ["edited", "Welt"], ["skipped", ""]], null],
    ["only skipped segments", [["skipped", ""]], "当前译文文件没有可导出的译文。"],
    ["no segments", [], "当前译文文件没有可导出的译文。"],
    ["a segment still pending", [["done", "Hallo"], ["pending", null]], "当前译文文件还没有完成翻译，不能导出。"],
    ["a failed segment", [["failed", null], ["done", "x"]], "当前译文文件还没有完成翻译，不能导出。"],
    ["a done segment without text", [["done", "  "], ["done", "x"]], "当前译文文件存在空译文，不能导出。"],
  ])("export of a translation file: %s", (_what, rows, blocker) => {
    const segments = (rows as [string, string | null][]).map(([status, translatedText], i) => ({
      sourceSegmentId: `s${i}`,
      status,
      translatedText,
    }));
    expect(translationExportBlocker(segments)).toBe(blocker);
  });

  test("the source editor joins a file's blocks in order", () => {
    const blocks = [
      { id: "b", order: 2, sourceText: "Two", shouldTranslate: true },
      { id: "a", order: 1, sourceText: "One", shouldTranslate: true },
      { id: "c", order: 0, sourceText: "Other", shouldTranslate: true, fileId: "file-2" },
    ] as KestrinBlock[];
    expect(sourceEditText(blocks, "file-1")).toBe("One\n\nTwo");
  });

  test("a PDF run's pages come from its target id", () => {
    expect(activePdfPagesText(["pdf-pages:1-3,5"])).toBe("1-3,5");
    expect(activePdfPagesText(["seg-1"])).toBeNull();
  });
});

describe("dropped paths", () => {
  test("a folder and an upper-case PDF import in order; a failure does not stop the rest", async () => {
    const { setTransport } = await import("../src/lib/transport");
    const { importDroppedPaths } = await import("../src/workspace/workspace-logic");
    const calls: string[] = [];
    setTransport({
      windowLabel: "main",
      async invoke(command, args = {}) {
        calls.push(`${command} ${String(args.path)}`);
        if (String(args.path).endsWith(".docx")) throw "不支持的文件";
        return { job: { id: String(args.path) } };
      },
      async listen() {
        return () => undefined;
      },
    });
    const imported: string[] = [];
    const failures: string[] = [];
    await importDroppedPaths(
      ["/d/folder", "/d/letter.docx", "/d/Report.PDF"],
      (bundle) => imported.push(bundle.job.id),
      (text) => failures.push(text),
    );
    setTransport(null);
    expect(calls).toEqual([
      "import_kestrin_project_from_directory /d/folder",
      "import_kestrin_project_from_directory /d/letter.docx",
      "import_kestrin_document_from_path /d/Report.PDF",
    ]);
    expect(imported).toEqual(["/d/folder", "/d/Report.PDF"]);
    expect(failures).toEqual(["不支持的文件"]);
  });
});

describe("the language pair a job opens with", () => {
  const welcome = { sourceLang: "zh-CN", targetLang: "en" };
  test.each([
    ["an imported job takes the default target", undefined, "en", "zh-CN", "zh-CN"],
    ["the welcome job, in the default target's language, takes its own", undefined, welcome.sourceLang, welcome.targetLang, "en"],
    ["the pair the user picked wins", { sourceLang: "zh-CN", targetLang: "ja" }, "zh-CN", "en", "ja"],
    ["a job without a target of its own keeps the default", undefined, "zh-CN", undefined, "zh-CN"],
  ])("%s", (_what, langs, documentSource, jobTarget, target) => {
    const source = effectiveSourceLang(langs, { sourceLang: documentSource });
    expect(effectiveTargetLang(langs, "zh-CN", source, { targetLang: jobTarget })).toBe(target);
  });
});

describe("the welcome job made when the job list is empty", () => {
  // The back end's welcome job: Chinese text, made to be translated into English.
  // Only the members the job list reads.
  const welcome = {
    schemaVersion: 1,
    job: { id: "job-welcome", filename: "欢迎使用 Kestrin.md", format: "markdown", status: "ready", createdAt: "1", updatedAt: "1", targetLang: "en" },
    document: {
      id: "document-job-welcome",
      filename: "欢迎使用 Kestrin.md",
      format: "markdown",
      sourceLang: "zh-CN",
      targetLang: "en",
      files: [{ id: "file-1", filename: "欢迎使用 Kestrin.md", relativePath: "欢迎使用 Kestrin.md", format: "markdown", sourceLang: "zh-CN", targetLang: "en" }],
    },
    segments: [],
    translationFiles: [],
    translationRevisions: [],
  } as unknown as KestrinJobBundle;

  afterEach(() => setTransport(null));

  test("a first start opens it from Chinese into English, ready to translate", async () => {
    const calls: string[] = [];
    setTransport({
      windowLabel: "main",
      async invoke(command) {
        calls.push(command);
        if (command === "list_kestrin_jobs") return [];
        if (command === "create_welcome_document") return welcome;
        throw `unexpected ${command}`;
      },
      async listen() {
        return () => undefined;
      },
    });
    const store = createAppStore(defaultSettings());
    await loadJobList(store);
    expect(calls).toEqual(["list_kestrin_jobs", "create_welcome_document"]);
    // The pair as the workspace derives it for the toolbar.
    const state = store.getState();
    expect(state.activeJobId).toBe("job-welcome");
    const langs = state.langByJobId["job-welcome"];
    const job = state.jobs.find((entry) => entry.id === state.activeJobId) ?? null;
    const source = effectiveSourceLang(langs, state.activeDocument);
    const target = effectiveTargetLang(langs, state.defaultTargetLang, source, job);
    expect([source, target]).toEqual(["zh-CN", "en"]);
    expect(blockingReason(facts({ sourceLang: source, targetLang: target }))).toBeNull();
  });
});
