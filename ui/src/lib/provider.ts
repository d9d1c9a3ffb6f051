// Which model-server protocol and address an interface-started translation
// uses, and how exported files are named.
import type { VeskTranslationApiProbeRequest as VeskConnectionRequest } from "./commands";

export const PROVIDER_IDS = [
  "vesk-lightning-contents",
  "vesk-mobile-batch-chat",
  "llama-cpp-chat-completions",
] as const;
export type ProviderId = (typeof PROVIDER_IDS)[number];

export const DEFAULT_LOCAL_BASE_URL = "http://127.0.0.1:8765";
const DEFAULT_LIGHTNING_ENDPOINT = "/v1/batch/completions";

export interface ConnectionSettings {
  baseUrl: string;
  endpoint: string;
  internalToken: string;
  bodyPassword: string;
  timeoutMs: number;
  providerPreference: string;
}

export interface TranslationProvider {
  id: ProviderId;
  baseUrl: string;
  timeoutMs: number;
  endpoint?: string;
  internalToken?: string;
  bodyPassword?: string;
}

// The connection part of a request to the model server, taken field by field
// from the user's settings: the store's settings hold more (the translation
// mode, the runtime profile) that no request carries.
export function connectionRequest(settings: ConnectionSettings): VeskConnectionRequest {
  return {
    baseUrl: settings.baseUrl,
    endpoint: settings.endpoint,
    internalToken: settings.internalToken,
    bodyPassword: settings.bodyPassword,
    timeoutMs: settings.timeoutMs,
  };
}

function isProviderId(value: unknown): value is ProviderId {
  return typeof value === "string" && (PROVIDER_IDS as readonly string[]).includes(value);
}

export function selectProvider(
  settings: ConnectionSettings,
  runtimeReady: boolean,
  runtimeProviderId: string | null | undefined,
  runtimeBaseUrl: string | null | undefined,
  runtimeBatchPath: string | null | undefined,
): TranslationProvider {
  const localId: ProviderId = isProviderId(runtimeProviderId) ? runtimeProviderId : "vesk-mobile-batch-chat";
  const preference = settings.providerPreference;
  let id: ProviderId;
  if (preference === "local") id = localId;
  else if (preference === "remote-api") id = "vesk-lightning-contents";
  else id = runtimeReady ? localId : "vesk-lightning-contents";

  const localBaseUrl = runtimeBaseUrl ? runtimeBaseUrl : DEFAULT_LOCAL_BASE_URL;
  if (id !== "vesk-lightning-contents") {
    return { id, baseUrl: localBaseUrl, timeoutMs: settings.timeoutMs };
  }
  if (preference === "local") {
    return {
      id,
      baseUrl: localBaseUrl,
      timeoutMs: settings.timeoutMs,
      endpoint: runtimeBatchPath ? runtimeBatchPath : DEFAULT_LIGHTNING_ENDPOINT,
      internalToken: "",
      bodyPassword: "",
    };
  }
  return {
    id,
    baseUrl: settings.baseUrl,
    timeoutMs: settings.timeoutMs,
    endpoint: settings.endpoint,
    internalToken: settings.internalToken,
    bodyPassword: settings.bodyPassword,
  };
}

export type DialogFormat = "markdown" | "pdf" | "txt";

export function exportDialogFormat(sourceFormat: string): DialogFormat {
  if (sourceFormat === "markdown") return "markdown";
  if (sourceFormat === "pdf") return "pdf";
  return "txt";
}

export function defaultExportFileName(
  relativePath: string,
  sourceFormat: string,
  targetLang: string,
  kind: "translation" | "bilingual",
): string {
  const parts = relativePath.split(/[/\\]/);
  const last = parts[parts.length - 1] ?? "";
  const base = last.replace(/\.(txt|md|markdown|pdf)$/i, "");
  const middle = kind === "bilingual" ? `${targetLang}.bilingual` : targetLang;
  const extension = sourceFormat === "pdf" ? "pdf" : sourceFormat === "markdown" ? "md" : "txt";
  return `${base}.${middle}.${extension}`;
}
