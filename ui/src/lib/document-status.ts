// How far a document (a job, or one file of a job) is translated, and the
// label its status mark carries as tooltip and accessible name.
export type DocumentStatus = "running" | "failed" | "completed" | "partial" | "untranslated";

export function statusLabel(status: DocumentStatus, completed: number, total: number): string {
  switch (status) {
    case "running":
      return total > 0 ? `正在翻译，${completed}/${total}` : "正在翻译";
    case "completed":
      return "已完成";
    case "failed":
      return "翻译失败";
    case "partial":
      return total > 0 ? `已翻译 ${completed}/${total}` : "部分已翻译";
    default:
      return "未翻译";
  }
}
