// Whether a browser tab still reaches the application that served it. A tab
// outlives its application: after the application ended, or was started anew
// with a new launch token, every call fails, and the page says why instead of
// showing the state it last knew.
export type ConnectionLoss = "restarted" | "exited";

let lost: ConnectionLoss | null = null;
const handlers = new Set<(loss: ConnectionLoss | null) => void>();

// A refusal (403: the address's token is not this launch's) means that another
// launch serves the port; no answer at all means that nothing does.
export function lossOf(failure: { status?: number; networkError?: boolean }): ConnectionLoss | null {
  if (failure.networkError) return "exited";
  if (failure.status === 403) return "restarted";
  return null;
}

export function reportConnectionLoss(loss: ConnectionLoss): void {
  // A refusal says more than a silence that may only be the restart's gap.
  if (lost === "restarted" && loss === "exited") return;
  if (lost === loss) return;
  lost = loss;
  for (const handler of [...handlers]) handler(loss);
}

// A call answered again after a silence: the application was only gone for a
// moment (a restart that kept this address).
export function reportConnectionBack(): void {
  if (lost !== "exited") return;
  lost = null;
  for (const handler of [...handlers]) handler(null);
}

export function connectionLoss(): ConnectionLoss | null {
  return lost;
}

export function onConnectionLoss(handler: (loss: ConnectionLoss | null) => void): () => void {
  handlers.add(handler);
  return () => handlers.delete(handler);
}

// What the tab says; the address with the new token is printed by the new
// launch alone, so the tab can only point to it.
export function connectionLossText(loss: ConnectionLoss): { title: string; text: string } {
  if (loss === "restarted") {
    return {
      title: "Kestrin 已重新启动",
      text: "这个页面的地址属于上一次启动，已经失效。请打开 Kestrin 这次启动时在终端打印的新地址（http://127.0.0.1:端口/令牌/）；同一个数据目录会沿用同一个端口，设置都会保留。",
    };
  }
  return {
    title: "Kestrin 已退出",
    text: "这个页面已与 Kestrin 断开。重新运行 kestrin --serve-ui 后，打开它打印的新地址；设置都会保留。",
  };
}
