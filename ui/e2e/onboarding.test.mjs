// The onboarding wizard from a fresh data folder, in Chromium over the real
// `kestrin --serve-ui` (the test build, whose default runtime profile takes its
// model from the loopback mirror), with the fake model server as
// `llama-server`: both installs, a cancel in each phase the page shows (the
// install a cancel came too late for never moves the step), a failed start
// with its report, then the main window.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, logFile, nextLine, startKestrin, startMirror, waitFor } from "./harness.mjs";

const LIMIT = 120000;
const fromEnv = (name) => {
  if (!process.env[name]) throw new Error(`${name} must be set`);
  return path.resolve(process.env[name]);
};
const TEST_BIN = fromEnv("KESTRIN_TEST_BIN");
const FAKE_SERVER = fromEnv("KESTRIN_FAKE_MODEL_SERVER");
const LAYOUT_PACK = fromEnv("KESTRIN_LAYOUT_PACK");
const RESOURCES = fromEnv("KESTRIN_RESOURCE_DIR");

const screenshotDir = process.env.KESTRIN_SCREENSHOT_DIR;
// The wizard follows the system's theme: one picture in each.
async function shots(page, name) {
  if (!screenshotDir) return;
  fs.mkdirSync(screenshotDir, { recursive: true });
  for (const colorScheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme, reducedMotion: "reduce" });
    await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, colorScheme === "dark");
    await page.screenshot({ path: path.join(screenshotDir, `${name}-${colorScheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: "light", reducedMotion: null });
}

const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

let browser;
let mirror;
let work;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-onboarding-"));
  browser = await launchBrowser();
  mirror = await startMirror();
});

after(async () => {
  await browser?.close();
  await mirror?.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

test("a first start walks through both installs, with cancels and a failed start, to the main window", async () => {
  const model = crypto.randomBytes(3 * 1024 * 1024);
  fs.writeFileSync(path.join(work, "model.gguf"), model);
  // The model's HEAD waits (the install's first phase lasts until released);
  // its body comes in slow pieces.
  await mirror.serve("/model.gguf", { file: path.join(work, "model.gguf"), piece: 64 * 1024, pauseMs: 40, headStalls: true });
  await mirror.serve("/pack.tar.gz", { file: LAYOUT_PACK, piece: 256 * 1024, pauseMs: 25 });

  const home = fs.mkdtempSync(path.join(work, "home-"));
  const data = path.join(home, "data", "com.kestrin.desktop");
  const runtimeDir = path.join(data, "managed-vesk", "runtimes", "llama-cpp-vulkan-b9775-linux-x64");
  fs.mkdirSync(runtimeDir, { recursive: true });
  const flags = path.join(runtimeDir, "fake-flags");
  fs.writeFileSync(flags, "");
  fs.writeFileSync(path.join(runtimeDir, "llama-server"), `#!/bin/sh\nexec "${FAKE_SERVER}" "$@" $(cat "${flags}")\n`);
  fs.chmodSync(path.join(runtimeDir, "llama-server"), 0o755);
  const runtimeLog = path.join(data, "managed-vesk", "logs", "runtime.log");
  const modelFile = path.join(data, "managed-vesk", "models", "vesk7-g1d-0.4b-translate-gguf-q8",
    "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf");
  const packManifest = path.join(data, "pdf2zh-sidecar", "pack", "linux-x64", "manifest.json");

  const app = await startKestrin(["--serve-ui"], {
    bin: TEST_BIN,
    home,
    env: {
      KESTRIN_TEST_VESK_MODEL_URL: mirror.url("/model.gguf"),
      KESTRIN_TEST_VESK_MODEL_SHA256: sha256(model),
      KESTRIN_TEST_VESK_MODEL_SIZE: String(model.length),
      KESTRIN_PDF2ZH_PACK_URL: mirror.url("/pack.tar.gz"),
      KESTRIN_PDF2ZH_PACK_SHA256: sha256(fs.readFileSync(LAYOUT_PACK)),
      KESTRIN_RESOURCE_DIR: RESOURCES,
    },
  });
  const context = await browser.newContext({ viewport: { width: 720, height: 560 }, permissions: ["clipboard-read", "clipboard-write"] });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  try {
    // The application's own address opens the wizard on a first start.
    await page.goto(app.url);
    await page.waitForURL((url) => url.searchParams.get("window") === "onboarding", { timeout: LIMIT });
    const wizard = page.getByTestId("onboarding");
    const step = () => wizard.getAttribute("data-step");
    const primary = page.getByTestId("onboarding-primary");
    const cancelButton = page.getByTestId("onboarding-cancel");
    const progress = page.getByTestId("onboarding-progress");

    // Presses cancel while the page shows `phase`, then waits until the
    // superseded install has ended (the primary button is enabled again) and
    // checks that the step never moved. The phase is seen and the button
    // pressed in one turn of the page's own loop, on the DOM change that shows
    // it: a phase the test does not hold open (unpacking) can be over before a
    // separate look and click have both happened on a loaded machine. Answers
    // whether the press came in time; when the install went past the phase
    // first, the wizard goes on by itself.
    const cancelDuring = async (phase, back, release) => {
      const outcome = await page.evaluate(
        ({ wanted, limit }) =>
          new Promise((resolve) => {
            const look = () => {
              const wizardNow = document.querySelector('[data-testid="onboarding"]');
              const shown = document.querySelector('[data-testid="onboarding-progress"]');
              const button = document.querySelector('[data-testid="onboarding-cancel"]');
              if (shown?.dataset.phase === wanted && button && !button.disabled) {
                button.click();
                return "pressed";
              }
              // Past the phase: the layout worker's warm-up, an error or the next step.
              if (wizardNow?.dataset.step === "welcome" || shown?.dataset.phase === "preparing") return "missed";
              if (document.querySelector('[data-testid="onboarding-error"]')) return "missed";
              return null;
            };
            const now = look();
            if (now) {
              resolve(now);
              return;
            }
            const watcher = new MutationObserver(() => {
              const seen = look();
              if (seen) {
                watcher.disconnect();
                resolve(seen);
              }
            });
            watcher.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
            window.setTimeout(() => {
              watcher.disconnect();
              resolve("timed out");
            }, limit);
          }),
        { wanted: phase, limit: LIMIT },
      );
      assert.notEqual(outcome, "timed out", `the ${phase} phase or what follows it`);
      if (outcome !== "pressed") return false;
      assert.equal(await step(), back);
      if (release) await release();
      await waitFor(async () => await primary.isEnabled(), `the cancelled ${phase} install to end`, LIMIT);
      assert.equal(await step(), back, `the step stays after the ${phase} install ended`);
      return true;
    };

    // The runtime step.
    await wizard.getByText("安装 llama.cpp Vulkan", { exact: true }).first().waitFor({ timeout: LIMIT });
    await waitFor(async () => await primary.isEnabled(), "the runtime choice", LIMIT);
    assert.match(await page.getByText("下载完成后无需再联网").innerText(), /^约 3 MB · 下载完成后无需再联网$/);
    await shots(page, "onboarding-runtime");
    await page.getByRole("button", { name: "下载慢时设置代理" }).click();
    await page.locator("#onboarding-proxy").waitFor();
    await shots(page, "onboarding-runtime-proxy");
    await page.getByRole("button", { name: "收起" }).click();

    // Cancel while the mirrors are checked (their HEAD requests wait), then
    // while the model's bytes come.
    await primary.click();
    await progress.getByText("正在选择最快下载源…").waitFor({ timeout: LIMIT });
    await shots(page, "onboarding-runtime-checking-mirrors");
    assert.ok(await cancelDuring("downloading", "vesk", () => mirror.release()), "cancelled while the mirrors are checked");
    await primary.click();
    await page.locator('[data-testid="onboarding-progress"][data-phase="downloading"]').waitFor({ timeout: LIMIT });
    await waitFor(async () => /^[1-9]\d*% /.test(await progress.locator("p.tabular-nums").innerText()), "some bytes", LIMIT);
    await shots(page, "onboarding-runtime-downloading");
    assert.ok(await cancelDuring("downloading", "vesk"), "cancelled while the model comes");
    assert.equal(fs.existsSync(modelFile), false, "a cancelled download installs no model");
    assert.equal(fs.existsSync(runtimeLog), false, "no server was started");

    // The install completes but the server dies at once: the error page.
    fs.writeFileSync(flags, "--exit-at-start 3");
    await primary.click();
    await page.getByTestId("onboarding-error").waitFor({ timeout: LIMIT });
    assert.equal(await step(), "installing-runtime");
    await wizard.getByText("下载没有完成").waitFor();
    await page.getByTestId("connectivity-card").waitFor();
    assert.ok(fs.existsSync(modelFile));
    await page.getByRole("button", { name: "技术错误信息" }).click();
    await page.getByTestId("onboarding-copy-report").click();
    await page.getByRole("button", { name: "已复制" }).waitFor();
    const report = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(report, /^Kestrin onboarding error\ntime: /);
    assert.match(report, /\ncomponent: managed-vesk\n/);
    assert.match(report, /\nlastAction: runtime\.start\.returned\n/);
    assert.match(report, /\nruntimeLog:\nlogFile: /);
    await shots(page, "onboarding-runtime-error");

    // Retry with a server that starts: install (already there), start, probe.
    fs.writeFileSync(flags, "");
    await page.getByRole("button", { name: "重新下载" }).click();
    await waitFor(async () => (await step()) === "pdf", "the PDF step", LIMIT);
    await wizard.getByText("下载 PDF 组件").waitFor();
    await shots(page, "onboarding-pdf");

    // The PDF component: cancels while it downloads (the mirror's slow pieces
    // hold that phase open) and while it is unpacked (nothing holds it: on a
    // busy machine the install may finish first and the wizard go on).
    await primary.click();
    await page.locator('[data-testid="onboarding-progress"][data-phase="downloading"]').waitFor({ timeout: LIMIT });
    await shots(page, "onboarding-pdf-downloading");
    assert.ok(await cancelDuring("downloading", "pdf"), "cancelled while the PDF component comes");
    await primary.click();
    const unpackCancelled = await cancelDuring("extracting", "pdf");
    if (!unpackCancelled) console.log("# the PDF component was unpacked before the cancel could be pressed");

    // The whole setup: install (unless a late cancel left it installed), warm-up, welcome.
    if (unpackCancelled) {
      assert.equal(await step(), "pdf");
      await primary.click();
    }
    await waitFor(async () => (await step()) === "welcome", "the welcome step", LIMIT * 2);
    assert.ok(fs.existsSync(packManifest));
    await wizard.getByText("本地翻译引擎和 PDF 组件都已准备好，可以开始你的第一个文档翻译。").waitFor();
    await shots(page, "onboarding-welcome");

    await page.getByRole("button", { name: "开始使用" }).click();
    const onboarding = JSON.parse(
      fs.readFileSync(await waitFor(() => (fs.existsSync(path.join(data, "onboarding.json")) ? path.join(data, "onboarding.json") : null), "onboarding.json", LIMIT), "utf8"),
    );
    assert.equal(onboarding.completed, true);
    assert.equal(onboarding.skippedLocalInstall, false);
    // The state is stored before the windows change: ask until they have.
    let asked = 900;
    await waitFor(async () => {
      asked += 1;
      const from = app.lines.length;
      app.send({ id: asked, shell: "windows" });
      const windows = JSON.parse(await nextLine(app, from, (line) => line.startsWith(`{"id":${asked},`), "the windows answer"));
      return windows.ok.main.visible === true && windows.ok.onboarding.visible === false;
    }, "the main window shown and the wizard's hidden", LIMIT);

    // The wizard's tab turns into the main interface.
    await page.waitForURL((url) => !url.searchParams.has("window"), { timeout: LIMIT });
    await page.getByTestId("workspace").waitFor({ timeout: LIMIT });
    // The first main page the application shows creates the welcome job and
    // opens it: here the wizard's own tab.
    await waitFor(() => page.evaluate(() => window.__kestrinStore.getState().activeDocument !== null), "the welcome job", LIMIT);
    // Another tab at the application's address opens the main interface, not the
    // wizard, and lists that job.
    const main = await context.newPage();
    main.on("pageerror", (error) => pageErrors.push(String(error)));
    await main.goto(app.url);
    await main.getByTestId("workspace").waitFor({ timeout: LIMIT });
    assert.ok(!new URL(main.url()).searchParams.has("window"));
    await waitFor(() => main.evaluate(() => window.__kestrinStore.getState().jobs.length === 1), "the welcome job listed", LIMIT);
    assert.equal(await main.evaluate(() => window.__kestrinStore.getState().vesk.managedRuntimeProfileId), "linux-x64-llamacpp-vulkan");
    assert.deepEqual(pageErrors, []);
  } catch (error) {
    const log = logFile(home);
    if (fs.existsSync(log)) console.error(fs.readFileSync(log, "utf8").split("\n").slice(-60).join("\n"));
    if (screenshotDir) await page.screenshot({ path: path.join(screenshotDir, "onboarding-failure.png") });
    throw error;
  } finally {
    await context.close();
    await app.stop();
  }
});
