import { describe, expect, test } from "vitest";
import {
  defaultExportFileName,
  exportDialogFormat,
  selectProvider,
  type ConnectionSettings,
} from "../src/lib/provider";

const settings = (providerPreference: string): ConnectionSettings => ({
  baseUrl: "https://remote.example",
  endpoint: "/remote/batch",
  internalToken: "tok",
  bodyPassword: "pw",
  timeoutMs: 45000,
  providerPreference,
});

describe("provider selection", () => {
  test.each([
    {
      what: "local with an unknown runtime provider falls back to batch chat",
      pref: "local", ready: true, id: "something-else", url: "http://127.0.0.1:9001", path: null,
      expected: { id: "vesk-mobile-batch-chat", baseUrl: "http://127.0.0.1:9001", timeoutMs: 45000 },
    },
    {
      what: "local with no runtime status at all",
      pref: "local", ready: false, id: undefined, url: undefined, path: undefined,
      expected: { id: "vesk-mobile-batch-chat", baseUrl: "http://127.0.0.1:8765", timeoutMs: 45000 },
    },
    {
      what: "local lightning profile without an address yet",
      pref: "local", ready: false, id: "vesk-lightning-contents", url: null, path: "/profile/batch",
      expected: {
        id: "vesk-lightning-contents", baseUrl: "http://127.0.0.1:8765", timeoutMs: 45000,
        endpoint: "/profile/batch", internalToken: "", bodyPassword: "",
      },
    },
    {
      what: "local lightning profile without a batch path",
      pref: "local", ready: true, id: "vesk-lightning-contents", url: "http://127.0.0.1:9002", path: null,
      expected: {
        id: "vesk-lightning-contents", baseUrl: "http://127.0.0.1:9002", timeoutMs: 45000,
        endpoint: "/v1/batch/completions", internalToken: "", bodyPassword: "",
      },
    },
    {
      what: "local llama.cpp runtime",
      pref: "local", ready: true, id: "llama-cpp-chat-completions", url: "http://127.0.0.1:9003", path: null,
      expected: { id: "llama-cpp-chat-completions", baseUrl: "http://127.0.0.1:9003", timeoutMs: 45000 },
    },
    {
      what: "remote ignores a ready runtime",
      pref: "remote-api", ready: true, id: "llama-cpp-chat-completions", url: "http://127.0.0.1:9003", path: null,
      expected: {
        id: "vesk-lightning-contents", baseUrl: "https://remote.example", timeoutMs: 45000,
        endpoint: "/remote/batch", internalToken: "tok", bodyPassword: "pw",
      },
    },
    {
      what: "another preference with a ready batch-chat runtime picks as local does",
      pref: "legacy", ready: true, id: "vesk-mobile-batch-chat", url: "http://127.0.0.1:9004", path: null,
      expected: { id: "vesk-mobile-batch-chat", baseUrl: "http://127.0.0.1:9004", timeoutMs: 45000 },
    },
    {
      what: "another preference with a ready lightning runtime uses the settings' address",
      pref: "legacy", ready: true, id: "vesk-lightning-contents", url: "http://127.0.0.1:9005", path: "/p",
      expected: {
        id: "vesk-lightning-contents", baseUrl: "https://remote.example", timeoutMs: 45000,
        endpoint: "/remote/batch", internalToken: "tok", bodyPassword: "pw",
      },
    },
    {
      what: "another preference without a ready runtime equals remote",
      pref: "", ready: false, id: "llama-cpp-chat-completions", url: "http://127.0.0.1:9003", path: null,
      expected: {
        id: "vesk-lightning-contents", baseUrl: "https://remote.example", timeoutMs: 45000,
        endpoint: "/remote/batch", internalToken: "tok", bodyPassword: "pw",
      },
    },
  ])("$what", ({ pref, ready, id, url, path, expected }) => {
    expect(selectProvider(settings(pref), ready, id, url, path)).toEqual(expected);
  });
});

describe("export naming", () => {
  test.each([
    ["notes.md", "markdown", "zh-CN", "translation", "notes.zh-CN.md"],
    ["notes.md", "markdown", "zh-CN", "bilingual", "notes.zh-CN.bilingual.md"],
    ["Report.PDF", "pdf", "en", "translation", "Report.en.pdf"],
    ["docs/part/b.txt", "text", "zh-CN", "translation", "b.zh-CN.txt"],
    ["docs\\part\\c.markdown", "markdown", "en", "translation", "c.en.md"],
    ["a.md.txt", "text", "zh-CN", "translation", "a.md.zh-CN.txt"],
    ["README", "text", "en", "bilingual", "README.en.bilingual.txt"],
    ["deck.pdf.bak", "pdf", "en", "translation", "deck.pdf.bak.en.pdf"],
  ] as const)("%s (%s → %s, %s) is named %s", (relativePath, format, lang, kind, expected) => {
    expect(defaultExportFileName(relativePath, format, lang, kind)).toBe(expected);
  });

  test.each([
    ["markdown", "markdown"],
    ["pdf", "pdf"],
    ["text", "txt"],
    ["docx", "txt"],
  ])("a %s source exports through the %s dialog", (format, dialog) => {
    expect(exportDialogFormat(format)).toBe(dialog);
  });
});
