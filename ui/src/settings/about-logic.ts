// The about section's update states, their badges and texts.
import { byteSizeText } from "../lib/format";

export type UpdateStatus =
  | "idle"
  | "checking"
  | "available"
  | "latest"
  | "downloading"
  | "installing"
  | "ready-to-restart"
  | "failed";

export type Tone = "success" | "accent" | "warning" | "danger" | "neutral";

export function updateBadge(status: UpdateStatus): { text: string; tone: Tone; spinner: boolean } {
  switch (status) {
    case "latest":
      return { text: "已是最新", tone: "success", spinner: false };
    case "available":
      return { text: "发现新版本", tone: "accent", spinner: false };
    case "checking":
    case "downloading":
    case "installing":
      return { text: "正在处理", tone: "warning", spinner: true };
    case "ready-to-restart":
      return { text: "需要重启", tone: "success", spinner: false };
    case "failed":
      return { text: "更新失败", tone: "danger", spinner: false };
    default:
      return { text: "未检查", tone: "neutral", spinner: false };
  }
}

export const isUpdateBusy = (status: UpdateStatus) =>
  status === "checking" || status === "downloading" || status === "installing";

// "正在下载更新", then "：received / total", "：received", or nothing.
export function downloadingText(received: number, total: number | null): string {
  if (total !== null && total !== undefined) return `正在下载更新：${byteSizeText(received)} / ${byteSizeText(total)}`;
  if (received > 0) return `正在下载更新：${byteSizeText(received)}`;
  return "正在下载更新";
}

// The local-data reset's result as one notice. The clearing has taken effect
// when it answers (the data is gone and the page has forgotten its settings):
// nothing waits for a restart.
export function clearedNotice(result: { items: { label: string; deleted: boolean }[] }): string {
  const labels = result.items.filter((item) => item.deleted).map((item) => item.label);
  return labels.length === 0 ? "未找到需要清除的数据。" : `已清除：${labels.join("、")}。`;
}
