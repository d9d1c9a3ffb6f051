import { describe, expect, test } from "vitest";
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
