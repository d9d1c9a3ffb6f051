// Small building blocks of the settings page and its panels.
import { useState, type ReactNode } from "react";
import { ChevronDownIcon, Spinner } from "../components/icons";

export type BadgeTone = "accent" | "success" | "warning" | "danger" | "neutral" | "muted" | "destructive" | "amber";

const TONES: Record<BadgeTone, string> = {
  accent: "kestrin-settings-accent-badge",
  success: "border border-emerald-300 bg-emerald-50 text-emerald-700 dark:border-emerald-700 dark:bg-emerald-950 dark:text-emerald-300",
  warning: "border border-amber-300 bg-amber-50 text-amber-700 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-300",
  amber: "border border-amber-300 bg-amber-50 text-amber-700 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-300",
  danger: "border border-red-300 bg-red-50 text-red-700 dark:border-red-800 dark:bg-red-950 dark:text-red-300",
  destructive: "border border-red-300 bg-red-50 text-red-700 dark:border-red-800 dark:bg-red-950 dark:text-red-300",
  neutral: "border border-border bg-muted text-muted-foreground",
  muted: "border border-border bg-muted text-muted-foreground",
};

export function Badge({ tone, children, spinner }: { tone: BadgeTone; children: ReactNode; spinner?: boolean }) {
  return (
    <span className={`inline-flex h-5 items-center gap-1 whitespace-nowrap rounded-full px-2 text-[11px] font-medium ${TONES[tone]}`}>
      {spinner && <Spinner size={10} />}
      {children}
    </span>
  );
}

export function Dot({ className }: { className: string }) {
  return <span aria-hidden className={`inline-block h-2 w-2 shrink-0 rounded-full ${className}`} />;
}

export function ProgressBar({ percent, pulsing = false }: { percent: number; pulsing?: boolean }) {
  return (
    <div className="h-1.5 w-full overflow-hidden rounded-full bg-muted" role="progressbar" aria-valuenow={percent}>
      <div
        className={`h-full rounded-full bg-[var(--kestrin-settings-accent,var(--primary))] transition-[width] duration-200 ${pulsing ? "animate-pulse" : ""}`}
        style={{ width: `${pulsing ? 100 : percent}%` }}
      />
    </div>
  );
}

// A collapsible section with a toggle row; its content animates open.
export function Collapsible({
  title,
  open,
  onOpenChange,
  children,
  className = "",
  testId,
}: {
  title: ReactNode;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  children: ReactNode;
  className?: string;
  testId?: string;
}) {
  return (
    <div className={className} data-testid={testId}>
      <button
        type="button"
        aria-expanded={open}
        className="flex items-center gap-1 text-xs font-medium text-muted-foreground hover:text-foreground"
        onClick={() => onOpenChange(!open)}
      >
        <ChevronDownIcon size={12} className={`transition-transform ${open ? "" : "-rotate-90"}`} />
        {title}
      </button>
      {open && (
        <div className="kestrin-settings-collapsible-content mt-2" data-state="open">
          {children}
        </div>
      )}
    </div>
  );
}

// A collapsible that keeps its own open state.
export function Disclosure({ title, children, testId }: { title: ReactNode; children: ReactNode; testId?: string }) {
  const [open, setOpen] = useState(false);
  return (
    <Collapsible title={title} open={open} onOpenChange={setOpen} testId={testId}>
      {children}
    </Collapsible>
  );
}

// Two columns of label and monospaced value, each cut to one line.
export function DetailRows({ rows }: { rows: [string, ReactNode][] }) {
  if (rows.length === 0) return null;
  return (
    <dl className="grid grid-cols-[auto_minmax(0,1fr)] gap-x-4 gap-y-1 text-xs">
      {rows.map(([label, value]) => (
        <div key={label} className="contents">
          <dt className="text-muted-foreground">{label}</dt>
          <dd className="truncate font-mono" title={typeof value === "string" ? value : undefined}>
            {value}
          </dd>
        </div>
      ))}
    </dl>
  );
}

// The download proxy field of the runtime and pack panels.
export function ProxyField({
  id,
  value,
  hasPassword,
  disabled,
  onChange,
}: {
  id: string;
  value: string;
  hasPassword: boolean;
  disabled: boolean;
  onChange: (text: string) => void;
}) {
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="flex items-baseline gap-2 text-xs font-medium">
        下载代理
        <span className="font-normal text-muted-foreground">可选</span>
      </label>
      <input
        id={id}
        className="h-8 rounded-md border border-input bg-background px-2 font-mono text-xs outline-none focus:ring-2 focus:ring-[var(--kestrin-settings-accent-ring)] disabled:opacity-50"
        placeholder="http://127.0.0.1:7897"
        spellCheck={false}
        autoComplete="off"
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      />
      {hasPassword && <span className="text-[11px] text-muted-foreground">代理密码已保存在系统凭据中，不会显示。</span>}
    </div>
  );
}

export function ErrorBox({ children }: { children: ReactNode }) {
  return (
    <div
      role="alert"
      className="flex items-start gap-2 rounded-md border border-red-300 bg-red-50 p-2.5 text-xs text-red-700 [overflow-wrap:anywhere] dark:border-red-800 dark:bg-red-950 dark:text-red-300"
    >
      {children}
    </div>
  );
}
