// The window functions the page calls, in the real window under a virtual
// display with a window manager, driven the way a user drives them: pointer
// presses and key strokes from another program (xdotool), the window's state
// read back from the window system (xwininfo, xprop) and the framebuffer, and
// the clipboard read by another client (xclip).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { KESTRIN, waitFor } from "./harness.mjs";
import { readXwd, writePng } from "./screen.mjs";

const TEST_BIN = process.env.KESTRIN_TEST_BIN;
if (!TEST_BIN) throw new Error("KESTRIN_TEST_BIN must be set");
const LIMIT = 120000;
const SCREEN = { width: 1600, height: 1000 };

let work;
let display;
const children = [];

function startChild(command, args, env) {
  const child = spawn(command, args, { env, detached: true, stdio: ["ignore", "ignore", "pipe"] });
  const stderr = [];
  child.stderr.on("data", (chunk) => stderr.push(chunk.toString()));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const handle = { child, stderr, exited };
  children.push(handle);
  return handle;
}

async function stopChild(handle) {
  if (handle.child.exitCode !== null || handle.child.signalCode !== null) return;
  process.kill(-handle.child.pid, "SIGTERM");
  const timer = setTimeout(() => process.kill(-handle.child.pid, "SIGKILL"), 60000);
  await handle.exited;
  clearTimeout(timer);
}

// A display of our own (the server names a free number) with a window manager,
// since maximizing and minimizing are requests a window manager carries out.
before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-window-functions-"));
  const fbdir = path.join(work, "screen");
  fs.mkdirSync(fbdir);
  const xvfb = spawn(
    "Xvfb",
    ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", `${SCREEN.width}x${SCREEN.height}x24`, "-fbdir", fbdir],
    { detached: true, stdio: ["ignore", "ignore", "ignore", "pipe"] },
  );
  const exited = new Promise((resolve) => xvfb.on("exit", (code, signal) => resolve({ code, signal })));
  children.push({ child: xvfb, stderr: [], exited });
  let number = "";
  xvfb.stdio[3].on("data", (chunk) => {
    number += chunk.toString();
  });
  await waitFor(() => number.includes("\n"), "the virtual display's number", 30000);
  display = { name: `:${number.trim()}`, frame: path.join(fbdir, "Xvfb_screen0") };
  const wm = startChild("openbox", [], { ...process.env, DISPLAY: display.name });
  try {
    await waitFor(() => x("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]).includes("window id"), "the window manager", 30000);
  } catch (error) {
    // Say what became of the window manager, which the timeout alone does not.
    const state = wm.child.exitCode !== null || wm.child.signalCode !== null
      ? `exited (${wm.child.exitCode ?? wm.child.signalCode})`
      : "still running";
    throw new Error(`${error.message}; openbox ${state}; its output: ${wm.stderr.join("").trim() || "none"}`);
  }
});

after(async () => {
  for (const handle of children.reverse()) await stopChild(handle);
  fs.rmSync(work, { recursive: true, force: true });
});

function x(command, args) {
  try {
    // Bounded, so a tool that waits on an unanswered request fails this call
    // rather than the whole test.
    return execFileSync(command, args, { env: { ...process.env, DISPLAY: display.name }, encoding: "utf8", timeout: 20000 });
  } catch (error) {
    // A window that goes away during a query makes the tool fail with an X
    // error on its standard error; what it printed before still counts.
    return String(error.stdout ?? "");
  }
}
const xdotool = (...args) => x("xdotool", args.map(String));

function geometry(id) {
  const text = x("xwininfo", ["-id", id]);
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(text)?.[1]);
  return { x: field("Absolute upper-left X"), y: field("Absolute upper-left Y"), width: field("Width"), height: field("Height") };
}
const netState = (id) => x("xprop", ["-id", id, "_NET_WM_STATE"]);
const wmState = (id) => /window state: (\w+)/.exec(x("xprop", ["-id", id, "WM_STATE"]))?.[1] ?? null;
const maximized = (id) => netState(id).includes("_NET_WM_STATE_MAXIMIZED_VERT") && netState(id).includes("_NET_WM_STATE_MAXIMIZED_HORZ");

const screen = () => readXwd(display.frame);
const grey = (image, px, py) => {
  const i = (py * image.width + px) * 3;
  return Math.round((image.rgb[i] + image.rgb[i + 1] + image.rgb[i + 2]) / 3);
};

function keep(name) {
  const dir = process.env.KESTRIN_SCREENSHOT_DIR;
  if (!dir || !display) return;
  fs.mkdirSync(dir, { recursive: true });
  writePng(screen(), path.join(dir, `${name}.png`));
}

// The window's one visible top-level window with this title.
async function findWindow(title) {
  return waitFor(
    () => {
      const ids = xdotool("search", "--onlyvisible", "--name", `^${title}$`).split(/\s+/).filter((word) => /^\d+$/.test(word));
      return ids.find((id) => geometry(id).width > 100) ?? null;
    },
    `the window "${title}"`,
    LIMIT,
  );
}

// Clicks and then takes the pointer away, so no button stays drawn hovered.
function click(px, py, ...options) {
  xdotool("mousemove", px, py, "click", ...options, "1");
  xdotool("mousemove", Math.round(SCREEN.width / 2), SCREEN.height - 5);
}

// The page's own title bar on Linux ends in three small round buttons
// (minimize, maximize, close). They are found on the screen, in the top rows
// of the window, as three grey discs on one row.
function titleBarButtons(id) {
  const g = geometry(id);
  const image = screen();
  for (let py = Math.max(0, g.y); py < Math.min(image.height, g.y + 120); py += 1) {
    const runs = [];
    let start = null;
    const left = Math.max(0, g.x + g.width - 120);
    const right = Math.min(image.width, g.x + g.width);
    for (let px = left; px <= right; px += 1) {
      const dark = px < right && grey(image, px, py) < 0xd8 && grey(image, px, py) > 0x60;
      if (dark && start === null) start = px;
      if (!dark && start !== null) {
        runs.push([start, px - 1]);
        start = null;
      }
    }
    const discs = runs.filter(([a, b]) => b - a >= 9 && b - a <= 16);
    if (discs.length === 3 && runs.length === 3) {
      const [minimize, maximize, close] = discs.map(([a, b]) => Math.round((a + b) / 2));
      // The row found is the discs' upper part; their centre lies a few rows down.
      return { y: py + 5, minimize, maximize, close, pageTop: py + 5 - 18 };
    }
  }
  return null;
}

// Whether the page draws its frame with square corners: the pixel in the page's
// top left corner then has the colour of the sidebar beside it.
function squareCorner(id, buttons) {
  const g = geometry(id);
  const image = screen();
  return grey(image, g.x, buttons.pageTop + 1) === grey(image, g.x + 14, buttons.pageTop + 14);
}

test("the page's title bar and frame minimize, maximize, restore, move and resize the window", async () => {
  const home = path.join(work, "main");
  const dataHome = path.join(home, "data");
  fs.mkdirSync(path.join(dataHome, "com.kestrin.desktop"), { recursive: true });
  fs.writeFileSync(
    path.join(dataHome, "com.kestrin.desktop", "onboarding.json"),
    JSON.stringify({ completed: true, completedAt: null, skippedLocalInstall: true }),
  );
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: dataHome, NO_AT_BRIDGE: "1", DISPLAY: display.name };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const app = startChild(KESTRIN, [], env);
  try {
    const id = await findWindow("Kestrin");
    assert.match(x("xprop", ["-id", id, "_NET_WM_NAME"]), /"Kestrin"/);
    let buttons = await waitFor(() => titleBarButtons(id), "the page's title bar", LIMIT).catch((error) => {
      keep("window-functions-failed");
      throw new Error(`${error.message}; stderr: ${app.stderr.join("")}`);
    });
    const start = geometry(id);
    assert.equal(maximized(id), false);
    // Not maximized: rounded corners, and the page knows it.
    assert.equal(squareCorner(id, buttons), false);
    keep("window-functions-normal");

    // The theme chosen on the settings page reaches the window: GTK draws the
    // menu bar dark for "深色" and light again for "浅色". (The page is laid
    // out for the window's first size; its controls are at fixed places.)
    const menuBar = () => grey(screen(), geometry(id).x + 700, geometry(id).y + 7);
    assert.ok(menuBar() > 0xc0, "a light menu bar to begin with");
    const atPage = (px, py) => click(geometry(id).x + px, buttons.pageTop + py);
    // The settings page's first section button is drawn in the accent (blue).
    const accentAt = (px, py) => {
      const image = screen();
      const i = ((buttons.pageTop + py) * image.width + geometry(id).x + px) * 3;
      return image.rgb[i + 2] - image.rgb[i] > 6;
    };
    // The shortcut reaches the menu only in the focused window, and a busy
    // machine can hand focus over after the key stroke: until the settings
    // page shows, the window is activated and the shortcut pressed again
    // (opening the settings page twice shows it once).
    await waitFor(
      async () => {
        if (accentAt(300, 172)) return true;
        xdotool("windowactivate", "--sync", id);
        xdotool("key", "ctrl+comma");
        await new Promise((resolve) => setTimeout(resolve, 1000));
        return accentAt(300, 172);
      },
      "the settings page",
      LIMIT,
    ).catch((error) => {
      keep("window-functions-settings-failed");
      throw error;
    });
    atPage(337, 252); // "外观"
    await waitFor(() => accentAt(300, 252) && !accentAt(300, 172), "the appearance section", LIMIT);
    atPage(701, 275); // "深色"
    await waitFor(() => menuBar() < 0x60, "the dark menu bar", LIMIT).catch((error) => {
      keep("window-functions-theme-failed");
      throw error;
    });
    keep("window-functions-dark");
    atPage(560, 275); // "浅色"
    await waitFor(() => menuBar() > 0xc0, "the light menu bar again", LIMIT);
    buttons = await waitFor(() => titleBarButtons(id), "the page's title bar in the light theme", LIMIT);

    // The maximize button: the window manager maximizes the window, and the
    // page hears of it through the window's resize event (square corners).
    click(buttons.maximize, buttons.y);
    await waitFor(() => maximized(id) && geometry(id).width === SCREEN.width, "a maximized window", LIMIT);
    buttons = await waitFor(() => titleBarButtons(id), "the title bar of the maximized window", LIMIT);
    await waitFor(() => squareCorner(id, buttons), "square corners while maximized", LIMIT);
    keep("window-functions-maximized");

    // The same button restores the window to its size.
    click(buttons.maximize, buttons.y);
    await waitFor(() => !maximized(id) && geometry(id).width === start.width, "the window restored", LIMIT);
    buttons = await waitFor(() => titleBarButtons(id), "the title bar of the restored window", LIMIT);
    await waitFor(() => !squareCorner(id, buttons), "round corners once restored", LIMIT);

    // A double click on the title bar's drag area toggles maximize.
    const dragX = Math.round((geometry(id).x + buttons.minimize) / 2);
    click(dragX, buttons.y, "--repeat", "2", "--delay", "80");
    await waitFor(() => maximized(id), "a window maximized by a double click", LIMIT);
    buttons = await waitFor(() => titleBarButtons(id), "the title bar of the maximized window", LIMIT);
    click(buttons.maximize, buttons.y);
    await waitFor(() => !maximized(id) && geometry(id).width === start.width, "the window restored again", LIMIT);
    buttons = await waitFor(() => titleBarButtons(id), "the title bar of the restored window", LIMIT);

    // Pressing the title bar and moving the pointer moves the window. The move
    // starts once the pointer has left the press by a few pixels (so that a
    // double click reaches the page), and from then on the window follows it.
    const before = geometry(id);
    const from = { x: Math.round((before.x + buttons.minimize) / 2), y: buttons.y };
    xdotool("mousemove", from.x, from.y, "mousedown", "1");
    let step = 0;
    await waitFor(
      () => {
        step += 2;
        xdotool("mousemove", from.x + step, from.y + step);
        return geometry(id).x !== before.x || step > 200;
      },
      "the window following the pointer",
      LIMIT,
    );
    // From the move's start the window keeps the pointer's offset: it lags the
    // pointer by the same distance d on both axes (the pointer went down the
    // diagonal), where d is how far the pointer had gone when the move began.
    // The window may still be catching up with the diagonal when this reads
    // it, so the last move goes further right than down: only once the window
    // has followed it too are the two lags equal.
    const pointer = { x: step + 40, y: step + 20 };
    xdotool("mousemove", from.x + pointer.x, from.y + pointer.y);
    const lags = () => {
      const now = geometry(id);
      return { x: pointer.x - (now.x - before.x), y: pointer.y - (now.y - before.y) };
    };
    await waitFor(() => lags().x === lags().y, "the window moved with the pointer", LIMIT);
    xdotool("mouseup", "1");
    assert.ok(lags().x >= 0 && lags().x <= step, `the move began near the press (lag ${lags().x}, pointer ${step})`);

    // The frame's bottom right handle resizes the window; from the moment the
    // window system takes the pointer, the corner follows it.
    const moved = geometry(id);
    const corner = { x: moved.x + moved.width - 4, y: moved.y + moved.height - 4 };
    xdotool("mousemove", corner.x, corner.y, "mousedown", "1");
    let shrink = 0;
    await waitFor(
      () => {
        shrink += 2;
        xdotool("mousemove", corner.x - shrink, corner.y - shrink);
        return geometry(id).width !== moved.width || shrink > 200;
      },
      "the window's corner following the pointer",
      LIMIT,
    );
    // As with the move: the corner lags the pointer by the same distance on
    // both axes once it follows, which the last, uneven step tells apart from
    // a corner still catching up.
    const inward = { x: shrink + 80, y: shrink + 40 };
    xdotool("mousemove", corner.x - inward.x, corner.y - inward.y);
    const cornerLags = () => {
      const now = geometry(id);
      return { x: inward.x - (moved.width - now.width), y: inward.y - (moved.height - now.height) };
    };
    await waitFor(() => cornerLags().x === cornerLags().y, "the window resized from its corner", LIMIT);
    xdotool("mouseup", "1");
    assert.ok(cornerLags().x >= 0 && cornerLags().x <= shrink, `the resize began near the press (lag ${cornerLags().x}, pointer ${shrink})`);
    assert.ok(geometry(id).width < moved.width && geometry(id).x === moved.x && geometry(id).y === moved.y);

    // The minimize button hands the window to the window manager as iconic.
    buttons = await waitFor(() => titleBarButtons(id), "the title bar of the resized window", LIMIT);
    keep("window-functions-resized");
    click(buttons.minimize, buttons.y);
    await waitFor(() => wmState(id) === "Iconic", "a minimized window", LIMIT);
    xdotool("windowactivate", id);
    await waitFor(() => wmState(id) === "Normal", "the window shown again", LIMIT);
  } catch (error) {
    // Whether the application is still there, and what it said, tell a lost
    // window from a lost input.
    keep("window-functions-failed-at-the-end");
    const state = app.child.exitCode !== null || app.child.signalCode !== null
      ? `exited (${app.child.exitCode ?? app.child.signalCode})`
      : "still running";
    const logs = fs.readdirSync(home, { recursive: true }).filter((name) => path.basename(String(name)) === "kestrin.log");
    const log = logs.map((name) => fs.readFileSync(path.join(home, String(name)), "utf8").split("\n").slice(-40).join("\n"));
    throw new Error(`${error.message}; the application ${state}; its output: ${app.stderr.join("").trim() || "none"}; the end of its log: ${log.join("\n") || "none"}`);
  } finally {
    await stopChild(app);
  }
});

// Red text on the screen inside the window: the wizard's error page marks its
// failure line in red, which no other step draws.
function showsRed(id) {
  const g = geometry(id);
  const image = screen();
  for (let py = g.y; py < g.y + g.height; py += 2) {
    for (let px = g.x; px < g.x + g.width; px += 2) {
      const i = (py * image.width + px) * 3;
      if (image.rgb[i] > 180 && image.rgb[i + 1] < 90 && image.rgb[i + 2] < 90) return true;
    }
  }
  return false;
}

// The centre of the rows that hold a run of at least 300 dark pixels.
function darkBar(id) {
  const g = geometry(id);
  const image = screen();
  const rows = [];
  let centre = 0;
  for (let py = g.y; py < g.y + g.height; py += 1) {
    let run = 0;
    for (let px = g.x; px < g.x + g.width; px += 1) {
      run = grey(image, px, py) < 0x50 ? run + 1 : 0;
      if (run >= 300) {
        rows.push(py);
        centre = px - 150;
        break;
      }
    }
  }
  return rows.length >= 10 ? { x: centre, y: rows[Math.floor(rows.length / 2)] } : null;
}

test("the wizard's copy button puts its report on the desktop's clipboard", async () => {
  const home = path.join(work, "onboarding");
  const dataHome = path.join(home, "data");
  const data = path.join(dataHome, "com.kestrin.desktop");
  // The runtime is in place; its model comes from a port where nothing
  // listens, so the install fails at once and the wizard shows its error page.
  const runtimeDir = path.join(data, "managed-vesk", "runtimes", "llama-cpp-vulkan-b9775-linux-x64");
  fs.mkdirSync(runtimeDir, { recursive: true });
  fs.writeFileSync(path.join(runtimeDir, "llama-server"), "#!/bin/sh\nexit 1\n");
  fs.chmodSync(path.join(runtimeDir, "llama-server"), 0o755);
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: dataHome,
    NO_AT_BRIDGE: "1",
    DISPLAY: display.name,
    KESTRIN_TEST_VESK_MODEL_URL: "http://127.0.0.1:9/model.gguf",
    KESTRIN_TEST_VESK_MODEL_SHA256: "0".repeat(64),
    KESTRIN_TEST_VESK_MODEL_SIZE: "1024",
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const app = startChild(TEST_BIN, [], env);
  try {
    const id = await findWindow("Welcome to Kestrin");
    const g = geometry(id);
    xdotool("windowactivate", id);
    // The first step's install button, once the wizard knows the device can
    // run the runtime: the one wide dark bar in the window. (A press that the
    // window system takes for focusing the window is pressed again.)
    await waitFor(() => darkBar(id), "the wizard's install button", LIMIT);
    keep("window-functions-onboarding");
    const focusTop = () => click(g.x + Math.round(g.width / 2), geometry(id).y + 8);
    await waitFor(
      async () => {
        if (showsRed(id)) return true;
        const install = darkBar(id);
        if (install) click(install.x, install.y);
        await new Promise((resolve) => setTimeout(resolve, 1000));
        return showsRed(id);
      },
      "the wizard's error page",
      LIMIT,
    ).catch((error) => {
      keep("window-functions-onboarding-failed");
      throw new Error(`${error.message}; stderr: ${app.stderr.join("")}`);
    });
    keep("window-functions-onboarding-error");
    // From the top: the connectivity check, the report's toggle, then "复制"
    // (pressed again should a key stroke go astray).
    const copied = await waitFor(
      async () => {
        focusTop();
        xdotool("key", "Tab", "Tab", "Tab", "Return");
        await new Promise((resolve) => setTimeout(resolve, 1000));
        const text = x("xclip", ["-o", "-selection", "clipboard"]);
        return text.startsWith("Kestrin onboarding error") ? text : null;
      },
      "the report on the clipboard",
      LIMIT,
    );
    assert.match(copied, /\ncomponent: managed-vesk\n/);
    assert.match(copied, /\nerror:\n.+/);
  } finally {
    await stopChild(app);
  }
});
