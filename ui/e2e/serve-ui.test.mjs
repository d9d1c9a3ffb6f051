import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, screenshot, startKestrin, waitFor } from "./harness.mjs";

// A raw request with exactly the headers given, as a hostile page or program
// on this machine could send it.
function request(port, { method = "GET", pathName, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: pathName, headers }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

describe("the loopback browser transport", () => {
  let app;
  let browser;
  let token;

  before(async () => {
    app = await startKestrin();
    token = new URL(app.url).pathname.split("/")[1];
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    const result = await app?.stop();
    assert.equal(result?.code, 0);
  });

  test("prints one address line with a fresh token on the loopback interface", async () => {
    assert.match(app.url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/$/);
    const other = await startKestrin();
    try {
      assert.notEqual(new URL(other.url).pathname, new URL(app.url).pathname);
    } finally {
      await other.stop();
    }
  });

  test("refuses requests without the token, with a wrong Host or a foreign Origin", async () => {
    const host = `127.0.0.1:${app.port}`;
    const origin = `http://127.0.0.1:${app.port}`;
    const invoke = `/${token}/invoke/create_welcome_document`;
    const wrongToken = token.replace(/^./, (c) => (c === "a" ? "b" : "a"));
    const cases = [
      { what: "no token", pathName: "/", headers: { Host: host } },
      { what: "no token, asset path", pathName: "/index.html", headers: { Host: host } },
      { what: "wrong token", pathName: `/${wrongToken}/`, headers: { Host: host } },
      { what: "token as a prefix only", pathName: `/${token}x/`, headers: { Host: host } },
      { what: "events without token", pathName: "/events", headers: { Host: host } },
      { what: "Host localhost", pathName: `/${token}/`, headers: { Host: `localhost:${app.port}` } },
      { what: "rebinding Host", pathName: `/${token}/`, headers: { Host: `evil.example:${app.port}` } },
      { what: "Host without port", pathName: `/${token}/`, headers: { Host: "127.0.0.1" } },
      { what: "foreign Origin", pathName: `/${token}/`, headers: { Host: host, Origin: "http://evil.example" } },
      { what: "other loopback port as Origin", pathName: `/${token}/`, headers: { Host: host, Origin: `http://127.0.0.1:${app.port + 1}` } },
      {
        what: "command with foreign Origin",
        method: "POST",
        pathName: invoke,
        headers: { Host: host, Origin: "http://evil.example", "Content-Type": "application/json" },
        body: "{}",
      },
      {
        what: "command without token",
        method: "POST",
        pathName: "/invoke/create_welcome_document",
        headers: { Host: host, Origin: origin, "Content-Type": "application/json" },
        body: "{}",
      },
    ];
    for (const c of cases) {
      const res = await request(app.port, c);
      assert.equal(res.status, 403, c.what);
    }
    // Someone who opened the bare port reads where the right address is.
    const bare = await request(app.port, { pathName: "/", headers: { Host: host } });
    assert.match(bare.headers["content-type"], /^text\/html/);
    assert.match(bare.body, /Kestrin 启动时在终端打印的那一行地址/);
    // None of the refused commands ran.
    const list = await request(app.port, {
      method: "POST",
      pathName: `/${token}/invoke/list_kestrin_jobs`,
      headers: { Host: host, Origin: origin, "Content-Type": "application/json" },
      body: "{}",
    });
    assert.equal(list.status, 200);
    assert.deepEqual(JSON.parse(list.body), { ok: [] });

    const page = await request(app.port, { pathName: `/${token}/`, headers: { Host: host } });
    assert.equal(page.status, 200);
    assert.match(page.headers["content-security-policy"], /^default-src 'self'; script-src 'self' blob:/);
    assert.equal(page.headers["referrer-policy"], "no-referrer");
  });

  test("answers command failures with the back end's message and unknown paths as not found", async () => {
    const host = `127.0.0.1:${app.port}`;
    const missing = await request(app.port, {
      method: "POST",
      pathName: `/${token}/invoke/load_kestrin_job`,
      headers: { Host: host, "Content-Type": "application/json" },
      body: "{}",
    });
    assert.equal(JSON.parse(missing.body).err, "invalid args `jobId` for command `load_kestrin_job`: command load_kestrin_job missing required key jobId");
    assert.equal(JSON.parse(missing.body).code, "invalid-input");
    const unknown = await request(app.port, { pathName: `/${token}/no-such-file.js`, headers: { Host: host } });
    assert.equal(unknown.status, 404);
    const badBody = await request(app.port, {
      method: "POST",
      pathName: `/${token}/invoke/list_kestrin_jobs`,
      headers: { Host: host },
      body: "{not json",
    });
    assert.equal(badBody.status, 400);
    const refused = await request(app.port, {
      method: "POST",
      pathName: `/${token}/invoke/${encodeURIComponent("plugin:window|minimize")}`,
      headers: { Host: host, "X-Kestrin-Window": "settings" },
      body: "{}",
    });
    assert.match(JSON.parse(refused.body).err, /not granted to window settings/);
  });

  test("command answers go out uncompressed, whatever the page accepts", async () => {
    // Compressing a large job's answer at the library's default brotli level
    // took half a minute for 14 MB; nothing is gained on the loopback.
    const res = await request(app.port, {
      method: "POST",
      pathName: `/${token}/invoke/list_kestrin_jobs`,
      headers: { Host: `127.0.0.1:${app.port}`, "Accept-Encoding": "gzip, deflate, br", "Content-Type": "application/json" },
      body: "{}",
    });
    assert.equal(res.status, 200);
    assert.equal(res.headers["content-encoding"], undefined);
    assert.match(res.headers["content-type"], /^application\/json/);
    assert.ok(Array.isArray(JSON.parse(res.body).ok));
  });

  test("the page loads, its commands round-trip and the welcome job is selected", async () => {
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.goto(app.url);
    const title = page.getByTestId("page-title");
    await waitFor(async () => (await title.textContent()) !== "Kestrin", "the welcome job's title");
    const jobs = await page.evaluate(() => window.__kestrinStore.getState().jobs.length);
    assert.equal(jobs, 1);
    await waitFor(async () => (await page.getByTestId("workspace").textContent()).includes("段"), "the loaded segments");
    await screenshot(page, "serve-ui-main");

    assert.deepEqual(errors, []);
    await page.close();
  });

  test("menu clicks reach the page as events", async () => {
    const page = await browser.newPage();
    await page.goto(app.url);
    const frame = page.getByTestId("sidebar-frame");
    await waitFor(async () => (await frame.getAttribute("data-state")) === "expanded", "the sidebar");
    // A click sent before the page's event stream is open is lost, as in a
    // window that has not loaded yet: repeat the idempotent one until it lands.
    await waitFor(async () => {
      await new Promise((resolve) => setTimeout(resolve, 200));
      app.send({ shell: "menu", item: "preferences" });
      return (await page.getByTestId("page-title").textContent()) === "设置";
    }, "the settings route");
    app.send({ shell: "menu", item: "toggle-sidebar" });
    await waitFor(async () => (await frame.getAttribute("data-state")) === "collapsed", "the collapsed sidebar");
    assert.ok(page.url().endsWith("#/settings"));
    await page.close();
  });

  test("settings persist across a reload; the secrets stay out of local storage", async () => {
    const page = await browser.newPage();
    await page.goto(app.url);
    await page.evaluate(() => window.__kestrinStore.getState().setThemeMode("dark"));
    await page.evaluate(() =>
      window.__kestrinStore.getState().updateVeskConfig({
        baseUrl: "https://remote.example",
        internalToken: "tok-3141",
        bodyPassword: "pw-2718",
      }),
    );
    // The secrets travel to the credential store in the background.
    const stored = (field) =>
      page.evaluate(async (name) => {
        const response = await fetch("invoke/" + encodeURIComponent("plugin:credentials|get"), {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ key: "kestrin-app-settings", field: name }),
        });
        return (await response.json()).ok;
      }, field);
    await waitFor(async () => (await stored("internalToken")) === "tok-3141", "the stored token");
    await waitFor(async () => (await stored("bodyPassword")) === "pw-2718", "the stored password");
    await page.reload();
    await waitFor(
      () => page.evaluate(() => window.__kestrinStore.getState().vesk.internalToken === "tok-3141"),
      "the token from the credential store",
    );
    const state = await page.evaluate(() => {
      const s = window.__kestrinStore.getState();
      return { theme: s.themeMode, baseUrl: s.vesk.baseUrl, password: s.vesk.bodyPassword };
    });
    assert.deepEqual(state, { theme: "dark", baseUrl: "https://remote.example", password: "pw-2718" });
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains("dark")));
    const record = await page.evaluate(() => localStorage.getItem("kestrin-app-settings"));
    assert.ok(!record.includes("tok-3141") && !record.includes("pw-2718"), record);
    assert.ok(!record.includes("internalToken") && !record.includes("bodyPassword"), record);
    assert.equal(JSON.parse(record).version, 0);
    await screenshot(page, "serve-ui-dark");

    // A record written by an older version still holding a secret: the value
    // moves to the credential store and leaves the record.
    await page.evaluate(() =>
      localStorage.setItem(
        "kestrin-app-settings",
        JSON.stringify({ state: { vesk: { internalToken: "legacy-1618", providerPreference: "local" } }, version: 0 }),
      ),
    );
    await page.reload();
    await waitFor(
      () => page.evaluate(() => window.__kestrinStore.getState().vesk.internalToken === "legacy-1618"),
      "the legacy token",
    );
    await waitFor(
      () => page.evaluate(() => !localStorage.getItem("kestrin-app-settings").includes("legacy-1618")),
      "the legacy token leaving local storage",
    );
    await page.close();
  });

  test("the onboarding window shows the wizard, not the main interface", async () => {
    const page = await browser.newPage();
    await page.goto(`${app.url}?window=onboarding`);
    await page.getByTestId("onboarding").waitFor();
    assert.equal(await page.getByTestId("sidebar-frame").count(), 0);
    await screenshot(page, "serve-ui-onboarding");
    // Skipping both installs leads to the welcome, whose "开始使用" records
    // onboarding as done with the local install skipped.
    const state = path.join(app.home, "data", "com.kestrin.desktop", "onboarding.json");
    await page.getByRole("button", { name: "暂时跳过 VESK" }).click();
    await page.getByRole("button", { name: "暂时跳过 PDF" }).click();
    await page.getByText("你可以先开始使用 Kestrin，之后再在设置中配置外部翻译 API，并补装 PDF 组件。").waitFor();
    await page.getByRole("button", { name: "开始使用" }).click();
    const stored = await waitFor(
      () => fs.existsSync(state) && JSON.parse(fs.readFileSync(state, "utf8")),
      "the onboarding state",
    );
    assert.equal(stored.completed, true);
    assert.equal(stored.skippedLocalInstall, true);
    await page.close();
  });
});

describe("launches of one data folder", () => {
  test("keep their port and so the page's settings; a tab of an earlier launch says what became of it", async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-launches-"));
    const data = path.join(home, "data", "com.kestrin.desktop");
    fs.mkdirSync(data, { recursive: true });
    fs.writeFileSync(path.join(data, "onboarding.json"), JSON.stringify({ completed: true, completedAt: null, skippedLocalInstall: true }));
    const browser = await launchBrowser();
    const pageErrors = [];
    let second;
    try {
      const first = await startKestrin(["--serve-ui"], { home });
      // One browser profile for both launches. The old tab's calls fail from
      // here on; its errors are not this test's.
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const old = await context.newPage();
      await old.goto(first.url);
      await waitFor(() => old.evaluate(() => window.__kestrinStore.getState().activeDocument !== null), "the welcome job");
      await old.evaluate(() => window.__kestrinStore.getState().updateVeskConfig({ timeoutMs: 43210 }));
      // The first launch ends: the open tab says that Kestrin has gone.
      first.send({ shell: "exit", code: 0 });
      assert.equal((await first.exited).code, 0);
      const banner = old.getByTestId("connection-lost");
      await banner.getByText("Kestrin 已退出").waitFor({ timeout: 60000 });

      // The next launch of the folder serves the same port with a new token:
      // the old tab, refused, says that Kestrin was started anew.
      second = await startKestrin(["--serve-ui"], { home });
      assert.equal(second.port, first.port);
      assert.notEqual(second.url, first.url);
      await banner.getByText("Kestrin 已重新启动").waitFor({ timeout: 60000 });
      await screenshot(old, "serve-ui-restarted-light");
      await old.emulateMedia({ colorScheme: "dark" });
      await old.evaluate(() => window.__kestrinStore.getState().setThemeMode("system"));
      await screenshot(old, "serve-ui-restarted-dark");

      // The new address has the settings of the first launch's page.
      const fresh = await context.newPage();
      fresh.on("pageerror", (error) => pageErrors.push(String(error)));
      await fresh.goto(second.url);
      await waitFor(() => fresh.evaluate(() => window.__kestrinStore.getState().vesk.timeoutMs === 43210), "the kept settings");
      assert.equal(await fresh.getByTestId("connection-lost").count(), 0);
      // The secrets of a browser page lived in the first launch's memory: the
      // settings page says so where the remote service lacks them.
      await fresh.evaluate(() => window.__kestrinStore.getState().updateVeskConfig({ providerPreference: "remote-api" }));
      await fresh.goto(new URL("#/settings", second.url).href);
      await fresh.getByTestId("secret-keeping-missing").getByText(/只保存在这次运行的 Kestrin 进程内存中/).waitFor();
      await screenshot(fresh, "serve-ui-secrets-session");
    } finally {
      await browser.close();
      if (second) await second.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
    assert.deepEqual(pageErrors, []);
  });
});

describe("the local runtime on Linux", () => {
  test("a failed install leaves the profile not installed, says why and where the server program goes", async () => {
    const app = await startKestrin();
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
      await page.goto(app.url);
      await waitFor(() => page.evaluate(() => window.__kestrinStore.getState().activeDocument !== null), "the welcome job");
      await page.goto(new URL("#/settings?panel=local-runtime", app.url).href);
      const card = page.getByTestId("runtime-card-linux-x64-llamacpp-vulkan");
      // Before any install the card says where the program must come from.
      await card.getByTestId("runtime-card-line").getByText(/不会为它下载任何程序/).waitFor();
      await card.getByRole("button", { name: "下载安装" }).click();
      const line = card.getByTestId("runtime-card-line");
      await line.getByText(/^安装失败 · llama\.cpp Vulkan 在 Linux 上没有可下载的运行包/).waitFor({ timeout: 60000 });
      assert.match(await line.innerText(), /managed-vesk\/runtimes\/llama-cpp-vulkan-b9775-linux-x64\/llama-server/);
      await card.getByText("未安装", { exact: true }).waitFor();
      // Nothing to start: no start button that would do nothing.
      assert.equal(await card.getByRole("button", { name: "启动" }).count(), 0);
      assert.doesNotMatch(await card.innerText(), /Windows/);
      await screenshot(page, "serve-ui-runtime-install-failed");
    } finally {
      await browser.close();
      await app.stop();
    }
  });
});
