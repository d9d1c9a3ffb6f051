// The translation engine section: the choice between the local model and a
// remote service, the local runtime configuration and the remote service form.
import { useEffect, useRef, useState } from "react";
import { btn, ConfirmDialog } from "../components/ConfirmDialog";
import { CheckIcon, ChevronDownIcon, PlugIcon, Spinner, WarningIcon } from "../components/icons";
import { probeVeskTranslationApi } from "../lib/commands";
import { credentialKeeping } from "../lib/shell";
import { isLoopbackPage } from "../lib/transport";
import { connectionRequest } from "../lib/provider";
import { chooseRuntimeProfile, isProfileUsable } from "../lib/runtime-profile";
import { useAppStore } from "../store";
import type { TranslationMode } from "../store/app-store";
import {
  localEngineRow,
  missingConnectionFields,
  missingFieldsText,
  secretKeepingText,
  secretsMissing,
  parseTimeoutInput,
  probeStatus,
  remoteEngineRow,
  sendsSecretsInTheClear,
  type EngineRow,
  type ProbeStatus,
} from "./engine-logic";
import { RuntimePanel } from "./RuntimePanel";
import { Badge } from "./ui";

// The connection test's state: it belongs to the page visit.
export interface ProbeState {
  probing: boolean;
  result: ProbeResult | null;
  error: string | null;
  // Addresses the user agreed to send secrets to over plain HTTP.
  confirmedInsecure: string[];
}
export interface ProbeResult {
  ok: boolean;
  message: string;
  latencyMs: number;
  statusCode?: number | null;
  translations?: string[];
}
export const initialProbeState: ProbeState = { probing: false, result: null, error: null, confirmedInsecure: [] };

const SWITCH_DELAY_MS = 650;

function RowMark({ row }: { row: EngineRow }) {
  if (row.status === "active") return <CheckIcon size={14} className="text-emerald-600 dark:text-emerald-400" />;
  if (row.status === "blocked") return <WarningIcon size={14} className="text-amber-600 dark:text-amber-400" />;
  return null;
}

export function EngineSection({
  remoteOpen,
  setRemoteOpen,
  openLocalRequest,
  probe,
  setProbe,
}: {
  remoteOpen: boolean;
  setRemoteOpen: (open: boolean) => void;
  // Changes whenever the page is asked to show the local runtime panel.
  openLocalRequest: number;
  probe: ProbeState;
  setProbe: (change: (old: ProbeState) => ProbeState) => void;
}) {
  const vesk = useAppStore((s) => s.vesk);
  const status = useAppStore((s) => s.managedRuntime.status);
  const translationActive = useAppStore((s) => s.activeTranslationRun !== null);
  const updateVeskConfig = useAppStore((s) => s.updateVeskConfig);
  const [pending, setPending] = useState<"local" | "remote-api" | null>(null);
  const [localOpen, setLocalOpen] = useState(false);
  const timer = useRef<number | undefined>(undefined);

  // Leaving the section drops a switch not yet stored.
  useEffect(() => () => window.clearTimeout(timer.current), []);

  useEffect(() => {
    if (openLocalRequest === 0) return;
    setLocalOpen(true);
    setRemoteOpen(false);
    const scroll = window.setTimeout(
      () => document.getElementById("local-vesk")?.scrollIntoView({ behavior: "smooth", block: "start" }),
      0,
    );
    return () => window.clearTimeout(scroll);
  }, [openLocalRequest, setRemoteOpen]);

  const selected = chooseRuntimeProfile(status, vesk.managedRuntimeProfileId);
  const localState = selected?.state ?? (status?.state as string | undefined) ?? null;
  const missing = missingConnectionFields(vesk);
  const keepingNote = useSecretKeepingNote();
  const facts = {
    preference: vesk.providerPreference,
    pendingSwitch: pending,
    localState,
    localReady: isProfileUsable(selected),
    remoteConfigured: missing.length === 0,
    probeStatus: probeStatus(probe.result, probe.error),
  };
  const rows = [
    { value: "local" as const, label: "本地模型", row: localEngineRow(facts) },
    { value: "remote-api" as const, label: "远程服务", row: remoteEngineRow(facts) },
  ];
  const locked = pending !== null || translationActive;
  const selectedValue = vesk.providerPreference === "local" ? "local" : "remote-api";

  const choose = (value: "local" | "remote-api") => {
    if (locked || value === vesk.providerPreference || value === pending) return;
    setPending(value);
    timer.current = window.setTimeout(() => {
      updateVeskConfig({ providerPreference: value });
      setPending(null);
    }, SWITCH_DELAY_MS);
  };

  return (
    <div className="flex flex-col gap-4">
      <ul className="divide-y divide-border overflow-hidden rounded-lg border border-border" role="radiogroup" aria-label="翻译引擎">
        {rows.map(({ value, label, row }) => {
          const isSelected = value === selectedValue;
          const dimmed = locked && !isSelected;
          return (
            <li key={value}>
              <button
                type="button"
                role="radio"
                aria-checked={isSelected}
                disabled={dimmed}
                className={`flex w-full items-center justify-between gap-3 px-4 py-3 text-left text-sm transition-colors disabled:opacity-50 ${
                  isSelected && row.status === "blocked" ? "bg-amber-50 dark:bg-amber-950/40" : isSelected ? "bg-muted/50" : "hover:bg-muted/40"
                }`}
                onClick={() => choose(value)}
                data-testid={`engine-row-${value}`}
              >
                <span className="font-medium">{label}</span>
                <span className="flex items-center gap-2">
                  <Badge tone={row.status === "active" ? "accent" : row.status === "blocked" ? "amber" : "neutral"}>{row.badge}</Badge>
                  {isSelected && <RowMark row={row} />}
                </span>
              </button>
            </li>
          );
        })}
      </ul>
      {vesk.providerPreference !== "local" &&
        keepingNote &&
        !keepingNote.lasting &&
        secretsMissing(vesk) && (
          <p className="flex items-start gap-2 text-xs text-amber-700 dark:text-amber-300" data-testid="secret-keeping-missing">
            <WarningIcon size={14} className="mt-0.5 shrink-0" />
            {keepingNote.text}
          </p>
        )}
      {translationActive ? (
        <p className="flex items-center gap-2 text-xs text-amber-700 dark:text-amber-300">
          <WarningIcon size={14} />
          停止当前翻译后才能切换引擎。
        </p>
      ) : pending ? (
        <p className="flex items-center gap-2 text-xs text-muted-foreground">
          <Spinner size={12} />
          正在切换翻译引擎
        </p>
      ) : null}

      <div className="flex flex-wrap gap-2">
        <button
          type="button"
          aria-label="配置本地模型"
          aria-expanded={localOpen}
          className={btn("outline", `h-8 text-xs ${localOpen ? "kestrin-settings-accent-control" : ""}`)}
          onClick={() => {
            setLocalOpen(!localOpen);
            if (!localOpen) setRemoteOpen(false);
          }}
        >
          本地模型
          <ChevronDownIcon size={12} className={`transition-transform ${localOpen ? "rotate-180" : ""}`} />
        </button>
        <button
          type="button"
          aria-label="配置远程服务"
          aria-expanded={remoteOpen}
          className={btn("outline", `h-8 text-xs ${remoteOpen ? "kestrin-settings-accent-control" : ""}`)}
          onClick={() => {
            setRemoteOpen(!remoteOpen);
            if (!remoteOpen) setLocalOpen(false);
          }}
        >
          远程服务
          <ChevronDownIcon size={12} className={`transition-transform ${remoteOpen ? "rotate-180" : ""}`} />
        </button>
      </div>
      {localOpen && (
        <div className="kestrin-settings-collapsible-content" data-state="open">
          <RuntimePanel translationActive={translationActive} />
        </div>
      )}
      {remoteOpen && (
        <div className="kestrin-settings-collapsible-content" data-state="open">
          <RemoteServiceForm probe={probe} setProbe={setProbe} />
        </div>
      )}
    </div>
  );
}

const PROBE_BADGE: Record<ProbeStatus, { text: string; tone: "success" | "danger" | "neutral" }> = {
  connected: { text: "测试通过", tone: "success" },
  failed: { text: "测试失败", tone: "danger" },
  "not-tested": { text: "尚未测试", tone: "neutral" },
};

const MODES: { value: TranslationMode; label: string }[] = [
  { value: "fast", label: "极速" },
  { value: "balanced", label: "平衡" },
  { value: "coherent", label: "连贯" },
];

function Field({
  id,
  label,
  note,
  children,
}: {
  id: string;
  label: string;
  note?: string;
  children: React.ReactNode;
}) {
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-xs font-medium">
        {label}
      </label>
      {children}
      {note && <span className="text-[11px] text-muted-foreground">{note}</span>}
    </div>
  );
}

// Where this run keeps the secrets, asked once per page.
function useSecretKeepingNote() {
  const [note, setNote] = useState<ReturnType<typeof secretKeepingText>>(null);
  useEffect(() => {
    let live = true;
    void credentialKeeping().then((keeping) => {
      if (live) setNote(secretKeepingText(keeping, isLoopbackPage()));
    });
    return () => {
      live = false;
    };
  }, []);
  return note;
}

const inputClass =
  "h-8 rounded-md border border-input bg-background px-2 text-sm outline-none focus:ring-2 focus:ring-[var(--kestrin-settings-accent-ring)]";

function RemoteServiceForm({ probe, setProbe }: { probe: ProbeState; setProbe: (change: (old: ProbeState) => ProbeState) => void }) {
  const vesk = useAppStore((s) => s.vesk);
  const updateVeskConfig = useAppStore((s) => s.updateVeskConfig);
  const setTranslationMode = useAppStore((s) => s.setTranslationMode);
  const [timeoutText, setTimeoutText] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const missing = missingConnectionFields(vesk);
  const keepingNote = useSecretKeepingNote();
  const secretsBlank = secretsMissing(vesk);
  const status = probeStatus(probe.result, probe.error);
  const badge = PROBE_BADGE[status];
  const insecure = sendsSecretsInTheClear(vesk);
  const canTest = missing.length === 0 && !probe.probing;

  const runProbe = async () => {
    setProbe((old) => ({ ...old, probing: true, result: null, error: null }));
    try {
      const result = (await probeVeskTranslationApi(connectionRequest(vesk))) as unknown as ProbeResult;
      setProbe((old) => ({ ...old, probing: false, result }));
    } catch (error) {
      setProbe((old) => ({
        ...old,
        probing: false,
        error: error instanceof Error && error.message ? error.message : "无法连接到翻译服务。",
      }));
    }
  };
  const test = () => {
    if (!canTest) return;
    // Secrets over plain HTTP to another machine: asked once per address.
    if (insecure && !probe.confirmedInsecure.includes(vesk.baseUrl)) {
      setConfirming(true);
      return;
    }
    void runProbe();
  };

  return (
    <div className="flex flex-col gap-4 rounded-lg border border-border p-4" data-testid="remote-service-form">
      <div className="flex items-start justify-between gap-3">
        <div className="flex flex-col gap-1">
          <span className="text-sm font-semibold">远程服务</span>
          <span className="text-xs text-muted-foreground">选择远程服务时，待翻译文本会发送到这里。</span>
        </div>
        <Badge tone={badge.tone}>{badge.text}</Badge>
      </div>
      <div className="grid gap-3 sm:grid-cols-2">
        <Field id="vesk-base-url" label="服务地址">
          <input
            id="vesk-base-url"
            className={inputClass}
            placeholder="https://..."
            value={vesk.baseUrl}
            spellCheck={false}
            onChange={(e) => updateVeskConfig({ baseUrl: e.target.value })}
          />
        </Field>
        <Field id="vesk-endpoint" label="接口路径">
          <input
            id="vesk-endpoint"
            className={inputClass}
            placeholder="/v1/batch/completions"
            value={vesk.endpoint}
            spellCheck={false}
            onChange={(e) => updateVeskConfig({ endpoint: e.target.value })}
          />
        </Field>
        <Field id="vesk-internal-token" label="访问密钥">
          <input
            id="vesk-internal-token"
            type="password"
            autoComplete="off"
            className={inputClass}
            value={vesk.internalToken}
            onChange={(e) => updateVeskConfig({ internalToken: e.target.value })}
          />
        </Field>
        <Field id="vesk-body-password" label="请求口令">
          <input
            id="vesk-body-password"
            type="password"
            autoComplete="off"
            className={inputClass}
            value={vesk.bodyPassword}
            onChange={(e) => updateVeskConfig({ bodyPassword: e.target.value })}
          />
        </Field>
        <Field id="vesk-timeout" label="超时时间（毫秒）" note="长文档建议保留较长等待时间">
          <input
            id="vesk-timeout"
            type="number"
            min={1}
            className={inputClass}
            value={timeoutText ?? String(vesk.timeoutMs)}
            onChange={(e) => {
              setTimeoutText(e.target.value);
              const value = parseTimeoutInput(e.target.value);
              if (value !== null) updateVeskConfig({ timeoutMs: value });
            }}
            onBlur={() => setTimeoutText(null)}
          />
        </Field>
      </div>
      {insecure && (
        <p
          className="flex items-start gap-2 rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-xs text-amber-800 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-200"
          data-testid="insecure-secret-warning"
        >
          <WarningIcon size={14} className="mt-0.5 shrink-0" />
          这个服务地址使用未加密的 http，访问密钥和请求口令会以明文经过网络。请改用 https，或只在可信的网络中使用。
        </p>
      )}
      <div className="flex flex-col gap-1.5">
        <span className="text-xs font-medium">生成模式</span>
        <div className="flex gap-1.5" role="radiogroup" aria-label="生成模式">
          {MODES.map((mode) => (
            <button
              key={mode.value}
              type="button"
              role="radio"
              aria-checked={vesk.mode === mode.value}
              data-state={vesk.mode === mode.value ? "on" : "off"}
              className="kestrin-settings-toggle-item h-8 rounded-md border border-border px-3 text-xs"
              onClick={() => {
                if (vesk.mode !== mode.value) setTranslationMode(mode.value);
              }}
            >
              {mode.label}
            </button>
          ))}
        </div>
      </div>
      {missing.length > 0 && <p className="text-xs text-muted-foreground">{missingFieldsText(missing)}</p>}
      {keepingNote && (
        <p
          data-testid="secret-keeping"
          className={
            !keepingNote.lasting && secretsBlank
              ? "flex items-start gap-2 rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-xs text-amber-800 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-200"
              : "text-xs text-muted-foreground"
          }
        >
          {keepingNote.text}
        </p>
      )}
      <div className="flex items-center justify-between gap-3 rounded-md border border-border p-3">
        <span className="flex items-center gap-2 text-sm font-medium">
          <PlugIcon size={14} className={status === "connected" ? "text-emerald-600" : ""} />
          连接测试
        </span>
        <button type="button" className={btn("outline", "h-8 text-xs")} disabled={!canTest} onClick={test}>
          {probe.probing && <Spinner size={12} />}
          {probe.probing ? "正在测试" : missing.length === 0 ? "测试连接" : "填写后测试"}
        </button>
      </div>
      {(probe.result || probe.error) && (
        <div
          className={`flex flex-col gap-1.5 rounded-md border p-3 text-xs ${
            probe.result?.ok
              ? "border-emerald-300 bg-emerald-50 text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950 dark:text-emerald-100"
              : "border-red-300 bg-red-50 text-red-800 dark:border-red-800 dark:bg-red-950 dark:text-red-200"
          }`}
          data-testid="probe-result"
        >
          {probe.result ? (
            <>
              <span className="font-semibold">
                {probe.result.ok ? "远程服务可用" : "远程服务不可用"} {probe.result.message}
              </span>
              <span>
                {probe.result.latencyMs}ms
                {probe.result.statusCode !== null && probe.result.statusCode !== undefined && ` · 状态码 ${probe.result.statusCode}`}
              </span>
              {(probe.result.translations ?? []).map((text, index) => (
                <div key={index} className="rounded bg-background/60 p-2">
                  <div className="font-medium">测试译文 {index + 1}</div>
                  <div>{text}</div>
                </div>
              ))}
            </>
          ) : (
            <span>{probe.error}</span>
          )}
        </div>
      )}
      <ConfirmDialog
        open={confirming}
        title="以明文发送密钥？"
        onClose={() => setConfirming(false)}
        actions={
          <>
            <button type="button" className={btn("outline")} onClick={() => setConfirming(false)}>
              取消
            </button>
            <button
              type="button"
              className={btn("destructive")}
              onClick={() => {
                setConfirming(false);
                setProbe((old) => ({ ...old, confirmedInsecure: [...old.confirmedInsecure, vesk.baseUrl] }));
                void runProbe();
              }}
            >
              仍然发送
            </button>
          </>
        }
      >
        {`${vesk.baseUrl} 不是本机地址，也没有使用 https。访问密钥和请求口令会以明文经过网络，沿途的设备可以看到它们。`}
      </ConfirmDialog>
    </div>
  );
}
