// Persistence of the settings: restored once when the store is created, and
// written back after every change. The two model-server secrets, and the
// passwords a model server's or the download proxy's address carries, never
// reach local storage; they live in the credential store.
import type { AppState, AppStore, PersistedSettings, SecretField, VeskSettings } from "./app-store";
import { PERSISTED_KEYS, SECRET_FIELDS, defaultSettings } from "./app-store";
import { proxyUrlWithPassword, splitProxyPassword } from "./proxy";

export const SETTINGS_KEY = "kestrin-app-settings";

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// Every value the credential store holds for the settings: the two
// model-server secrets, the password in the model server's address
// ("https://user:password@host") and the download proxy's password.
export type CredentialField = SecretField | "veskBaseUrlPassword" | "downloadProxyPassword";
export const CREDENTIAL_FIELDS: readonly CredentialField[] = [
  ...SECRET_FIELDS,
  "veskBaseUrlPassword",
  "downloadProxyPassword",
];

// The model server's address as stored: without the password of its user.
const storedBaseUrl = (baseUrl: string) => splitProxyPassword(baseUrl).url;

function credentialOf(state: Pick<AppState, "vesk" | "downloadProxyPassword">, field: CredentialField): string {
  if (field === "downloadProxyPassword") return state.downloadProxyPassword;
  if (field === "veskBaseUrlPassword") return splitProxyPassword(state.vesk.baseUrl).password ?? "";
  return state.vesk[field];
}

function applyCredentials(store: AppStore, values: Partial<Record<CredentialField, string>>) {
  const vesk: Partial<VeskSettings> = {};
  for (const field of SECRET_FIELDS) if (values[field] !== undefined) vesk[field] = values[field];
  const baseUrlPassword = values.veskBaseUrlPassword;
  if (baseUrlPassword !== undefined) {
    // Put back into the address only while it names a user without a password.
    const baseUrl = store.getState().vesk.baseUrl;
    if (splitProxyPassword(baseUrl).password === null) {
      const joined = proxyUrlWithPassword(baseUrl, baseUrlPassword);
      if (joined !== baseUrl) vesk.baseUrl = joined;
    }
  }
  if (Object.keys(vesk).length > 0) store.getState().updateVeskConfig(vesk);
  if (values.downloadProxyPassword !== undefined) {
    store.setState({ downloadProxyPassword: values.downloadProxyPassword });
  }
}

export interface CredentialStore {
  read(field: CredentialField): Promise<string | null>;
  write(field: CredentialField, value: string): Promise<void>;
  remove(field: CredentialField): Promise<void>;
}

type Json = Record<string, unknown>;

const isRecord = (value: unknown): value is Json =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// The stored record, or null when there is none or it cannot be used.
export function readStoredRecord(storage: KeyValueStorage | null): { state: Json } | null {
  if (!storage) return null;
  let text: string | null;
  try {
    text = storage.getItem(SETTINGS_KEY);
  } catch (error) {
    console.warn(`[settings] unable to read ${SETTINGS_KEY}`, error);
    return null;
  }
  if (text === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    console.warn(`[settings] ${SETTINGS_KEY} is not valid JSON; the defaults stand`);
    return null;
  }
  if (!isRecord(parsed)) return null;
  if (parsed.version !== 0) {
    console.warn(`[settings] ${SETTINGS_KEY} has version ${String(parsed.version)}, expected 0; the defaults stand`);
    return null;
  }
  return { state: isRecord(parsed.state) ? parsed.state : {} };
}

const present = (value: unknown) => value !== undefined && value !== null;

// Merges a stored state over the defaults by the restore rules.
export function mergeStoredState(stored: Json): PersistedSettings {
  const out = defaultSettings();
  const target = out as unknown as Json;
  for (const key of PERSISTED_KEYS) {
    if (key === "vesk" || key === "downloadProxy" || key === "langByJobId") continue;
    if (present(stored[key])) target[key] = stored[key];
  }
  if (!present(stored.activeFileIdByJobId)) {
    const job = stored.activeJobId;
    const file = stored.activeFileId;
    if (typeof job === "string" && typeof file === "string") out.activeFileIdByJobId = { [job]: file };
  }
  if (!present(stored.activeSourceFileId) && present(stored.activeFileId)) {
    out.activeSourceFileId = stored.activeFileId as string;
  }
  if (!present(stored.activeSourceFileIdByJobId)) {
    out.activeSourceFileIdByJobId = { ...out.activeFileIdByJobId };
  }
  if (isRecord(stored.vesk)) {
    out.vesk = { ...out.vesk, ...(stored.vesk as Partial<VeskSettings>) };
    if (!("providerPreference" in stored.vesk)) out.vesk.providerPreference = "remote-api";
    if (typeof out.vesk.baseUrl === "string") out.vesk.baseUrl = storedBaseUrl(out.vesk.baseUrl);
  }
  if (isRecord(stored.downloadProxy)) {
    out.downloadProxy = { ...out.downloadProxy, ...(stored.downloadProxy as { url: string }) };
    if (typeof out.downloadProxy.url === "string") {
      out.downloadProxy.url = splitProxyPassword(out.downloadProxy.url).url;
    }
  }
  if (isRecord(stored.langByJobId)) {
    for (const [jobId, langs] of Object.entries(stored.langByJobId)) {
      if (!isRecord(langs)) continue;
      const sourceLang = langs.sourceLang === "auto" ? "en" : (langs.sourceLang as string);
      out.langByJobId[jobId] = { sourceLang, targetLang: langs.targetLang as string };
    }
  }
  return out;
}

// The persisted fields of a state, secrets left out.
export function persistedForm(state: PersistedSettings): Json {
  const out: Json = {};
  for (const key of PERSISTED_KEYS) out[key] = state[key];
  const vesk: Json = { ...state.vesk, baseUrl: storedBaseUrl(state.vesk.baseUrl) };
  for (const field of SECRET_FIELDS) delete vesk[field];
  out.vesk = vesk;
  out.downloadProxy = { ...state.downloadProxy, url: splitProxyPassword(state.downloadProxy.url).url };
  return out;
}

function equalJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export interface PersistenceOptions {
  storage: KeyValueStorage | null;
  credentials: CredentialStore;
}

// Restores the stored settings (secrets arrive later from the credential
// store) and returns them with the secrets found in a legacy record.
export function restoreSettings(storage: KeyValueStorage | null): {
  settings: PersistedSettings;
  legacySecrets: Partial<Record<CredentialField, string>>;
} {
  const record = readStoredRecord(storage);
  if (!record) return { settings: defaultSettings(), legacySecrets: {} };
  const legacySecrets: Partial<Record<CredentialField, string>> = {};
  const storedVesk = record.state.vesk;
  if (isRecord(storedVesk)) {
    for (const field of SECRET_FIELDS) {
      if (typeof storedVesk[field] === "string") legacySecrets[field] = storedVesk[field] as string;
    }
    if (typeof storedVesk.baseUrl === "string") {
      const { password } = splitProxyPassword(storedVesk.baseUrl);
      if (password !== null) legacySecrets.veskBaseUrlPassword = password;
    }
  }
  const storedProxy = record.state.downloadProxy;
  if (isRecord(storedProxy) && typeof storedProxy.url === "string") {
    const { password } = splitProxyPassword(storedProxy.url);
    if (password !== null) legacySecrets.downloadProxyPassword = password;
  }
  const settings = mergeStoredState(record.state);
  // Secrets are filled from the credential store, never from the record.
  for (const field of SECRET_FIELDS) settings.vesk[field] = "";
  return { settings, legacySecrets };
}

// Keeps local storage and the credential store in step with the store.
//
// Two windows share local storage, each with its own store. A window writes
// only the fields it changed itself, over a freshly read record, so it never
// writes back a stale copy of a field another window changed since.
export function attachPersistence(
  store: AppStore,
  options: PersistenceOptions,
  legacySecrets: Partial<Record<CredentialField, string>> = {},
): Promise<void> {
  const { storage, credentials } = options;
  let written = persistedForm(store.getState());
  let secretsSeen = Object.fromEntries(
    CREDENTIAL_FIELDS.map((field) => [field, credentialOf(store.getState(), field)]),
  ) as Record<CredentialField, string>;
  let secretsTouched = new Set<CredentialField>();

  const writeRecord = (changed: Json) => {
    if (!storage) {
      console.warn(`[settings] unable to update item ${SETTINGS_KEY}: no local storage`);
      return;
    }
    try {
      const fresh = readStoredRecord(storage);
      const base: Json = fresh ? { ...fresh.state } : { ...written };
      if (fresh && isRecord(fresh.state.vesk)) {
        // A legacy record may still hold secrets; they are not carried over.
        const vesk = { ...fresh.state.vesk };
        for (const field of SECRET_FIELDS) delete vesk[field];
        if (typeof vesk.baseUrl === "string") vesk.baseUrl = storedBaseUrl(vesk.baseUrl);
        base.vesk = vesk;
      }
      if (fresh && isRecord(fresh.state.downloadProxy) && typeof fresh.state.downloadProxy.url === "string") {
        base.downloadProxy = {
          ...fresh.state.downloadProxy,
          url: splitProxyPassword(fresh.state.downloadProxy.url).url,
        };
      }
      const next = { ...base, ...changed };
      storage.setItem(SETTINGS_KEY, JSON.stringify({ state: next, version: 0 }));
    } catch (error) {
      console.warn(`[settings] unable to update item ${SETTINGS_KEY}`, error);
    }
  };

  store.subscribe((state) => {
    const form = persistedForm(state);
    const changed: Json = {};
    for (const key of PERSISTED_KEYS) {
      if (!equalJson(form[key], written[key])) changed[key] = form[key];
    }
    if (Object.keys(changed).length > 0) {
      written = form;
      writeRecord(changed);
    }
    for (const field of CREDENTIAL_FIELDS) {
      const value = credentialOf(state, field);
      if (value === secretsSeen[field]) continue;
      secretsSeen = { ...secretsSeen, [field]: value };
      secretsTouched.add(field);
      const done = value === "" ? credentials.remove(field) : credentials.write(field, value);
      done.catch((error) => console.warn(`[settings] unable to store the credential ${field}`, error));
    }
  });

  // Move secrets out of a legacy record, then remove them from it.
  const moved = Promise.all(
    CREDENTIAL_FIELDS.filter((field) => legacySecrets[field] !== undefined).map((field) =>
      credentials.write(field, legacySecrets[field]!).catch((error) => {
        console.warn(`[settings] unable to move the credential ${field}`, error);
      }),
    ),
  ).then(() => {
    if (Object.keys(legacySecrets).length > 0) {
      writeRecord({ vesk: written.vesk, downloadProxy: written.downloadProxy });
    }
  });

  // Fill the secrets, unless the user typed one in the meantime.
  return moved.then(async () => {
    const values: Partial<Record<CredentialField, string>> = {};
    for (const field of CREDENTIAL_FIELDS) {
      if (secretsTouched.has(field)) continue;
      let value: string | null | undefined = legacySecrets[field];
      if (value === undefined) {
        try {
          value = await credentials.read(field);
        } catch (error) {
          console.warn(`[settings] unable to read the credential ${field}`, error);
          value = null;
        }
      }
      if (value !== null && value !== undefined && !secretsTouched.has(field)) values[field] = value;
    }
    if (Object.keys(values).length > 0) {
      secretsSeen = { ...secretsSeen, ...values };
      applyCredentials(store, values);
    }
    secretsTouched = new Set();
  });
}

// Removes the persisted settings and every credential they keep (the
// local-data reset).
export async function removePersistedSettings(options: PersistenceOptions): Promise<void> {
  try {
    options.storage?.removeItem(SETTINGS_KEY);
  } catch (error) {
    console.warn(`[settings] unable to remove ${SETTINGS_KEY}`, error);
  }
  await Promise.all(CREDENTIAL_FIELDS.map((field) => options.credentials.remove(field)));
}
