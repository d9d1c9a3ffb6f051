// Opening a 300-page PDF job in Chromium over the real `kestrin --serve-ui`:
// the time from the click on the job's sidebar row to its first page image
// painted (the first time, with no image cached, and again with the images
// cached), and the frame times while the open page map's list scrolls and
// while the page list itself scrolls.
//   KESTRIN_BIN=build/default/src/app/kestrin node bench/ui_pdf_bench.mjs [runs]
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { dialogs, launchBrowser, startKestrin, waitFor } from "../ui/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 5);
const LIMIT = 300000;
const here = path.dirname(fileURLToPath(import.meta.url));
const MANUAL = path.resolve(here, "../tests/managed_pdf2zh/fixtures/libtasn1.pdf");

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const fixed = (value) => value.toFixed(1);
const frameLine = (what, frames) =>
  `${what} (ms, ${frames.length} frames): median ${fixed(quantile(frames, 0.5))}, p95 ${fixed(quantile(frames, 0.95))}, max ${fixed(Math.max(...frames))}, frames over 50 ms: ${frames.filter((f) => f > 50).length}`;

// Scrolls an element by `step` pixels every frame and answers the frame times.
const scrollFrames = (locator, step, count) =>
  locator.evaluate(
    (el, { step, count }) =>
      new Promise((resolve) => {
        const deltas = [];
        let last = performance.now();
        let n = 0;
        const frame = () => {
          const now = performance.now();
          deltas.push(now - last);
          last = now;
          el.scrollTop += step;
          n += 1;
          if (n < count) requestAnimationFrame(frame);
          else resolve(deltas.slice(1));
        };
        requestAnimationFrame(frame);
      }),
    { step, count },
  );

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-ui-pdf-bench-"));
// 300 real pages: the 36-page manual nine times over, cut to 300.
const nine = path.join(dir, "nine.pdf");
execFileSync("qpdf", ["--empty", "--pages", ...Array(9).fill(MANUAL), "--", nine]);
const big = path.join(dir, "manual-300.pdf");
execFileSync("qpdf", ["--empty", "--pages", nine, "1-300", "--", big]);

const app = await startKestrin();
const answer = dialogs(app);
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(app.url);
  const state = (pick) => page.evaluate(`(${pick})(window.__kestrinStore.getState())`);
  await waitFor(() => state((s) => s.activeDocument !== null), "the welcome job", LIMIT);
  await page.getByRole("button", { name: "新建文档" }).click();
  await page.getByRole("button", { name: "导入文件", exact: true }).click();
  await answer.answer(big, "open");
  const importStart = Date.now();
  await waitFor(
    async () => (await page.getByTestId("pdf-page-pane").getAttribute("data-page-count").catch(() => null)) === "300",
    "the 300-page job",
    LIMIT,
  );
  const importMs = Date.now() - importStart;

  // Leave the job, click its row, and time until the first page image has
  // loaded and the frame after it has been drawn.
  const open = async () => {
    await page.getByRole("button", { name: "新建文档" }).click();
    await page.getByTestId("import-panel").waitFor();
    return page.evaluate(
      () =>
        new Promise((resolve) => {
          const row = [...document.querySelectorAll("[data-testid=job-row]")].find((el) => el.textContent.includes("manual-300.pdf"));
          const start = performance.now();
          row.querySelector("button").click();
          const check = () => {
            const img = document.querySelector('[data-testid=pdf-page-source][data-page="1"] img.kestrin-pdf-page-image');
            if (img && img.complete && img.naturalWidth > 0) requestAnimationFrame(() => resolve(performance.now() - start));
            else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
    );
  };
  // The import already drew page 1; another width makes the first open a cold one.
  await page.setViewportSize({ width: 1800, height: 900 });
  const cold = await open();
  const warm = [];
  for (let i = 0; i < runs; i += 1) warm.push(await open());

  await page.getByTestId("pdf-page-track").hover();
  const map = page.getByRole("region", { name: "PDF 页面导航与选择" });
  await map.waitFor();
  const mapList = map.getByRole("list", { name: "PDF 页面列表" });
  const mapFrames = await scrollFrames(mapList, 120, 300);
  const mapRows = await map.getByRole("listitem").count();
  await page.mouse.move(1700, 450);
  await map.waitFor({ state: "detached" });
  const listFrames = await scrollFrames(page.getByTestId("pdf-page-list"), 240, 300);
  const elements = await page.evaluate(() => document.getElementsByTagName("*").length);

  console.log(`pages: 300; import through the dialog to the pane's page count: ${importMs} ms`);
  console.log(`click to first page image painted, no image cached: ${fixed(cold)} ms`);
  console.log(
    `click to first page image painted, images cached (ms, ${runs} runs): median ${fixed(quantile(warm, 0.5))}, min ${fixed(Math.min(...warm))}, max ${fixed(Math.max(...warm))}`,
  );
  console.log(frameLine("page map list scroll, 120 px per frame", mapFrames));
  console.log(`page map rows rendered: ${mapRows}`);
  console.log(frameLine("page list scroll, 240 px per frame", listFrames));
  console.log(`elements in the page: ${elements}`);
} finally {
  await browser.close();
  await app.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
