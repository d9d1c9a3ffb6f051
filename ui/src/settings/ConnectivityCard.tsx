// The connectivity diagnostics card: whether this machine lets the
// application reach its local model server, with a check and a repair. Used by
// the runtime panel and the onboarding wizard.
import { useEffect, useRef, useState } from "react";
import { btn } from "../components/ConfirmDialog";
import { CheckIcon, CopyIcon, Spinner, WarningIcon } from "../components/icons";
import { copyText } from "../lib/shell";
import type { ConnectivityDiagnostics } from "../lib/types";
import { platform } from "../lib/platform";
import { connectivityBlocked, connectivityChips, connectivityTexts } from "./runtime-logic";
import { Disclosure } from "./ui";

function CopyHintButton({ text }: { text: string }) {
  const [label, setLabel] = useState<"复制" | "已复制" | "失败">("复制");
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = () => {
    window.clearTimeout(timer.current);
    copyText(text).then(
      () => {
        setLabel("已复制");
        timer.current = window.setTimeout(() => setLabel("复制"), 1600);
      },
      () => {
        setLabel("失败");
        timer.current = window.setTimeout(() => setLabel("复制"), 2200);
      },
    );
  };
  return (
    <button type="button" className={btn("ghost", "h-6 px-2 text-xs")} onClick={copy}>
      <CopyIcon size={12} />
      {label}
    </button>
  );
}

export function ConnectivityCard({
  diagnostics,
  loading,
  repairing,
  repairMessage,
  onDiagnose,
  onRepair,
}: {
  diagnostics: ConnectivityDiagnostics | null;
  loading: boolean;
  repairing: boolean;
  repairMessage: string | null;
  onDiagnose: () => void;
  onRepair?: () => void;
}) {
  const blocked = connectivityBlocked(diagnostics);
  const passed = !!diagnostics && !blocked;
  const { title, text } = connectivityTexts(diagnostics, platform === "linux");
  const showRepair = blocked && !!onRepair;
  const tone = passed
    ? "border-emerald-300 bg-emerald-50 text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950/60 dark:text-emerald-100"
    : "border-amber-300 bg-amber-50 text-amber-900 dark:border-amber-800 dark:bg-amber-950/60 dark:text-amber-100";
  return (
    <div className={`flex flex-col gap-2 rounded-lg border p-3 text-left ${tone}`} data-testid="connectivity-card">
      <div className="flex items-start gap-2">
        <span className="mt-0.5">{passed ? <CheckIcon size={14} /> : <WarningIcon size={14} />}</span>
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          <span className="text-sm font-semibold">{title}</span>
          <span className="text-xs leading-5 opacity-90">{text}</span>
          {repairMessage && <span className="text-xs opacity-90">{repairMessage}</span>}
        </div>
      </div>
      <div className="flex gap-2">
        {showRepair && (
          <button type="button" className={btn("primary", "h-7 text-xs")} disabled={loading || repairing} onClick={onRepair}>
            {repairing && <Spinner size={12} />}
            修复连接并重试
          </button>
        )}
        <button
          type="button"
          className={btn(showRepair ? "ghost" : "outline", "h-7 text-xs")}
          disabled={loading || repairing}
          onClick={onDiagnose}
        >
          {loading && <Spinner size={12} />}
          {diagnostics ? "重新检查" : "检查"}
        </button>
      </div>
      {diagnostics && (
        <Disclosure title="技术信息">
          <div className="flex flex-col gap-2 text-xs">
            <div className="flex flex-wrap gap-1.5">
              {connectivityChips(diagnostics).map((chip) => (
                <span
                  key={chip.text}
                  className={`rounded-full border px-2 py-0.5 ${
                    chip.tone === "ok"
                      ? "border-emerald-300 text-emerald-700 dark:text-emerald-300"
                      : chip.tone === "bad"
                        ? "border-red-300 text-red-700 dark:text-red-300"
                        : "border-border text-muted-foreground"
                  }`}
                >
                  {chip.text}
                </span>
              ))}
            </div>
            {diagnostics.powershellHint && (
              <div className="rounded-md border border-border bg-background/60 p-2">
                <div className="mb-1 flex items-center justify-between">
                  <span className="font-medium">手动修复命令</span>
                  <CopyHintButton text={diagnostics.powershellHint} />
                </div>
                <code className="block whitespace-pre-wrap font-mono [overflow-wrap:anywhere]">{diagnostics.powershellHint}</code>
              </div>
            )}
            {(diagnostics.recommendedActions ?? []).length > 0 && (
              <ul className="list-disc pl-4">
                {(diagnostics.recommendedActions ?? []).slice(0, 3).map((action) => (
                  <li key={action}>{action}</li>
                ))}
              </ul>
            )}
          </div>
        </Disclosure>
      )}
    </div>
  );
}
