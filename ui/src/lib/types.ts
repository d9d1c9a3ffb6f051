// The records the back end answers with, as the interface reads them. Every
// record the back end declares comes from its declaration
// (bindings.generated.ts); below are only the answers it still writes by hand.
export type * from "./bindings.generated";

export interface RuntimeProfile {
  id: string;
  providerId: string;
  batchChatPath?: string | null;
  runtimeLabel?: string;
  recommended?: boolean;
  modelFilename?: string;
  modelSizeBytes?: number;
  modelSha256?: string;
  healthPath?: string;
  backend?: string;
  bindHost?: string;
  [key: string]: unknown;
}

export interface RuntimeHardware {
  supported?: boolean;
  message?: string | null;
  [key: string]: unknown;
}

export interface RuntimeProcess {
  baseUrl?: string | null;
  pid?: number | null;
  lastError?: string | null;
  startedAt?: string | null;
  cpuFallback?: boolean;
  [key: string]: unknown;
}

export interface RuntimePaths {
  modelFile?: string;
  logsDir?: string;
  runtimeDir?: string | null;
  [key: string]: unknown;
}

export interface RuntimeProfileStatus {
  profile: RuntimeProfile;
  state: string;
  message?: string | null;
  paths?: RuntimePaths | null;
  installPlan?: { ready?: boolean; message?: string } | null;
  hardware?: RuntimeHardware;
  process?: RuntimeProcess | null;
  [key: string]: unknown;
}

export interface ManagedRuntimeStatus {
  state?: string;
  message?: string | null;
  profile?: RuntimeProfile | null;
  profileStatuses: RuntimeProfileStatus[];
  hardware?: RuntimeHardware;
  process?: RuntimeProcess | null;
  [key: string]: unknown;
}

export interface ManagedRuntimeLogsSummary {
  logFile: string;
  logTail: string[];
  message: string;
}

export interface ConnectivityDiagnostics {
  platform?: string;
  targetLoopbackOk: boolean;
  loopbackIpv4Ok: boolean;
  loopbackIpv6Ok: boolean | null;
  networkProfiles?: { name?: string | null; interfaceAlias?: string | null; networkCategory?: string | null }[];
  recommendedActions?: string[];
  powershellHint?: string | null;
  message?: string;
  [key: string]: unknown;
}

export interface ConnectivityRepairResult {
  ok: boolean;
  message: string;
  diagnostics: ConnectivityDiagnostics;
  [key: string]: unknown;
}

// The layout pack's status; `pdfRunActive` says that a PDF translation runs,
// during which the pack cannot be installed or re-installed.
// The layout pack's status (`pdfRunActive` is in the application's answer).
export type Pdf2zhStatus = import("./bindings.generated").Pdf2zhPackStatus;

// The answer of preparse_kestrin_pdf_pages: skipped while a PDF run is live,
// else the first page window as the layout worker prepared it.
export interface PdfPreparseResult {
  status: "skipped" | "prepared" | "cached";
  reason?: "translation-active";
  pages?: number[];
  cacheHit?: boolean;
  cacheTier?: "miss" | "memory" | "disk";
  durationMs?: number;
  timingsMs?: Record<string, number>;
  unitCount?: number;
}

// Records the views of later screens read field by field.
export type BackendRecord = Record<string, unknown>;
