import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { KESTRIN, logFile as logFileOf, waitFor } from "./harness.mjs";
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
// asks for the list and finishes it, handing the paths to the page (which
// imports them) instead of loading a file into the view (the interface is
// still drawn afterwards).
test("files dropped on the window reach the page as paths and are imported", async () => {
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
  const logFile = logFileOf(home);
  const display = await startDisplay(screenDir);
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: dataHome, XDG_STATE_HOME: path.join(home, ".local", "state"), NO_AT_BRIDGE: "1", DISPLAY: display.name };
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
    // The web address is no file of this machine: two paths reach the page,
    // which imports each of them as a document of its own.
    await waitFor(() => log().includes("[window] 2 file(s) dropped on main"), "the drop in the log", 60000);
    const importedNames = () =>
      fs
        .readdirSync(jobs)
        .map((name) => path.join(jobs, name, "document.json"))
        .filter((file) => fs.existsSync(file))
        .map((file) => {
          try {
            return JSON.parse(fs.readFileSync(file, "utf8")).filename;
          } catch {
            return null; // being written
          }
        });
    await waitFor(
      () => ["notes.txt", "Group 22.md"].every((name) => importedNames().includes(name)),
      "both dropped files imported by the page",
      120000,
    ).catch((error) => {
      throw new Error(`${error.message}; documents: ${JSON.stringify(importedNames())}; log: ${log()}`);
    });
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

// The longest run of near-black pixels on one line of the window: a PDF page
// drawn in the window shows its rules, which no part of the interface's own
// chrome is wide enough to match. Lines dark from edge to edge are the bare
// screen below the window.
function longestDarkRun(image) {
  let longest = 0;
  for (let y = 0; y < image.height; y += 1) {
    let run = 0;
    let lineLongest = 0;
    for (let x = 0; x < image.width; x += 1) {
      const at = (y * image.width + x) * 3;
      const dark = image.rgb[at] < 60 && image.rgb[at + 1] < 60 && image.rgb[at + 2] < 60;
      run = dark ? run + 1 : 0;
      if (run > lineLongest) lineLongest = run;
    }
    if (lineLongest < image.width) longest = Math.max(longest, lineLongest);
  }
  return longest;
}

// A real PDF dropped on the window becomes a PDF job and opens in the PDF
// page pane, which draws its first page (the manual's title page, whose
// rules run across most of the column).
test("a PDF dropped on the window opens with its first page drawn", async () => {
  const manual = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../tests/managed_pdf2zh/fixtures/libtasn1.pdf");
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-drop-pdf-"));
  const screenDir = path.join(home, "screen");
  fs.mkdirSync(screenDir);
  const dataHome = path.join(home, "data");
  fs.mkdirSync(path.join(dataHome, "com.kestrin.desktop"), { recursive: true });
  fs.writeFileSync(
    path.join(dataHome, "com.kestrin.desktop", "onboarding.json"),
    JSON.stringify({ completed: true, completedAt: null, skippedLocalInstall: true }),
  );
  const display = await startDisplay(screenDir);
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: dataHome, XDG_STATE_HOME: path.join(home, ".local", "state"), NO_AT_BRIDGE: "1", DISPLAY: display.name };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = spawn(KESTRIN, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  try {
    const jobs = path.join(dataHome, "com.kestrin.desktop", "jobs");
    await waitFor(
      () => fs.existsSync(jobs) && fs.readdirSync(jobs).some((name) => fs.existsSync(path.join(jobs, name, "document.json"))),
      "the welcome job created from the page",
      120000,
    );
    const frame = path.join(screenDir, "Xvfb_screen0");
    await waitFor(() => fs.existsSync(frame) && drawn(readXwd(frame)), "a drawn window", 120000);
    assert.ok(longestDarkRun(readXwd(frame)) < 250, "the welcome job shows no page rules");

    const dropped = await drag(display.name, "drop", [`file://${manual}`]);
    assert.equal(dropped.code, 0, dropped.stderr);
    await waitFor(
      () => fs.readdirSync(jobs).some((name) => fs.existsSync(path.join(jobs, name, "pdf_source.json"))),
      "the PDF job on disk",
      120000,
    );
    const image = await waitFor(
      () => {
        const read = readXwd(frame);
        return longestDarkRun(read) >= 250 ? read : null;
      },
      "the first page drawn in the PDF page pane",
      120000,
    ).catch((error) => {
      if (process.env.KESTRIN_SCREENSHOT_DIR) writePng(readXwd(frame), path.join(process.env.KESTRIN_SCREENSHOT_DIR, "window-pdf-failed.png"));
      throw error;
    });
    if (process.env.KESTRIN_SCREENSHOT_DIR) {
      fs.mkdirSync(process.env.KESTRIN_SCREENSHOT_DIR, { recursive: true });
      writePng(image, path.join(process.env.KESTRIN_SCREENSHOT_DIR, "window-pdf.png"));
    }
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    await exited;
    clearTimeout(timer);
    await display.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
