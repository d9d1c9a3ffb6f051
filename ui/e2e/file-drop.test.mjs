import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { KESTRIN, waitFor } from "./harness.mjs";
import { drawn, readXwd, writePng } from "./screen.mjs";

const XDND_SOURCE = process.env.KESTRIN_XDND_SOURCE;
if (!XDND_SOURCE) throw new Error("KESTRIN_XDND_SOURCE must name the drag source program");

// A virtual display of our own, so that the window and the drag source share it.
async function startDisplay(screenDir) {
  const server = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-fbdir", screenDir],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  const exited = new Promise((resolve) => server.on("exit", resolve));
  let number = "";
  server.stdio[3].on("data", (chunk) => {
    number += chunk.toString();
  });
  await waitFor(() => number.includes("\n"), "the virtual display", 60000);
  return {
    name: `:${number.trim()}`,
    async stop() {
      server.kill("SIGTERM");
      const timer = setTimeout(() => server.kill("SIGKILL"), 30000);
      await exited;
      clearTimeout(timer);
    },
  };
}

function drag(display, mode, uris) {
  return new Promise((resolve) => {
    execFile(
      XDND_SOURCE,
      [mode, "Kestrin", ...uris],
      { env: { ...process.env, DISPLAY: display }, timeout: 120000 },
      (error, stdout, stderr) => resolve({ code: error ? error.code ?? error.signal : 0, lines: stdout.trim().split("\n"), stderr }),
    );
  });
}

// Files dragged from another program onto the real window: the window takes
// the drag as a copy of files, leaves it when the pointer goes, and on the drop
// asks for the list and finishes it, handing the paths to the page instead of
// loading a file into the view (the interface is still drawn afterwards).
test("files dropped on the window are taken as a drop of their paths", async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-drop-"));
  const screenDir = path.join(home, "screen");
  const inbox = path.join(home, "in");
  fs.mkdirSync(screenDir);
  fs.mkdirSync(inbox);
  fs.writeFileSync(path.join(inbox, "notes.txt"), "Plain text that must not replace the interface.\n");
  fs.writeFileSync(path.join(inbox, "Group 22.md"), "# A heading\n");
  const dataHome = path.join(home, "data");
  // Onboarding already done, so start-up shows the main window.
  fs.mkdirSync(path.join(dataHome, "com.kestrin.desktop"), { recursive: true });
  fs.writeFileSync(
    path.join(dataHome, "com.kestrin.desktop", "onboarding.json"),
    JSON.stringify({ completed: true, completedAt: null, skippedLocalInstall: true }),
  );
  const logFile = path.join(home, "Library", "Application Support", "com.kestrin.desktop", "logs", "kestrin.log");
  const display = await startDisplay(screenDir);
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: dataHome, NO_AT_BRIDGE: "1", DISPLAY: display.name };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = spawn(KESTRIN, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const log = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, "utf8") : "");
  try {
    // The page is loaded and speaks to the back end once the welcome job exists.
    const jobs = path.join(dataHome, "com.kestrin.desktop", "jobs");
    await waitFor(
      () => fs.existsSync(jobs) && fs.readdirSync(jobs).some((name) => fs.existsSync(path.join(jobs, name, "document.json"))),
      "the welcome job created from the page",
      120000,
    ).catch((error) => {
      throw new Error(`${error.message}; log: ${log()}`);
    });
    const frame = path.join(screenDir, "Xvfb_screen0");
    await waitFor(() => fs.existsSync(frame) && drawn(readXwd(frame)), "a drawn window", 120000);

    const passing = await drag(display.name, "leave", [`file://${path.join(inbox, "notes.txt")}`]);
    assert.equal(passing.code, 0, passing.stderr);
    assert.deepEqual(passing.lines, [
      "target Kestrin",
      "status accept=1 action=XdndActionCopy",
      "status accept=1 action=XdndActionCopy",
      "left",
    ]);

    const uris = [
      `file://${path.join(inbox, "notes.txt")}`,
      `file://${encodeURI(path.join(inbox, "Group 22.md"))}`,
      "https://example.invalid/remote.pdf",
    ];
    const dropped = await drag(display.name, "drop", uris);
    assert.equal(dropped.code, 0, dropped.stderr);
    assert.deepEqual(dropped.lines, [
      "target Kestrin",
      "status accept=1 action=XdndActionCopy",
      "status accept=1 action=XdndActionCopy",
      "finished accepted=1 action=XdndActionCopy",
    ]);
    // The web address is no file of this machine: two paths reach the page.
    await waitFor(() => log().includes("[window] 2 file(s) dropped on main"), "the drop in the log", 60000);
    // The workspace imports each dropped file as a job of its own.
    const imported = () =>
      fs.readdirSync(jobs).filter((name) => fs.existsSync(path.join(jobs, name, "document.json"))).length;
    await waitFor(() => imported() === 3, "the two dropped files imported beside the welcome job", 60000);
    const image = readXwd(frame);
    if (process.env.KESTRIN_SCREENSHOT_DIR) {
      fs.mkdirSync(process.env.KESTRIN_SCREENSHOT_DIR, { recursive: true });
      writePng(image, path.join(process.env.KESTRIN_SCREENSHOT_DIR, "window-after-drop.png"));
    }
    assert.ok(drawn(image), "the interface is still shown after the drop");
    assert.ok(!log().includes("dropped on onboarding"));
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    await exited;
    clearTimeout(timer);
    await display.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
