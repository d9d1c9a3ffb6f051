// The PDF pack hook: one object per view (the pack panel, the workspace, the
// onboarding wizard) that reads the layout pack's status, installs or
// re-installs it (also from a chosen archive), follows and cancels an install.
// Each user holds its own copy of the state and its own event listener.
import { useEffect, useMemo, useRef, useState } from "react";
import {
  cancelPdf2zhInstall,
  failureCode,
  getPdf2zhStatus,
  installPdf2zhPack,
  type ErrorCode,
  type PackInstallOptions,
} from "./commands";
import { subscribe } from "./events";
import { errorText } from "./run-client";
import { openDialog } from "./shell";
import type { InstallProgress, Pdf2zhStatus } from "./types";

export interface PdfPackState {
  status: Pdf2zhStatus | null;
  progress: InstallProgress | null;
  lastError: string | null;
  // The code of the last error when a command reported one.
  lastErrorCode: ErrorCode | null;
  isRefreshing: boolean;
  isInstalling: boolean;
}

export const initialPdfPackState: PdfPackState = {
  status: null,
  progress: null,
  lastError: null,
  lastErrorCode: null,
  isRefreshing: false,
  isInstalling: false,
};

// The phases in which an install runs (and can be cancelled).
const ACTIVE_PHASES = new Set(["preflight", "downloading", "verifying", "extracting"]);
export const isPackInstallActive = (progress: InstallProgress | null | undefined) =>
  !!progress && ACTIVE_PHASES.has(progress.phase);

// The pack is ready exactly when its state is "installed".
export const isPackReady = (status: Pdf2zhStatus | null | undefined) => status?.state === "installed";

// An absolute path: "/…", or a drive letter, a colon and a slash or backslash.
export const isAbsolutePath = (path: string) => path.startsWith("/") || /^[A-Za-z]:[\\/]/.test(path);

export const PACK_DIALOG = {
  title: "选择 PDF 组件压缩包",
  directory: false,
  filters: [
    { name: "PDF 组件 (.zip / .tar.gz / .tgz)", extensions: ["zip", "gz", "tgz"] },
    { name: "全部文件", extensions: ["*"] },
  ],
};

export interface PdfPackDependencies {
  // The proxy address the install goes through ("" for none).
  proxyUrl: () => string;
  update: (change: (state: PdfPackState) => Partial<PdfPackState>) => void;
  pickFile?: () => Promise<string | null>;
}

// A failure as the state keeps it: its text and its code.
const failed = (error: unknown) => ({ lastError: errorText(error), lastErrorCode: failureCode(error) });

// The operations without React, so that they can be exercised on their own.
export function pdfPackOperations(deps: PdfPackDependencies) {
  const { update } = deps;
  const refreshStatus = async (): Promise<Pdf2zhStatus | undefined> => {
    update(() => ({ isRefreshing: true }));
    try {
      const status = await getPdf2zhStatus();
      update(() => ({ status }));
      return status;
    } catch (error) {
      update(() => failed(error));
      return undefined;
    } finally {
      update(() => ({ isRefreshing: false }));
    }
  };

  // Fails with the command's failure, after it has been kept and the status
  // reloaded.
  const install = async (options: PackInstallOptions) => {
    update(() => ({ isInstalling: true, lastError: null, lastErrorCode: null }));
    try {
      const result = await installPdf2zhPack({ ...options, proxyUrl: options.proxyUrl ?? deps.proxyUrl() });
      await refreshStatus();
      return result;
    } catch (error) {
      update(() => failed(error));
      await refreshStatus();
      throw error;
    } finally {
      update(() => ({ isInstalling: false }));
    }
  };

  return {
    refreshStatus,
    install,
    // Forgets the last error (a flow that starts over shows nothing old).
    clearError: () => update(() => ({ lastError: null, lastErrorCode: null })),
    cancelInstall: async (): Promise<boolean> => {
      try {
        return (await cancelPdf2zhInstall()).cancelled;
      } catch (error) {
        update(() => failed(error));
        return false;
      }
    },
    // The archive goes to the back end as a path, never as a file address:
    // names with "#", "%", "?" or blanks stay what they are.
    importFromFile: async () => {
      const pick = deps.pickFile ?? (() => openDialog(PACK_DIALOG));
      const path = await pick();
      if (path === null || path === undefined) return undefined;
      if (!isAbsolutePath(path)) throw new Error(`文件路径不是绝对路径: ${path}`);
      return install({ repair: true, packPath: path });
    },
  };
}

export function usePdfPack(proxyUrl: () => string) {
  const [state, setState] = useState<PdfPackState>(initialPdfPackState);
  const proxy = useRef(proxyUrl);
  proxy.current = proxyUrl;
  const operations = useMemo(
    () =>
      pdfPackOperations({
        proxyUrl: () => proxy.current(),
        update: (change) => setState((old) => ({ ...old, ...change(old) })),
      }),
    [],
  );
  useEffect(() => {
    try {
      return subscribe("managed-pdf2zh://install-progress", (progress) => setState((old) => ({ ...old, progress })));
    } catch (error) {
      setState((old) => ({ ...old, ...failed(error) }));
      return undefined;
    }
  }, []);
  return { ...state, ...operations };
}
