// The back end's commands as the interface calls them. Every command has a
// typed binding generated from the back end's own declarations
// (bindings.generated.ts: argument keys and types, result types); views call
// these and never build a request themselves. Adding a command is a row in the
// back end's command table plus its handler, then regenerating the bindings.
//
// Below are only the calls whose arguments the interface shapes itself.
import {
  type ErrorCode,
  installManagedVeskRuntime as installManagedVeskRuntimeGenerated,
  installPdf2zhPack as installPdf2zhPackGenerated,
  invoke,
  type InstallOptions,
  type Pdf2zhInstallOptions,
  type TranslateKestrinPdfPagesArgs,
  type VeskMobileBatchChatRunStartRequest,
  type VeskTranslationRunStartRequest,
} from "./bindings.generated";
import { CommandError, definedArgs } from "./transport";

export * from "./bindings.generated";
export { CommandError } from "./transport";

export type ExportFormat = "txt" | "markdown" | "pdf";
export type ExportKind = "translation" | "bilingual";

// The three lightning-only keys are sent only for the lightning provider.
export function translatePdfPagesRequest(args: TranslateKestrinPdfPagesArgs): TranslateKestrinPdfPagesArgs {
  const request: TranslateKestrinPdfPagesArgs = { ...args };
  if (args.providerId !== "vesk-lightning-contents") {
    delete request.providerEndpoint;
    delete request.providerInternalToken;
    delete request.providerBodyPassword;
  }
  return request;
}
export const translateKestrinPdfPages = (args: TranslateKestrinPdfPagesArgs) =>
  invoke("translate_kestrin_pdf_pages", translatePdfPagesRequest(args));

// One run request for the three protocols: the lightning keys are set only for
// the lightning provider.
export type TranslationRunRequest = VeskMobileBatchChatRunStartRequest &
  Partial<Pick<VeskTranslationRunStartRequest, "endpoint" | "internalToken" | "bodyPassword">>;
export const startVeskTranslationRun = (request: TranslationRunRequest) =>
  invoke("start_vesk_translation_run", { request: request as VeskTranslationRunStartRequest });

// Options with every key but `repair` left out when not given.
export const installManagedVeskRuntime = (options: Omit<InstallOptions, "repair"> & { repair: boolean }) =>
  installManagedVeskRuntimeGenerated(options);
// A local archive goes as `packPath`, a plain absolute path; keys not given are
// left out.
export type PackInstallOptions = Omit<Pdf2zhInstallOptions, "repair"> & { repair: boolean };
export const installPdf2zhPack = (options: PackInstallOptions) =>
  installPdf2zhPackGenerated(definedArgs(options as unknown as Record<string, unknown>) as PackInstallOptions);

// The page pane counts the source's pages.
export const countKestrinPdfPages = (jobId: string, kind: "source" = "source") =>
  invoke("count_kestrin_pdf_pages", { jobId, kind });

// A failure as text: the message of an error object, else a non-blank string,
// else the caller's fallback sentence.
export function failureText(failure: unknown, fallback: string): string {
  if (failure instanceof Error && failure.message) return failure.message;
  if (typeof failure === "string" && failure.trim() !== "") return failure;
  return fallback;
}

// The code of a failure: what a command's rejection says happened; null for
// anything else (a failure of the page's own).
export function failureCode(failure: unknown): ErrorCode | null {
  return failure instanceof CommandError ? failure.code : null;
}

// A cancelled command is no error to show.
export function isCancellation(failure: unknown): boolean {
  return failureCode(failure) === "cancelled";
}
