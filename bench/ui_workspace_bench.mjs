// Opening and scrolling a 20,000-segment job in Chromium over the real
// `kestrin --serve-ui`: the time from the click on the job's sidebar row to its
// first blocks painted, and the frame times while its source pane scrolls.
//   KESTRIN_BIN=build/default/src/app/kestrin node bench/ui_workspace_bench.mjs [segments] [runs]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { dialogs, launchBrowser, startKestrin, waitFor } from "../ui/e2e/harness.mjs";

const segments = Number(process.argv[2] ?? 20000);
const runs = Number(process.argv[3] ?? 5);
const LIMIT = 300000;

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const fixed = (value) => value.toFixed(1);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-ui-bench-"));
const app = await startKestrin();
const answer = dialogs(app);
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(app.url);
  const state = (pick) => page.evaluate(`(${pick})(window.__kestrinStore.getState())`);
  await waitFor(() => state((s) => s.activeDocument !== null), "the welcome job", LIMIT);

  const big = path.join(dir, "big.txt");
  fs.writeFileSync(big, Array.from({ length: segments }, (_, i) => `Block number ${i + 1} of the benchmark.`).join("\n\n"));
  await page.getByRole("button", { name: "新建文档" }).click();
  await page.getByRole("button", { name: "导入文件", exact: true }).click();
  await answer.answer(big, "open");
  const importStart = Date.now();
  await waitFor(
    () => page.evaluate((n) => window.__kestrinStore.getState().previewSegments.length === n, segments),
    "the big job",
    LIMIT,
  );
  const importMs = Date.now() - importStart;

  const openTimes = [];
  for (let i = 0; i < runs; i += 1) {
    // Leave the job, then click its row and wait for the first painted rows.
    await page.getByTestId("job-row").filter({ hasText: "big.txt" }).waitFor();
    await page.getByRole("button", { name: "新建文档" }).click();
    await page.getByTestId("import-panel").waitFor();
    const ms = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const row = [...document.querySelectorAll("[data-testid=job-row]")].find((el) => el.textContent.includes("big.txt"));
          const start = performance.now();
          row.querySelector("button").click();
          const check = () => {
            if (document.querySelector("[data-side=source][data-block-id]")) {
              // The frame after the rows exist is the one that shows them.
              requestAnimationFrame(() => resolve(performance.now() - start));
            } else {
              requestAnimationFrame(check);
            }
          };
          requestAnimationFrame(check);
        }),
    );
    openTimes.push(ms);
  }

  // The same command called straight from the page, in parts: the answer's
  // arrival (the back end builds it, the loopback carries it), its text read,
  // and its parse.
  const jobId = await state((s) => s.activeJobId);
  const fetches = [];
  for (let i = 0; i < runs; i += 1) {
    fetches.push(
      await page.evaluate(async (id) => {
        const token = window.location.pathname.split("/")[1];
        const start = performance.now();
        const response = await fetch(`/${token}/invoke/load_kestrin_job`, {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Kestrin-Window": "main" },
          body: JSON.stringify({ jobId: id }),
        });
        const headers = performance.now();
        const text = await response.text();
        const body = performance.now();
        JSON.parse(text);
        const parsed = performance.now();
        return { headers: headers - start, body: body - start, parsed: parsed - start, bytes: text.length };
      }, jobId),
    );
  }

  const pane = page.getByTestId("block-pane-source");
  await pane.waitFor();
  const frames = await pane.evaluate(
    (el) =>
      new Promise((resolve) => {
        const deltas = [];
        let last = performance.now();
        let n = 0;
        const step = () => {
          const now = performance.now();
          deltas.push(now - last);
          last = now;
          el.scrollTop += 240;
          n += 1;
          if (n < 600) requestAnimationFrame(step);
          else resolve(deltas.slice(1));
        };
        requestAnimationFrame(step);
      }),
  );
  const rows = await page.locator("[data-side=source][data-block-id]").count();
  const elements = await page.evaluate(() => document.getElementsByTagName("*").length);

  console.log(`segments: ${segments}; import through the dialog to the job shown: ${importMs} ms`);
  console.log(
    `click to first blocks painted (ms, ${runs} runs): median ${fixed(quantile(openTimes, 0.5))}, min ${fixed(Math.min(...openTimes))}, max ${fixed(Math.max(...openTimes))}`,
  );
  const part = (key) => fixed(quantile(fetches.map((f) => f[key]), 0.5));
  console.log(
    `load_kestrin_job from the page (ms, median of ${runs}): answer's headers ${part("headers")}, its text read ${part("body")}, parsed ${part("parsed")}; ${(fetches[0].bytes / 1e6).toFixed(2)} M characters`,
  );
  console.log(
    `scroll frame times (ms, ${frames.length} frames, 240 px per frame): median ${fixed(quantile(frames, 0.5))}, p95 ${fixed(quantile(frames, 0.95))}, max ${fixed(Math.max(...frames))}, frames over 50 ms: ${frames.filter((f) => f > 50).length}`,
  );
  console.log(`rendered source rows: ${rows}; elements in the page: ${elements}`);
} finally {
  await browser.close();
  await app.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
