// Opening a job from the sidebar. A large job is painted first from a window of
// it (the first blocks of the file the view will show, with their segments)
// and then replaced by the whole job, so its first rows do not wait for the
// whole job to be built, carried and parsed. While only the window is held the
// store marks the job windowed, and nothing writes from its segments.
//
// Only the latest open shows anything: an answer that arrives after another
// job was clicked, or after the user left the job, is dropped.
import { loadKestrinJob } from "../lib/commands";
import type { KestrinJobBundle, KestrinJobSummary, KestrinJobWindow } from "../lib/types";
import type { AppState, AppStore } from "../store/app-store";

// The blocks a first paint asks for: more than the tallest window shows at once.
export const FIRST_PAINT_BLOCKS = 100;

export type JobLoader = (jobId: string, window?: KestrinJobWindow | null) => Promise<KestrinJobBundle>;

let latestOpen = 0;

// Any open still waiting for an answer shows nothing when it arrives.
export function forgetPendingOpens(): void {
  latestOpen += 1;
}

// The file a job opens on: the one shown last, else its first (the store's own
// choice when it shows the job).
export function openingFileId(state: Pick<AppState, "activeFileIdByJobId">, job: KestrinJobSummary): string | null {
  const files = job.sourceFiles ?? [];
  const remembered = state.activeFileIdByJobId[job.id];
  if (remembered && files.some((file) => file.id === remembered)) return remembered;
  return files[0]?.id ?? null;
}

// Opens `job`: `onShown` runs once when something of it is on the page.
// Resolves true once the whole job is shown, false when a later open (or the
// user leaving the job) made this one moot; rejects with the whole load's
// failure.
export async function openJob(
  store: AppStore,
  job: KestrinJobSummary,
  onShown: () => void,
  load: JobLoader = loadKestrinJob,
): Promise<boolean> {
  latestOpen += 1;
  const open = latestOpen;
  const current = () => open === latestOpen;
  const before = store.getState();
  // The job already shown whole is only refreshed; a small job is loaded
  // whole at once, since its window would be nearly all of it.
  const shownWhole = before.activeJobId === job.id && before.activeDocument !== null && !before.activeJobWindowed;
  const fileId = openingFileId(before, job);
  let windowShown = false;
  if (!shownWhole && fileId !== null && (job.segmentCount ?? 0) > FIRST_PAINT_BLOCKS) {
    try {
      const window = await load(job.id, { fileId, blocks: FIRST_PAINT_BLOCKS });
      if (!current()) return false;
      store.getState().setActiveBundleWindow(window);
      windowShown = true;
      onShown();
    } catch {
      // The whole load below answers for the job.
      if (!current()) return false;
    }
  }
  let whole: KestrinJobBundle;
  try {
    whole = await load(job.id);
  } catch (failure) {
    if (!current()) return false;
    const now = store.getState();
    // A window left without its whole job would keep the job's writers shut.
    if (windowShown && now.activeJobId === job.id && now.activeJobWindowed) now.clearActiveJob();
    throw failure;
  }
  if (!current()) return false;
  const now = store.getState();
  if (windowShown) {
    // The user may have left the job since its window was painted.
    if (now.activeJobId !== job.id || !now.activeJobWindowed) return false;
    now.refreshJobBundle(whole);
    return true;
  }
  if (now.activeJobId === whole.job.id) now.refreshJobBundle(whole);
  else now.setActiveBundle(whole);
  onShown();
  return true;
}
