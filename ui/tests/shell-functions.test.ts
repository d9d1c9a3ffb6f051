import { afterEach, expect, test } from "vitest";
import { setTransport, transport } from "../src/lib/transport";
import {
  appVersion,
  checkForUpdate,
  credentialKeeping,
  deleteCredential,
  downloadAndInstallUpdate,
  exitProcess,
  isWindowMaximized,
  minimizeWindow,
  openDialog,
  openPreviewWindow,
  readCredential,
  restartProcess,
  setWindowTheme,
  setWindowTitle,
  startDraggingWindow,
  startResizeDraggingWindow,
  toggleMaximizeWindow,
  writeCredential,
} from "../src/lib/shell";

// The desktop window's page: every message it posts to the shell, as the
// shell reads it, answered with `answer`.
function desktopPage(answer: unknown = null) {
  const sent: unknown[] = [];
  const page = {
    webkit: {
      messageHandlers: {
        kestrin: {
          postMessage: async (message: string) => {
            sent.push(JSON.parse(message));
            return JSON.stringify({ ok: answer });
          },
        },
      },
    },
  } as unknown as Window;
  (globalThis as { window?: Window }).window = page;
  setTransport(null);
  transport();
  return sent;
}

afterEach(() => {
  setTransport(null);
  delete (globalThis as { window?: Window }).window;
});

const update = { version: "0.2.0", currentVersion: "0.1.0", date: null, body: null };

// What the views call, and the shell function with the arguments it must
// reach the shell as: the names and keys the shell's table declares.
test.each([
  ["minimize", () => minimizeWindow(), "plugin:window|minimize", {}],
  ["toggle maximize", () => toggleMaximizeWindow(), "plugin:window|toggle_maximize", {}],
  ["start dragging", () => startDraggingWindow(), "plugin:window|start_dragging", {}],
  ["resize from an edge", () => startResizeDraggingWindow("NorthWest"), "plugin:window|start_resize_dragging", { direction: "NorthWest" }],
  ["is maximized", () => isWindowMaximized(), "plugin:window|is_maximized", {}],
  ["the desktop's own theme", () => setWindowTheme(null), "plugin:window|set_theme", { theme: null }],
  ["a title", () => setWindowTitle("译文 · notes.txt"), "plugin:window|set_title", { title: "译文 · notes.txt" }],
  ["exit", () => exitProcess(), "plugin:process|exit", { code: 0 }],
  ["restart", () => restartProcess(), "plugin:process|restart", {}],
  ["version", () => appVersion(), "plugin:app|version", {}],
  [
    "an open dialog with a filter",
    () => openDialog({ title: "选择 PDF 组件包", filters: [{ name: "PDF 组件包", extensions: ["zip"] }] }),
    "plugin:dialog|open",
    { title: "选择 PDF 组件包", filters: [{ name: "PDF 组件包", extensions: ["zip"] }] },
  ],
  ["a folder dialog", () => openDialog({ directory: true }), "plugin:dialog|open", { directory: true }],
  ["an update check without a proxy", () => checkForUpdate(""), "plugin:updater|check", {}],
  ["an update check through a proxy", () => checkForUpdate("http://127.0.0.1:3128"), "plugin:updater|check", { proxy: "http://127.0.0.1:3128" }],
  ["read a secret", () => readCredential("vesk", "token"), "plugin:credentials|get", { key: "vesk", field: "token" }],
  ["write a secret", () => writeCredential("vesk", "token", "s3"), "plugin:credentials|set", { key: "vesk", field: "token", value: "s3" }],
  ["delete a secret", () => deleteCredential("vesk", "token"), "plugin:credentials|delete", { key: "vesk", field: "token" }],
  ["where secrets are kept", () => credentialKeeping(), "plugin:credentials|where", {}],
  [
    "a preview window",
    () => openPreviewWindow("translation", "job 1", "t/1", "notes.txt"),
    "plugin:webview|create_webview_window",
    { label: "translation-job_1-t_1", url: "#/preview/job%201/translations/t%2F1", title: "notes.txt" },
  ],
])("%s", async (_what, call, cmd, args) => {
  const sent = desktopPage();
  await call();
  expect(sent).toEqual([{ cmd, args }]);
});

test("an update download names its progress events by the id it sends", async () => {
  const sent = desktopPage();
  await downloadAndInstallUpdate(update, () => undefined, "http://127.0.0.1:3128");
  expect(sent).toHaveLength(1);
  const { cmd, args } = sent[0] as { cmd: string; args: Record<string, unknown> };
  expect(cmd).toBe("plugin:updater|download_and_install");
  expect(args).toEqual({ version: "0.2.0", downloadId: expect.stringMatching(/^download-/), proxy: "http://127.0.0.1:3128" });
});
