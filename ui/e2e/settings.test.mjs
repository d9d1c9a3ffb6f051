// The settings page as a user walks it, in Chromium over the real
// `kestrin --serve-ui` (the test build, which takes its update service, keys
// and model source from the environment): the local runtime panel against the
// fake model server as `llama-server` and the loopback mirror, the PDF pack
// panel, the updater against a loopback HTTPS service, a real update that
// restarts into the new executable, and clearing local data.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { dialogs, launchBrowser, logFile, startFakeModelServer, startKestrin, startMirror, waitFor } from "./harness.mjs";
import { signer } from "./minisign.mjs";
import { startUpdateServer } from "./update-server.mjs";

const LIMIT = 120000;
const fromEnv = (name) => {
  if (!process.env[name]) throw new Error(`${name} must be set`);
  return path.resolve(process.env[name]);
};
const TEST_BIN = fromEnv("KESTRIN_TEST_BIN");
const FAKE_SERVER = fromEnv("KESTRIN_FAKE_MODEL_SERVER");
const LAYOUT_PACK = fromEnv("KESTRIN_LAYOUT_PACK");
const RESOURCES = fromEnv("KESTRIN_RESOURCE_DIR");
const MANUAL = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../tests/managed_pdf2zh/fixtures/libtasn1.pdf");

const screenshotDir = process.env.KESTRIN_SCREENSHOT_DIR;
// A screenshot in the light and in the dark theme.
async function shots(page, name) {
  if (!screenshotDir) return;
  fs.mkdirSync(screenshotDir, { recursive: true });
  const theme = await page.evaluate(() => window.__kestrinStore.getState().themeMode);
  // Without transitions, so each picture shows its theme settled.
  await page.emulateMedia({ reducedMotion: "reduce" });
  for (const mode of ["light", "dark"]) {
    await page.evaluate((m) => window.__kestrinStore.getState().setThemeMode(m), mode);
    await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, mode === "dark");
    await page.screenshot({ path: path.join(screenshotDir, `${name}-${mode}.png`) });
  }
  await page.evaluate((m) => window.__kestrinStore.getState().setThemeMode(m), theme);
  await page.emulateMedia({ reducedMotion: null });
}

const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");
const RUNTIME_DIR = ["managed-vesk", "runtimes", "llama-cpp-vulkan-b9775-linux-x64"];

// A fresh home whose onboarding is done.
function freshHome(prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const data = path.join(home, "data", "com.kestrin.desktop");
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, "onboarding.json"), JSON.stringify({ completed: true, completedAt: null, skippedLocalInstall: true }));
  return { home, data };
}

// The fake model server as the llama.cpp profile's `llama-server`, through a
// wrapper that adds the flags in a file beside it, so a test can make the next
// start fail.
function installFakeLlamaServer(data) {
  const dir = path.join(data, ...RUNTIME_DIR);
  fs.mkdirSync(dir, { recursive: true });
  const flags = path.join(dir, "fake-flags");
  fs.writeFileSync(flags, "");
  const wrapper = path.join(dir, "llama-server");
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec "${FAKE_SERVER}" "$@" $(cat "${flags}")\n`);
  fs.chmodSync(wrapper, 0o755);
  return { setFlags: (text) => fs.writeFileSync(flags, text) };
}

const settingsUrl = (app, query = "") => `${app.url}#/settings${query}`;
const card = (page, label) => page.locator("li", { has: page.getByText(label, { exact: true }) }).first();

describe("the settings page", () => {
  let browser;
  let mirror;
  let work;
  const pageErrors = [];

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-settings-"));
    browser = await launchBrowser();
    mirror = await startMirror();
  });

  after(async () => {
    await browser?.close();
    await mirror?.stop();
    fs.rmSync(work, { recursive: true, force: true });
    assert.deepEqual(pageErrors, []);
  });

  async function openPage(app, query = "") {
    const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    await page.goto(settingsUrl(app, query));
    await page.getByTestId("settings-page").waitFor({ timeout: LIMIT });
    return page;
  }

  test("the runtime panel installs the model, starts, diagnoses a failed start and stops the server", async () => {
    const model = crypto.randomBytes(3 * 1024 * 1024);
    fs.writeFileSync(path.join(work, "model.gguf"), model);
    // Slow pieces, so the install is seen under way.
    await mirror.serve("/model.gguf", { file: path.join(work, "model.gguf"), piece: 64 * 1024, pauseMs: 40 });
    const { home, data } = freshHome("kestrin-runtime-");
    const fake = installFakeLlamaServer(data);
    const app = await startKestrin(["--serve-ui"], {
      bin: TEST_BIN,
      home,
      env: {
        KESTRIN_TEST_VESK_MODEL_URL: mirror.url("/model.gguf"),
        KESTRIN_TEST_VESK_MODEL_SHA256: sha256(model),
        KESTRIN_TEST_VESK_MODEL_SIZE: String(model.length),
        KESTRIN_RESOURCE_DIR: RESOURCES,
      },
    });
    try {
      const page = await openPage(app, "?panel=local-runtime");
      const llama = card(page, "llama.cpp Vulkan");
      await llama.getByText("未安装").waitFor({ timeout: LIMIT });
      await shots(page, "settings-runtime-not-installed");

      // The server the next start launches dies at once. The welcome job is
      // open, so the main layout starts the runtime by itself once it is
      // installed: the test does not press start too, or a second start could
      // come after the flags below have changed.
      fake.setFlags("--exit-at-start 3");
      await llama.getByRole("button", { name: "下载安装" }).click();
      await page.getByTestId("runtime-install-progress").waitFor({ timeout: LIMIT });
      await shots(page, "settings-runtime-installing");

      // A failed start: the card says why and offers the connectivity check.
      await llama.getByText("失败", { exact: true }).waitFor({ timeout: LIMIT });
      assert.equal(sha256(fs.readFileSync(path.join(data, "managed-vesk", "models", "vesk7-g1d-0.4b-translate-gguf-q8",
        "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf"))), sha256(model));
      const connectivity = page.getByTestId("connectivity-card");
      await connectivity.getByText("检查本机连接").waitFor();
      await connectivity.getByRole("button", { name: "检查" }).click();
      await connectivity.getByText("本机连接检查通过").waitFor({ timeout: LIMIT });
      assert.equal(await connectivity.getByRole("button", { name: "修复连接并重试" }).count(), 0);
      await connectivity.getByRole("button", { name: "技术信息" }).click();
      await connectivity.getByText("127.0.0.1 可连接").waitFor();
      await shots(page, "settings-runtime-failed-diagnosed");

      fake.setFlags("");
      await llama.getByRole("button", { name: "启动" }).click();
      await llama.getByText("运行中").waitFor({ timeout: LIMIT });
      await llama.getByRole("button", { name: "详情" }).click();
      await llama.getByText("监听").waitFor();
      await llama.getByRole("button", { name: "日志" }).click();
      await llama.getByTestId("runtime-log").waitFor({ timeout: LIMIT });
      await shots(page, "settings-runtime-ready");
      // The engine's local row now says the model is the current engine.
      await page.getByTestId("engine-row-local").getByText("当前").waitFor();

      await llama.getByRole("button", { name: "停止" }).click();
      await llama.getByText("已停止").waitFor({ timeout: LIMIT });
      await page.close();
    } finally {
      const result = await app.stop();
      assert.equal(result.code, 0);
    }
  });

  test("the engine switch waits 650 ms and takes one choice; the remote form warns before sending secrets in the clear", async () => {
    const { home } = freshHome("kestrin-engine-");
    const app = await startKestrin(["--serve-ui"], { bin: TEST_BIN, home });
    try {
      const page = await openPage(app);
      // What the page shows and stores is recorded as it happens, so a slow
      // machine that passes the delay between two looks misses nothing.
      await page.evaluate(() => {
        window.__seen = { notice: false, preferences: [] };
        new MutationObserver(() => {
          if (document.body.innerText.includes("正在切换翻译引擎")) window.__seen.notice = true;
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        window.__kestrinStore.subscribe((state, previous) => {
          if (state.vesk.providerPreference !== previous.vesk.providerPreference) {
            window.__seen.preferences.push(state.vesk.providerPreference);
          }
        });
      });
      await page.getByTestId("engine-row-remote-api").click();
      // A second press within the delay is ignored.
      await page.getByTestId("engine-row-local").click({ force: true });
      await page.waitForFunction(() => window.__kestrinStore.getState().vesk.providerPreference === "remote-api");
      assert.deepEqual(await page.evaluate(() => window.__seen), { notice: true, preferences: ["remote-api"] });

      await page.getByRole("button", { name: "配置远程服务" }).click();
      const form = page.getByTestId("remote-service-form");
      await form.getByText("请先填写：访问密钥、请求口令。").waitFor();
      assert.ok(await form.getByRole("button", { name: "填写后测试" }).isDisabled());
      await page.locator("#vesk-base-url").fill("http://203.0.113.9:9");
      await page.locator("#vesk-internal-token").fill("token-1");
      await page.locator("#vesk-body-password").fill("password-1");
      await form.getByTestId("insecure-secret-warning").waitFor();
      await shots(page, "settings-remote-insecure");
      await form.getByRole("button", { name: "测试连接" }).click();
      const dialog = page.getByRole("dialog", { name: "以明文发送密钥？" });
      await dialog.waitFor();
      await shots(page, "settings-remote-confirm");
      await dialog.getByRole("button", { name: "取消" }).click();
      // Nothing was sent: no result, and the badge still says not tested.
      assert.equal(await form.getByTestId("probe-result").count(), 0);
      assert.ok(await form.getByText("尚未测试").isVisible());
      // The secrets never reach local storage.
      const stored = await page.evaluate(() => localStorage.getItem("kestrin-app-settings"));
      assert.ok(!stored.includes("token-1") && !stored.includes("password-1"));
      await page.close();
    } finally {
      await app.stop();
    }
  });

  test("the PDF pack panel installs, refuses an unofficial archive, imports one from an odd path and installs nothing while a PDF run is live", async () => {
    const pack = fs.readFileSync(LAYOUT_PACK);
    await mirror.serve("/pack.tar.gz", { file: LAYOUT_PACK, piece: 256 * 1024, pauseMs: 10 });
    const { home, data } = freshHome("kestrin-pack-");
    const app = await startKestrin(["--serve-ui"], {
      bin: TEST_BIN,
      home,
      env: {
        KESTRIN_PDF2ZH_PACK_URL: mirror.url("/pack.tar.gz"),
        KESTRIN_PDF2ZH_PACK_SHA256: sha256(pack),
        KESTRIN_RESOURCE_DIR: RESOURCES,
      },
    });
    const answer = dialogs(app);
    try {
      const page = await openPage(app, "?panel=pdf2zh");
      const panel = page.getByTestId("pdf-pack-panel");
      await panel.getByText("未安装").waitFor({ timeout: LIMIT });
      await panel.locator("#pdf2zh-download-proxy").waitFor();
      await shots(page, "settings-pack-not-installed");
      await panel.getByRole("button", { name: "安装", exact: true }).click();
      await panel.getByTestId("pdf-pack-progress").waitFor({ timeout: LIMIT });
      await shots(page, "settings-pack-installing");
      await panel.getByText("已就绪").waitFor({ timeout: LIMIT });
      assert.equal(await panel.locator("#pdf2zh-download-proxy").count(), 0);
      await panel.getByRole("button", { name: "详情" }).click();
      await panel.getByText("组件路径").waitFor();
      await shots(page, "settings-pack-ready");
      const manifest = path.join(data, "pdf2zh-sidecar", "pack", "linux-x64", "manifest.json");
      const installed = fs.readFileSync(manifest, "utf8");

      // An archive that is neither this build's pack nor signed is refused,
      // and the ready pack stays.
      const work2 = fs.mkdtempSync(path.join(work, "unofficial-"));
      execFileSync("tar", ["-xzf", LAYOUT_PACK, "-C", work2]);
      fs.writeFileSync(path.join(work2, "linux-x64", "NOTE.txt"), "a local build\n");
      const unofficial = path.join(work, "unofficial.tar.gz");
      execFileSync("tar", ["-czf", unofficial, "-C", work2, "linux-x64"]);
      await panel.getByRole("button", { name: "导入文件" }).click();
      const dialog = await answer.answer(unofficial, "open");
      assert.equal(dialog.title, "选择 PDF 组件压缩包");
      await panel.getByTestId("pdf-pack-error").getByText("这个 PDF 组件包不是本版本的官方组件包", { exact: false }).waitFor({ timeout: LIMIT });
      await panel.getByText("已就绪").waitFor({ timeout: LIMIT });
      assert.equal(fs.readFileSync(manifest, "utf8"), installed);
      await shots(page, "settings-pack-unofficial-refused");

      // The build's own pack under a name with "#", "%", "?" and blanks.
      const odd = path.join(work, "my packs #1 100%", "a?b c.tar.gz");
      fs.mkdirSync(path.dirname(odd), { recursive: true });
      fs.copyFileSync(LAYOUT_PACK, odd);
      await panel.getByRole("button", { name: "导入文件" }).click();
      await answer.answer(odd, "open");
      // (The manifest is away for a moment while the pack is swapped.)
      const current = () => {
        try {
          return fs.readFileSync(manifest, "utf8");
        } catch {
          return null;
        }
      };
      await waitFor(() => ![null, installed].includes(current()), "the re-installed pack", LIMIT);
      assert.equal(JSON.parse(fs.readFileSync(manifest, "utf8")).sourceUrl, `file://${odd}`);
      await panel.getByText("已就绪").waitFor({ timeout: LIMIT });
      assert.equal(await panel.getByTestId("pdf-pack-error").count(), 0);

      // While a PDF translation runs, the pack is in use: the panel's buttons
      // are off and say why, and an install sent anyway is refused without
      // touching the pack or the run.
      const reinstalled = fs.readFileSync(manifest, "utf8");
      const stuck = await startFakeModelServer(["--hang"]);
      try {
        const invoke = (command, args) =>
          page.evaluate(
            async ({ command, args }) =>
              (await fetch(`invoke/${command}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(args) })).json(),
            { command, args },
          );
        const imported = await invoke("import_kestrin_document_from_path", { path: MANUAL });
        assert.ok(imported.ok, JSON.stringify(imported));
        const jobId = imported.ok.job.id;
        // The run waits on a model server that never answers, until paused.
        const run = invoke("translate_kestrin_pdf_pages", {
          jobId,
          pageSelection: "1",
          targetLang: "zh-CN",
          veskBaseUrl: stuck.url,
          providerId: "vesk-mobile-batch-chat",
          sourceLang: "en",
          timeoutMs: 600000,
          force: false,
        });
        const runState = async () => (await invoke("get_kestrin_pdf_snapshot", { jobId, targetLang: "zh-CN" })).ok?.run?.state;
        await waitFor(async () => (await runState()) === "running", "the PDF run under way", LIMIT);

        await panel.getByRole("button", { name: "检查" }).click();
        await panel.getByTestId("pdf-pack-run-blocks").waitFor({ timeout: LIMIT });
        assert.ok(await panel.getByRole("button", { name: "重新安装" }).isDisabled());
        assert.ok(await panel.getByRole("button", { name: "导入文件" }).isDisabled());
        assert.equal(
          await panel.getByRole("button", { name: "重新安装" }).getAttribute("title"),
          await panel.getByTestId("pdf-pack-run-blocks").innerText(),
        );
        await shots(page, "settings-pack-run-blocks");
        const refused = await invoke("install_pdf2zh_pack", { options: { repair: true } });
        assert.match(refused.err ?? "", /PDF 翻译正在进行，不能安装或重新安装 PDF 组件/);
        assert.equal(refused.code, "busy");
        assert.equal(fs.readFileSync(manifest, "utf8"), reinstalled);
        assert.equal(await runState(), "running");

        // Once the run is paused, the buttons come back.
        await invoke("pause_kestrin_pdf_run", { jobId, targetLang: "zh-CN", runId: null });
        await run;
        await panel.getByRole("button", { name: "检查" }).click();
        await panel.getByTestId("pdf-pack-run-blocks").waitFor({ state: "detached", timeout: LIMIT });
        assert.ok(await panel.getByRole("button", { name: "重新安装" }).isEnabled());
      } finally {
        await stuck.stop();
      }
      await page.close();
    } finally {
      await app.stop();
    }
  });

  test("clearing local data from the danger zone removes the jobs, the runtime, the pack and the settings", async () => {
    const { home, data } = freshHome("kestrin-clear-");
    // A model file: an empty folder alone would be nothing to clear.
    fs.mkdirSync(path.join(data, "managed-vesk", "models"), { recursive: true });
    fs.writeFileSync(path.join(data, "managed-vesk", "models", "partial.gguf.part"), "x");
    const app = await startKestrin(["--serve-ui"], { bin: TEST_BIN, home });
    try {
      const page = await openPage(app);
      // The welcome job exists once the main layout has loaded the list.
      await waitFor(() => fs.existsSync(path.join(data, "jobs")), "the jobs folder", LIMIT);
      await page.evaluate(() => window.__kestrinStore.getState().setDownloadProxyUrl("http://127.0.0.1:7897"));
      await page.getByRole("navigation", { name: "设置分区" }).getByRole("button", { name: "危险操作" }).click();
      const section = page.getByTestId("danger-section");
      await section.getByRole("button", { name: "清除数据" }).click();
      const dialog = page.getByRole("dialog", { name: "清除本机数据？" });
      await dialog.getByText("下次启动 Kestrin 时，需要重新安装本地模型和 PDF 组件。").waitFor();
      await shots(page, "settings-danger-confirm");
      await dialog.getByRole("button", { name: "清除本机数据" }).click();
      await section.getByTestId("clear-result").waitFor({ timeout: LIMIT });
      const notice = await section.getByTestId("clear-result").innerText();
      assert.match(notice, /^已清除：任务历史与缓存、本地模型、初始设置状态。$/m);
      assert.doesNotMatch(notice, /重启后生效/);
      assert.equal(fs.existsSync(path.join(data, "jobs")), false);
      assert.equal(fs.existsSync(path.join(data, "managed-vesk")), false);
      assert.equal(fs.existsSync(path.join(data, "onboarding.json")), false);
      assert.equal(await page.evaluate(() => localStorage.getItem("kestrin-app-settings")), null);
      assert.equal(await page.evaluate(() => window.__kestrinStore.getState().jobs.length), 0);
      // (The pictures change the theme, which is stored again: after a clear,
      // a later change is kept.)
      await shots(page, "settings-danger-cleared");
      await page.close();
    } finally {
      await app.stop();
    }
  });

  describe("updates", () => {
    let updates;
    const release = signer(0x41, 0x0a);
    const stranger = signer(0x42, 0x0b);

    before(async () => {
      updates = await startUpdateServer(work);
    });
    after(async () => updates?.stop());

    // A package of an install folder: an executable, its version file and
    // the install marker.
    function makePackage(name, version, executable) {
      const tree = fs.mkdtempSync(path.join(work, "tree-"));
      fs.copyFileSync(executable, path.join(tree, "kestrin"));
      fs.chmodSync(path.join(tree, "kestrin"), 0o755);
      fs.writeFileSync(path.join(tree, "test-version"), `${version}\n`);
      fs.writeFileSync(path.join(tree, "kestrin-install.json"), JSON.stringify({ version, target: "linux-x86_64" }));
      const file = path.join(work, name);
      execFileSync("tar", ["-I", "gzip -1", "-cf", file, "-C", tree, "kestrin", "test-version", "kestrin-install.json"]);
      return fs.readFileSync(file);
    }

    // A temporary install folder of this version made from the test build.
    function makeInstall(version) {
      const root = fs.mkdtempSync(path.join(work, "install-"));
      const dir = path.join(root, "kestrin-app");
      fs.mkdirSync(dir);
      fs.copyFileSync(TEST_BIN, path.join(dir, "kestrin"));
      fs.chmodSync(path.join(dir, "kestrin"), 0o755);
      fs.writeFileSync(path.join(dir, "test-version"), `${version}\n`);
      fs.writeFileSync(path.join(dir, "kestrin-install.json"), JSON.stringify({ version, target: "linux-x86_64" }));
      return { root, dir, bin: path.join(dir, "kestrin") };
    }

    const listing = (dir) =>
      fs
        .readdirSync(dir)
        .sort()
        .map((name) => `${name}:${sha256(fs.readFileSync(path.join(dir, name)))}`);

    async function updatesApp(install, temp, extraEnv = {}) {
      const { home } = freshHome("kestrin-update-");
      return startKestrin(["--serve-ui"], {
        bin: install.bin,
        home,
        env: {
          KESTRIN_TEST_UPDATE_ENDPOINT: updates.endpoint,
          KESTRIN_TEST_UPDATE_PUBKEY: release.encodedPublicKey,
          KESTRIN_TEST_UPDATE_CA_FILE: updates.cert,
          KESTRIN_RESOURCE_DIR: RESOURCES,
          TMPDIR: temp,
          ...extraEnv,
        },
      });
    }

    const aboutSection = async (page) => {
      await page.getByRole("navigation", { name: "设置分区" }).getByRole("button", { name: "关于" }).click();
      await page.getByTestId("about-section").waitFor();
      return page.getByTestId("about-section");
    };

    test("only a newer signed package for this platform is installed; every other answer is shown and changes nothing", async () => {
      const install = makeInstall("0.1.0-beta.24");
      const temp = fs.mkdtempSync(path.join(work, "tmp-"));
      const app = await updatesApp(install, temp);
      const fakeExecutable = path.join(work, "tiny-kestrin");
      fs.writeFileSync(fakeExecutable, "#!/bin/sh\necho 0.1.0-beta.25\n");
      const body = makePackage("k25.tar.gz", "0.1.0-beta.25", fakeExecutable);
      const manifest = (change = {}) => ({
        version: "0.1.0-beta.25",
        target: "linux-x86_64",
        url: updates.url("/k25.tar.gz"),
        signature: release.sign(body),
        notes: "修复了安装问题\n新增更新检查",
        pub_date: "2026-12-01",
        size: body.length,
        ...change,
      });
      const before = listing(install.dir);
      try {
        const page = await openPage(app);
        const about = await aboutSection(page);
        await about.getByText("Kestrin 0.1.0-beta.24").waitFor({ timeout: LIMIT });
        await about.getByRole("button", { name: "当前版本特性" }).click();
        await about.getByText("PDF 组件安装失败或取消升级时会恢复原有组件，不会留下半安装状态").waitFor();
        await shots(page, "settings-about");

        const check = () => about.getByRole("button", { name: "检查更新" }).click();
        const shown = async (text) => {
          await about.getByTestId("update-text").getByText(text, { exact: false }).waitFor({ timeout: LIMIT });
        };
        const unchanged = (what) => {
          assert.deepEqual(listing(install.dir), before, `${what}: the install changed`);
          assert.deepEqual(fs.readdirSync(install.root), ["kestrin-app"], `${what}: something was left beside the install`);
          assert.deepEqual(fs.readdirSync(temp), [], `${what}: the download was left behind`);
        };

        // Nothing newer: 204, then the same and an older version.
        updates.setManifest(null);
        await check();
        await about.getByText("已是最新").waitFor({ timeout: LIMIT });
        for (const version of ["0.1.0-beta.24", "0.1.0-beta.9"]) {
          updates.setManifest(manifest({ version }));
          await check();
          await about.getByText("已是最新").waitFor({ timeout: LIMIT });
          assert.equal(await about.getByRole("button", { name: "安装更新" }).count(), 0);
        }
        assert.match(updates.queries.at(-1), /target=linux&arch=x86_64&current_version=0\.1\.0-beta\.24/);

        // Refused at the check.
        const refusedAtCheck = [
          [manifest({ signature: "" }), "更新清单缺少签名，不能安装。"],
          [manifest({ url: `http://127.0.0.1:${updates.port}/k25.tar.gz` }), "更新包地址必须使用 HTTPS"],
        ];
        for (const [answerManifest, text] of refusedAtCheck) {
          updates.setManifest(answerManifest);
          await check();
          await about.getByText("更新失败").waitFor({ timeout: LIMIT });
          await shown(text);
          unchanged(text);
        }
        await shots(page, "settings-update-failed");

        // Refused at the install.
        const changed = Buffer.from(body);
        changed[Math.floor(changed.length / 2)] ^= 0x01;
        const refusedAtInstall = [
          ["one byte changed", () => updates.serve("/k25.tar.gz", changed), manifest(), "更新包的签名与内容不符"],
          ["another key", () => updates.serve("/k25.tar.gz", body), manifest({ signature: stranger.sign(body) }), "更新包不是用 Kestrin 的发布密钥签名的"],
          ["a truncated download", () => updates.serve("/k25.tar.gz", body, Math.floor(body.length / 2)), manifest(), "更新包下载失败"],
        ];
        for (const [what, serve, answerManifest, text] of refusedAtInstall) {
          serve();
          updates.setManifest(answerManifest);
          await check();
          await about.getByText("发现新版本").waitFor({ timeout: LIMIT });
          await shown("修复了安装问题");
          if (what === "one byte changed") await shots(page, "settings-update-available");
          await about.getByRole("button", { name: "安装更新" }).click();
          await about.getByText("更新失败").waitFor({ timeout: LIMIT });
          await shown(text);
          unchanged(what);
        }

        // Through a proxy: the package arrives through the mirror's tunnel and
        // is switched in.
        await mirror.allowTunnels();
        const pdfSection = page.getByRole("navigation", { name: "设置分区" }).getByRole("button", { name: "PDF 组件" });
        await pdfSection.click();
        await page.locator("#pdf2zh-download-proxy").fill(mirror.proxy);
        await aboutSection(page);
        updates.serve("/k25.tar.gz", body);
        updates.setManifest(manifest());
        await check();
        await about.getByText("发现新版本").waitFor({ timeout: LIMIT });
        await about.getByRole("button", { name: "安装更新" }).click();
        await about.getByText("需要重启").waitFor({ timeout: LIMIT });
        await shown("更新已安装。重启 Kestrin 后会进入新版本。");
        await shots(page, "settings-update-ready-to-restart");
        assert.ok((await mirror.requests()).some((r) => r.method === "CONNECT" && r.path === `127.0.0.1:${updates.port}`));
        assert.equal(fs.readFileSync(path.join(install.dir, "kestrin"), "utf8"), "#!/bin/sh\necho 0.1.0-beta.25\n");
        assert.deepEqual(fs.readdirSync(install.root).sort(), [".kestrin-app.previous", "kestrin-app"]);
        assert.deepEqual(fs.readdirSync(temp), []);
        await page.close();
      } catch (error) {
        const log = logFile(app.home);
        if (fs.existsSync(log)) console.error(fs.readFileSync(log, "utf8").split("\n").slice(-40).join("\n"));
        throw error;
      } finally {
        await app.stop();
      }
    });

    test("an installed update restarts into the new executable, on the same address", async () => {
      const install = makeInstall("0.1.0-beta.24");
      const temp = fs.mkdtempSync(path.join(work, "tmp-"));
      const body = makePackage("real25.tar.gz", "0.1.0-beta.25", TEST_BIN);
      updates.serve("/real25.tar.gz", body);
      updates.setManifest({
        version: "0.1.0-beta.25",
        target: "linux-x86_64",
        url: updates.url("/real25.tar.gz"),
        signature: release.sign(body),
        size: body.length,
      });
      const app = await updatesApp(install, temp);
      let page = null;
      try {
        page = await openPage(app);
        const about = await aboutSection(page);
        await about.getByRole("button", { name: "检查更新" }).click();
        await about.getByRole("button", { name: "安装更新" }).click();
        await about.getByText("正在下载更新", { exact: false }).waitFor({ timeout: LIMIT });
        await about.getByRole("button", { name: "重启应用" }).waitFor({ timeout: LIMIT });
        const pid = app.child.pid;
        const linesBefore = app.lines.length;
        // A mark on this page, gone once the page has loaded anew.
        await page.evaluate(() => {
          window.__beforeRestart = true;
        });
        await about.getByRole("button", { name: "重启应用" }).click();
        // The new executable prints the same address and the page reloads from it.
        await waitFor(() => app.lines.slice(linesBefore).includes(app.url), "the address printed again", LIMIT);
        await page.waitForFunction(() => window.__beforeRestart === undefined, null, { timeout: LIMIT });
        await page.getByTestId("settings-page").waitFor({ timeout: LIMIT });
        const reloaded = await aboutSection(page);
        await reloaded.getByText("Kestrin 0.1.0-beta.25").waitFor({ timeout: LIMIT });
        // The same process, now running the switched-in executable.
        assert.equal(fs.readlinkSync(`/proc/${pid}/exe`), install.bin);
        assert.equal(fs.readFileSync(path.join(install.dir, "test-version"), "utf8"), "0.1.0-beta.25\n");
        // The old version goes once the new one has started.
        await waitFor(() => !fs.existsSync(path.join(install.root, ".kestrin-app.previous")), "the previous version removed", LIMIT);
        await shots(page, "settings-update-restarted");
        await page.close();
      } catch (error) {
        if (page) {
          const shown = await page.evaluate(() => document.body?.innerText?.slice(0, 400)).catch((e) => String(e));
          console.error(`the page at ${page.url()} shows: ${shown}`);
        }
        const log = logFile(app.home);
        if (fs.existsSync(log)) console.error(fs.readFileSync(log, "utf8").split("\n").slice(-40).join("\n"));
        throw error;
      } finally {
        await app.stop();
      }
    });
  });
});
