import { describe, expect, test, vi } from "vitest";
import { createAppStore, effectiveDownloadProxyUrl } from "../src/store/app-store";
import {
  attachPersistence,
  restoreSettings,
  SETTINGS_KEY,
  type CredentialStore,
  type KeyValueStorage,
} from "../src/store/persist";

class MemoryStorage implements KeyValueStorage {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
  removeItem(key: string) {
    this.values.delete(key);
  }
}

function memoryCredentials(initial: Record<string, string> = {}) {
  const values = new Map(Object.entries(initial));
  const store: CredentialStore = {
    read: async (field) => values.get(field) ?? null,
    write: async (field, value) => {
      values.set(field, value);
    },
    remove: async (field) => {
      values.delete(field);
    },
  };
  return { store, values };
}

const record = (state: unknown, version = 0) => JSON.stringify({ state, version });

function open(storage: MemoryStorage, credentials: CredentialStore) {
  const restored = restoreSettings(storage);
  const store = createAppStore(restored.settings);
  const ready = attachPersistence(store, { storage, credentials }, restored.legacySecrets);
  return { store, ready };
}

describe("restoring the settings", () => {
  test.each([
    { what: "no vesk record keeps the local default", state: { themeMode: "dark" }, preference: "local" },
    { what: "a vesk record without a preference means remote", state: { vesk: { baseUrl: "https://x" } }, preference: "remote-api" },
    { what: "a stored preference stands", state: { vesk: { providerPreference: "local" } }, preference: "local" },
  ])("$what", ({ state, preference }) => {
    const storage = new MemoryStorage();
    storage.setItem(SETTINGS_KEY, record(state));
    expect(restoreSettings(storage).settings.vesk.providerPreference).toBe(preference);
  });

  test("a source language auto restores as en and keeps its target", () => {
    const storage = new MemoryStorage();
    storage.setItem(SETTINGS_KEY, record({ langByJobId: { j: { sourceLang: "auto", targetLang: "ja" } } }));
    expect(restoreSettings(storage).settings.langByJobId).toEqual({ j: { sourceLang: "en", targetLang: "ja" } });
  });

  test("older selection fields fill the newer ones", () => {
    const storage = new MemoryStorage();
    storage.setItem(SETTINGS_KEY, record({ activeJobId: "j", activeFileId: "f" }));
    const { settings } = restoreSettings(storage);
    expect(settings.activeFileIdByJobId).toEqual({ j: "f" });
    expect(settings.activeSourceFileId).toBe("f");
    expect(settings.activeSourceFileIdByJobId).toEqual({ j: "f" });
  });

  test.each([
    ["a record of version 1", record({ themeMode: "dark" }, 1)],
    ["text that is not JSON", "{themeMode"],
  ])("%s leaves the defaults", (_what, text) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const storage = new MemoryStorage();
    storage.setItem(SETTINGS_KEY, text);
    expect(restoreSettings(storage).settings.themeMode).toBe("system");
    warn.mockRestore();
  });
});

describe("writing the settings", () => {
  test("the record never holds the secrets; they go to the credential store and come back", async () => {
    const storage = new MemoryStorage();
    const credentials = memoryCredentials();
    const first = open(storage, credentials.store);
    await first.ready;
    first.store.getState().updateVeskConfig({ internalToken: "tok", bodyPassword: "pw", timeoutMs: 9000 });
    const text = storage.getItem(SETTINGS_KEY)!;
    expect(text).not.toMatch(/internalToken|bodyPassword|tok|pw/);
    expect(JSON.parse(text)).toMatchObject({ version: 0, state: { vesk: { timeoutMs: 9000 } } });
    await vi.waitFor(() => expect(credentials.values.get("bodyPassword")).toBe("pw"));

    const second = open(storage, credentials.store);
    await second.ready;
    expect(second.store.getState().vesk).toMatchObject({ internalToken: "tok", bodyPassword: "pw", timeoutMs: 9000 });
  });

  test("secrets in an older record move to the credential store and leave the record", async () => {
    const storage = new MemoryStorage();
    storage.setItem(SETTINGS_KEY, record({ vesk: { internalToken: "old-tok", providerPreference: "local" }, themeMode: "dark" }));
    const credentials = memoryCredentials();
    const { store, ready } = open(storage, credentials.store);
    await ready;
    expect(credentials.values.get("internalToken")).toBe("old-tok");
    expect(store.getState().vesk.internalToken).toBe("old-tok");
    expect(storage.getItem(SETTINGS_KEY)).not.toContain("old-tok");
    expect(JSON.parse(storage.getItem(SETTINGS_KEY)!).state.themeMode).toBe("dark");
  });

  test("a window does not write back a stale copy of what another window changed", async () => {
    const storage = new MemoryStorage();
    const credentials = memoryCredentials();
    const onboarding = open(storage, credentials.store);
    const main = open(storage, credentials.store);
    await Promise.all([onboarding.ready, main.ready]);
    onboarding.store.getState().setThemeMode("dark");
    onboarding.store.getState().updateVeskConfig({ providerPreference: "remote-api" });
    main.store.getState().setDefaultTargetLang("en");
    const state = JSON.parse(storage.getItem(SETTINGS_KEY)!).state;
    expect(state.themeMode).toBe("dark");
    expect(state.vesk.providerPreference).toBe("remote-api");
    expect(state.defaultTargetLang).toBe("en");
  });

  test("a secret typed before the credential store answers is not overwritten by the stored one", async () => {
    const storage = new MemoryStorage();
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const values = new Map([["internalToken", "stored"]]);
    const slow: CredentialStore = {
      read: async (field) => {
        await gate;
        return values.get(field) ?? null;
      },
      write: async (field, value) => {
        values.set(field, value);
      },
      remove: async (field) => {
        values.delete(field);
      },
    };
    const { store, ready } = open(storage, slow);
    store.getState().updateVeskConfig({ internalToken: "typed" });
    release();
    await ready;
    expect(store.getState().vesk.internalToken).toBe("typed");
    expect(values.get("internalToken")).toBe("typed");
  });

  test("without local storage the store keeps working in memory", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const store = createAppStore();
    await attachPersistence(store, { storage: null, credentials: memoryCredentials().store });
    store.getState().setThemeMode("light");
    expect(store.getState().themeMode).toBe("light");
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });
});

describe("the download proxy's password", () => {
  test("a password typed into the address goes to the credential store, never to local storage", async () => {
    const storage = new MemoryStorage();
    const credentials = memoryCredentials();
    const { store, ready } = open(storage, credentials.store);
    await ready;
    store.getState().setDownloadProxyUrl("  http://ada:s3cret%40x@127.0.0.1:7897  ");
    expect(store.getState().downloadProxy.url).toBe("http://ada@127.0.0.1:7897");
    expect(effectiveDownloadProxyUrl(store.getState())).toBe("http://ada:s3cret%40x@127.0.0.1:7897");
    await Promise.resolve();
    expect(credentials.values.get("downloadProxyPassword")).toBe("s3cret%40x");
    expect(storage.getItem(SETTINGS_KEY)).not.toContain("s3cret");

    // Editing the host keeps the password; dropping the user name drops it.
    store.getState().setDownloadProxyUrl("http://ada@127.0.0.1:8888");
    expect(effectiveDownloadProxyUrl(store.getState())).toBe("http://ada:s3cret%40x@127.0.0.1:8888");
    store.getState().setDownloadProxyUrl("127.0.0.1:8888");
    expect(store.getState().downloadProxyPassword).toBe("");
    await Promise.resolve();
    expect(credentials.values.has("downloadProxyPassword")).toBe(false);
  });

  test("a password a scheme-less address carries is taken out too", () => {
    const store = createAppStore();
    store.getState().setDownloadProxyUrl("bob:pw@10.0.0.1:3128");
    expect(store.getState().downloadProxy.url).toBe("bob@10.0.0.1:3128");
    expect(effectiveDownloadProxyUrl(store.getState())).toBe("bob:pw@10.0.0.1:3128");
  });

  test("an address with a password from an older record is moved out and comes back from the store", async () => {
    const storage = new MemoryStorage();
    storage.setItem(SETTINGS_KEY, record({ downloadProxy: { url: "http://ada:old-pw@proxy:1" } }));
    const credentials = memoryCredentials();
    const { store, ready } = open(storage, credentials.store);
    expect(store.getState().downloadProxy.url).toBe("http://ada@proxy:1");
    await ready;
    expect(credentials.values.get("downloadProxyPassword")).toBe("old-pw");
    expect(storage.getItem(SETTINGS_KEY)).not.toContain("old-pw");
    expect(effectiveDownloadProxyUrl(store.getState())).toBe("http://ada:old-pw@proxy:1");

    // The next start reads it back from the credential store.
    const again = open(storage, credentials.store);
    await again.ready;
    expect(effectiveDownloadProxyUrl(again.store.getState())).toBe("http://ada:old-pw@proxy:1");
  });
});

describe("the password in the model server's address", () => {
  test("it goes to the credential store, never to local storage, and comes back on the next start", async () => {
    const storage = new MemoryStorage();
    const credentials = memoryCredentials();
    const { store, ready } = open(storage, credentials.store);
    await ready;
    store.getState().updateVeskConfig({ baseUrl: "https://ada:s3cret%40x@vesk.example/api" });
    // The form and the commands keep the address as typed.
    expect(store.getState().vesk.baseUrl).toBe("https://ada:s3cret%40x@vesk.example/api");
    await Promise.resolve();
    expect(credentials.values.get("veskBaseUrlPassword")).toBe("s3cret%40x");
    expect(storage.getItem(SETTINGS_KEY)).not.toContain("s3cret");
    expect(JSON.parse(storage.getItem(SETTINGS_KEY)!).state.vesk.baseUrl).toBe("https://ada@vesk.example/api");

    const again = open(storage, credentials.store);
    await again.ready;
    expect(again.store.getState().vesk.baseUrl).toBe("https://ada:s3cret%40x@vesk.example/api");

    // An address without a password leaves none behind.
    again.store.getState().updateVeskConfig({ baseUrl: "https://vesk.example/api" });
    await Promise.resolve();
    expect(credentials.values.has("veskBaseUrlPassword")).toBe(false);
  });

  test("an older record's address is stripped and its password moved to the credential store", async () => {
    const storage = new MemoryStorage();
    storage.setItem(SETTINGS_KEY, record({ vesk: { baseUrl: "http://bob:old-pw@10.0.0.2:8080" } }));
    const credentials = memoryCredentials();
    const { store, ready } = open(storage, credentials.store);
    await ready;
    expect(credentials.values.get("veskBaseUrlPassword")).toBe("old-pw");
    expect(storage.getItem(SETTINGS_KEY)).not.toContain("old-pw");
    expect(store.getState().vesk.baseUrl).toBe("http://bob:old-pw@10.0.0.2:8080");
  });
});
