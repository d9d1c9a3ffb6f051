// The workspace view's rules that need no React: derived values from the
// store, the runtime texts and the import road of a dropped path.
import { failureText, importKestrinDocumentFromPath, importKestrinProjectFromDirectory } from "../lib/commands";
import { selectProvider, type TranslationProvider } from "../lib/provider";
import { chooseRuntimeProfile, isProfileUsable } from "../lib/runtime-profile";
import type { KestrinBlock, KestrinDocument, KestrinJobBundle, KestrinSourceFile, ManagedRuntimeStatus } from "../lib/types";
import type { JobLangs, VeskSettings } from "../store/app-store";

export function startFailureText(error: string | null | undefined): string {
  const text = error ?? "";
  if (text.trim() === "") return "本地模型启动失败，请到设置页修复本地运行时。";
  if (text.includes("Windows 无法连接") || text.includes("loopback") || text.includes("127.0.0.1")) {
    return "Windows 拦住了本机连接，请到设置页点击“修复连接并重试”。";
  }
  if (text.includes("在 45 秒内未就绪") || text.includes("timed out")) {
    return "本地模型启动后没有响应，请到设置页检查本地运行时。";
  }
  return "本地模型启动失败，请到设置页检查本地运行时。";
}

export interface RuntimeFacts {
  ready: boolean;
  unavailable: boolean;
  starting: boolean;
  message: string | null;
  provider: TranslationProvider;
}

export function runtimeFacts(vesk: VeskSettings, status: ManagedRuntimeStatus | null): RuntimeFacts {
  const entry = chooseRuntimeProfile(status, vesk.managedRuntimeProfileId);
  const ready = isProfileUsable(entry);
  const unavailable = vesk.providerPreference === "local" && !ready;
  const state = entry?.state;
  const starting = unavailable && state !== "failed" && state !== "unsupported";
  let message: string | null = null;
  if (state === "failed") {
    const lastError = (entry?.process as { lastError?: string | null } | null | undefined)?.lastError;
    message = startFailureText(lastError || (entry?.message as string | undefined));
  } else if (state === "unsupported") {
    message = (entry?.message as string | undefined) ?? null;
  }
  const provider = selectProvider(
    vesk,
    ready,
    entry?.profile.providerId,
    entry?.process?.baseUrl ?? null,
    entry?.profile.batchChatPath ?? null,
  );
  return { ready, unavailable, starting, message, provider };
}

// An empty value or "auto" reads as English.
export function effectiveSourceLang(
  langs: JobLangs | undefined,
  document: Pick<KestrinDocument, "sourceLang"> | null,
): string {
  const value = langs?.sourceLang ?? document?.sourceLang ?? "";
  return !value || value === "auto" ? "en" : value;
}

export function effectiveTargetLang(langs: JobLangs | undefined, defaultTargetLang: string): string {
  return langs?.targetLang ?? defaultTargetLang;
}

export function sourceFileOf(document: KestrinDocument | null, sourceFileId: string | null): KestrinSourceFile | null {
  if (!document) return null;
  return document.files.find((file) => file.id === sourceFileId) ?? document.files[0] ?? null;
}

export type ImportRoad = "document" | "project";

// The text after the last "." decides: the three document formats import as a
// document, anything else (a folder included) as a project folder.
export function importRoad(path: string): ImportRoad {
  const dot = path.lastIndexOf(".");
  const suffix = dot < 0 ? "" : path.slice(dot + 1).toLowerCase();
  return ["txt", "md", "markdown", "pdf"].includes(suffix) ? "document" : "project";
}

// Imports dropped paths one after another, in their order; a failure is
// reported and the next path is still tried.
export async function importDroppedPaths(
  paths: readonly string[],
  onImported: (bundle: KestrinJobBundle) => void,
  onFailure: (text: string) => void,
): Promise<void> {
  for (const path of paths) {
    try {
      const bundle =
        importRoad(path) === "document"
          ? await importKestrinDocumentFromPath(path)
          : await importKestrinProjectFromDirectory(path);
      onImported(bundle);
    } catch (failure) {
      onFailure(failureText(failure, "导入失败"));
    }
  }
}

// The plain-text source of a file as the editor shows it: its blocks in order,
// separated by a blank line.
export function sourceEditText(blocks: readonly KestrinBlock[], fileId: string): string {
  return blocks
    .filter((block) => (block.fileId ?? "file-1") === fileId)
    .sort((a, b) => (a.order ?? 0) - (b.order ?? 0))
    .map((block) => block.sourceText)
    .join("\n\n");
}

// "pdf-pages:1-3,5" names the pages of a running PDF run.
export function activePdfPagesText(targetIds: readonly string[]): string | null {
  const id = targetIds.find((entry) => entry.startsWith("pdf-pages:"));
  return id ? id.slice("pdf-pages:".length) : null;
}

export const recordRunId = (prefix: string) =>
  `${prefix}-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
