// Exporting the shown translation: the check that it can be exported, the
// save dialog and the export, with the notice of where it went.
import { useEffect, useState } from "react";
import {
  exportKestrinTranslatedPdf,
  exportKestrinTranslationFile,
  failureText,
  loadKestrinTranslationFile,
  pickKestrinExportPath,
} from "../lib/commands";
import { defaultExportFileName, exportDialogFormat } from "../lib/provider";
import { wholeJobIn } from "./job-access";
import { exportedNotice } from "./toolbar-logic";
import type { WorkspaceFacts } from "./use-workspace-facts";
import { translationExportBlocker } from "./workspace-logic";

export function useExport(facts: WorkspaceFacts, setError: (text: string | null) => void) {
  const { job, document, sourceFile, translationFile, activeTranslationFileId, targetLang } = facts;
  // An export under way, and where the last one went.
  const [exporting, setExporting] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const documentId = document?.id ?? null;
  const sourceFileId = sourceFile?.id ?? null;
  useEffect(() => setNotice(null), [documentId, sourceFileId]);

  const exportFile = async (kind: "translation" | "bilingual") => {
    if (exporting || !job || !activeTranslationFileId || !sourceFile || !document || !wholeJobIn()) return;
    setError(null);
    setNotice(null);
    const file = document.files.find((entry) => entry.id === sourceFile.id);
    if (!file) return;
    try {
      if (file.format !== "pdf") {
        // The file as stored now, not as the store last saw it: a stopped run
        // may have left segments pending that the toolbar's counts predate.
        const stored = await loadKestrinTranslationFile(job.id, activeTranslationFileId);
        const blocker = translationExportBlocker(stored.segments);
        if (blocker) {
          setError(blocker);
          return;
        }
      }
      const lang = translationFile?.targetLang ?? "zh-CN";
      const path = await pickKestrinExportPath(
        defaultExportFileName(file.relativePath, file.format, lang, kind),
        exportDialogFormat(file.format),
      );
      if (!path) return;
      setExporting(true);
      if (file.format === "pdf") {
        await exportKestrinTranslatedPdf(job.id, translationFile?.targetLang ?? targetLang, path);
      } else {
        await exportKestrinTranslationFile(job.id, activeTranslationFileId, kind, path);
      }
      setNotice(exportedNotice(path));
    } catch (failure) {
      setError(failureText(failure, "导出失败。"));
    } finally {
      setExporting(false);
    }
  };

  return { exporting, notice, dismissNotice: () => setNotice(null), exportFile };
}
