// Follows a PDF run that this page did not start, or whose command it no
// longer waits on (the window was reloaded while the run went on): the back
// end sends no event when a run ends, so the run's own record in the job's
// snapshot is read until it is no longer live.
import { getKestrinPdfSnapshot } from "../../lib/commands";
import type { PdfJobSnapshot } from "../../lib/types";
import { isLiveRun } from "./pane-logic";

export const FOLLOW_INTERVAL_MS = 1000;
// Snapshot reads that fail in a row before the run is given up as gone (its
// job deleted, say).
export const FOLLOW_ATTEMPTS = 5;

export interface FollowedRun {
  jobId: string;
  targetLang: string;
  runId: string;
}

export interface Follower {
  // The first snapshot that shows the run ended, or null when the snapshot
  // could not be read any more or following was stopped.
  ended: Promise<PdfJobSnapshot | null>;
  stop(): void;
}

export function followPdfRun(
  run: FollowedRun,
  readSnapshot: (jobId: string, targetLang: string) => Promise<PdfJobSnapshot> = getKestrinPdfSnapshot,
  intervalMs = FOLLOW_INTERVAL_MS,
): Follower {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let finish: (snapshot: PdfJobSnapshot | null) => void = () => undefined;
  const ended = new Promise<PdfJobSnapshot | null>((resolve) => {
    finish = resolve;
  });
  let failures = 0;
  const check = async () => {
    timer = null;
    if (stopped) return;
    try {
      const snapshot = await readSnapshot(run.jobId, run.targetLang);
      failures = 0;
      if (stopped) return;
      // A newer run of the same language means this one has ended too.
      if (!(snapshot.run && snapshot.run.runId === run.runId && isLiveRun(snapshot.run))) {
        stopped = true;
        finish(snapshot);
        return;
      }
    } catch {
      failures += 1;
      if (failures >= FOLLOW_ATTEMPTS) {
        stopped = true;
        finish(null);
        return;
      }
    }
    if (!stopped) timer = setTimeout(check, intervalMs);
  };
  timer = setTimeout(check, intervalMs);
  return {
    ended,
    stop() {
      if (stopped) return;
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      finish(null);
    },
  };
}
