import { useEffect, useRef } from "react";
import { useNavigate } from "react-router-dom";
import {
  createWelcomeDocument,
  getManagedVeskRuntimeStatus,
  getPdf2zhPrepareCacheStatus,
  getPdf2zhWorkerStatus,
  importKestrinDocumentFromPath,
  listKestrinJobs,
  loadKestrinJob,
  pickKestrinImportPath,
  prewarmPdf2zhWorker,
  startManagedVeskRuntime,
} from "../lib/commands";
import { subscribe } from "../lib/events";
import { chooseRuntimeProfile } from "../lib/runtime-profile";
import { appStore, useAppStore } from "../store";

// Loads the job list, creating the welcome job when the store has none.
export async function loadJobList(): Promise<void> {
  const store = appStore.getState();
  try {
    const jobs = await listKestrinJobs();
    store.setJobList(jobs);
    if (jobs.length === 0) {
      const welcome = await createWelcomeDocument();
      appStore.getState().setJobList([welcome.job]);
      appStore.getState().setActiveBundle(welcome);
    }
  } catch {
    appStore.getState().setJobList([]);
  }
}

async function refreshRuntimeStatus(profileId: string | null): Promise<void> {
  try {
    appStore.getState().setManagedRuntimeStatus(await getManagedVeskRuntimeStatus(profileId));
  } catch {
    // The shell's own effects ignore failures; the views report theirs.
  }
}

// Keeps the store in step with the back end while the main layout lives.
// Renders nothing.
export function GlobalListeners({ onToggleSidebar }: { onToggleSidebar: () => void }) {
  const navigate = useNavigate();
  const toggle = useRef(onToggleSidebar);
  toggle.current = onToggleSidebar;
  const activeJobId = useAppStore((s) => s.activeJobId);
  const hasDocument = useAppStore((s) => s.activeDocument !== null);
  const profileId = useAppStore((s) => s.vesk.managedRuntimeProfileId);
  const runtimeStatus = useAppStore((s) => s.managedRuntime.status);
  const autoStarted = useRef(false);

  useEffect(() => {
    void loadJobList();
    void refreshRuntimeStatus(appStore.getState().vesk.managedRuntimeProfileId);
  }, []);

  useEffect(() => {
    if (!activeJobId || hasDocument) return;
    loadKestrinJob(activeJobId).then(
      (bundle) => appStore.getState().refreshJobBundle(bundle),
      () => undefined,
    );
  }, [activeJobId, hasDocument]);

  // Starts the chosen local runtime once, when a document is loaded.
  const chosen = chooseRuntimeProfile(runtimeStatus, profileId);
  useEffect(() => {
    if (autoStarted.current || !hasDocument || !chosen) return;
    if (chosen.state !== "installed" && chosen.state !== "stopped") return;
    autoStarted.current = true;
    const id = chosen.profile.id;
    startManagedVeskRuntime(id)
      .catch(() => undefined)
      .then(() => refreshRuntimeStatus(id));
  }, [hasDocument, chosen]);

  // Polls a starting runtime until it leaves that state.
  const chosenId = chosen?.profile.id ?? null;
  const chosenState = chosen?.state ?? null;
  useEffect(() => {
    if (chosenState !== "starting" || !chosenId) return;
    let stopped = false;
    const timer = window.setInterval(async () => {
      try {
        const status = await getManagedVeskRuntimeStatus(chosenId);
        if (stopped) return;
        appStore.getState().setManagedRuntimeStatus(status);
        const entry = chooseRuntimeProfile(status, appStore.getState().vesk.managedRuntimeProfileId);
        if (entry?.state !== "starting") window.clearInterval(timer);
      } catch {
        window.clearInterval(timer);
      }
    }, 1500);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, [chosenId, chosenState]);

  useEffect(() => {
    const stops: (() => void)[] = [];
    stops.push(
      subscribe("kestrin-menu-event", (id) => {
        if (id === "open-file") {
          void (async () => {
            try {
              const path = await pickKestrinImportPath();
              if (!path) return;
              const bundle = await importKestrinDocumentFromPath(path);
              appStore.getState().setActiveBundle(bundle);
              navigate("/");
            } catch {
              // The menu's open path stays silent on failure.
            }
          })();
        } else if (id === "preferences") {
          navigate("/settings");
        } else if (id === "toggle-sidebar") {
          toggle.current();
        }
      }),
    );
    stops.push(
      subscribe("kestrin-onboarding-completed", () => {
        void (async () => {
          await refreshRuntimeStatus(appStore.getState().vesk.managedRuntimeProfileId);
          appStore.getState().clearJobHistory();
          await loadJobList();
        })();
      }),
    );
    stops.push(
      subscribe("kestrin-pdf2zh-progress", (payload) => {
        appStore.getState().setPdfRunProgress(payload.jobId, {
          phase: payload.phase,
          percent: payload.percent ?? null,
          currentPage: payload.currentPage ?? null,
          totalPages: payload.totalPages ?? null,
          completedPages: payload.completedPages ?? null,
          translatedChars: payload.translatedChars ?? null,
        });
      }),
    );
    prewarmPdf2zhWorker().catch(() => undefined);
    getPdf2zhWorkerStatus().then(
      (status) => appStore.getState().setPdf2zhWorkerStatus(status),
      () => undefined,
    );
    stops.push(subscribe("kestrin-pdf2zh-worker-status", (status) => appStore.getState().setPdf2zhWorkerStatus(status)));
    let prepareEvents = 0;
    stops.push(
      subscribe("kestrin-pdf2zh-prepare-cache-status", (payload) => {
        prepareEvents += 1;
        appStore.getState().setPdfPreparedJobIds(payload.readyJobIds);
      }),
    );
    const eventsBeforeQuery = prepareEvents;
    getPdf2zhPrepareCacheStatus().then(
      (status) => {
        if (prepareEvents === eventsBeforeQuery) appStore.getState().setPdfPreparedJobIds(status.readyJobIds);
      },
      () => undefined,
    );
    return () => stops.forEach((stop) => stop());
  }, [navigate]);

  return null;
}
