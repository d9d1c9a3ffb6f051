// Editing the source of a plain-text file in place. Saving stores the new
// text, and the language shown before is shown again after it.
import { useEffect, useState } from "react";
import { ensureKestrinTranslationFile, failureText, updateTxtSourceFile } from "../lib/commands";
import { appStore } from "../store";
import { reloadJob, wholeJobIn } from "./job-access";
import type { WorkspaceFacts } from "./use-workspace-facts";
import { sourceEditAllowed } from "./view-logic";
import { sourceEditText } from "./workspace-logic";

export function useSourceEdit(
  facts: WorkspaceFacts,
  clearSelection: () => void,
  setError: (text: string | null) => void,
) {
  const { job, document, sourceFile, translationFile } = facts;
  const [editing, setEditing] = useState(false);
  const [editText, setEditText] = useState("");
  const [saving, setSaving] = useState(false);
  const documentId = document?.id ?? null;
  const sourceFileId = sourceFile?.id ?? null;
  useEffect(() => {
    setEditing(false);
    setEditText("");
  }, [documentId, sourceFileId]);

  const stop = () => {
    setEditing(false);
    setEditText("");
  };

  const save = async () => {
    if (saving || !job || !sourceFile || !wholeJobIn()) return;
    setSaving(true);
    setError(null);
    const lang = translationFile?.targetLang ?? null;
    try {
      const bundle = await updateTxtSourceFile(job.id, sourceFile.id, editText);
      appStore.getState().setActiveBundle(bundle);
      clearSelection();
      stop();
      if (lang) {
        // The save stores the translation files empty; ensuring the language
        // again brings back the translations of the unchanged paragraphs, and
        // only the changed ones wait for a run.
        const ensured = await ensureKestrinTranslationFile(job.id, sourceFile.id, lang);
        appStore.getState().setActiveTranslationFileBundle(ensured);
        await reloadJob(job.id);
      }
    } catch (failure) {
      setError(failureText(failure, "保存原文失败。"));
    } finally {
      setSaving(false);
    }
  };

  return {
    enabled: sourceEditAllowed(
      sourceFile?.format,
      document?.files.length ?? 0,
      facts.translating || facts.busyElsewhere,
      facts.windowed,
    ),
    editing,
    editText,
    setEditText,
    saving,
    start: () => {
      setError(null);
      setEditText(sourceEditText(document?.blocks ?? [], sourceFile?.id ?? "file-1"));
      setEditing(true);
    },
    save: () => void save(),
    cancel: stop,
  };
}
