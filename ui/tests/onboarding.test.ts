import { describe, expect, test } from "vitest";
import { firstStartAddress, mainAddressAfterOnboarding } from "../src/onboarding/first-start";
import { welcomeDescription } from "../src/onboarding/welcome";

describe("the welcome step's description", () => {
  test.each([
    [true, true, "你可以先开始使用 Kestrin，之后再在设置中配置外部翻译 API，并补装 PDF 组件。"],
    [true, false, "PDF 组件已经准备好。开始使用后，可在设置中配置你的外部翻译 API。"],
    [false, true, "本地翻译引擎已经准备好。PDF 组件可在设置中随时补装。"],
    [false, false, "本地翻译引擎和 PDF 组件都已准备好，可以开始你的第一个文档翻译。"],
  ])("skipped runtime %s, skipped pack %s", (runtime, pack, text) => {
    expect(welcomeDescription(runtime, pack)).toBe(text);
  });
});

describe("the address a browser tab opens at", () => {
  const base = "http://127.0.0.1:4100/abc/";
  const first = { needsOnboarding: true, state: { completed: false } };
  test.each([
    ["a first start, the wizard in place of the main window", base, false, first, `${base}?window=onboarding`],
    ["the same, with a route", `${base}#/settings`, false, first, `${base}?window=onboarding`],
    ["an address that names its window", `${base}?window=main`, false, first, null],
    ["a preview window's address", `${base}?window=translation-1#/preview/a/translations/b`, false, first, null],
    // Cleared data asks for onboarding at the next start, not in the open tab.
    ["the main window up", base, true, first, null],
    ["nothing to do", base, false, { needsOnboarding: false, state: { completed: true } }, null],
    // A returning user without the model: the window asks at its next start.
    ["a returning user", base, false, { needsOnboarding: true, state: { completed: true } }, null],
  ])("%s", (_what, href, mainVisible, decision, expected) => {
    expect(firstStartAddress(href, mainVisible, decision)).toBe(expected);
  });

  test("the wizard's tab returns to the application's address when done", () => {
    expect(mainAddressAfterOnboarding(`${base}?window=onboarding#/x`)).toBe(base);
  });
});
