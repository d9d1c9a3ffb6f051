// Starts the real `kestrin --serve-ui` in a temporary home and drives it: the
// printed address, control lines on standard input, and Debian's Chromium.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

export const KESTRIN = process.env.KESTRIN_BIN;
if (!KESTRIN) throw new Error("KESTRIN_BIN must name the kestrin executable");

const CHROMIUM_CANDIDATES = ["/usr/lib/chromium/chromium", "/usr/bin/chromium"];
export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--no-first-run",
];

export function chromiumPath() {
  const found = CHROMIUM_CANDIDATES.find((candidate) => fs.existsSync(candidate));
  if (!found) throw new Error("Debian's chromium is not installed");
  return found;
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_FLAGS, headless: true });
}

// Saves a picture of the page under KESTRIN_SCREENSHOT_DIR, when it is set.
export async function screenshot(page, name) {
  const dir = process.env.KESTRIN_SCREENSHOT_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// What `pick` (a function's source text) takes from the page's settings store.
export function storeState(page, pick) {
  return page.evaluate(`(${pick})(window.__kestrinStore.getState())`);
}

// A page on a freshly started application, once it has made and opened the
// welcome job (the moment the page has spoken to the back end). The page's
// uncaught errors are gathered in `pageErrors`.
export async function openWelcomePage(browser, app, pageErrors, limitMs = 120000) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.goto(app.url);
  await waitFor(
    () => storeState(page, (s) => s.jobs.length === 1 && s.activeDocument !== null),
    "the welcome job",
    limitMs,
  );
  return page;
}

// Chooses the remote service (the batch completions protocol) at a fake model
// server's address, with the secrets the fake server expects.
export function useRemoteService(page, baseUrl, bodyPassword = "test-password") {
  return page.evaluate(
    ({ baseUrl, bodyPassword }) =>
      window.__kestrinStore.getState().updateVeskConfig({
        providerPreference: "remote-api",
        baseUrl,
        endpoint: "/v1/batch/completions",
        internalToken: "test-token",
        bodyPassword,
        timeoutMs: 30000,
      }),
    { baseUrl, bodyPassword },
  );
}

// Waits for a condition with a generous limit; no timing is asserted.
export async function waitFor(check, what, limitMs = 60000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The application log of a run in `home`, as startKestrin starts it.
export function logFile(home) {
  return path.join(home, ".local", "state", "com.kestrin.desktop", "logs", "kestrin.log");
}

// Starts the application (by default the shipped executable in a fresh home
// whose onboarding is done).
// `options.bin` runs another executable (the test build), `options.home` an
// existing home, and `options.env` adds variables.
export async function startKestrin(args = ["--serve-ui"], options = {}) {
  const home = options.home ?? fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-ui-"));
  if (!options.home) {
    // A fresh home has been through onboarding, so that the application's
    // address opens the main interface; a first start is the wizard's test.
    const data = path.join(home, "data", "com.kestrin.desktop");
    fs.mkdirSync(data, { recursive: true });
    fs.writeFileSync(path.join(data, "onboarding.json"), JSON.stringify({ completed: true, completedAt: null, skippedLocalInstall: true }));
  }
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_STATE_HOME: path.join(home, ".local", "state"),
    ...(options.env ?? {}),
  };
  const child = spawn(options.bin ?? KESTRIN, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  const stderr = [];
  child.stderr.on("data", (chunk) => stderr.push(chunk.toString()));
  const lines = [];
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    for (const w of [...waiting]) w();
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const url = await waitFor(() => lines[0], "the address line").catch((error) => {
    throw new Error(`${error.message}; stderr: ${stderr.join("")}`);
  });
  const port = Number(new URL(url).port);
  return {
    url,
    port,
    home,
    dataDir: path.join(home, "data", "com.kestrin.desktop"),
    lines,
    stderr,
    child,
    exited,
    send(request) {
      child.stdin.write(`${JSON.stringify(request)}\n`);
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.stdin.write(`${JSON.stringify({ shell: "exit", code: 0 })}\n`);
        const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
        const result = await exited;
        clearTimeout(timer);
        fs.rmSync(home, { recursive: true, force: true });
        return result;
      }
      fs.rmSync(home, { recursive: true, force: true });
      return exited;
    },
  };
}

// The fake model server of tests/fakes, on an ephemeral loopback port.
export async function startFakeModelServer(args = []) {
  const program = process.env.KESTRIN_FAKE_MODEL_SERVER;
  if (!program) throw new Error("KESTRIN_FAKE_MODEL_SERVER must name the fake model server");
  const child = spawn(program, ["--port", "0", ...args], { stdio: ["ignore", "pipe", "pipe"] });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const lines = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => lines.push(line));
  child.stderr.on("data", () => undefined);
  const first = await waitFor(() => lines[0], "the fake server's port line");
  const port = JSON.parse(first).port;
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    async requests() {
      const response = await fetch(`${url}/__fake/requests`);
      return response.json();
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      await exited;
    },
  };
}

// Answers the dialogs the back end opens, in the order they are announced on
// the application's standard output.
export function dialogs(app) {
  let seen = 0;
  return {
    async answer(path, kind) {
      const dialog = await waitFor(() => {
        for (; seen < app.lines.length; seen += 1) {
          const line = app.lines[seen];
          if (!line.startsWith('{"dialog"')) continue;
          seen += 1;
          return JSON.parse(line).dialog;
        }
        return null;
      }, "a dialog");
      if (kind && dialog.kind !== kind) throw new Error(`expected a ${kind} dialog, got ${JSON.stringify(dialog)}`);
      app.send({ shell: "dialog-answer", dialog: dialog.id, path });
      return dialog;
    },
  };
}

// The loopback mirror of tests/fakes as a program: files served with the
// mirror's knobs (slow pieces, stalls, cuts), and CONNECT tunnels to this
// machine when allowed, so it doubles as an HTTPS proxy.
export async function startMirror() {
  const program = process.env.KESTRIN_MIRROR_SERVER;
  if (!program) throw new Error("KESTRIN_MIRROR_SERVER must name the mirror program");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const lines = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => lines.push(JSON.parse(line)));
  const { port } = await waitFor(() => lines[0], "the mirror's port line");
  let next = 1;
  const control = async (request) => {
    const id = next++;
    child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
    return waitFor(() => lines.find((line) => line.id === id), `mirror answer ${id}`);
  };
  return {
    port,
    url: (p) => `http://127.0.0.1:${port}${p}`,
    proxy: `http://127.0.0.1:${port}`,
    serve: (p, options) => control({ serve: p, ...options }),
    release: () => control({ release: true }),
    allowTunnels: () => control({ tunnels: true }),
    requests: async () => (await control({ requests: true })).requests,
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

// Waits for the next line of the application's output that matches.
export async function nextLine(app, from, predicate, what, limitMs = 60000) {
  return waitFor(() => app.lines.slice(from).find(predicate), what, limitMs);
}
