// The text road as a user walks it, in Chromium over the real
// `kestrin --serve-ui` with the fake model server: import, translate through
// each of the three protocols, watch progress, stop a run, edit a source,
// export, a failing server, and a 20,000-segment document.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  dialogs,
  launchBrowser,
  openWelcomePage,
  screenshot,
  startFakeModelServer,
  startKestrin,
  storeState,
  useRemoteService,
  waitFor,
} from "./harness.mjs";

const LIMIT = 120000;
const paragraphs = (count, word = "Paragraph") =>
  Array.from({ length: count }, (_, i) => `${word} number ${i + 1} of the test document.`);

describe("the text workspace", () => {
  let app;
  let browser;
  let page;
  let answer;
  let dir;
  const servers = {};
  const pageErrors = [];

  const store = (fn, arg) => page.evaluate(fn, arg);
  const state = (pick) => storeState(page, pick);

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-workspace-"));
    app = await startKestrin();
    answer = dialogs(app);
    servers.plain = await startFakeModelServer();
    // Answers two batches, then holds every later one until the run is
    // stopped, so a run on it is always caught part-way.
    servers.slow = await startFakeModelServer(["--hang-path", "/v1/batch/chat", "--hang-from", "3"]);
    servers.failing = await startFakeModelServer(["--fail-status", "500"]);
    browser = await launchBrowser();
    // The welcome job is created and opened on a fresh start.
    page = await openWelcomePage(browser, app, pageErrors, LIMIT);
  });

  after(async () => {
    await browser?.close();
    for (const server of Object.values(servers)) await server.stop();
    const result = await app?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    assert.equal(result?.code, 0);
  });

  // Remote lightning settings pointing at one of the fake servers.
  const useRemote = (url) => useRemoteService(page, url);

  // A ready local runtime of the given protocol at a fake server's address,
  // whose requests time out after 30 s unless the test says otherwise.
  const useLocal = (providerId, url, timeoutMs = 30000) =>
    store(
      ({ providerId: id, url: baseUrl, timeoutMs }) => {
        const s = window.__kestrinStore.getState();
        s.updateVeskConfig({ providerPreference: "local", managedRuntimeProfileId: null, timeoutMs });
        s.setManagedRuntimeStatus({
          profileStatuses: [{ profile: { id: "test-profile", providerId: id }, state: "ready", process: { baseUrl } }],
        });
      },
      { providerId, url, timeoutMs },
    );

  const importFile = async (name, text) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, text);
    await page.getByRole("button", { name: "新建文档" }).click();
    await page.getByTestId("import-panel").waitFor();
    await page.getByRole("button", { name: "导入文件", exact: true }).click();
    await answer.answer(file, "open");
    await waitFor(() => state((s) => s.activeDocument !== null), `${name} opened`, LIMIT);
    await page.getByTestId("block-pane-source").waitFor();
    return file;
  };

  const translate = async () => {
    await page.getByTestId("translate").click();
    await waitFor(
      async () =>
        (await page.getByRole("button", { name: "重翻全部" }).count()) === 1 ||
        (await page.getByTestId("workspace-error").count()) === 1,
      "the run's end",
      LIMIT,
    );
    const error = page.getByTestId("workspace-error");
    if ((await error.count()) > 0) assert.fail(`an error after the run: ${await error.innerText()}`);
  };

  const translationPaneText = () => page.getByTestId("block-pane-translation").innerText();

  test("an empty workspace offers the import panel", async () => {
    await page.getByRole("button", { name: "新建文档" }).click();
    await page.getByTestId("import-panel").waitFor();
    assert.ok(await page.getByText("拖入文件或文件夹").isVisible());
    await screenshot(page, "workspace-empty");
  });

  test("a text file is imported, translated over lightning and exported in both kinds", async () => {
    await useRemote(servers.plain.url);
    await importFile("notes.txt", paragraphs(12).join("\n\n"));
    const row = page.getByTestId("job-row").filter({ hasText: "notes.txt" });
    assert.equal(await row.count(), 1);
    assert.equal(await row.getByRole("img").getAttribute("aria-label"), "未翻译");
    await translate();
    const shown = await translationPaneText();
    assert.match(shown, /\] Paragraph number 1 of the test document\./);
    assert.equal(await row.getByRole("img").getAttribute("aria-label"), "已完成");
    const requests = await servers.plain.requests();
    assert.ok(requests.some((r) => r.path === "/v1/batch/completions" && r.internalToken === "test-token"));
    await screenshot(page, "workspace-translated");

    // Translation only, through the toolbar and the save dialog.
    const target = path.join(dir, "out", "notes.zh-CN.txt");
    fs.mkdirSync(path.dirname(target), { recursive: true });
    await page.getByRole("button", { name: "导出译文" }).click();
    const dialog = await answer.answer(target, "save");
    assert.equal(dialog.defaultPath, "notes.zh-CN.txt");
    await waitFor(() => fs.existsSync(target), "the exported file", LIMIT);
    // The export says where the file went.
    await page.getByTestId("workspace-notice").getByText(`已导出到 ${target}`).waitFor({ timeout: LIMIT });
    await screenshot(page, "workspace-exported");
    const exported = fs.readFileSync(target, "utf8");
    // The workspace offers the translation-only export; the bilingual one is
    // asked for with the same command, as the preview views do.
    const bilingualTarget = path.join(dir, "out", "notes.zh-CN.bilingual.txt");
    await store(async (targetPath) => {
      const s = window.__kestrinStore.getState();
      const response = await fetch("invoke/export_kestrin_translation_file", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ jobId: s.activeJobId, translationFileId: s.activeTranslationFileId, kind: "bilingual", targetPath }),
      });
      return response.json();
    }, bilingualTarget);
    await waitFor(() => fs.existsSync(bilingualTarget), "the bilingual file", LIMIT);
    const bilingual = fs.readFileSync(bilingualTarget, "utf8");
    for (const source of paragraphs(12)) {
      assert.ok(!exported.includes(`\n${source}`) && !exported.startsWith(source), "no source text in the translation");
      assert.ok(exported.includes(`] ${source}`), `translated: ${source}`);
      assert.ok(bilingual.includes(source) && bilingual.includes(`] ${source}`), `both texts of: ${source}`);
    }
    assert.ok(bilingual.length > exported.length);
    await screenshot(page, "workspace-exported");
  });

  test("selected blocks and then the whole file are translated again", async () => {
    const before = (await servers.plain.requests()).length;
    const block = page.locator("[data-side=source][data-block-id]").nth(2);
    await block.click();
    assert.equal(await block.getAttribute("aria-pressed"), "true");
    await page.getByRole("button", { name: "重翻选中 1 段" }).click();
    await waitFor(async () => (await page.getByRole("button", { name: "重翻全部" }).count()) === 1, "the selection's run", LIMIT);
    assert.equal(await page.getByTestId("workspace-error").count(), 0);
    assert.equal(await page.locator("[aria-pressed=true]").count(), 0, "the selection is emptied");
    const afterSelection = await servers.plain.requests();
    assert.ok(afterSelection.length > before, "the selected block went to the server again");
    assert.ok(afterSelection.slice(before).some((r) => r.body.includes("Paragraph number 3 of")));
    assert.ok(!afterSelection.slice(before).some((r) => r.body.includes("Paragraph number 4 of")));

    await page.getByRole("button", { name: "重翻全部" }).click();
    const confirm = page.getByRole("group", { name: "确认重翻全部？" });
    await confirm.getByRole("button", { name: "确定" }).click();
    // The confirmed action shows "重翻全部" again until the run starts, so wait
    // for the server to see the last block and the run record to end.
    await waitFor(
      async () =>
        (await servers.plain.requests())
          .slice(afterSelection.length)
          .some((r) => r.body.includes("Paragraph number 12 of")),
      "every block sent again",
      LIMIT,
    );
    await waitFor(() => state((s) => s.activeTranslationRun === null), "the whole file's run", LIMIT);
    await waitFor(async () => (await page.getByRole("button", { name: "重翻全部" }).count()) === 1, "the finished file", LIMIT);
    assert.equal(await page.getByTestId("workspace-error").count(), 0);
    assert.match(await translationPaneText(), /\] Paragraph number 12 of the test document\./);
  });

  for (const [providerId, wantPath] of [
    ["vesk-mobile-batch-chat", "/v1/batch/chat"],
    ["llama-cpp-chat-completions", "/completion"],
  ]) {
    test(`a Markdown file translates over ${providerId}`, async () => {
      const server = await startFakeModelServer();
      try {
        await useLocal(providerId, server.url);
        await importFile(`${providerId}.md`, ["# Title", "", "First paragraph.", "", "- an item", "", "> quoted"].join("\n"));
        await translate();
        const shown = await translationPaneText();
        assert.match(shown, /\] First paragraph\./);
        const heading = page.getByTestId("block-pane-translation").locator("h1");
        assert.equal(await heading.count(), 1, "the heading renders as Markdown");
        await screenshot(page, `workspace-markdown-${providerId}`);
        const requests = await server.requests();
        assert.ok(requests.some((r) => r.path === wantPath), `requests went to ${wantPath}`);
      } finally {
        await server.stop();
      }
    });
  }

  test("progress rises while a run goes on; a stopped run is not an error", async () => {
    // The server holds the third batch until the run is paused; the request's
    // time-out must not end the run first, however long a busy machine takes
    // to get to the pause.
    await useLocal("vesk-mobile-batch-chat", servers.slow.url, 600000);
    await importFile("long.txt", paragraphs(320).join("\n\n"));
    await page.getByTestId("translate").click();
    const count = page.getByTestId("run-count");
    const progress = await waitFor(async () => {
      if ((await count.count()) === 0) return null;
      const [done, total] = (await count.innerText()).split("/").map(Number);
      return done > 0 && done < total ? { done, total } : null;
    }, "a run part-way", LIMIT);
    assert.equal(progress.total, 320);
    assert.equal(await page.getByTestId("run-phase").innerText(), "翻译中");
    const row = page.getByTestId("job-row").filter({ hasText: "long.txt" });
    assert.match(await row.getByRole("img").getAttribute("aria-label"), /^正在翻译，\d+\/320$/);
    await screenshot(page, "workspace-progress");
    // Further down the blocks still wait for their translation.
    await page.getByTestId("block-pane-translation").evaluate((el) => {
      el.scrollTop = el.scrollHeight / 2;
    });
    await page.locator(".kestrin-markdown-translation-skeleton").first().waitFor();
    await screenshot(page, "workspace-progress-waiting");

    await page.getByRole("button", { name: "暂停" }).click();
    await page.getByRole("group", { name: "确认暂停？" }).getByRole("button", { name: "暂停" }).click();
    await waitFor(async () => (await page.getByTestId("run-status").count()) === 0, "the run's end", LIMIT);
    await waitFor(() => state((s) => s.activeTranslationRun === null), "the run record's end", LIMIT);
    const errors = await page.getByTestId("workspace-error").allInnerTexts();
    assert.deepEqual(errors, [], "a stopped run shows no error");
    const summary = await state((s) => s.jobs.find((j) => j.id === s.activeJobId));
    assert.ok(summary.completedSegments > 0 && summary.completedSegments < 320, JSON.stringify(summary));
    await waitFor(
      async () => /^已翻译 \d+\/320$/.test(await row.getByRole("img").getAttribute("aria-label")),
      "the partial mark",
      LIMIT,
    );

    // Scrolling one side moves the other in proportion.
    const source = page.getByTestId("block-pane-source");
    const translation = page.getByTestId("block-pane-translation");
    await source.evaluate((el) => {
      el.scrollTop = (el.scrollHeight - el.clientHeight) / 2;
    });
    await waitFor(
      () =>
        translation.evaluate((el) => {
          const ratio = el.scrollTop / (el.scrollHeight - el.clientHeight);
          return ratio > 0.3 && ratio < 0.7;
        }),
      "the translation pane following",
      LIMIT,
    );
  });

  test("a failing server ends the run with the failure message", async () => {
    await useRemote(servers.failing.url);
    await importFile("failing.txt", paragraphs(3).join("\n\n"));
    await page.getByTestId("translate").click();
    const banner = page.getByTestId("workspace-error");
    await banner.waitFor({ timeout: LIMIT });
    // The advice comes with the cause the server gave.
    assert.equal(await banner.innerText(), "翻译失败，请检查 API 配置或网络。原因：VESK API 返回 HTTP 500。");
    await waitFor(() => state((s) => s.activeTranslationRun === null), "the run record's end", LIMIT);
  });

  test("the source of a plain-text file is edited and saved; unchanged paragraphs keep their translation", async () => {
    await useRemote(servers.plain.url);
    await importFile("edit.txt", "Before the edit.\n\nSecond block.");
    await translate();
    assert.match(await translationPaneText(), /\] Before the edit\./);
    await page.getByRole("button", { name: "编辑" }).click();
    const editor = page.getByRole("textbox", { name: "原文" });
    assert.equal(await editor.inputValue(), "Before the edit.\n\nSecond block.");
    assert.ok(await page.getByText("改动过的段落需要重新翻译").isVisible(), "the edit says what a save does");
    await editor.fill("After the edit.\n\nSecond block.\n\nA third block.");
    await page.getByRole("button", { name: "保存" }).click();
    await waitFor(
      async () => (await page.getByTestId("block-pane-source").innerText()).includes("A third block."),
      "the saved source",
      LIMIT,
    );
    assert.ok(!(await page.getByTestId("block-pane-source").innerText()).includes("Before the edit."));
    // The unchanged paragraph's translation comes straight back; the changed
    // and the new one wait, and no translation of the old text is shown.
    await waitFor(
      async () => /\] Second block\./.test(await translationPaneText()),
      "the kept translation",
      LIMIT,
    );
    const shown = await translationPaneText();
    assert.ok(!shown.includes("Before the edit."), shown);
    assert.ok(!/\] (After the edit|A third block)\./.test(shown), shown);
    const statuses = await state((s) => s.translationSegments.map((segment) => segment.status));
    assert.deepEqual(statuses, ["pending", "done", "pending"]);
    await translate();
    assert.match(await translationPaneText(), /\] A third block\./);
    // A Markdown job offers no source edit.
    await page.getByTestId("job-row").filter({ hasText: "vesk-mobile-batch-chat.md" }).click();
    await waitFor(() => state((s) => s.activeDocument?.format === "markdown"), "the Markdown job", LIMIT);
    assert.equal(await page.getByRole("button", { name: "编辑" }).count(), 0);
  });

  test("a job is deleted after its confirmation; the delete button does not open it", async () => {
    const row = page.getByTestId("job-row").filter({ hasText: "failing.txt" });
    const before = await state((s) => s.activeJobId);
    await row.hover();
    await row.getByRole("button", { name: "删除" }).click();
    const dialog = page.getByRole("dialog", { name: "删除文档" });
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /确定要删除「failing\.txt」吗？/);
    assert.equal(await state((s) => s.activeJobId), before, "the row was not opened");
    await dialog.getByRole("button", { name: "删除" }).click();
    await waitFor(async () => (await row.count()) === 0, "the row's removal", LIMIT);
    assert.equal(await state((s) => s.activeJobId), before);
  });

  test("a 20,000-segment document keeps the DOM small while it scrolls", async () => {
    const file = path.join(dir, "big.txt");
    fs.writeFileSync(file, paragraphs(20000, "Block").join("\n\n"));
    await page.getByRole("button", { name: "新建文档" }).click();
    await page.getByRole("button", { name: "导入文件", exact: true }).click();
    await answer.answer(file, "open");
    await waitFor(() => state((s) => s.previewSegments.length === 20000), "the big job", LIMIT);

    // Opened from the sidebar, the job paints its first blocks from a window
    // of it; the whole job's answer is held here until the window has been
    // looked at, so the window's state is seen for certain.
    let releaseWhole;
    const wholeHeld = new Promise((resolve) => {
      releaseWhole = resolve;
    });
    const asked = [];
    // With a translation file, the job's translation segments are loaded
    // once, not again when the whole job replaces the window.
    const jobId = await state((s) => s.activeJobId);
    await page.evaluate(async (id) => {
      const token = window.location.pathname.split("/")[1];
      const response = await fetch(`/${token}/invoke/ensure_kestrin_translation_file`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Kestrin-Window": "main" },
        body: JSON.stringify({ jobId: id, sourceFileId: "file-1", targetLang: "zh-CN" }),
      });
      if (!response.ok || (await response.json()).err) throw new Error("no translation file");
    }, jobId);
    // Its load is held until the whole job is in, so it is still on the way
    // when the whole job replaces the window.
    let translationLoads = 0;
    let releaseTranslation;
    const translationHeld = new Promise((resolve) => {
      releaseTranslation = resolve;
    });
    await page.route("**/invoke/load_kestrin_translation_file", async (route) => {
      translationLoads += 1;
      await translationHeld;
      await route.continue();
    });
    await page.route("**/invoke/load_kestrin_job", async (route) => {
      const args = JSON.parse(route.request().postData() ?? "{}");
      asked.push(args.window ?? null);
      if (!args.window) await wholeHeld;
      await route.continue();
    });
    await page.getByRole("button", { name: "新建文档" }).click();
    await page.getByTestId("import-panel").waitFor();
    await page.getByTestId("job-row").filter({ hasText: "big.txt" }).getByRole("button", { name: "big.txt" }).click();
    await page.locator("[data-side=source][data-block-id]").first().waitFor();
    await waitFor(() => asked.length === 2, "the whole job asked for", LIMIT);
    assert.deepEqual(asked, [{ fileId: "file-1", blocks: 100 }, null]);
    assert.deepEqual(await state((s) => [s.activeJobWindowed, s.previewSegments.length]), [true, 100]);
    await screenshot(page, "workspace-big-window");
    // Nothing that writes from the job's segments can start: the main action
    // waits, the source cannot be edited, blocks cannot be picked.
    const translateButton = page.getByTestId("translate");
    assert.equal(await translateButton.isDisabled(), true);
    assert.equal(await translateButton.getAttribute("title"), "文档仍在载入");
    assert.equal(await page.getByRole("button", { name: "编辑" }).count(), 0);
    assert.equal(await page.locator("[data-side=source][data-block-id][role=button]").count(), 0);
    assert.match(await page.getByTestId("workspace-toolbar").innerText(), /20000 段/);
    releaseWhole();
    await waitFor(() => state((s) => !s.activeJobWindowed && s.previewSegments.length === 20000), "the whole job", LIMIT);
    await page.unroute("**/invoke/load_kestrin_job");
    releaseTranslation();
    await waitFor(() => state((s) => s.translationSegments.length === 20000), "the translation segments", LIMIT);
    await page.unroute("**/invoke/load_kestrin_translation_file");
    assert.equal(translationLoads, 1);
    assert.notEqual(await translateButton.getAttribute("title"), "文档仍在载入");
    await page.getByRole("button", { name: "编辑" }).waitFor();
    await screenshot(page, "workspace-big-whole");

    const pane = page.getByTestId("block-pane-source");
    await pane.waitFor();
    const rows = () => page.locator("[data-side=source][data-block-id]").count();
    const dom = () => page.evaluate(() => document.getElementsByTagName("*").length);
    assert.ok((await rows()) > 0 && (await rows()) < 80, `rows: ${await rows()}`);
    for (const fraction of [0.25, 0.5, 0.999]) {
      await pane.evaluate((el, f) => {
        el.scrollTop = f * (el.scrollHeight - el.clientHeight);
      }, fraction);
      await waitFor(async () => {
        const first = await page.locator("[data-side=source][data-block-id]").first().getAttribute("data-block-id");
        return first && first !== "undefined";
      }, "rows after the scroll", LIMIT);
      assert.ok((await rows()) < 80, `rows at ${fraction}: ${await rows()}`);
      assert.ok((await dom()) < 3000, `elements at ${fraction}: ${await dom()}`);
    }
    // Rows are measured as they render, so the end moves while the pane
    // settles: keep asking for the end until the last block is in view.
    await waitFor(async () => {
      await pane.evaluate((el) => {
        el.scrollTop = el.scrollHeight;
      });
      await new Promise((resolve) => setTimeout(resolve, 100));
      return (await pane.innerText()).includes("Block number 20000 of the test document.");
    }, "the last block", LIMIT);
    assert.ok((await rows()) < 80, `rows at the end: ${await rows()}`);
    assert.deepEqual(pageErrors, []);
  });
});

describe("the local model runtime", () => {
  test("an installed runtime is started once a document is open and translates over llama.cpp", async () => {
    const app = await startKestrin();
    const browser = await launchBrowser();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-runtime-"));
    try {
      // The default Linux profile's server program and model, as a user puts
      // them in place; the fake server stands in for the program.
      const root = path.join(app.home, "data", "com.kestrin.desktop", "managed-vesk");
      const server = path.join(root, "runtimes", "llama-cpp-vulkan-b9775-linux-x64", "llama-server");
      fs.mkdirSync(path.dirname(server), { recursive: true });
      fs.copyFileSync(process.env.KESTRIN_FAKE_MODEL_SERVER, server);
      fs.chmodSync(server, 0o755);
      fs.writeFileSync(`${server}.knobs`, "");
      const model = path.join(root, "models", "vesk7-g1d-0.4b-translate-gguf-q8", "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf");
      fs.mkdirSync(path.dirname(model), { recursive: true });
      fs.writeFileSync(model, "GGUF placeholder");

      const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      await page.goto(app.url);
      const state = (pick) => storeState(page, pick);
      // The welcome document opens, and with it the runtime starts.
      await waitFor(
        () =>
          state((s) =>
            (s.managedRuntime.status?.profileStatuses ?? []).some(
              (entry) => entry.profile.id === "linux-x64-llamacpp-vulkan" && entry.state === "ready" && entry.process?.baseUrl,
            ),
          ),
        "the runtime ready",
        LIMIT,
      );
      assert.equal(await state((s) => s.vesk.providerPreference), "local");
      const file = path.join(dir, "local.txt");
      fs.writeFileSync(file, "Translated by the local runtime.\n\nA second paragraph.");
      await page.getByRole("button", { name: "新建文档" }).click();
      await page.getByRole("button", { name: "导入文件", exact: true }).click();
      await dialogs(app).answer(file, "open");
      await page.getByTestId("block-pane-source").waitFor();
      const translate = page.getByTestId("translate");
      await waitFor(async () => (await translate.count()) === 1 && (await translate.isEnabled()), "the translate action", LIMIT);
      await translate.click();
      await waitFor(async () => (await page.getByRole("button", { name: "重翻全部" }).count()) === 1, "the run's end", LIMIT);
      assert.equal(await page.getByTestId("workspace-error").count(), 0);
      assert.match(await page.getByTestId("block-pane-translation").innerText(), /\] Translated by the local runtime\./);
    } finally {
      await browser.close();
      const result = await app.stop();
      fs.rmSync(dir, { recursive: true, force: true });
      assert.equal(result.code, 0);
    }
  });
});
