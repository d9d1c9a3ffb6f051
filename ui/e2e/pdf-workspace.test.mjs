// The PDF road as a user walks it, in Chromium over the real
// `kestrin --serve-ui` with the built layout pack installed from its local
// file, the real layout worker and the fake model server: import a real
// manual, watch pages turn into their translation one by one, pause and
// continue, reload the window mid-run, the large-selection confirmation, and
// export while another job translates.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import {
  dialogs,
  launchBrowser,
  screenshot,
  startFakeModelServer,
  startKestrin,
  storeState,
  waitFor,
} from "./harness.mjs";

const LIMIT = 240000;
const here = path.dirname(fileURLToPath(import.meta.url));
const MANUAL = path.resolve(here, "../../tests/managed_pdf2zh/fixtures/libtasn1.pdf");
const OTHER = path.resolve(here, "../../tests/managed_pdf2zh/fixtures/shared-mime-info.pdf");
const PACK = process.env.KESTRIN_LAYOUT_PACK;
if (!PACK) throw new Error("KESTRIN_LAYOUT_PACK must name the built layout pack archive");

const tool = (program, args) => execFileSync(program, args, { encoding: "utf8" });

describe("the PDF workspace", () => {
  let app;
  let browser;
  let page;
  let answer;
  let dir;
  let bigPdf;
  const servers = {};
  const pageErrors = [];
  // Commands the page sent, by name.
  const sent = [];

  const state = (pick) => storeState(page, pick);
  const invoke = (command, args) =>
    page.evaluate(
      async ({ command, args }) => {
        const response = await fetch(`invoke/${command}`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(args),
        });
        return response.json();
      },
      { command, args },
    );

  // A ready local runtime that speaks batch chat at a fake server's address.
  const useServer = (url) =>
    page.evaluate((baseUrl) => {
      const s = window.__kestrinStore.getState();
      s.updateVeskConfig({ providerPreference: "local", managedRuntimeProfileId: null, timeoutMs: 60000 });
      s.setManagedRuntimeStatus({
        profileStatuses: [{ profile: { id: "test-profile", providerId: "vesk-mobile-batch-chat" }, state: "ready", process: { baseUrl } }],
      });
    }, url);

  const toolbar = () => page.getByTestId("workspace-toolbar");
  const pane = () => page.getByTestId("pdf-page-pane");
  const translatedImage = (n) => page.locator(`[data-testid=pdf-page-translated][data-page="${n}"] img.kestrin-pdf-page-image`);
  const sourceImage = (n) => page.locator(`[data-testid=pdf-page-source][data-page="${n}"] img.kestrin-pdf-page-image`);
  const loaded = (locator) => locator.evaluate((img) => img.complete && img.naturalWidth > 0).catch(() => false);
  const running = async () => (await page.getByTestId("run-status").count()) === 1;
  const idle = async () => !(await running()) && (await state((s) => s.activeTranslationRun === null));
  const noErrors = async () => {
    assert.equal(await page.getByTestId("pdf-error").count(), 0, "no PDF error");
    assert.equal(await page.getByTestId("workspace-error").count(), 0, "no workspace error");
  };
  const jobRow = (name) => page.getByTestId("job-row").filter({ hasText: name });
  const selectRange = async (text) => {
    await page.getByRole("textbox", { name: "输入要翻译的 PDF 页面范围" }).fill(text);
    await page.getByRole("button", { name: "应用页面范围" }).click();
  };
  const translateButton = () => toolbar().getByTestId("translate");
  const goToPage = async (n) => {
    const field = page.getByRole("textbox", { name: "当前 PDF 页码" });
    await field.fill(String(n));
    await field.press("Enter");
  };
  // Pauses through the button and its confirmation, and waits until the
  // pause command has gone out. The toolbar's run status changes width as
  // progress arrives, which on a loaded machine can move the button or the
  // confirmation away under a click; a click that opened no confirmation, or
  // a confirmation that sent nothing, is asked again.
  const pause = async () => {
    const pauses = () => sent.filter((command) => command === "pause_kestrin_pdf_run").length;
    const before = pauses();
    const confirmation = () => toolbar().getByRole("group", { name: "确认暂停？" });
    for (let attempt = 1; ; attempt += 1) {
      if ((await confirmation().count()) === 0) {
        await toolbar().getByRole("button", { name: "暂停", exact: true }).click();
      }
      const confirmed = await confirmation()
        .getByRole("button", { name: "暂停", exact: true })
        .click({ timeout: 10000 })
        .then(
          () => true,
          () => false,
        );
      const went =
        confirmed &&
        (await waitFor(() => pauses() > before, "the pause command", 10000).then(
          () => true,
          () => false,
        ));
      if (went) return;
      await screenshot(page, `pdf-pause-lost-${attempt}`);
      console.log(
        `the pause ${confirmed ? "confirmation sent nothing" : "button opened no confirmation"} (attempt ${attempt}); the toolbar read: ${await toolbar().innerText()}`,
      );
      if (attempt === 3) throw new Error("the pause sent no pause command");
    }
  };
  const openPdf = async (file) => {
    await page.getByRole("button", { name: "新建文档" }).click();
    await page.getByTestId("import-panel").waitFor();
    await page.getByRole("button", { name: "导入文件", exact: true }).click();
    await answer.answer(file, "open");
    await waitFor(async () => (await pane().getAttribute("data-page-count").catch(() => null)) !== null, `${path.basename(file)} opened`, LIMIT);
  };
  const snapshotOf = async (jobId) => (await invoke("get_kestrin_pdf_snapshot", { jobId, targetLang: "zh-CN" })).ok;
  // Waits until the back end runs the given pages: a reload before that would
  // cut the run's command off before it arrived.
  const runTakenOn = (jobId, pages) =>
    waitFor(async () => {
      const run = (await snapshotOf(jobId))?.run;
      return run?.state === "running" && run.requestedPages.join() === pages.join() ? run : null;
    }, "the run taken on by the back end", LIMIT);

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-pdf-workspace-"));
    // 72 real pages: the manual twice over.
    bigPdf = path.join(dir, "manual-twice.pdf");
    tool("qpdf", ["--empty", "--pages", MANUAL, MANUAL, "--", bigPdf]);
    const sha = crypto.createHash("sha256").update(fs.readFileSync(PACK)).digest("hex");
    app = await startKestrin(["--serve-ui"], {
      env: { KESTRIN_PDF2ZH_PACK_URL: `file://${PACK}`, KESTRIN_PDF2ZH_PACK_SHA256: sha },
    });
    answer = dialogs(app);
    // Each batch takes a moment, so pages arrive apart from each other.
    servers.paced = await startFakeModelServer(["--latency-ms", "600"]);
    // Slow enough that a run of a few pages outlives a reload of the window.
    servers.slow = await startFakeModelServer(["--latency-ms", "2500"]);
    // Never answers: a run on it waits until it is paused.
    servers.stuck = await startFakeModelServer(["--hang"]);
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    page.on("request", (request) => {
      const match = /\/invoke\/([a-z_0-9]+)$/.exec(new URL(request.url()).pathname);
      if (match) sent.push(match[1]);
    });
    await page.goto(app.url);
    await waitFor(() => state((s) => s.jobs.length === 1 && s.activeDocument !== null), "the welcome job", LIMIT);
    // The PDF component, installed as the installer does from the pack this
    // build made.
    const installed = await invoke("install_pdf2zh_pack", { options: {} });
    assert.ok(installed.ok, JSON.stringify(installed));
    await useServer(servers.paced.url);
  });

  after(async () => {
    await browser?.close();
    for (const server of Object.values(servers)) await server.stop();
    const result = await app?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    assert.deepEqual(pageErrors, []);
    assert.equal(result?.code, 0);
  });

  test("an imported manual shows its pages, the first ten selected", async () => {
    const before = sent.length;
    await openPdf(MANUAL);
    assert.equal(await pane().getAttribute("data-page-count"), "36");
    await waitFor(() => loaded(sourceImage(1)), "page 1 drawn", LIMIT);
    // Only the rows on screen and one beyond are drawn: a page fills most
    // of the viewport, so a few images at most, not a screenful of slivers.
    const drawnOnOpen = sent.slice(before).filter((command) => command === "render_kestrin_pdf_page_as_png").length;
    assert.ok(drawnOnOpen <= 4, `${drawnOnOpen} page images asked for on opening`);
    assert.equal(await toolbar().getByText("第 1-10 页 · 共 36 页").count(), 1);
    assert.equal(await toolbar().getByText("/ 36 页").count(), 1);
    // The translated side of an untranslated page is a placeholder that
    // costs no command.
    const placeholder = page.locator('[data-testid=pdf-page-translated-placeholder][data-page="1"]');
    assert.match(await placeholder.innerText(), /未翻译/);
    assert.ok(!sent.includes("render_kestrin_pdf_translated_page_as_png"));
    // The selected pages are pre-parsed in the background while nothing runs.
    await waitFor(() => sent.slice(before).includes("preparse_kestrin_pdf_pages"), "the selection pre-parsed", LIMIT);
    await screenshot(page, "pdf-opened");

    // The page map opens on pointing at it; its row jumps to a page.
    await page.getByTestId("pdf-page-track").hover();
    const map = page.getByRole("region", { name: "PDF 页面导航与选择" });
    await map.waitFor();
    await map.getByRole("button", { name: "转到第 5 页，未翻译" }).waitFor();
    // The previews show the pages around the row under the pointer.
    await waitFor(
      () => page.locator('[data-testid=pdf-page-map-previews] img[alt$="页原文快速预览"]').evaluateAll((imgs) => imgs.length === 3 && imgs.every((img) => img.complete && img.naturalWidth > 0)),
      "the map's previews",
      LIMIT,
    );
    await screenshot(page, "pdf-page-map");
    await map.getByRole("button", { name: "转到第 5 页，未翻译" }).click();
    await waitFor(async () => (await page.getByRole("textbox", { name: "当前 PDF 页码" }).inputValue()) === "5", "page 5 current", LIMIT);
    await page.mouse.move(1300, 450);
    await map.waitFor({ state: "detached" });
  });

  test("answers that arrive after the job or the width changed are dropped", async () => {
    const manualId = await state((s) => s.activeJobId);
    await openPdf(OTHER);
    assert.equal(await pane().getAttribute("data-page-count"), "17");
    await waitFor(() => loaded(sourceImage(1)), "the other PDF's page 1", LIMIT);
    const otherRow = jobRow(path.basename(OTHER));

    // Holds the answers of the given commands for one job until released.
    const hold = async (commands, jobId) => {
      const gate = { held: [], delivered: [], release: null, holding: true };
      const released = new Promise((resolve) => {
        gate.release = resolve;
      });
      gate.handler = async (route) => {
        const command = new URL(route.request().url()).pathname.split("/").pop();
        const body = JSON.parse(route.request().postData() || "{}");
        if (!gate.holding || body.jobId !== jobId || !commands.includes(command)) return route.continue();
        gate.held.push(body);
        const response = await route.fetch();
        await released;
        await route.fulfill({ response });
        gate.delivered.push(command);
      };
      await page.route("**/invoke/*", gate.handler);
      return gate;
    };
    // Two frames after the held answers reached the page, it has handled them.
    const settled = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

    // The manual's snapshot comes back after the other job is shown again.
    const snapshots = await hold(["get_kestrin_pdf_snapshot"], manualId);
    await jobRow("libtasn1.pdf").click();
    await waitFor(() => snapshots.held.length > 0, "the manual's snapshot asked for", LIMIT);
    await otherRow.click();
    await waitFor(async () => (await pane().getAttribute("data-page-count").catch(() => null)) === "17", "the other PDF again", LIMIT);
    snapshots.release();
    await waitFor(() => snapshots.delivered.length === snapshots.held.length, "the late snapshot delivered", LIMIT);
    await settled();
    assert.equal(await pane().getAttribute("data-page-count"), "17");
    assert.equal(await toolbar().getByText("/ 17 页").count(), 1);
    await page.unroute("**/invoke/*", snapshots.handler);

    // Page images asked for at one width come back after the window was
    // widened and the pane asked for them wider: the pane shows the wider ones.
    const otherId = await state((s) => s.activeJobId);
    const images = await hold(["render_kestrin_pdf_page_as_png"], otherId);
    await page.setViewportSize({ width: 1800, height: 900 });
    await waitFor(() => images.held.length > 0, "page images at the first width", LIMIT);
    const narrow = images.held[0].targetWidth;
    images.holding = false;
    await page.setViewportSize({ width: 2000, height: 900 });
    const naturalWidth = () => sourceImage(1).evaluate((img) => (img.complete ? img.naturalWidth : 0)).catch(() => 0);
    const wide = await waitFor(async () => {
      const width = await naturalWidth();
      return width > narrow ? width : null;
    }, "page 1 drawn at the wider width", LIMIT);
    images.release();
    await waitFor(() => images.delivered.length === images.held.length, "the late images delivered", LIMIT);
    await settled();
    assert.equal(await naturalWidth(), wide, "the wider page stays on screen");
    await page.unroute("**/invoke/*", images.handler);

    // The late images were kept under their own width: back at it, page 1
    // shows without asking again.
    const before = sent.length;
    await page.setViewportSize({ width: 1800, height: 900 });
    await waitFor(async () => (await naturalWidth()) === narrow, "page 1 at the first width", LIMIT);
    const asked = sent.slice(before).filter((command) => command === "render_kestrin_pdf_page_as_png").length;
    assert.equal(asked, 0, "the narrower pages came from the cache");
    await page.setViewportSize({ width: 1400, height: 900 });
    await jobRow("libtasn1.pdf").click();
    await waitFor(async () => (await pane().getAttribute("data-page-count").catch(() => null)) === "36", "the manual again", LIMIT);
  });

  test("three pages turn into their translation one by one", async () => {
    await selectRange("2-4");
    assert.equal(await toolbar().getByText("第 2-4 页 · 共 36 页").count(), 1);
    await goToPage(2);
    // Each page is noted the moment its row turns translated, together with
    // how many of the three were then translated at all; each translated
    // image is noted as it comes on screen. (The image follows its row by a
    // render of the page, which on a loaded machine can outlast the other
    // pages' translation, so the order is read from the rows.)
    await page.evaluate(() => {
      window.__turned = [];
      window.__appeared = [];
      const turned = new Set();
      const seen = new Set();
      const observer = new MutationObserver(() => {
        const rows = [...document.querySelectorAll("[data-testid=pdf-page-row]")];
        const translatedNow = rows.filter((row) => row.dataset.activity === "translated").map((row) => Number(row.dataset.page));
        for (const n of translatedNow) {
          if (turned.has(n)) continue;
          turned.add(n);
          window.__turned.push({ page: n, translatedNow });
        }
        for (const img of document.querySelectorAll("[data-testid=pdf-page-translated] img.kestrin-pdf-page-image")) {
          const n = Number(img.closest("[data-page]").dataset.page);
          if (seen.has(n)) continue;
          seen.add(n);
          window.__appeared.push(n);
        }
      });
      observer.observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await translateButton().click();
    await waitFor(running, "the run's status", LIMIT);
    await waitFor(async () => (await page.locator("[data-testid=pdf-page-row][data-activity=translating]").count()) > 0, "a page in work", LIMIT);
    await screenshot(page, "pdf-run-started");
    const first = await waitFor(async () => {
      const turned = await page.evaluate(() => window.__turned);
      return turned.length > 0 ? turned[0] : null;
    }, "the first translated page", LIMIT);
    await screenshot(page, "pdf-first-page-in");
    await waitFor(idle, "the run's end", LIMIT);
    await waitFor(async () => (await Promise.all([2, 3, 4].map((n) => loaded(translatedImage(n))))).every(Boolean), "three translated images", LIMIT);
    await noErrors();
    const turned = await page.evaluate(() => window.__turned);
    assert.deepEqual(turned.map((t) => t.page).sort(), [2, 3, 4]);
    assert.deepEqual((await page.evaluate(() => window.__appeared)).sort(), [2, 3, 4]);
    // The first page turned while the others were still being translated.
    assert.ok(first.translatedNow.length < 3, `the pages turned all at once: ${JSON.stringify(turned)}`);
    await screenshot(page, "pdf-three-translated");
    // The translated page is a different picture from its source.
    const [src, out] = await Promise.all([sourceImage(2).getAttribute("src"), translatedImage(2).getAttribute("src")]);
    assert.ok(src.startsWith("blob:") && out.startsWith("blob:") && src !== out);
    assert.ok(sent.includes("render_kestrin_pdf_translated_page_as_png"));
    // The selection moves on to the next three pages.
    await toolbar().getByText("第 5-7 页 · 共 36 页").waitFor({ timeout: LIMIT });
    assert.equal(await toolbar().getByText("第 5-7 页 · 共 36 页").count(), 1);
    await waitFor(async () => (await jobRow("libtasn1.pdf").getByRole("img").getAttribute("aria-label")) === "已翻译 3/36", "the sidebar's count", LIMIT);
  });

  // The pause lasts as long as the run takes to stop, which can be a blink: what
  // the toolbar shows meanwhile is noted as it changes, from before the press.
  const watchStopping = () =>
    page.evaluate(() => {
      window.__stopping = { phase: false, button: false };
      const observer = new MutationObserver(() => {
        if (document.querySelector("[data-testid=run-phase]")?.textContent === "正在停止") window.__stopping.phase = true;
        const button = [...document.querySelectorAll("[data-testid=workspace-toolbar] button")].find((b) => b.textContent === "正在停止");
        if (button?.disabled) window.__stopping.button = true;
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });

  test("a paused run stops without an error and the next run continues it", async () => {
    await useServer(servers.stuck.url);
    await selectRange("5-7");
    await goToPage(5);
    await translateButton().click();
    await waitFor(running, "the run's status", LIMIT);
    await waitFor(async () => (await page.locator("[data-testid=pdf-page-row][data-activity=translating]").count()) > 0, "a page in work", LIMIT);
    await watchStopping();
    await pause();
    await waitFor(() => page.evaluate(() => window.__stopping.phase && window.__stopping.button), "正在停止 while the run stops", LIMIT);
    await screenshot(page, "pdf-pausing");
    await waitFor(idle, "the paused run's end", LIMIT);
    await noErrors();
    const jobId = await state((s) => s.activeJobId);
    const paused = await snapshotOf(jobId);
    assert.equal(paused.run.state, "paused");
    assert.equal(paused.summary.completedPages, 3);

    await useServer(servers.paced.url);
    // The toolbar follows the selection the paused run left.
    await toolbar().getByText("第 5-7 页 · 共 36 页").waitFor({ timeout: LIMIT });
    assert.equal(await toolbar().getByText("第 5-7 页 · 共 36 页").count(), 1);
    await translateButton().click();
    await waitFor(running, "the continued run's status", LIMIT);
    await waitFor(idle, "the continued run's end", LIMIT);
    await noErrors();
    const continued = await snapshotOf(jobId);
    assert.equal(continued.run.state, "completed");
    assert.equal(continued.summary.completedPages, 6);
    await goToPage(6);
    await waitFor(() => loaded(translatedImage(6)), "page 6 translated", LIMIT);
    await screenshot(page, "pdf-continued");
  });

  test("a window reloaded mid-run shows the run, follows it to its end and can pause it", async () => {
    const jobId = await state((s) => s.activeJobId);
    await useServer(servers.slow.url);
    await selectRange("8-10");
    await translateButton().click();
    await waitFor(running, "the run's status", LIMIT);
    await runTakenOn(jobId, [8, 9, 10]);
    await page.reload();
    // The run goes on in the back end; the reloaded page finds it in the
    // snapshot and shows it as its own.
    await waitFor(running, "the run shown again after the reload", LIMIT);
    assert.ok(await toolbar().getByRole("button", { name: "暂停" }).isVisible());
    // The pages of the run are the selection again, as before the reload,
    // and the toolbar tells how far the run is from its record.
    await toolbar().getByText("第 8-10 页 · 共 36 页").waitFor();
    assert.match(await page.getByTestId("run-phase").innerText(), /翻译中/);
    await screenshot(page, "pdf-reloaded-mid-run");
    // The runtime status is not kept across a reload; the run needs none.
    await waitFor(idle, "the followed run's end", LIMIT);
    await noErrors();
    const followed = await snapshotOf(jobId);
    assert.equal(followed.run.state, "completed", JSON.stringify(followed.run));
    assert.equal(followed.summary.completedPages, 9);
    // The pane has the run's pages from the snapshot it read at the end.
    await goToPage(9);
    await waitFor(() => loaded(translatedImage(9)), "page 9 translated", LIMIT);
    await screenshot(page, "pdf-followed-run-ended");

    // Reloaded again mid-run, the pause still reaches the run.
    await useServer(servers.stuck.url);
    await selectRange("11-12");
    await translateButton().click();
    await waitFor(running, "the run's status", LIMIT);
    await runTakenOn(jobId, [11, 12]);
    await page.reload();
    await waitFor(running, "the run shown again after the reload", LIMIT);
    // The reloaded page reads the runtime status afresh, finds none installed
    // here and shows its panel in the toolbar; pausing before that would race
    // the toolbar's change of layout.
    await toolbar().getByTestId("runtime-panel").waitFor();
    await watchStopping();
    await pause();
    await waitFor(() => page.evaluate(() => window.__stopping.button), "正在停止 while the run stops", LIMIT);
    await waitFor(idle, "the paused run's end", LIMIT);
    await noErrors();
    assert.equal((await snapshotOf(jobId)).run.state, "paused");
    await useServer(servers.paced.url);
  });

  test("51 pages ask first; the first ten are offered instead", async () => {
    await openPdf(bigPdf);
    assert.equal(await pane().getAttribute("data-page-count"), "72");
    await selectRange("1-51");
    await translateButton().click();
    const dialog = page.getByRole("dialog", { name: "翻译 51 页？" });
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /这个 PDF 共 72 页。.*建议先翻译前 10 页确认效果。/s);
    await screenshot(page, "pdf-large-confirmation");
    await dialog.getByRole("button", { name: "取消" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.ok(!(await running()));
    assert.equal(await toolbar().getByText("第 1-51 页 · 共 72 页").count(), 1);

    await useServer(servers.stuck.url);
    await translateButton().click();
    await page.getByRole("dialog", { name: "翻译 51 页？" }).getByRole("button", { name: "先翻译前 10 页" }).click();
    await waitFor(running, "the ten-page run", LIMIT);
    assert.equal(await toolbar().getByText("第 1-10 页 · 共 72 页").count(), 1);
    const jobId = await state((s) => s.activeJobId);
    const snapshot = await waitFor(async () => {
      const taken = await snapshotOf(jobId);
      return taken.run?.state === "running" ? taken : null;
    }, "the run's record", LIMIT);
    assert.deepEqual(snapshot.run.requestedPages, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    await pause();
    await waitFor(idle, "the paused run's end", LIMIT);
    await noErrors();
    await useServer(servers.paced.url);
  });

  test("one job exports its translation while another translates", async () => {
    const bigJob = await state((s) => s.activeJobId);
    await useServer(servers.slow.url);
    await selectRange("1-2");
    await translateButton().click();
    await waitFor(running, "the other job's run", LIMIT);
    await jobRow("libtasn1.pdf").click();
    await waitFor(async () => (await pane().getAttribute("data-page-count").catch(() => null)) === "36", "the manual opened", LIMIT);
    // The manual is idle while the other job runs: its translation can be
    // exported, a new run cannot start.
    assert.equal(await toolbar().getByTestId("translate").isDisabled(), true);
    const target = path.join(dir, "out", "libtasn1.zh-CN.pdf");
    fs.mkdirSync(path.dirname(target), { recursive: true });
    await toolbar().getByRole("button", { name: "导出译文" }).click();
    const dialog = await answer.answer(target, "save");
    assert.equal(dialog.defaultPath, "libtasn1.zh-CN.pdf");
    await waitFor(() => fs.existsSync(target), "the exported PDF", LIMIT);
    assert.ok(await state((s) => s.activeTranslationRun !== null && s.activeTranslationRun.jobId !== s.activeJobId), "the other run still goes on");
    tool("qpdf", ["--check", target]);
    assert.equal(tool("qpdf", ["--show-npages", target]).trim(), "36");
    for (const n of [2, 3, 4, 5, 6, 7, 8, 9, 10]) {
      assert.match(tool("pdftotext", ["-f", String(n), "-l", String(n), target, "-"]), /Chinese/, `page ${n} translated`);
    }
    assert.doesNotMatch(tool("pdftotext", ["-f", "1", "-l", "1", target, "-"]), /\[Chinese\]/, "page 1 stays the source");
    assert.match(tool("pdftotext", ["-f", "11", "-l", "11", target, "-"]), /\S/, "page 11 keeps its source text");
    await noErrors();

    await waitFor(() => state((s) => s.activeTranslationRun === null), "the other job's run end", LIMIT);
    const other = await snapshotOf(bigJob);
    assert.equal(other.summary.completedPages, 2);
  });
});
