// The main layout's job list, loaded when the layout is shown and again after
// onboarding. Kept apart from the listeners so it runs against any store.
import { createWelcomeDocument, listKestrinJobs } from "../lib/commands";
import type { AppStore } from "../store/app-store";

// Loads the job list, creating the welcome job when the store has none.
export async function loadJobList(store: AppStore): Promise<void> {
  try {
    const jobs = await listKestrinJobs();
    store.getState().setJobList(jobs);
    if (jobs.length === 0) {
      const welcome = await createWelcomeDocument();
      const state = store.getState();
      state.setJobList([welcome.job]);
      state.setActiveBundle(welcome);
    }
  } catch {
    store.getState().setJobList([]);
  }
}
