// The records the back end answers with, as the interface reads them. Every
// record the back end declares comes from its declaration
// (bindings.generated.ts); below are only the answers it still writes by hand.
export type * from "./bindings.generated";

export interface RuntimeProfile {
  id: string;
  providerId: string;
  batchChatPath?: string | null;
  [key: string]: unknown;
}

export interface RuntimeProfileStatus {
  profile: RuntimeProfile;
  state: string;
  hardware?: { supported?: boolean; [key: string]: unknown };
  process?: { baseUrl?: string | null; [key: string]: unknown } | null;
  [key: string]: unknown;
}

export interface ManagedRuntimeStatus {
  profileStatuses: RuntimeProfileStatus[];
  [key: string]: unknown;
}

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
