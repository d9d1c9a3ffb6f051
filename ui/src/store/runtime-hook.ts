// The runtime hook: one object per view that reads and changes the local model
// server and keeps the shared runtime status in the store. Operations never
// throw: a failure is kept as the store's last runtime error.
import { useCallback, useEffect, useState } from "react";
import {
  cancelManagedVeskInstall,
  failureCode,
  diagnoseManagedVeskConnectivity,
  getManagedVeskRuntimeLogsSummary,
  getManagedVeskRuntimeStatus,
  installManagedVeskRuntime,
  probeManagedVeskRuntime,
  repairManagedVeskConnectivity,
  startManagedVeskRuntime,
  stopManagedVeskRuntime,
} from "../lib/commands";
import { subscribe } from "../lib/events";
import { errorText } from "../lib/run-client";
import { chooseRuntimeProfile } from "../lib/runtime-profile";
import type { InstallOptions } from "../lib/types";
import { effectiveDownloadProxyUrl, type AppStore } from "./app-store";

type Busy =
  | "isRefreshing"
  | "isInstalling"
  | "isStarting"
  | "isStopping"
  | "isProbing"
  | "isDiagnosingConnectivity"
  | "isRepairingConnectivity";

// The operations without React, so that they can be exercised on their own.
export function runtimeOperations(store: AppStore, setBusy: (flag: Busy, on: boolean) => void) {
  const state = () => store.getState();
  const fail = (error: unknown) => state().setManagedRuntimeError(errorText(error), failureCode(error));
  const operationProfile = (given?: string | null): string | null => {
    if (given) return given;
    const stored = state().vesk.managedRuntimeProfileId;
    return chooseRuntimeProfile(state().managedRuntime.status, stored)?.profile.id ?? stored;
  };
  const busy = async <T>(flag: Busy, work: () => Promise<T>): Promise<T> => {
    setBusy(flag, true);
    try {
      return await work();
    } finally {
      setBusy(flag, false);
    }
  };

  const refreshStatus = (profileId?: string | null) =>
    busy("isRefreshing", async () => {
      try {
        const status = await getManagedVeskRuntimeStatus(profileId ?? state().vesk.managedRuntimeProfileId);
        state().setManagedRuntimeStatus(status);
        return status;
      } catch (error) {
        fail(error);
        return undefined;
      }
    });

  return {
    refreshStatus,
    install: (options: InstallOptions = {}) =>
      busy("isInstalling", async () => {
        state().setManagedRuntimeError(null);
        const profileId = options.profileId ?? operationProfile();
        try {
          const result = await installManagedVeskRuntime({
            ...options,
            profileId,
            repair: options.repair ?? false,
            proxyUrl: options.proxyUrl ?? effectiveDownloadProxyUrl(state()),
          });
          await refreshStatus(profileId);
          return result;
        } catch (error) {
          fail(error);
          await refreshStatus(profileId);
          return undefined;
        }
      }),
    cancelInstall: async () => {
      try {
        return (await cancelManagedVeskInstall()).cancelled;
      } catch (error) {
        fail(error);
        return false;
      }
    },
    start: (profileId?: string | null) =>
      busy("isStarting", async () => {
        state().setManagedRuntimeError(null);
        const id = operationProfile(profileId);
        try {
          const result = await startManagedVeskRuntime(id);
          await refreshStatus(id);
          return result;
        } catch (error) {
          fail(error);
          await refreshStatus(id);
          return undefined;
        }
      }),
    stop: (profileId?: string | null) =>
      busy("isStopping", async () => {
        state().setManagedRuntimeError(null);
        const id = operationProfile(profileId);
        try {
          await stopManagedVeskRuntime(id);
          await refreshStatus(id);
          return true;
        } catch (error) {
          fail(error);
          return false;
        }
      }),
    probe: (profileId?: string | null) =>
      busy("isProbing", async () => {
        try {
          return await probeManagedVeskRuntime(operationProfile(profileId));
        } catch (error) {
          fail(error);
          return undefined;
        }
      }),
    readLogs: async (profileId?: string | null) => {
      try {
        return await getManagedVeskRuntimeLogsSummary(operationProfile(profileId));
      } catch (error) {
        fail(error);
        return undefined;
      }
    },
    diagnoseConnectivity: (profileId?: string | null) =>
      busy("isDiagnosingConnectivity", async () => {
        try {
          return await diagnoseManagedVeskConnectivity(operationProfile(profileId));
        } catch (error) {
          fail(error);
          return undefined;
        }
      }),
    repairConnectivity: (profileId?: string | null) =>
      busy("isRepairingConnectivity", async () => {
        try {
          return await repairManagedVeskConnectivity(operationProfile(profileId));
        } catch (error) {
          fail(error);
          return undefined;
        }
      }),
  };
}

const idle: Record<Busy, boolean> = {
  isRefreshing: false,
  isInstalling: false,
  isStarting: false,
  isStopping: false,
  isProbing: false,
  isDiagnosingConnectivity: false,
  isRepairingConnectivity: false,
};

export function useManagedRuntime(store: AppStore) {
  const [flags, setFlags] = useState(idle);
  const setBusy = useCallback((flag: Busy, on: boolean) => setFlags((old) => ({ ...old, [flag]: on })), []);
  const [operations] = useState(() => runtimeOperations(store, setBusy));
  const [shared, setShared] = useState(() => store.getState().managedRuntime);
  const [profileId, setProfileId] = useState(() => store.getState().vesk.managedRuntimeProfileId);
  useEffect(
    () =>
      store.subscribe((state) => {
        setShared(state.managedRuntime);
        setProfileId(state.vesk.managedRuntimeProfileId);
      }),
    [store],
  );
  useEffect(() => {
    void operations.refreshStatus();
  }, [operations, profileId]);
  useEffect(() => {
    try {
      return subscribe("managed-vesk://install-progress", (payload) =>
        store.getState().setManagedRuntimeProgress(payload),
      );
    } catch (error) {
      store.getState().setManagedRuntimeError(errorText(error));
      return undefined;
    }
  }, [store]);
  return {
    status: shared.status,
    progress: shared.progress,
    lastError: shared.lastError,
    lastErrorCode: shared.lastErrorCode,
    ...flags,
    ...operations,
  };
}
