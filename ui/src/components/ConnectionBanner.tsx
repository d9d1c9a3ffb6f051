// The notice of a browser tab whose application has gone or was started anew.
import { useEffect, useState } from "react";
import { connectionLoss, connectionLossText, onConnectionLoss, type ConnectionLoss } from "../lib/connection";
import { WarningIcon } from "./icons";

export function ConnectionBanner() {
  const [loss, setLoss] = useState<ConnectionLoss | null>(connectionLoss());
  useEffect(() => onConnectionLoss(setLoss), []);
  if (!loss) return null;
  const { title, text } = connectionLossText(loss);
  return (
    <div
      role="alert"
      data-testid="connection-lost"
      className="fixed inset-x-0 top-0 z-[100] flex items-start gap-3 border-b border-amber-300 bg-amber-50 px-4 py-3 text-sm text-amber-900 shadow dark:border-amber-800 dark:bg-amber-950 dark:text-amber-100"
    >
      <WarningIcon className="mt-0.5 shrink-0" />
      <div className="min-w-0">
        <div className="font-semibold">{title}</div>
        <div className="break-words">{text}</div>
      </div>
    </div>
  );
}
