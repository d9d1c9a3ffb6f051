// The place of the PDF page pane in the reader. The pane itself (page images
// side by side, the page map and the live run) arrives with the PDF runs; until
// then the reader shows the job's page progress here.
import { useEffect, useRef } from "react";
import { countKestrinPdfPages } from "../lib/commands";
import { nextSelection } from "../lib/pages";
import type { KestrinDocument, KestrinTranslationFile } from "../lib/types";
import type { PdfRunProgress } from "../store/app-store";

export interface PdfPagePaneProps {
  jobId: string;
  document: KestrinDocument;
  translationFile: KestrinTranslationFile | null;
  segmentCount: number;
  completedSegments: number;
  failedSegments: number;
  isTranslating: boolean;
  pdfProgress: PdfRunProgress | null;
  pdfError: string | null;
  activePages: readonly number[];
  selectedPages: readonly number[];
  currentPage: number;
  navigationRequest: { pageNumber: number; requestId: number } | null;
  onPageCountChange: (count: number) => void;
  onCurrentPageChange: (page: number) => void;
  onSelectedPagesChange: (pages: number[]) => void;
}

export function PdfPagePane(props: PdfPagePaneProps) {
  const latest = useRef(props);
  latest.current = props;
  // The host learns the page count and a first selection from the pane.
  useEffect(() => {
    let live = true;
    countKestrinPdfPages(props.jobId).then(
      (count) => {
        if (!live) return;
        latest.current.onPageCountChange(count);
        latest.current.onSelectedPagesChange(nextSelection(count, []));
      },
      (error) => console.error("[pdf] failed to probe PDF page counts for job", props.jobId, error),
    );
    return () => {
      live = false;
    };
  }, [props.jobId]);
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-muted-foreground" data-testid="pdf-page-pane">
      <span>{props.document.filename}</span>
      {props.pdfError && <span className="text-destructive">{props.pdfError}</span>}
    </div>
  );
}
