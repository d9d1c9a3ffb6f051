// Opening and scrolling a 20,000-segment job in Chromium over the real
// `kestrin --serve-ui`: the time from the click on the job's sidebar row to its
// first blocks painted and to the whole job in, and the frame times while its
// source pane scrolls. The click is timed twice, side by side: as the
// interface opens a large job (a window of its first blocks, then the whole
// job), and as it opened one before (the whole job first: the window request
// is refused in the page, and the interface falls back to the whole job).
//   KESTRIN_BIN=build/default/src/app/kestrin node bench/ui_workspace_bench.mjs [segments] [runs]
import { execSync } from "node:child_process";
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

// The CPU time (user + system, ms) the process has used so far.
const TICKS = Number(execSync("getconf CLK_TCK").toString().trim()) || 100;
const cpuMs = (pid) => {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / TICKS;
};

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

  // Every load goes through the same route in both cases, so both pay its cost.
  let withWindow = true;
  await page.route("**/invoke/load_kestrin_job", async (route) => {
    const args = JSON.parse(route.request().postData() ?? "{}");
    // Refused, a window request sends the interface straight to the whole job.
    if (withWindow || !args.window) await route.continue();
    else await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ err: "no window" }) });
  });
  const openTimes = { window: [], whole: [] };
  const wholeTimes = { window: [], whole: [] };
  const backEndCpu = { window: [], whole: [] };
  for (let i = 0; i < 2 * runs; i += 1) {
    const mode = i % 2 === 0 ? "window" : "whole";
    withWindow = mode === "window";
    // Leave the job, then click its row and wait for the first painted rows,
    // then for the whole job in the store and painted.
    await page.getByTestId("job-row").filter({ hasText: "big.txt" }).waitFor();
    await page.getByRole("button", { name: "新建文档" }).click();
    await page.getByTestId("import-panel").waitFor();
    const cpuBefore = cpuMs(app.child.pid);
    const [first, whole] = await page.evaluate(
      (n) =>
        new Promise((resolve) => {
          const row = [...document.querySelectorAll("[data-testid=job-row]")].find((el) => el.textContent.includes("big.txt"));
          const start = performance.now();
          let painted = null;
          row.querySelector("button").click();
          const check = () => {
            if (painted === null && document.querySelector("[data-side=source][data-block-id]")) {
              // The frame after the rows exist is the one that shows them.
              painted = -1;
              requestAnimationFrame(() => {
                painted = performance.now() - start;
              });
            }
            const s = window.__kestrinStore.getState();
            if (painted !== null && painted >= 0 && !s.activeJobWindowed && s.previewSegments.length === n) {
              requestAnimationFrame(() => resolve([painted, performance.now() - start]));
            } else {
              requestAnimationFrame(check);
            }
          };
          requestAnimationFrame(check);
        }),
      segments,
    );
    openTimes[mode].push(first);
    wholeTimes[mode].push(whole);
    backEndCpu[mode].push(cpuMs(app.child.pid) - cpuBefore);
  }
  await page.unroute("**/invoke/load_kestrin_job");

  // The same command called straight from the page, in parts: the answer's
  // arrival (the back end builds it, the loopback carries it), its text read,
  // and its parse.
  const jobId = await state((s) => s.activeJobId);
  const fileId = await state((s) => s.activeFileId);
  const fetches = { window: [], whole: [] };
  for (let i = 0; i < 2 * runs; i += 1) {
    const mode = i % 2 === 0 ? "window" : "whole";
    const args = mode === "window" ? { jobId, window: { fileId, blocks: 100 } } : { jobId };
    fetches[mode].push(
      await page.evaluate(async (request) => {
        const token = window.location.pathname.split("/")[1];
        const start = performance.now();
        const response = await fetch(`/${token}/invoke/load_kestrin_job`, {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Kestrin-Window": "main" },
          body: JSON.stringify(request),
        });
        const headers = performance.now();
        const text = await response.text();
        const body = performance.now();
        JSON.parse(text);
        const parsed = performance.now();
        return { headers: headers - start, body: body - start, parsed: parsed - start, bytes: text.length };
      }, args),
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
  const spread = (values) =>
    `median ${fixed(quantile(values, 0.5))}, min ${fixed(Math.min(...values))}, max ${fixed(Math.max(...values))}`;
  for (const [mode, title] of [
    ["window", "window first (as the interface opens it)"],
    ["whole", "whole job first (as before)"],
  ]) {
    console.log(`${title}, ${runs} runs, ms:`);
    console.log(`  click to first blocks painted: ${spread(openTimes[mode])}`);
    console.log(`  click to the whole job in and painted: ${spread(wholeTimes[mode])}`);
    console.log(`  back end CPU per open (kestrin's user + system): ${spread(backEndCpu[mode])}`);
    const part = (key) => fixed(quantile(fetches[mode].map((f) => f[key]), 0.5));
    console.log(
      `  load_kestrin_job from the page (median): answer's headers ${part("headers")}, its text read ${part("body")}, parsed ${part("parsed")}; ${(fetches[mode][0].bytes / 1e6).toFixed(2)} M characters`,
    );
  }
  console.log(
    `scroll frame times (ms, ${frames.length} frames, 240 px per frame): median ${fixed(quantile(frames, 0.5))}, p95 ${fixed(quantile(frames, 0.95))}, max ${fixed(Math.max(...frames))}, frames over 50 ms: ${frames.filter((f) => f > 50).length}`,
  );
  console.log(`rendered source rows: ${rows}; elements in the page: ${elements}`);
} finally {
  await browser.close();
  await app.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
