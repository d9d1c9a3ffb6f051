// The store of this window, created once when the interface script loads.
import { createAppStore, type AppState, type AppStore } from "./app-store";
import { attachPersistence, restoreSettings, SETTINGS_KEY, type CredentialStore, type KeyValueStorage } from "./persist";
import { useAppStoreOf } from "./app-store";
import { deleteCredential, readCredential, writeCredential } from "../lib/shell";

function openLocalStorage(): KeyValueStorage | null {
  try {
    return window.localStorage;
  } catch (error) {
    console.warn("[settings] local storage cannot be opened; settings stay in memory", error);
    return null;
  }
}

export const shellCredentials: CredentialStore = {
  read: (field) => readCredential(SETTINGS_KEY, field),
  write: async (field, value) => {
    await writeCredential(SETTINGS_KEY, field, value);
  },
  remove: async (field) => {
    await deleteCredential(SETTINGS_KEY, field);
  },
};

const storage = openLocalStorage();
const restored = restoreSettings(storage);
export const appStore: AppStore = createAppStore(restored.settings);
export const secretsRestored = attachPersistence(
  appStore,
  { storage, credentials: shellCredentials },
  restored.legacySecrets,
);

declare global {
  interface Window {
    __kestrinStore?: AppStore;
  }
}
// Reachable from the page's console for diagnosis, and from the browser tests.
window.__kestrinStore = appStore;

export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useAppStoreOf(appStore, selector);
}
