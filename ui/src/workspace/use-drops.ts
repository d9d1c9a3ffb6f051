// Files dropped onto the window: whether a drag is over it, and the import of
// the dropped paths one after another.
import { useCallback, useEffect, useState } from "react";
import { subscribeDragDrop } from "../lib/shell";
import { appStore } from "../store";
import { importDroppedPaths } from "./workspace-logic";

export function useDrops(setError: (text: string | null) => void): boolean {
  const [dragging, setDragging] = useState(false);
  const importDropped = useCallback(
    async (paths: readonly string[]) => {
      if (paths.length === 0) return;
      setError(null);
      await importDroppedPaths(paths, (bundle) => appStore.getState().setActiveBundle(bundle), setError);
    },
    [setError],
  );
  useEffect(
    () =>
      subscribeDragDrop((event) => {
        if (event.type === "enter" || event.type === "over") setDragging(true);
        else if (event.type === "leave") setDragging(false);
        else {
          setDragging(false);
          void importDropped(event.paths ?? []);
        }
      }),
    [importDropped],
  );
  return dragging;
}
