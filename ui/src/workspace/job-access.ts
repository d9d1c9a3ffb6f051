// How the workspace's writers reach the open job in the store.
import { loadKestrinJob } from "../lib/commands";
import type { KestrinJobBundle, Segment } from "../lib/types";
import { appStore } from "../store";

// The writers act on the whole job only: with a window of it in the store they
// would read a part of its segments as all of them.
export const wholeJobIn = () => !appStore.getState().activeJobWindowed;

// The job's segments as a writer reads them after waiting on the back end:
// null once the store holds anything but the whole of that job (the user may
// have left it and opened it again, as a window, meanwhile).
export function wholeSegmentsOf(jobId: string): Segment[] | null {
  const now = appStore.getState();
  return now.activeJobId === jobId && !now.activeJobWindowed ? now.previewSegments : null;
}

// Loads the job again and puts its bundle in the store.
export async function reloadJob(jobId: string): Promise<KestrinJobBundle> {
  const bundle = await loadKestrinJob(jobId);
  appStore.getState().refreshJobBundle(bundle);
  return bundle;
}
