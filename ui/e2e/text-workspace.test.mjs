// A new user on a machine without a display, in Chromium over the real
// `kestrin --serve-ui`: every dialog is answered in the page's own file
// chooser (nothing is typed on standard input), a folder job shows each of
// its files, the local runtime says what is missing instead of spinning, and
// an unfinished file is refused before any save dialog opens.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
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
const paragraphs = (count, word) => Array.from({ length: count }, (_, i) => `${word} paragraph ${i + 1}.`);

describe("the text workspace without a display", () => {
  let app;
  let browser;
  let page;
  let dir;
  const servers = {};
  const pageErrors = [];
  const state = (pick) => storeState(page, pick);
  const chooser = () => page.getByTestId("file-chooser");

  // Goes to a folder by typing its path, as a user would paste it.
  const goTo = async (folder) => {
    // The chooser first lists the folder it starts in.
    await waitFor(async () => (await chooser().getAttribute("data-dir")) !== "", "the chooser's first folder", LIMIT);
    const location = chooser().getByRole("textbox", { name: "位置" });
    await location.fill(folder);
    await location.press("Enter");
    await waitFor(async () => (await chooser().getAttribute("data-dir")) === folder, `the chooser in ${folder}`, LIMIT);
  };
  const entry = (file) => chooser().locator(`[data-path="${file}"]`);

  // The labels of the buttons on screen now, gathered over the tests: every
  // button the welcome text names must be among them by the end.
  const buttonsSeen = new Set();
  const noteButtons = async () => {
    for (const text of await page.getByRole("button").allInnerTexts()) buttonsSeen.add(text.trim());
  };
  let welcomeNames = [];

  const useRemote = (url) => useRemoteService(page, url);

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-chooser-"));
    app = await startKestrin();
    servers.plain = await startFakeModelServer();
    servers.slow = await startFakeModelServer(["--hang-path", "/v1/batch/completions", "--hang-from", "2"]);
    browser = await launchBrowser();
    page = await openWelcomePage(browser, app, pageErrors, LIMIT);
    const welcome = await waitFor(async () => {
      const text = await page.getByTestId("workspace").innerText();
      return text.includes("「") ? text : null;
    }, "the welcome text", LIMIT);
    welcomeNames = [...new Set([...welcome.matchAll(/「([^」]+)」/g)].map((m) => m[1]))];
    await noteButtons();
  });

  after(async () => {
    await browser?.close();
    for (const server of Object.values(servers)) await server.stop();
    // No dialog was ever answered on standard input: the harness never wrote one.
    const result = await app?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    assert.equal(result?.code, 0);
  });

  test("with the default local provider and no runtime, the panel says what to do", async () => {
    const panel = page.getByTestId("runtime-panel");
    await panel.waitFor({ timeout: LIMIT });
    const text = await panel.innerText();
    assert.match(text, /本地模型需要处理后才能翻译/);
    assert.match(text, /本机还没有安装本地翻译模型/);
    assert.match(text, /llama-server/);
    assert.equal(await page.getByText("正在启动模型…").count(), 0, "no endless start");
    const translate = page.getByTestId("translate");
    assert.equal(await translate.isDisabled(), true);
    await screenshot(page, "text-workspace-runtime-panel");
    await panel.getByRole("button", { name: "打开设置修复" }).click();
    await waitFor(() => page.url().includes("#/settings"), "the settings page", LIMIT);
    await page.goBack();
  });

  test("the welcome job opens from Chinese into English, and translating it is offered", async () => {
    await page.getByTestId("workspace-toolbar").waitFor({ timeout: LIMIT });
    assert.equal(await page.getByLabel("原文语言").inputValue(), "zh-CN");
    assert.equal(await page.getByLabel("译文语言").inputValue(), "en");
    await useRemote(servers.plain.url);
    const translate = page.getByTestId("translate");
    await waitFor(async () => !(await translate.isDisabled()), "the translate button enabled", LIMIT);
    await screenshot(page, "text-workspace-welcome-languages");
  });

  test("a file is imported, translated and exported through the page's own chooser", async () => {
    await useRemote(servers.plain.url);
    const file = path.join(dir, "notes.txt");
    fs.writeFileSync(file, paragraphs(4, "Chosen").join("\n\n"));
    fs.writeFileSync(path.join(dir, "skip.docx"), "not listed: outside the filter");
    fs.writeFileSync(path.join(dir, ".hidden.txt"), "not listed: hidden");
    fs.mkdirSync(path.join(dir, "out"));

    await page.getByRole("button", { name: "新建文档", exact: true }).click();
    await page.getByRole("button", { name: "导入文件", exact: true }).waitFor();
    await noteButtons();
    await page.getByRole("button", { name: "导入文件", exact: true }).click();
    await chooser().waitFor({ timeout: LIMIT });
    assert.equal(await chooser().getAttribute("data-kind"), "open");
    await goTo(dir);
    await entry(file).waitFor();
    const listed = await chooser().getByTestId("chooser-entries").innerText();
    assert.ok(listed.includes("out") && listed.includes("notes.txt"), listed);
    assert.ok(!listed.includes("skip.docx") && !listed.includes(".hidden.txt"), listed);
    await screenshot(page, "text-workspace-chooser-open");
    await entry(file).click();
    await chooser().getByRole("button", { name: "打开", exact: true }).click();
    await waitFor(async () => (await chooser().count()) === 0, "the chooser closed", LIMIT);
    await page.getByTestId("block-pane-source").waitFor({ timeout: LIMIT });
    assert.match(await page.getByTestId("block-pane-source").innerText(), /Chosen paragraph 1\./);

    await page.getByTestId("translate").click();
    await waitFor(async () => (await page.getByRole("button", { name: "重翻全部" }).count()) === 1, "the run's end", LIMIT);
    await noteButtons();

    await page.getByRole("button", { name: "导出译文" }).click();
    await chooser().waitFor({ timeout: LIMIT });
    assert.equal(await chooser().getAttribute("data-kind"), "save");
    const name = chooser().getByRole("textbox", { name: "文件名" });
    assert.equal(await name.inputValue(), "notes.zh-CN.txt");
    await goTo(path.join(dir, "out"));
    await screenshot(page, "text-workspace-chooser-save");
    await chooser().getByRole("button", { name: "保存", exact: true }).click();
    const target = path.join(dir, "out", "notes.zh-CN.txt");
    await waitFor(() => fs.existsSync(target), "the exported file", LIMIT);
    assert.match(fs.readFileSync(target, "utf8"), /\] Chosen paragraph 4\./);

    // Exporting again over the same name asks before it replaces the file.
    fs.writeFileSync(target, "old");
    await page.getByRole("button", { name: "导出译文" }).click();
    await chooser().waitFor({ timeout: LIMIT });
    await goTo(path.join(dir, "out"));
    await chooser().getByRole("button", { name: "保存", exact: true }).click();
    await chooser().getByRole("button", { name: "替换", exact: true }).click();
    await waitFor(() => fs.readFileSync(target, "utf8") !== "old", "the replaced file", LIMIT);

    // Cancelling leaves everything as it was.
    await page.getByRole("button", { name: "导出译文" }).click();
    await chooser().waitFor({ timeout: LIMIT });
    await chooser().getByRole("button", { name: "取消" }).click();
    await waitFor(async () => (await chooser().count()) === 0, "the cancelled chooser", LIMIT);
    assert.equal(await page.getByTestId("workspace-error").count(), 0);
  });

  test("a folder job shows each of its files, one in a subfolder, with its own counts", async () => {
    const project = path.join(dir, "project");
    fs.mkdirSync(path.join(project, "part"), { recursive: true });
    fs.writeFileSync(path.join(project, "a.txt"), paragraphs(2, "Alpha").join("\n\n"));
    fs.writeFileSync(path.join(project, "b.md"), paragraphs(3, "Beta").join("\n\n"));
    fs.writeFileSync(path.join(project, "part", "c.txt"), paragraphs(5, "Gamma").join("\n\n"));

    await page.getByRole("button", { name: "新建文档", exact: true }).click();
    await page.getByRole("button", { name: "导入文件夹", exact: true }).click();
    await chooser().waitFor({ timeout: LIMIT });
    assert.equal(await chooser().getAttribute("data-kind"), "folder");
    await goTo(dir);
    const listed = await chooser().getByTestId("chooser-entries").innerText();
    assert.ok(listed.includes("project") && !listed.includes("notes.txt"), `folders only: ${listed}`);
    await entry(project).click();
    await screenshot(page, "text-workspace-chooser-folder");
    await chooser().getByRole("button", { name: "选择此文件夹" }).click();
    await waitFor(() => state((s) => s.activeDocument?.files?.length === 3), "the folder job", LIMIT);

    const tabs = page.getByTestId("file-switcher").getByRole("tab");
    assert.equal(await tabs.count(), 3);
    const names = await tabs.allInnerTexts();
    assert.ok(names.some((n) => n.includes("part/c.txt")), names.join(" | "));
    const toolbar = page.getByTestId("workspace-toolbar");
    const source = page.getByTestId("block-pane-source");
    await waitFor(async () => (await toolbar.innerText()).includes("2 段"), "the first file's count", LIMIT);
    assert.match(await source.innerText(), /Alpha paragraph 1\./);

    await tabs.filter({ hasText: "part/c.txt" }).click();
    await waitFor(async () => /Gamma paragraph 1\./.test(await source.innerText()), "the subfolder file", LIMIT);
    assert.ok(!(await source.innerText()).includes("Alpha"), "only the chosen file is shown");
    assert.ok((await toolbar.innerText()).includes("5 段"), await toolbar.innerText());
    assert.equal(await tabs.filter({ hasText: "part/c.txt" }).getAttribute("aria-selected"), "true");
    await screenshot(page, "text-workspace-folder-files");

    // Translating the file shown translates that file only, and its tab says so.
    await page.getByTestId("translate").click();
    const cTab = tabs.filter({ hasText: "part/c.txt" });
    await waitFor(async () => (await cTab.getByRole("img").getAttribute("aria-label")) === "已完成", "the file's mark", LIMIT);
    assert.equal(await tabs.filter({ hasText: "a.txt" }).getByRole("img").getAttribute("aria-label"), "未翻译");
    const sent = (await servers.plain.requests()).map((r) => r.body).join("\n");
    assert.ok(sent.includes("Gamma paragraph 5.") && !sent.includes("Alpha paragraph"), "only the shown file went out");

    await tabs.filter({ hasText: "b.md" }).click();
    await waitFor(async () => /Beta paragraph 1\./.test(await source.innerText()), "the Markdown file", LIMIT);
    assert.ok((await toolbar.innerText()).includes("3 段"));
  });

  test("an unfinished file is refused at once, before any dialog opens", async () => {
    await useRemote(servers.slow.url);
    const file = path.join(dir, "partial.txt");
    fs.writeFileSync(file, paragraphs(300, "Partial").join("\n\n"));
    await page.getByRole("button", { name: "新建文档", exact: true }).click();
    await page.getByRole("button", { name: "导入文件", exact: true }).click();
    await chooser().waitFor({ timeout: LIMIT });
    await goTo(dir);
    await entry(file).dblclick();
    await page.getByTestId("block-pane-source").waitFor({ timeout: LIMIT });
    await waitFor(() => state((s) => s.activeDocument?.files?.[0]?.filename === "partial.txt"), "the partial job", LIMIT);

    await page.getByTestId("translate").click();
    const count = page.getByTestId("run-count");
    await waitFor(async () => (await count.count()) === 1 && Number((await count.innerText()).split("/")[0]) > 0, "a run part-way", LIMIT);
    await page.getByRole("button", { name: "暂停" }).click();
    await page.getByRole("group", { name: "确认暂停？" }).getByRole("button", { name: "暂停" }).click();
    await waitFor(() => state((s) => s.activeTranslationRun === null), "the stopped run", LIMIT);

    const dialogLines = app.lines.filter((line) => line.startsWith('{"dialog"')).length;
    await page.getByRole("button", { name: "导出译文" }).click();
    const banner = page.getByTestId("workspace-error");
    await banner.waitFor({ timeout: LIMIT });
    assert.equal(await banner.innerText(), "当前译文文件还没有完成翻译，不能导出。");
    assert.equal(await chooser().count(), 0, "no chooser opened");
    assert.equal(app.lines.filter((line) => line.startsWith('{"dialog"')).length, dialogLines, "no dialog opened");
    await screenshot(page, "text-workspace-export-refused");
    assert.deepEqual(pageErrors, []);
  });

  test("every button the welcome text names is one the interface has", () => {
    assert.ok(welcomeNames.length >= 3, welcomeNames.join(", "));
    const missing = welcomeNames.filter((name) => !buttonsSeen.has(name));
    assert.deepEqual(missing, [], `seen: ${[...buttonsSeen].join(" | ")}`);
  });
});
