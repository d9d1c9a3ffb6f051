import { useEffect, useRef } from "react";
import { useNavigate } from "react-router-dom";
import {
  failureText,
  getManagedVeskRuntimeStatus,
  getPdf2zhPrepareCacheStatus,
  getPdf2zhWorkerStatus,
  importKestrinDocumentFromPath,
  loadKestrinJob,
  pickKestrinImportPath,
  prewarmPdf2zhWorker,
  startManagedVeskRuntime,
} from "../lib/commands";
import { subscribe } from "../lib/events";
import { chooseRuntimeProfile } from "../lib/runtime-profile";
import { appStore, useAppStore } from "../store";
import { loadJobList } from "./job-list";

async function refreshRuntimeStatus(profileId: string | null): Promise<void> {
  try {
    appStore.getState().setManagedRuntimeStatus(await getManagedVeskRuntimeStatus(profileId));
  } catch (failure) {
    // Without any status the workspace would wait for a runtime forever: it
    // says instead that the status could not be read.
    if (appStore.getState().managedRuntime.status === null) {
      appStore.getState().setManagedRuntimeError(failureText(failure, "无法读取本地运行时状态。"));
    }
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
    void loadJobList(appStore);
    void refreshRuntimeStatus(appStore.getState().vesk.managedRuntimeProfileId);
  }, []);

  useEffect(() => {
    if (!activeJobId || hasDocument) return;
    loadKestrinJob(activeJobId).then(
      (bundle) => appStore.getState().refreshJobBundle(bundle),
      () => undefined,
    );
  }, [activeJobId, hasDocument]);

  // Starts the chosen local runtime when a document is loaded: a stopped one
  // once per page (the user may have stopped it on purpose), an installed one
  // that has never run each time it becomes installed, so a runtime installed
  // while the page is open starts without a reload.
  const chosen = chooseRuntimeProfile(runtimeStatus, profileId);
  const installedStartSent = useRef(false);
  useEffect(() => {
    if (chosen?.state !== "installed") installedStartSent.current = false;
    if (!hasDocument || !chosen) return;
    const first = !autoStarted.current && (chosen.state === "installed" || chosen.state === "stopped");
    const fresh = chosen.state === "installed" && !installedStartSent.current;
    if (!first && !fresh) return;
    autoStarted.current = true;
    installedStartSent.current = chosen.state === "installed";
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
          await loadJobList(appStore);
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
