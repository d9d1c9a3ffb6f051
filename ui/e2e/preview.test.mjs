// The two preview pages in Chromium over the real `kestrin --serve-ui` with
// the fake model server: a source file's text alone, and a translation file
// beside its source with its progress, export and the re-translation of
// selected paragraphs.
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

describe("the preview pages", () => {
  let app;
  let browser;
  let page;
  let answer;
  let dir;
  let server;
  let jobId;
  let translationFileId;
  const pageErrors = [];
  const state = (pick) => storeState(page, pick);
  const useRemote = (baseUrl, bodyPassword) => useRemoteService(page, baseUrl, bodyPassword);
  // Opens a route as the page of the window with this label would show it.
  const open = async (route, windowLabel) => {
    const url = new URL(app.url);
    if (windowLabel) url.searchParams.set("window", windowLabel);
    url.hash = route;
    await page.goto(url.href);
  };
  // The shell's answers to the page's window title calls.
  const titleReplies = [];

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-preview-"));
    app = await startKestrin();
    answer = dialogs(app);
    server = await startFakeModelServer();
    browser = await launchBrowser();
    page = await openWelcomePage(browser, app, pageErrors, LIMIT);
    page.on("response", async (response) => {
      if (!decodeURIComponent(response.url()).endsWith("/invoke/plugin:window|set_title")) return;
      titleReplies.push(await response.json().catch((error) => String(error)));
    });
    // A twelve-paragraph file, imported and translated in the workspace.
    const file = path.join(dir, "notes.txt");
    fs.writeFileSync(file, Array.from({ length: 12 }, (_, i) => `Paragraph number ${i + 1} of the preview.`).join("\n\n"));
    await page.getByRole("button", { name: "新建文档" }).click();
    await page.getByRole("button", { name: "导入文件", exact: true }).click();
    await answer.answer(file, "open");
    await page.getByTestId("block-pane-source").waitFor();
    await useRemote(server.url, "test-password");
    await page.getByTestId("translate").click();
    await page.getByRole("button", { name: "重翻全部" }).waitFor({ timeout: LIMIT });
    jobId = await state((s) => s.activeJobId);
    translationFileId = await state((s) => s.activeTranslationFileId);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    const result = await app?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    assert.deepEqual(pageErrors, []);
    assert.equal(result?.code, 0);
  });

  test("the source preview shows the file's paragraphs and names the window after it", async () => {
    await open(`/preview/${jobId}/sources/file-1`, "source-1");
    const view = page.getByTestId("source-preview");
    await view.getByText("12 段").waitFor();
    assert.equal(await view.locator("header").getByText("notes.txt").count(), 1);
    await view.getByText("Paragraph number 12 of the preview.").waitFor();
    assert.equal(await page.title(), "notes.txt");
    // The title reached the shell, which a preview window may ask to set it.
    await waitFor(() => titleReplies.length >= 1, "the shell's answer to the title", LIMIT);
    for (const reply of titleReplies) assert.deepEqual(reply, { ok: null });
    await screenshot(page, "preview-source");

    // A job that does not exist: the back end's message in place of the text.
    await open(`/preview/no-such-job/sources/file-1`);
    const failure = page.getByTestId("source-preview").getByTestId("preview-error");
    await failure.waitFor();
    assert.notEqual((await failure.innerText()).trim(), "");
  });

  test("the translation preview shows its progress, exports and re-translates two paragraphs", async () => {
    const titlesBefore = titleReplies.length;
    await open(`/preview/${jobId}/translations/${translationFileId}`, "translation-1");
    const view = page.getByTestId("translation-preview");
    const status = view.getByTestId("preview-status");
    await status.getByText("已完成").waitFor();
    assert.match(await status.innerText(), /12\/12 段[\s\S]*100%/);
    assert.equal(await page.title(), "notes.txt · zh-CN");
    await waitFor(() => titleReplies.length > titlesBefore, "the shell's answer to the title", LIMIT);
    for (const reply of titleReplies) assert.deepEqual(reply, { ok: null });
    await view.getByText("] Paragraph number 3 of the preview.").waitFor();

    const target = path.join(dir, "out", "notes.zh-CN.txt");
    fs.mkdirSync(path.dirname(target), { recursive: true });
    await view.getByRole("button", { name: "导出译文" }).click();
    const dialog = await answer.answer(target, "save");
    assert.equal(dialog.defaultPath, "notes.zh-CN.txt");
    await waitFor(() => fs.existsSync(target), "the exported file", LIMIT);
    assert.match(fs.readFileSync(target, "utf8"), /\] Paragraph number 12 of the preview\./);

    const retranslate = view.getByRole("button", { name: "重翻选中" });
    assert.equal(await retranslate.isDisabled(), true, "nothing selected");
    const blocks = view.locator("[data-side=source][data-block-id]");
    await blocks.nth(1).click();
    await blocks.nth(4).click();
    const two = view.getByRole("button", { name: "重翻 2 段" });
    await two.waitFor();
    // Without the remote service's body password the connection is not ready.
    await useRemote(server.url, "");
    assert.equal(await two.isDisabled(), true);
    await useRemote(server.url, "test-password");
    assert.equal(await two.isDisabled(), false);
    await screenshot(page, "preview-translation-selected");

    const before = (await server.requests()).length;
    await two.click();
    // Completing the re-translation empties the selection.
    await retranslate.waitFor({ timeout: LIMIT });
    const sent = (await server.requests()).slice(before);
    const texts = JSON.stringify(sent);
    assert.match(texts, /Paragraph number 2 of the preview/);
    assert.match(texts, /Paragraph number 5 of the preview/);
    assert.doesNotMatch(texts, /Paragraph number 3 of the preview/, "only the selected paragraphs are sent");
    await status.getByText("已完成").waitFor();
    assert.equal(await view.getByTestId("preview-error").count(), 0);
    await screenshot(page, "preview-translation-done");
  });

  test("the workspace opens the current file's previews in windows of their own, and bilingual export is one click on", async () => {
    await page.goto(app.url);
    const toolbar = page.getByTestId("workspace-toolbar");
    const openFrom = async (name) => {
      const opened = page.context().waitForEvent("page");
      await toolbar.getByRole("button", { name }).click();
      const preview = await opened;
      preview.on("pageerror", (error) => pageErrors.push(String(error)));
      await preview.waitForLoadState();
      return preview;
    };
    await toolbar.getByRole("button", { name: "译文预览" }).waitFor({ timeout: LIMIT });
    await screenshot(page, "workspace-preview-buttons");

    const source = await openFrom("原文预览");
    assert.equal(new URL(source.url()).searchParams.get("window"), "source-" + jobId.replace(/[^A-Za-z0-9_-]/g, "_") + "-file-1");
    await source.getByTestId("source-preview").getByText("12 段").waitFor();

    const translation = await openFrom("译文预览");
    const view = translation.getByTestId("translation-preview");
    await view.getByTestId("preview-status").getByText("已完成").waitFor();
    // Asking again brings the same window forward instead of opening another.
    const pagesBefore = page.context().pages().length;
    await toolbar.getByRole("button", { name: "译文预览" }).click();
    await waitFor(() => translation.evaluate(() => document.visibilityState === "visible"), "the preview tab in front", LIMIT);
    assert.equal(page.context().pages().length, pagesBefore);

    const target = path.join(dir, "out", "notes.bilingual.txt");
    fs.mkdirSync(path.dirname(target), { recursive: true });
    await view.getByRole("button", { name: "导出双语" }).click();
    await answer.answer(target, "save");
    await waitFor(() => fs.existsSync(target), "the bilingual file", LIMIT);
    const both = fs.readFileSync(target, "utf8");
    assert.match(both, /^Paragraph number 12 of the preview\./m);
    assert.match(both, /\] Paragraph number 12 of the preview\./);
    await screenshot(translation, "preview-from-workspace-light");
    await translation.evaluate(() => window.__kestrinStore.getState().setThemeMode?.("dark"));
    await screenshot(translation, "preview-from-workspace-dark");
    await translation.evaluate(() => window.__kestrinStore.getState().setThemeMode?.("light"));
    await source.close();
    await translation.close();
  });
});
