// One thin binding per back-end command the interface calls, with the argument
// object exactly as the back end reads it. Views call these and never build a
// request themselves. Adding a command is one function here.
import { definedArgs, transport } from "./transport";
import type {
  BackendRecord,
  ConnectivityDiagnostics,
  ConnectivityRepairResult,
  ManagedRuntimeLogsSummary,
  KestrinJobBundle,
  KestrinJobDeleteResult,
  KestrinJobSummary,
  KestrinTranslationFileBundle,
  LocalDataResetResult,
  ManagedRuntimeStatus,
  OnboardingDecision,
  Pdf2zhStatus,
  Pdf2zhWorkerStatus,
  PdfJobSnapshot,
  PdfPrepareCacheStatus,
  PdfPreparseResult,
  PdfRepairResult,
} from "./types";

function call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return transport().invoke(command, args) as Promise<T>;
}

export type ExportFormat = "txt" | "markdown" | "pdf";
export type ExportKind = "translation" | "bilingual";

// Job store, import and export.
export const listKestrinJobs = () => call<KestrinJobSummary[]>("list_kestrin_jobs");
export const loadKestrinJob = (jobId: string) => call<KestrinJobBundle>("load_kestrin_job", { jobId });
export const createWelcomeDocument = () => call<KestrinJobBundle>("create_welcome_document");
export const createBlankTxtDocument = (filename: string) =>
  call<KestrinJobBundle>("create_blank_txt_document", { filename });
export const updateTxtSourceFile = (jobId: string, fileId: string, contents: string) =>
  call<KestrinJobBundle>("update_txt_source_file", { jobId, fileId, contents });
export const importKestrinDocumentFromPath = (path: string) =>
  call<KestrinJobBundle>("import_kestrin_document_from_path", { path });
export const importKestrinProjectFromDirectory = (path: string) =>
  call<KestrinJobBundle>("import_kestrin_project_from_directory", { path });
export const pickKestrinImportPath = () => call<string | null>("pick_kestrin_import_path");
export const pickKestrinImportDirectory = () => call<string | null>("pick_kestrin_import_directory");
export const pickKestrinExportPath = (defaultFilename: string, format: ExportFormat) =>
  call<string | null>("pick_kestrin_export_path", { defaultFilename, format });
export const ensureKestrinTranslationFile = (jobId: string, sourceFileId: string, targetLang: string) =>
  call<KestrinTranslationFileBundle>("ensure_kestrin_translation_file", { jobId, sourceFileId, targetLang });
export const loadKestrinTranslationFile = (jobId: string, translationFileId: string) =>
  call<KestrinTranslationFileBundle>("load_kestrin_translation_file", { jobId, translationFileId });
export const createKestrinTranslationRevision = (
  jobId: string,
  fileId: string,
  reason: "selection-retranslation" | "file-retranslation",
  scopeBlockIds: string[] | null,
) => call<KestrinJobBundle>("create_kestrin_translation_revision", { jobId, fileId, reason, scopeBlockIds });
export const deleteKestrinJob = (jobId: string) => call<KestrinJobDeleteResult>("delete_kestrin_job", { jobId });
export const exportKestrinTranslationFile = (
  jobId: string,
  translationFileId: string,
  kind: ExportKind,
  targetPath: string,
) => call<BackendRecord>("export_kestrin_translation_file", { jobId, translationFileId, kind, targetPath });

// PDF translation runs.
// Without a language the back end takes the job's own.
export const getKestrinPdfSnapshot = (jobId: string, targetLang?: string) =>
  call<PdfJobSnapshot>("get_kestrin_pdf_snapshot", { jobId, targetLang });
export const preparseKestrinPdfPages = (args: {
  jobId: string;
  pageSelection: string;
  targetLang: string;
  providerId?: string;
  sourceLang?: string;
}) => call<PdfPreparseResult>("preparse_kestrin_pdf_pages", args);

export interface TranslatePdfPagesArgs {
  jobId: string;
  pageSelection: string;
  targetLang: string;
  veskBaseUrl: string;
  providerId: string;
  providerEndpoint?: string;
  providerInternalToken?: string;
  providerBodyPassword?: string;
  sourceLang?: string;
  timeoutMs?: number;
  force?: boolean;
}

// The three lightning-only keys are sent only for the lightning provider.
export function translatePdfPagesRequest(args: TranslatePdfPagesArgs): Record<string, unknown> {
  const request: Record<string, unknown> = { ...args };
  if (args.providerId !== "vesk-lightning-contents") {
    delete request.providerEndpoint;
    delete request.providerInternalToken;
    delete request.providerBodyPassword;
  }
  return request;
}
export const translateKestrinPdfPages = (args: TranslatePdfPagesArgs) =>
  call<{ pages: { status: string; pageNumber: number }[]; sourcePageCount: number }>(
    "translate_kestrin_pdf_pages",
    translatePdfPagesRequest(args),
  );
export const pauseKestrinPdfRun = (jobId: string, targetLang: string) =>
  call<unknown>("pause_kestrin_pdf_run", { jobId, targetLang, runId: null });
export const repairKestrinPdfJob = (jobId: string) =>
  call<PdfRepairResult>("repair_kestrin_pdf_job", { jobId });
export const exportKestrinTranslatedPdf = (jobId: string, targetLang: string, targetPath: string) =>
  call<unknown>("export_kestrin_translated_pdf", { jobId, targetLang, targetPath });
export const countKestrinPdfPages = (jobId: string, kind: "source" = "source") =>
  call<number>("count_kestrin_pdf_pages", { jobId, kind });
// Pages counted from 0.
export const renderKestrinPdfPageAsPng = (jobId: string, kind: string, pageIndex: number, targetWidth: number) =>
  call<Uint8Array>("render_kestrin_pdf_page_as_png", { jobId, kind, pageIndex, targetWidth });
// Pages counted from 1.
export const renderKestrinPdfTranslatedPageAsPng = (
  jobId: string,
  pageNumber: number,
  targetLang: string,
  targetWidth: number,
) => call<Uint8Array>("render_kestrin_pdf_translated_page_as_png", { jobId, pageNumber, targetLang, targetWidth });

// Translation engine.
export interface VeskConnectionRequest {
  baseUrl: string;
  endpoint: string;
  internalToken: string;
  bodyPassword: string;
  timeoutMs: number;
}
export interface TranslationRunRequest {
  runId: string;
  jobId: string;
  translationFileId: string;
  sourceSegmentIds: string[];
  baseUrl: string;
  timeoutMs: number;
  sourceLang: string;
  targetLang: string;
  batchSize: number;
  endpoint?: string;
  internalToken?: string;
  bodyPassword?: string;
}
export const probeVeskTranslationApi = (request: VeskConnectionRequest) =>
  call<BackendRecord>("probe_vesk_translation_api", { request });
export const startVeskTranslationRun = (request: TranslationRunRequest) =>
  call<unknown>("start_vesk_translation_run", { request });
export const startVeskMobileBatchChatRun = (request: TranslationRunRequest) =>
  call<unknown>("start_vesk_mobile_batch_chat_run", { request });
export const startVeskLlamaCppChatRun = (request: TranslationRunRequest) =>
  call<unknown>("start_vesk_llama_cpp_chat_run", { request });
export const getVeskTranslationRunStatus = (runId: string) =>
  call<{
    state: string;
    completedSegmentIds: string[];
    failedSegmentIds: string[];
    translationFile?: BackendRecord | null;
    segments?: BackendRecord[];
  }>("get_vesk_translation_run_status", { runId });
export const cancelVeskTranslationRun = (runId: string) => call<unknown>("cancel_vesk_translation_run", { runId });

// Managed model runtime; a null profile id selects the back end's default.
export const getManagedVeskRuntimeStatus = (profileId: string | null) =>
  call<ManagedRuntimeStatus>("get_managed_vesk_runtime_status", { profileId });
export const installManagedVeskRuntime = (options: { profileId: string | null; repair: boolean; proxyUrl?: string | null }) =>
  call<BackendRecord>("install_managed_vesk_runtime", { options });
export const cancelManagedVeskInstall = () => call<{ cancelled: boolean }>("cancel_managed_vesk_install");
export const startManagedVeskRuntime = (profileId: string | null) =>
  call<BackendRecord>("start_managed_vesk_runtime", { profileId });
export const stopManagedVeskRuntime = (profileId: string | null) =>
  call<unknown>("stop_managed_vesk_runtime", { profileId });
export const probeManagedVeskRuntime = (profileId: string | null) =>
  call<BackendRecord>("probe_managed_vesk_runtime", { profileId });
export const diagnoseManagedVeskConnectivity = (profileId: string | null) =>
  call<ConnectivityDiagnostics>("diagnose_managed_vesk_connectivity", { profileId });
export const repairManagedVeskConnectivity = (profileId: string | null) =>
  call<ConnectivityRepairResult>("repair_managed_vesk_connectivity", { profileId });
export const getManagedVeskRuntimeLogsSummary = (profileId: string | null) =>
  call<ManagedRuntimeLogsSummary>("get_managed_vesk_runtime_logs_summary", { profileId });

// PDF layout pack and worker.
export const getPdf2zhStatus = () => call<Pdf2zhStatus>("get_pdf2zh_status");
// A local archive goes as `packPath`, a plain absolute path.
export interface PackInstallOptions {
  repair: boolean;
  proxyUrl?: string | null;
  packUrl?: string;
  packSha256?: string;
  packSizeBytes?: number;
  packPath?: string;
}
export const installPdf2zhPack = (options: PackInstallOptions) =>
  call<BackendRecord>("install_pdf2zh_pack", { options: definedArgs(options as unknown as Record<string, unknown>) });
export const cancelPdf2zhInstall = () => call<{ cancelled: boolean }>("cancel_pdf2zh_install");
export const prewarmPdf2zhWorker = () => call<boolean>("prewarm_pdf2zh_worker");
export const getPdf2zhWorkerStatus = () => call<Pdf2zhWorkerStatus>("get_pdf2zh_worker_status");
export const getPdf2zhPrepareCacheStatus = () => call<PdfPrepareCacheStatus>("get_pdf2zh_prepare_cache_status");

// Application shell.
export const getOnboardingDecision = () => call<OnboardingDecision>("get_onboarding_decision");
export const completeOnboardingAndOpenMain = (skippedLocalInstall: boolean) =>
  call<OnboardingDecision>("complete_onboarding_and_open_main", { request: { skippedLocalInstall } });
export const reopenOnboardingWindow = () => call<null>("reopen_onboarding_window");
export const clearKestrinLocalData = () => call<LocalDataResetResult>("clear_kestrin_local_data");

// A failure as text: the message of an error object, else a non-blank string,
// else the caller's fallback sentence.
export function failureText(failure: unknown, fallback: string): string {
  if (failure instanceof Error && failure.message) return failure.message;
  if (typeof failure === "string" && failure.trim() !== "") return failure;
  return fallback;
}

// A failure that says "已取消" is a cancellation, not an error to show.
export function isCancellation(failure: unknown): boolean {
  const text = failure instanceof Error ? failure.message : typeof failure === "string" ? failure : "";
  return text.includes("已取消");
}
