// The interface in Debian's Chromium over `kestrin --serve-ui`, as a user on a
// machine without a display gets it:
//   1. first paint and first contentful paint of the main window's page (the
//      page's own `performance` paint entries), each load in a fresh browser
//      context so nothing comes from the cache; and the navigation's
//      DOMContentLoaded and load times; the interface script's first byte (from
//      its request) and its whole transfer, and a reload in the same context
//      (what the cache keeps);
//   2. a command's round trip as the page sees it (fetch to the transport and
//      the answer read), against the same command over `kestrin --headless`
//      driven from this script, and against the same fetch to a bare loopback
//      server of Node's that answers at once (Chromium's own share).
// Prints medians; asserts nothing.
//
// Run from the repository: node bench/ui_page_bench.mjs [loads] [calls]
// (default 9 loads, 500 calls per batch, 7 batches). KESTRIN_BIN names the
// executable (default build/default/src/app/kestrin).
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = createRequire(path.join(repo, "ui", "package.json"))("playwright-core");
const KESTRIN = process.env.KESTRIN_BIN ?? path.join(repo, "build", "default", "src", "app", "kestrin");
const LOADS = Number(process.argv[2] ?? 9);
const CALLS = Number(process.argv[3] ?? 500);
const BATCHES = 7;
const COMMAND = "get_pdf2zh_prepare_cache_status";
const CHROMIUM = ["/usr/lib/chromium/chromium", "/usr/bin/chromium"].find((p) => fs.existsSync(p));
const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"];

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function start(args) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-bench-"));
  const child = spawn(KESTRIN, args, {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data") },
    stdio: ["pipe", "pipe", "ignore"],
  });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    child,
    next: async () => (await lines.next()).value,
    async stop() {
      child.stdin.end();
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on("exit", resolve)));
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

async function headlessMicros() {
  const app = start(["--headless"]);
  let id = 0;
  const call = async () => {
    id += 1;
    app.child.stdin.write(`${JSON.stringify({ id, cmd: COMMAND, args: {} })}\n`);
    for (;;) {
      const reply = JSON.parse(await app.next());
      if (reply.id === id) {
        if (!("ok" in reply)) throw new Error(JSON.stringify(reply));
        return;
      }
    }
  };
  for (let i = 0; i < 50; i += 1) await call();
  const means = [];
  for (let b = 0; b < BATCHES; b += 1) {
    const startAt = performance.now();
    for (let i = 0; i < CALLS; i += 1) await call();
    means.push(((performance.now() - startAt) * 1000) / CALLS);
  }
  await app.stop();
  return median(means);
}

const app = start(["--serve-ui"]);
const url = await app.next();
const browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS, headless: true });
try {
  const paints = {
    "first-paint": [],
    "first-contentful-paint": [],
    domContentLoaded: [],
    load: [],
    scriptFirstByte: [],
    scriptLoaded: [],
    reloadContentfulPaint: [],
  };
  for (let i = 0; i < LOADS; i += 1) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 780 } });
    const page = await context.newPage();
    await page.goto(url, { waitUntil: "load" });
    const figures = await page.evaluate(readPaints);
    await page.reload({ waitUntil: "load" });
    const again = await page.evaluate(readPaints);
    figures.reloadContentfulPaint = again["first-contentful-paint"];
    for (const key of Object.keys(paints)) paints[key].push(figures[key]);
    await context.close();
  }

  const timeFetches = async (target) => {
    const page = await browser.newPage();
    await page.goto(target, { waitUntil: "load" });
    const micros = await page.evaluate(fetchLoop, { command: COMMAND, calls: CALLS, batches: BATCHES });
    await page.close();
    return micros;
  };
  const pageMicros = await timeFetches(url);
  const yardstick = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      res.setHeader("Content-Type", req.url.includes("/invoke/") ? "application/json" : "text/html");
      res.end(req.url.includes("/invoke/") ? '{"ok":null}' : "<!doctype html><title>yardstick</title>");
    });
  });
  await new Promise((resolve) => yardstick.listen(0, "127.0.0.1", resolve));
  const bareMicros = await timeFetches(`http://127.0.0.1:${yardstick.address().port}/token/`);
  yardstick.close();
  const headless = await headlessMicros();

  console.log(`the main window's page in Chromium (median of ${LOADS} cold loads)`);
  for (const [key, values] of Object.entries(paints)) {
    console.log(`  ${key.padEnd(26)} ${median(values).toFixed(1).padStart(8)} ms`);
  }
  console.log(`\ncommand round trip of ${COMMAND} (median of ${BATCHES} batches of ${CALLS} calls)`);
  console.log(`  ${"headless JSON lines".padEnd(34)} ${headless.toFixed(1).padStart(8)} us  ratio  1.00`);
  console.log(
    `  ${"--serve-ui, fetch in the page".padEnd(34)} ${pageMicros.toFixed(1).padStart(8)} us  ratio ${(pageMicros / headless).toFixed(2).padStart(5)}`,
  );
  console.log(
    `  ${"bare Node server, fetch in page".padEnd(34)} ${bareMicros.toFixed(1).padStart(8)} us  ratio ${(bareMicros / headless).toFixed(2).padStart(5)}`,
  );
} finally {
  await browser.close();
  await app.stop();
}

// Runs in the page: its paint entries, navigation times and the timing of the
// interface script, once the first contentful paint has happened.
async function readPaints() {
  for (let tries = 0; tries < 600; tries += 1) {
    const entries = performance.getEntriesByType("paint");
    if (entries.some((e) => e.name === "first-contentful-paint")) {
      const nav = performance.getEntriesByType("navigation")[0];
      const out = { domContentLoaded: nav.domContentLoadedEventEnd, load: nav.loadEventEnd };
      for (const e of entries) out[e.name] = e.startTime;
      const script = performance.getEntriesByType("resource").find((e) => e.name.endsWith(".js"));
      out.scriptFirstByte = script ? script.responseStart - script.requestStart : NaN;
      out.scriptLoaded = script ? script.responseEnd - script.startTime : NaN;
      return out;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("no contentful paint");
}

// Runs in the page: batches of sequential command fetches, as the transport sends them.
async function fetchLoop({ command, calls, batches }) {
  const token = window.location.pathname.split("/")[1];
  const call = async () => {
    const response = await fetch(`/${token}/invoke/${command}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kestrin-Window": "main" },
      body: "{}",
    });
    const reply = await response.json();
    if (reply.err !== undefined) throw new Error(reply.err);
  };
  for (let i = 0; i < 50; i += 1) await call();
  const means = [];
  for (let b = 0; b < batches; b += 1) {
    const start = performance.now();
    for (let i = 0; i < calls; i += 1) await call();
    means.push(((performance.now() - start) * 1000) / calls);
  }
  means.sort((a, b) => a - b);
  return means[Math.floor(means.length / 2)];
}
