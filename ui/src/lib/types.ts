// The records the back end answers with, as the interface reads them. Fields the
// interface does not use are carried along untyped.

export interface KestrinSourceFile {
  id: string;
  filename: string;
  relativePath: string;
  format: string;
  sourceLang?: string | null;
  targetLang?: string | null;
  translationStatus?: string;
  segmentCount?: number;
  completedSegments?: number;
  failedSegments?: number;
  translatingSegments?: number;
  blockIds?: string[];
  [key: string]: unknown;
}

export interface KestrinJobSummary {
  id: string;
  filename: string;
  format: string;
  sourceFiles?: KestrinSourceFile[];
  status: string;
  createdAt: string;
  updatedAt: string;
  lastError?: string | null;
  targetLang?: string;
  segmentCount?: number;
  completedSegments?: number;
  failedSegments?: number;
  [key: string]: unknown;
}

export interface KestrinBlock {
  id: string;
  fileId?: string | null;
  type?: string;
  order?: number;
  sourceText: string;
  shouldTranslate: boolean;
  style?: Record<string, unknown> | null;
  status?: string;
  [key: string]: unknown;
}

export interface KestrinDocument {
  id: string;
  filename: string;
  format: string;
  files: KestrinSourceFile[];
  blocks?: KestrinBlock[];
  sourceLang?: string | null;
  targetLang?: string | null;
  [key: string]: unknown;
}

export interface Segment {
  id: string;
  blockId?: string;
  fileId?: string | null;
  order?: number;
  segmentIndexInBlock?: number | null;
  sourceText: string;
  translatedText?: string | null;
  status: string;
  error?: string | null;
  [key: string]: unknown;
}

export interface KestrinTranslationFile {
  id: string;
  sourceFileId: string;
  targetLang: string;
  status: string;
  segmentCount?: number;
  completedSegments?: number;
  failedSegments?: number;
  updatedAt: string;
  [key: string]: unknown;
}

export interface TranslationSegment {
  sourceSegmentId: string;
  translatedText?: string | null;
  targetLang?: string;
  status: string;
  error?: string | null;
  [key: string]: unknown;
}

export interface TranslationRevision {
  id: string;
  [key: string]: unknown;
}

export interface KestrinJobBundle {
  schemaVersion?: number;
  job: KestrinJobSummary;
  document: KestrinDocument;
  segments: Segment[];
  translationFiles?: KestrinTranslationFile[];
  translationRevisions?: TranslationRevision[];
}

export interface KestrinTranslationFileBundle {
  translationFile: KestrinTranslationFile;
  segments: TranslationSegment[];
}

export interface KestrinJobDeleteResult {
  jobs: KestrinJobSummary[];
  warning?: string | null;
}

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

export interface InstallProgress {
  phase: string;
  bytesDone?: number | null;
  bytesTotal?: number | null;
  sourceUrl?: string | null;
  message?: string | null;
  speedBytesPerSec?: number | null;
  startedAt?: string | null;
  lastError?: string | null;
  [key: string]: unknown;
}

export interface Pdf2zhWorkerStatus {
  state: string;
  message?: string | null;
  importMs?: number | null;
  warmupStep?: number | null;
  warmupTotalSteps?: number | null;
  warmupLabel?: string | null;
  [key: string]: unknown;
}

export interface Pdf2zhProgressPayload {
  jobId: string;
  phase: string;
  percent?: number | null;
  message?: string | null;
  currentPage?: number | null;
  totalPages?: number | null;
  completedPages?: number | null;
  translatedChars?: number | null;
}

// The layout pack's status; `pdfRunActive` says that a PDF translation runs,
// during which the pack cannot be installed or re-installed.
export interface Pdf2zhStatus {
  state: "installed" | "not-installed" | "unsupported" | string;
  message?: string | null;
  profile?: { id?: string; platformOs?: string; platformArch?: string; packDirectoryName?: string } | null;
  paths?: { packDir?: string; bin?: string | null; logsDir?: string } | null;
  installPlan?: { ready?: boolean; message?: string } | null;
  pdfRunActive?: boolean;
  [key: string]: unknown;
}

/** Payload of "kestrin-pdf-page-progress": one page of a PDF run. */
export interface PdfPageProgressPayload {
  jobId: string;
  targetLang: string;
  runId: string;
  pageNumber: number;
  status: "translated" | "failed" | "queued" | "pending";
  resultKind?: "translated" | "partial" | "no_text" | "failed";
  translatedUnitCount?: number;
  fallbackUnitCount?: number;
}

export interface PdfPrepareCacheStatus {
  readyJobIds: string[];
}

export interface OnboardingDecision {
  state: { completed: boolean; completedAt?: string | null; skippedLocalInstall?: boolean };
  modelInstalled: boolean;
  needsOnboarding: boolean;
  modelSizeBytes: number;
  localInstallSizeBytes: number;
  isReturningUser: boolean;
}

export interface LocalDataResetResult {
  items: { label: string; path: string; deleted: boolean }[];
  stoppedRuntime: boolean;
  cancelledVeskInstall: boolean;
  cancelledPdf2zhInstall: boolean;
  cancelledPdfTranslation: boolean;
  runtimeStopError: string | null;
}

// One page of a PDF job language. "translating" and "queued" appear only in a
// snapshot taken while a run works on the page.
export interface PdfPageTranslation {
  pageNumber: number;
  status: "translated" | "failed" | "pending" | "translating" | "queued";
  resultKind?: string;
  translatedPdfPath: string | null;
  sourceUnitCount?: number;
  translatedUnitCount?: number;
  fallbackUnitCount?: number;
  sourceChars?: number;
  translatedChars?: number;
  artifactVersion: string | null;
  artifactCompression?: string;
  artifactBytes?: number;
  artifactCompressionError?: string;
  error: string | null;
  updatedAt: string;
  lastRunId: string | null;
}

export interface PdfPageTranslationState {
  schemaVersion: number;
  sourcePageCount: number;
  targetLang: string;
  pages: PdfPageTranslation[];
}

export interface PdfTranslationRun {
  schemaVersion: number;
  runId: string;
  jobId: string;
  targetLang: string;
  state: "running" | "pausing" | "paused" | "completed" | "failed";
  mode: string;
  requestedPages: number[];
  completedPages: number[];
  failedPages: number[];
  currentChunk: number[];
  ownerSessionId: string;
  leaseUpdatedAt: string;
  cancelRequested: boolean;
  startedAt: string;
  updatedAt: string;
  lastError: string | null;
}

export interface PdfSourceMetadata {
  schemaVersion: number;
  filename: string;
  originalPath: string | null;
  importedAt: string;
  updatedAt: string;
  pageCount: number;
  sourceFingerprint: string;
}

export interface PdfPageSummary {
  totalPages: number;
  completedPages: number;
  failedPages: number;
  pendingPages: number;
}

export interface PdfJobSnapshot {
  source: PdfSourceMetadata | null;
  pages: PdfPageTranslationState;
  run: PdfTranslationRun | null;
  summary: PdfPageSummary;
  repairWarnings: string[];
}

export interface PdfRepairResult {
  jobId: string;
  repaired: boolean;
  recoverable: boolean;
  warnings: string[];
}

// Records the views of later screens read field by field.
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

export type BackendRecord = Record<string, unknown>;
