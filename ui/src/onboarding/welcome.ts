// What the welcome step says, by which of the two installs the user skipped.
export function welcomeDescription(skippedRuntime: boolean, skippedPack: boolean): string {
  if (skippedRuntime && skippedPack) {
    return "你可以先开始使用 Kestrin，之后再在设置中配置外部翻译 API，并补装 PDF 组件。";
  }
  if (skippedRuntime) return "PDF 组件已经准备好。开始使用后，可在设置中配置你的外部翻译 API。";
  if (skippedPack) return "本地翻译引擎已经准备好。PDF 组件可在设置中随时补装。";
  return "本地翻译引擎和 PDF 组件都已准备好，可以开始你的第一个文档翻译。";
}
