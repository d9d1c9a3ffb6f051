// A command's rejection reaches the page as a CommandError with the back end's
// message and code, over the desktop window's bridge and over the loopback
// transport alike; the page decides by the code, never by the wording.
import { afterEach, describe, expect, test, vi } from "vitest";
import { CommandError, failureCode, failureText, isCancellation, loadKestrinJob } from "../src/lib/commands";
import { setTransport } from "../src/lib/transport";

type Reply = Record<string, unknown>;

const originalWindow = (globalThis as { window?: unknown }).window;
afterEach(() => {
  setTransport(null);
  (globalThis as { window?: unknown }).window = originalWindow;
  vi.unstubAllGlobals();
});

// The desktop window: the page posts the request and the shell answers text.
function desktopWindow(reply: Reply) {
  (globalThis as { window?: unknown }).window = {
    webkit: { messageHandlers: { kestrin: { postMessage: async () => JSON.stringify(reply) } } },
  };
}

// The loopback transport: the back end answers a rejection with status 500.
function browserTab(reply: Reply) {
  (globalThis as { window?: unknown }).window = { location: { pathname: "/token/", search: "" } };
  vi.stubGlobal(
    "fetch",
    async () => new Response(JSON.stringify(reply), { status: 500, headers: { "Content-Type": "application/json" } }),
  );
}

async function rejection(): Promise<unknown> {
  try {
    await loadKestrinJob("job-1");
  } catch (failure) {
    return failure;
  }
  throw new Error("the command resolved");
}

describe.each([
  ["the desktop window", desktopWindow],
  ["the loopback transport", browserTab],
])("a rejection over %s", (_name, carry) => {
  test.each([
    [{ err: "项目不存在。", code: "not-found" }, "not-found"],
    [{ err: "已取消 PDF 翻译。", code: "cancelled" }, "cancelled"],
    [{ err: "同时进行的操作太多，请稍后再试。", code: "busy" }, "busy"],
    // An answer without a code is a failure of no particular kind.
    [{ err: "已取消" }, "internal"],
  ])("%j carries code %s and its message unchanged", async (reply, code) => {
    carry(reply);
    const failure = await rejection();
    expect(failure).toBeInstanceOf(CommandError);
    expect(failureCode(failure)).toBe(code);
    expect(failureText(failure, "fallback")).toBe(reply.err);
  });
});

describe("a cancellation", () => {
  test.each([
    [new CommandError("已取消 PDF 翻译。", "cancelled"), true],
    [new CommandError("安装已取消。", "cancelled"), true],
    // Only the code says so: a message that mentions a cancellation is an
    // error to show, and so is anything that is no command's rejection.
    [new CommandError("服务端已取消这个批次，请重试。", "internal"), false],
    [new CommandError("translation stopped", "busy"), false],
    ["已取消", false],
    [new Error("已取消"), false],
    [null, false],
  ])("%j is a cancellation: %s", (failure, cancelled) => {
    expect(isCancellation(failure)).toBe(cancelled);
  });
});
