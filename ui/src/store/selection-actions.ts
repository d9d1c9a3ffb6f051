// The store's actions on the job list and the selection: which job, source
// file and translation file are shown, remembered per job and per source file,
// and the job answers (whole or a window) that fill the loaded data.
import type { KestrinJobBundle, KestrinJobSummary } from "../lib/types";
import { sourceKey, type Actions, type StoreGet, type StoreSet } from "./state";
import {
  bundleJob,
  loadedDataCleared,
  putJob,
  putTranslationFile,
  selectionCleared,
  translationFileIntoJob,
  without,
} from "./records";


export type SelectionActions = Pick<
  Actions,
  | "setJobList"
  | "setActiveJobId"
  | "setActiveFileId"
  | "setActiveJobSelection"
  | "setActiveBundle"
  | "setActiveBundleWindow"
  | "refreshJobBundle"
  | "setActiveTranslationFileBundle"
  | "upsertTranslationFile"
  | "clearActiveJob"
  | "clearJobHistory"
>;

export function selectionActions(set: StoreSet, get: StoreGet): SelectionActions {
  // Steps 2 and 3 of showing a bundle: the file and translation file to select.
  const bundleSelection = (bundle: KestrinJobBundle, job: KestrinJobSummary) => {
    const state = get();
    const files = bundle.document.files ?? [];
    const remembered = state.activeFileIdByJobId[job.id];
    const fileId = remembered && files.some((file) => file.id === remembered) ? remembered : (files[0]?.id ?? null);
    let translationFileId: string | null = null;
    if (fileId) {
      const key = sourceKey(job.id, fileId);
      const translationFiles = bundle.translationFiles ?? [];
      const rememberedTranslation = state.activeTranslationFileIdBySourceKey[key];
      if (rememberedTranslation && translationFiles.some((file) => file.id === rememberedTranslation)) {
        translationFileId = rememberedTranslation;
      } else {
        translationFileId = translationFiles.find((file) => file.sourceFileId === fileId)?.id ?? null;
      }
    }
    return { fileId, translationFileId };
  };

  const rememberFile = (jobId: string, fileId: string | null) => {
    const state = get();
    if (fileId) {
      return {
        activeFileIdByJobId: { ...state.activeFileIdByJobId, [jobId]: fileId },
        activeSourceFileIdByJobId: { ...state.activeSourceFileIdByJobId, [jobId]: fileId },
      };
    }
    return {
      activeFileIdByJobId: without(state.activeFileIdByJobId, jobId),
      activeSourceFileIdByJobId: without(state.activeSourceFileIdByJobId, jobId),
    };
  };

  // Shows a job's answer as the active job: the whole job, or a window of it.
  const showBundle = (bundle: KestrinJobBundle, windowed: boolean) => {
    const job = bundleJob(bundle);
    const { fileId, translationFileId } = bundleSelection(bundle, job);
    const state = get();
    set({
      jobs: putJob(state.jobs, job),
      ...(fileId ? rememberFile(job.id, fileId) : {}),
      activeJobId: job.id,
      activeFileId: fileId,
      activeSourceFileId: fileId,
      activeTranslationFileId: translationFileId,
      activeDocument: bundle.document,
      previewSegments: bundle.segments ?? [],
      translationFiles: bundle.translationFiles ?? [],
      translationRevisions: bundle.translationRevisions ?? [],
      translationSegments: [],
      activeJobWindowed: windowed,
    });
  };

  return {
    setJobList: (jobs) => {
      const state = get();
      const listed = new Map(jobs.map((job) => [job.id, job]));
      const fileMap: Record<string, string> = {};
      for (const [jobId, fileId] of Object.entries(state.activeFileIdByJobId)) {
        if (listed.has(jobId)) fileMap[jobId] = fileId;
      }
      for (const job of jobs) {
        const files = job.sourceFiles ?? [];
        const remembered = fileMap[job.id];
        if (!remembered || !files.some((file) => file.id === remembered)) {
          if (files.length > 0) fileMap[job.id] = files[0].id;
        }
      }
      if (state.activeJobId && listed.has(state.activeJobId)) {
        set({
          jobs,
          activeFileId: fileMap[state.activeJobId] ?? state.activeFileId,
          activeFileIdByJobId: fileMap,
        });
      } else {
        set({ jobs, activeFileIdByJobId: fileMap, ...selectionCleared });
      }
    },

    setActiveJobId: (jobId) => {
      const state = get();
      let fileId: string | null = null;
      if (jobId) {
        const job = state.jobs.find((entry) => entry.id === jobId);
        fileId = state.activeFileIdByJobId[jobId] ?? job?.sourceFiles?.[0]?.id ?? null;
      }
      const translationFileId =
        jobId && fileId ? (state.activeTranslationFileIdBySourceKey[sourceKey(jobId, fileId)] ?? null) : null;
      const changed = jobId !== state.activeJobId;
      set({
        activeJobId: jobId,
        activeFileId: fileId,
        activeSourceFileId: fileId,
        activeTranslationFileId: translationFileId,
        ...(changed ? loadedDataCleared : {}),
      });
    },

    setActiveFileId: (fileId) => {
      const state = get();
      const jobId = state.activeJobId;
      const remembered =
        jobId === null
          ? {}
          : fileId
            ? {
                activeFileIdByJobId: { ...state.activeFileIdByJobId, [jobId]: fileId },
                activeSourceFileIdByJobId: { ...state.activeSourceFileIdByJobId, [jobId]: fileId },
              }
            : {
                activeFileIdByJobId: without(state.activeFileIdByJobId, jobId),
                activeSourceFileIdByJobId: without(state.activeSourceFileIdByJobId, jobId),
              };
      const translationFileId =
        jobId && fileId ? (state.activeTranslationFileIdBySourceKey[sourceKey(jobId, fileId)] ?? null) : null;
      set({
        ...remembered,
        activeFileId: fileId,
        activeSourceFileId: fileId,
        activeTranslationFileId: translationFileId,
      });
    },

    setActiveJobSelection: (jobId, fileId, translationFileId = null) => {
      const state = get();
      let bySourceKey = state.activeTranslationFileIdBySourceKey;
      if (fileId) {
        const key = sourceKey(jobId, fileId);
        bySourceKey = translationFileId ? { ...bySourceKey, [key]: translationFileId } : without(bySourceKey, key);
      }
      const changed = jobId !== state.activeJobId;
      set({
        ...rememberFile(jobId, fileId),
        activeTranslationFileIdBySourceKey: bySourceKey,
        activeJobId: jobId,
        activeFileId: fileId,
        activeSourceFileId: fileId,
        activeTranslationFileId: translationFileId,
        ...(changed ? loadedDataCleared : {}),
      });
    },

    setActiveBundle: (bundle) => showBundle(bundle, false),
    setActiveBundleWindow: (bundle) => showBundle(bundle, true),

    refreshJobBundle: (bundle) => {
      const job = bundleJob(bundle);
      const state = get();
      const jobs = putJob(state.jobs, job);
      if (job.id !== state.activeJobId) {
        set({ jobs });
        return;
      }
      const { fileId, translationFileId } = bundleSelection(bundle, job);
      set({
        jobs,
        ...rememberFile(job.id, fileId),
        activeFileId: fileId,
        activeSourceFileId: fileId,
        activeTranslationFileId: translationFileId,
        activeDocument: bundle.document,
        previewSegments: bundle.segments ?? [],
        translationFiles: bundle.translationFiles ?? [],
        translationRevisions: bundle.translationRevisions ?? [],
        activeJobWindowed: false,
      });
    },

    setActiveTranslationFileBundle: (bundle) => {
      const state = get();
      const file = bundle.translationFile;
      const bySourceKey = state.activeJobId
        ? { ...state.activeTranslationFileIdBySourceKey, [sourceKey(state.activeJobId, file.sourceFileId)]: file.id }
        : state.activeTranslationFileIdBySourceKey;
      set({
        translationFiles: putTranslationFile(state.translationFiles, file),
        activeTranslationFileIdBySourceKey: bySourceKey,
        activeFileId: file.sourceFileId,
        activeSourceFileId: file.sourceFileId,
        activeTranslationFileId: file.id,
        translationSegments: bundle.segments,
      });
    },

    upsertTranslationFile: (file) => {
      const state = get();
      const job = state.jobs.find((entry) => entry.id === state.activeJobId);
      set({
        translationFiles: putTranslationFile(state.translationFiles, file),
        ...(job ? { jobs: putJob(state.jobs, translationFileIntoJob(job, file)) } : {}),
      });
    },

    clearActiveJob: () => set({ ...selectionCleared }),
    clearJobHistory: () =>
      set({
        ...selectionCleared,
        jobs: [],
        pdfPreparedJobIds: [],
        activeFileIdByJobId: {},
        activeSourceFileIdByJobId: {},
        activeTranslationFileIdBySourceKey: {},
      }),
  };
}
