import { afterEach, describe, expect, test } from "vitest";
import { setTransport, type Transport } from "../src/lib/transport";
import { engineReady, failedRunText, fileProgressPercent, runRequest, runTargets, runTranslation, type RunOptions } from "../src/lib/run-client";
import { connectionRequest } from "../src/lib/provider";
import { runtimeOperations } from "../src/store/runtime-hook";
import { createAppStore } from "../src/store/app-store";
import type { KestrinTranslationFile, Segment, TranslationSegment } from "../src/lib/types";

interface Call {
  command: string;
  args: Record<string, unknown>;
}

// A back end whose run status is read from a script of answers, one per poll.
function fakeBackend(script: (Record<string, unknown> | Error)[], startOutcome: Promise<unknown> = new Promise(() => {})) {
  const calls: Call[] = [];
  let poll = 0;
  const transport: Transport = {
    windowLabel: "main",
    async invoke(command, args = {}) {
      calls.push({ command, args });
      if (command.startsWith("start_vesk")) return startOutcome;
      if (command === "get_vesk_translation_run_status") {
        const answer = script[Math.min(poll, script.length - 1)];
        poll += 1;
        if (answer instanceof Error) throw answer.message;
        return { completedSegmentIds: [], failedSegmentIds: [], ...answer };
      }
      return null;
    },
    async listen() {
      return () => undefined;
    },
  };
  setTransport(transport);
  return calls;
}

afterEach(() => setTransport(null));

const noWait = () => Promise.resolve();
const file = { id: "tf-1", sourceFileId: "file-1", targetLang: "zh-CN", status: "pending", updatedAt: "1" } as KestrinTranslationFile;
const request = {
  baseUrl: "https://remote.example",
  endpoint: "/v1/batch/completions",
  internalToken: "tok",
  bodyPassword: "pw",
  timeoutMs: 1000,
  providerPreference: "remote-api",
  sourceLang: "en",
  targetLang: "zh-CN",
};
const options = (over: Partial<RunOptions> = {}): RunOptions => ({
  jobId: "job-1",
  translationFile: file,
  targets: [
    { id: "s1", order: 0, sourceText: "a" },
    { id: "s2", order: 1, sourceText: "b" },
  ],
  request,
  batchSize: 100,
  sleep: noWait,
  ...over,
});

describe("the run client", () => {
  test("no targets: noop and no command", async () => {
    const calls = fakeBackend([]);
    expect(await runTranslation(options({ targets: [] }))).toBe("noop");
    expect(calls).toEqual([]);
  });

  test.each([
    ["completed", "completed"],
    ["failed", "failed"],
    ["cancelled", "stopped"],
  ])("a run ending %s resolves %s once the start command has settled", async (state, outcome) => {
    fakeBackend([{ state: "running" }, { state }], Promise.resolve(null));
    expect(await runTranslation(options())).toBe(outcome);
  });

  test("a failed run hands on the back end's cause, which the view shows after its advice", async () => {
    fakeBackend([{ state: "running" }, { state: "failed", message: "Failed to connect to 127.0.0.1 port 9" }], Promise.resolve(null));
    const causes: string[] = [];
    expect(await runTranslation(options({ onRunFailed: (message) => causes.push(message) }))).toBe("failed");
    expect(causes).toEqual(["Failed to connect to 127.0.0.1 port 9"]);
    expect(failedRunText(causes[0])).toBe("翻译失败，请检查 API 配置或网络。原因：Failed to connect to 127.0.0.1 port 9");
    expect(failedRunText(null)).toBe("翻译失败，请检查 API 配置或网络。");
  });

  test("each segment is reported once, however many polls list it", async () => {
    fakeBackend(
      [
        { state: "running", completedSegmentIds: ["s1"] },
        { state: "running", completedSegmentIds: ["s1"], failedSegmentIds: ["s2"] },
        { state: "completed", completedSegmentIds: ["s1"], failedSegmentIds: ["s2"] },
      ],
      Promise.resolve(null),
    );
    const done: string[][] = [];
    const failed: string[][] = [];
    await runTranslation(options({ onBatchCompleted: (ids) => done.push(ids), onBatchFailed: (ids) => failed.push(ids) }));
    expect(done).toEqual([["s1"]]);
    expect(failed).toEqual([["s2"]]);
  });

  test("the lightning request carries the remote settings; batch chat carries none of them", async () => {
    let calls = fakeBackend([{ state: "completed" }], Promise.resolve(null));
    await runTranslation(options());
    expect(calls[0].command).toBe("start_vesk_translation_run");
    expect(calls[0].args.request).toMatchObject({
      baseUrl: "https://remote.example",
      endpoint: "/v1/batch/completions",
      internalToken: "tok",
      bodyPassword: "pw",
      sourceSegmentIds: ["s1", "s2"],
      translationFileId: "tf-1",
      batchSize: 100,
    });
    expect(String((calls[0].args.request as { runId: string }).runId)).toMatch(/^run-\d+-[0-9a-z]{1,6}$/);

    calls = fakeBackend([{ state: "completed" }], Promise.resolve(null));
    await runTranslation(options({ provider: { id: "vesk-mobile-batch-chat", baseUrl: "http://127.0.0.1:7", timeoutMs: 5 }, batchSize: 16 }));
    expect(calls[0].command).toBe("start_vesk_mobile_batch_chat_run");
    expect(calls[0].args.request).not.toHaveProperty("internalToken");

    calls = fakeBackend([{ state: "completed" }], Promise.resolve(null));
    await runTranslation(options({ provider: { id: "llama-cpp-chat-completions", baseUrl: "http://127.0.0.1:7", timeoutMs: 5 } }));
    expect(calls[0].command).toBe("start_vesk_llama_cpp_chat_run");
  });

  test("a stop cancels at once and on every poll still running, not while cancelling", async () => {
    let stop!: () => void;
    const stopped = new Promise<void>((resolve) => {
      stop = resolve;
    });
    const calls = fakeBackend([
      { state: "running" },
      { state: "running" },
      { state: "running" },
      { state: "cancelling" },
      { state: "cancelled" },
    ], Promise.resolve(null));
    let polls = 0;
    const outcome = await runTranslation(
      options({
        cancelPromise: stopped,
        sleep: async () => {
          polls += 1;
          if (polls === 1) stop();
          await new Promise((resolve) => setTimeout(resolve, 0));
        },
      }),
    );
    expect(outcome).toBe("stopped");
    const cancels = calls.filter((call) => call.command === "cancel_vesk_translation_run");
    // Once for the stop itself, then on the two later polls that read "running".
    expect(cancels.length).toBe(3);
  });

  test("four failed status reads are retried; a fifth fails the run", async () => {
    fakeBackend([new Error("翻译运行不存在。"), new Error("x"), new Error("x"), new Error("x"), { state: "completed" }], Promise.resolve(null));
    expect(await runTranslation(options())).toBe("completed");
    fakeBackend([new Error("a"), new Error("b"), new Error("c"), new Error("d"), new Error("fifth")], Promise.resolve(null));
    await expect(runTranslation(options())).rejects.toBe("fifth");
  });

  test("a run not yet registered while its start is pending is waited for, however many polls that takes", async () => {
    const notYet = Array.from({ length: 12 }, () => new Error("翻译运行不存在。"));
    let answer: (value: unknown) => void = () => undefined;
    fakeBackend([...notYet, { state: "completed" }], new Promise((resolve) => (answer = resolve)));
    let sleeps = 0;
    // The start answers when its run has ended, here just before the last poll.
    const sleep = async () => {
      sleeps += 1;
      if (sleeps === notYet.length) answer(null);
    };
    expect(await runTranslation(options({ sleep }))).toBe("completed");
  });

  test("a start that fails before its run is registered fails the run with the start's message", async () => {
    let refuse: (reason: unknown) => void = () => undefined;
    fakeBackend([new Error("翻译运行不存在。")], new Promise((_, reject) => (refuse = reject)));
    let sleeps = 0;
    const sleep = async () => {
      sleeps += 1;
      if (sleeps === 8) refuse("该译文文件正在翻译");
    };
    await expect(runTranslation(options({ sleep }))).rejects.toBe("该译文文件正在翻译");
  });

  test("a failed start command fails the run with its message", async () => {
    fakeBackend([{ state: "running" }], Promise.reject("该译文文件正在翻译"));
    await expect(runTranslation(options())).rejects.toBe("该译文文件正在翻译");
  });
});

describe("the request a view builds from the settings", () => {
  // The store's connection settings, with the fields no request carries.
  const vesk = {
    baseUrl: "https://remote.example",
    endpoint: "/v1/batch/completions",
    internalToken: "tok",
    bodyPassword: "pw",
    timeoutMs: 1000,
    mode: "balanced" as const,
    providerPreference: "remote-api",
    managedRuntimeProfileId: "linux-x64-llamacpp-vulkan",
  };

  test("takes the connection field by field and the language pair as the view decided it", () => {
    expect(connectionRequest(vesk)).toEqual({
      baseUrl: "https://remote.example",
      endpoint: "/v1/batch/completions",
      internalToken: "tok",
      bodyPassword: "pw",
      timeoutMs: 1000,
    });
    expect(runRequest(vesk, "zh-CN", "en")).toEqual({ ...connectionRequest(vesk), providerPreference: "remote-api", sourceLang: "zh-CN", targetLang: "en" });
    expect(runRequest(vesk, "", "ja")).toMatchObject({ sourceLang: "", targetLang: "ja" });
  });

  test("without a chosen provider, the run goes to the remote service it names, in its language pair", async () => {
    const calls = fakeBackend([{ state: "completed" }], Promise.resolve(null));
    await runTranslation(options({ request: runRequest(vesk, "zh-CN", "en") }));
    expect(calls[0].command).toBe("start_vesk_translation_run");
    expect(calls[0].args.request).toMatchObject({ ...connectionRequest(vesk), sourceLang: "zh-CN", targetLang: "en" });
    expect(calls[0].args.request).not.toHaveProperty("managedRuntimeProfileId");
    expect(calls[0].args.request).not.toHaveProperty("mode");
  });
});

describe("run targets", () => {
  const sources: Segment[] = [
    { id: "c", order: 3, sourceText: "three", status: "pending" } as Segment,
    { id: "a", order: 1, sourceText: "one", status: "pending" } as Segment,
    { id: "blank", order: 2, sourceText: "  ", status: "pending" } as Segment,
    { id: "skip", order: 4, sourceText: "x", status: "skipped" } as Segment,
    { id: "lost", order: 5, sourceText: "no translation", status: "pending" } as Segment,
    { id: "done", order: 6, sourceText: "done", status: "done" } as Segment,
  ];
  const translations: TranslationSegment[] = [
    { sourceSegmentId: "a", status: "pending" } as TranslationSegment,
    { sourceSegmentId: "c", status: "failed" } as TranslationSegment,
    { sourceSegmentId: "done", status: "done" } as TranslationSegment,
  ];
  test("a first translation takes pending and failed segments in order", () => {
    expect(runTargets(sources, translations, ["pending", "failed"]).map((t) => t.id)).toEqual(["a", "c"]);
  });
  test("a re-translation takes every translatable segment, also without a translation", () => {
    expect(runTargets(sources, translations, "all").map((t) => t.id)).toEqual(["a", "c", "lost", "done"]);
  });
});

test("engine readiness and file progress", () => {
  const remote = { ...request };
  expect(engineReady(remote, false)).toBe(true);
  expect(engineReady({ ...remote, bodyPassword: " " }, false)).toBe(false);
  expect(engineReady({ ...remote, providerPreference: "local" }, true)).toBe(true);
  expect(engineReady({ ...remote, providerPreference: "local", timeoutMs: 0 }, true)).toBe(false);
  expect(fileProgressPercent({ segmentCount: 3, completedSegments: 1 })).toBe(33);
  expect(fileProgressPercent({ segmentCount: 0, completedSegments: 1 })).toBe(0);
  expect(fileProgressPercent({ segmentCount: 2, completedSegments: 5 })).toBe(100);
});

describe("the runtime hook's operations", () => {
  test("start asks for the chosen profile, refreshes the status and never throws", async () => {
    const calls: Call[] = [];
    let fail = false;
    setTransport({
      windowLabel: "main",
      async invoke(command, args = {}) {
        calls.push({ command, args });
        if (fail && command === "start_managed_vesk_runtime") throw "端口被占用";
        if (command === "get_managed_vesk_runtime_status") {
          return { profileStatuses: [{ profile: { id: "linux-x64-llamacpp-vulkan", providerId: "llama-cpp-chat-completions" }, state: "ready" }] };
        }
        return { ok: true };
      },
      async listen() {
        return () => undefined;
      },
    });
    const store = createAppStore();
    const busy: string[] = [];
    const ops = runtimeOperations(store, (flag, on) => busy.push(`${flag}:${on}`));
    await ops.refreshStatus();
    expect(await ops.start()).toEqual({ ok: true });
    expect(calls.find((c) => c.command === "start_managed_vesk_runtime")?.args).toEqual({ profileId: "linux-x64-llamacpp-vulkan" });
    expect(busy).toContain("isStarting:true");
    expect(busy[busy.length - 1]).toBe("isStarting:false");
    fail = true;
    expect(await ops.start()).toBeUndefined();
    expect(store.getState().managedRuntime.lastError).toBe("端口被占用");
    expect(await ops.stop()).toBe(true);
    expect(store.getState().managedRuntime.lastError).toBeNull();
  });

  test("an install sends every option it is given, and the defaults for the rest", async () => {
    const calls: Call[] = [];
    setTransport({
      windowLabel: "main",
      async invoke(command, args = {}) {
        calls.push({ command, args });
        return command === "get_managed_vesk_runtime_status" ? { profileStatuses: [] } : { ready: true };
      },
      async listen() {
        return () => undefined;
      },
    });
    const store = createAppStore();
    const ops = runtimeOperations(store, () => undefined);
    const pack = { runtimePackPath: "/tmp/runtime.tar.zst", runtimePackSha256: "ab".repeat(32), runtimePackSizeBytes: 42 };
    await ops.install({ profileId: "linux-x64-llamacpp-vulkan", ...pack });
    await ops.install({ profileId: "p2", repair: true, proxyUrl: "http://127.0.0.1:3128" });
    const sent = calls.filter((c) => c.command === "install_managed_vesk_runtime").map((c) => c.args.options);
    expect(sent).toEqual([
      { profileId: "linux-x64-llamacpp-vulkan", repair: false, proxyUrl: "", ...pack },
      { profileId: "p2", repair: true, proxyUrl: "http://127.0.0.1:3128" },
    ]);
  });
});
