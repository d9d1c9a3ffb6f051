// The one application store: settings, selection, the loaded job, the live text
// run, PDF progress and the last known worker and runtime status. Views read
// fields and change the store only through its actions. Its shape is in
// state.ts, the pure record changes in records.ts, and the actions on the
// selection and on translation in their own files; the settings and status
// actions are here.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { proxyHasUser, splitProxyPassword } from "./proxy";
import { unique } from "./records";
import { selectionActions } from "./selection-actions";
import { defaultSettings, defaultTransient, type AppState, type AppStore, type PersistedSettings } from "./state";
import { translationActions } from "./translation-actions";

export {
  PERSISTED_KEYS,
  SECRET_FIELDS,
  defaultSettings,
  defaultVesk,
  effectiveDownloadProxyUrl,
  nextPdfPhase,
  sourceKey,
} from "./state";
export type {
  Actions,
  ActiveTranslationRun,
  AppState,
  AppStore,
  JobLangs,
  PdfRunProgress,
  PdfRunProgressUpdate,
  PersistedSettings,
  SecretField,
  ThemeMode,
  TransientState,
  TranslationMode,
  TranslationRunDescriptor,
  VeskSettings,
} from "./state";
export { putJob, translationFileIntoJob, withSegmentCounts } from "./records";

export function createAppStore(initial: PersistedSettings = defaultSettings()): StoreApi<AppState> {
  return createStore<AppState>()((set, get) => ({
    ...initial,
    ...defaultTransient(),

    setDownloadProxyUrl: (text) => {
      // A password typed into the address moves out of it; an address
      // without a user name has no password to keep.
      const { url, password } = splitProxyPassword(text.trim());
      const downloadProxyPassword = password ?? (proxyHasUser(url) ? get().downloadProxyPassword : "");
      set({ downloadProxy: { ...get().downloadProxy, url }, downloadProxyPassword });
    },
    setDefaultTargetLang: (code) => set({ defaultTargetLang: code }),
    setJobLangs: (jobId, sourceLang, targetLang) =>
      set({ langByJobId: { ...get().langByJobId, [jobId]: { sourceLang, targetLang } } }),
    setPdf2zhWorkerStatus: (status) => set({ pdf2zhWorker: status }),
    setPdfPreparedJobIds: (ids) => set({ pdfPreparedJobIds: unique(ids) }),
    setManagedRuntimeStatus: (status) => set({ managedRuntime: { ...get().managedRuntime, status } }),
    setManagedRuntimeProgress: (progress) => set({ managedRuntime: { ...get().managedRuntime, progress } }),
    setManagedRuntimeError: (lastError, code = null) =>
      set({ managedRuntime: { ...get().managedRuntime, lastError, lastErrorCode: lastError === null ? null : code } }),
    setThemeMode: (themeMode) => set({ themeMode }),
    updateVeskConfig: (partial) => set({ vesk: { ...get().vesk, ...partial } }),
    setTranslationMode: (mode) => set({ vesk: { ...get().vesk, mode } }),

    ...selectionActions(set, get),
    ...translationActions(set, get),
  }));
}

export function useAppStoreOf<T>(store: AppStore, selector: (state: AppState) => T): T {
  return useStore(store, selector);
}
