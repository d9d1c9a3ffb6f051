// The translation segments of the shown file, loaded in the background once
// the store holds none, and the switch to another file of the job.
import { useCallback, useEffect, useRef } from "react";
import { loadKestrinTranslationFile } from "../lib/commands";
import { appStore } from "../store";
import type { WorkspaceFacts } from "./use-workspace-facts";
import { translationFileForTab } from "./view-logic";

export function useTranslationLoad(facts: WorkspaceFacts) {
  const { activeJobId, activeTranslationFileId, document, translating } = facts;
  // The translation file load started while the job was a window, until it ends.
  const windowTranslationLoad = useRef<string | null>(null);
  useEffect(() => {
    if (!activeJobId || !activeTranslationFileId || !document || translating) return;
    if (appStore.getState().translationSegments.length > 0) return;
    // The whole job replacing its window changes the document but not the
    // translation file the window's load is still fetching: no second load.
    const key = `${activeJobId}:${activeTranslationFileId}`;
    if (windowTranslationLoad.current === key) return;
    const mine = appStore.getState().activeJobWindowed ? key : null;
    windowTranslationLoad.current = mine;
    loadKestrinTranslationFile(activeJobId, activeTranslationFileId)
      .then(
        (bundle) => {
          const now = appStore.getState();
          if (now.activeJobId === activeJobId && now.activeTranslationFileId === activeTranslationFileId) {
            now.setActiveTranslationFileBundle(bundle);
          }
        },
        () => undefined,
      )
      .finally(() => {
        if (mine !== null && windowTranslationLoad.current === mine) windowTranslationLoad.current = null;
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [document, activeTranslationFileId, activeJobId]);

  // Shows another file of the job with its translation file; its segments load
  // in the background above.
  return useCallback((fileId: string) => {
    const store = appStore.getState();
    const jobId = store.activeJobId;
    if (!jobId || fileId === store.activeSourceFileId) return;
    const remembered = store.activeTranslationFileIdBySourceKey[`${jobId}:${fileId}`];
    const chosen = translationFileForTab(store.translationFiles, remembered, fileId);
    if (chosen) store.setActiveTranslationFileBundle({ translationFile: chosen, segments: [] });
    else store.setActiveFileId(fileId);
  }, []);
}
