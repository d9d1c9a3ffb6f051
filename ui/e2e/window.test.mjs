import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { KESTRIN, waitFor } from "./harness.mjs";
import { drawn, readXwd, writePng } from "./screen.mjs";

// The real window under a virtual display: the page loads from the embedded
// files, reaches the commands through the window's message handler (the
// welcome job it creates lands on disk) and draws something.
test("the desktop window shows the interface and its commands reach the back end", async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-window-"));
  const screenDir = path.join(home, "screen");
  fs.mkdirSync(screenDir);
  const dataHome = path.join(home, "data");
  // Onboarding already done, so start-up shows the main window.
  fs.mkdirSync(path.join(dataHome, "com.kestrin.desktop"), { recursive: true });
  fs.writeFileSync(
    path.join(dataHome, "com.kestrin.desktop", "onboarding.json"),
    JSON.stringify({ completed: true, completedAt: null, skippedLocalInstall: true }),
  );
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: dataHome, NO_AT_BRIDGE: "1" };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = spawn(
    "xvfb-run",
    ["-a", "-s", `-screen 0 1280x800x24 -fbdir ${screenDir}`, KESTRIN],
    { env, detached: true, stdio: ["ignore", "ignore", "pipe"] },
  );
  const stderr = [];
  child.stderr.on("data", (chunk) => stderr.push(chunk.toString()));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  try {
    const jobs = path.join(dataHome, "com.kestrin.desktop", "jobs");
    await waitFor(
      () => fs.existsSync(jobs) && fs.readdirSync(jobs).some((name) => fs.existsSync(path.join(jobs, name, "document.json"))),
      "the welcome job created from the page",
      120000,
    ).catch((error) => {
      throw new Error(`${error.message}; stderr: ${stderr.join("")}`);
    });
    const frame = path.join(screenDir, "Xvfb_screen0");
    const image = await waitFor(
      () => {
        if (!fs.existsSync(frame)) return null;
        const read = readXwd(frame);
        return drawn(read) ? read : null;
      },
      "a drawn window",
      120000,
    ).catch((error) => {
      if (fs.existsSync(frame) && process.env.KESTRIN_SCREENSHOT_DIR) {
        writePng(readXwd(frame), path.join(process.env.KESTRIN_SCREENSHOT_DIR, "window-failed.png"));
      }
      throw error;
    });
    if (process.env.KESTRIN_SCREENSHOT_DIR) {
      fs.mkdirSync(process.env.KESTRIN_SCREENSHOT_DIR, { recursive: true });
      writePng(image, path.join(process.env.KESTRIN_SCREENSHOT_DIR, "window.png"));
    }
    assert.ok(drawn(image));
  } finally {
    process.kill(-child.pid, "SIGTERM");
    const timer = setTimeout(() => process.kill(-child.pid, "SIGKILL"), 60000);
    await exited;
    clearTimeout(timer);
    fs.rmSync(home, { recursive: true, force: true });
  }
});
