// The layout pack as the workspace needs it: its status, an install under way
// (from the settings or the wizard), and the background pre-parse of the
// selected pages while nothing runs.
import { useEffect, useRef, useState } from "react";
import { getPdf2zhInstallProgress, getPdf2zhStatus, preparseKestrinPdfPages } from "../lib/commands";
import { subscribe } from "../lib/events";
import { isPackInstallActive } from "../lib/pdf-pack-hook";
import type { Pdf2zhWorkerStatus } from "../lib/types";
import { engineFacts, preparsePlan, type PreparseInput } from "./view-logic";
import type { PackFacts } from "./workspace-logic";

export function usePdfEngine(isPdf: boolean, activeJobId: string | null, worker: Pdf2zhWorkerStatus | null) {
  const [packStatus, setPackStatus] = useState<PackFacts | null>(null);
  // A layout pack install keeps PDF runs out until it ends.
  const [packInstalling, setPackInstalling] = useState(false);

  // The install, as it runs and when it ends.
  useEffect(() => {
    if (!isPdf) return;
    let live = true;
    getPdf2zhInstallProgress().then(
      (progress) => live && setPackInstalling(isPackInstallActive(progress)),
      () => undefined,
    );
    const stop = subscribe("managed-pdf2zh://install-progress", (progress) => {
      const active = isPackInstallActive(progress);
      setPackInstalling(active);
      if (!active) {
        getPdf2zhStatus().then(
          (status) => live && setPackStatus(status as PackFacts),
          () => undefined,
        );
      }
    });
    return () => {
      live = false;
      stop();
    };
  }, [isPdf]);

  // The pack's status, loaded in the background for each PDF job shown.
  useEffect(() => {
    if (!isPdf) return;
    getPdf2zhStatus().then(
      (status) => setPackStatus(status as PackFacts),
      () => undefined,
    );
  }, [isPdf, activeJobId]);

  return { packInstalling, ...engineFacts(isPdf, packInstalling, packStatus, worker) };
}

// Pre-parses the selected pages in the background, so that a run over them
// starts with their layout known.
export function usePdfPreparse(input: PreparseInput) {
  const lastKey = useRef<string | null>(null);
  const lastJobId = useRef<string | null>(null);
  const { isPdf, jobId, pageCount, selectedPages, runActive, engineUnavailable, sourceLang, targetLang, providerId } =
    input;
  useEffect(() => {
    const plan = preparsePlan(
      { isPdf, jobId, pageCount, selectedPages, runActive, engineUnavailable, sourceLang, targetLang, providerId },
      lastKey.current,
      lastJobId.current,
    );
    if (!plan) return;
    lastJobId.current = plan.jobId;
    const timer = window.setTimeout(() => {
      preparseKestrinPdfPages({ jobId: plan.jobId, pageSelection: plan.range, targetLang, providerId, sourceLang }).then(
        (answer) => {
          if (answer.status !== "skipped") lastKey.current = plan.key;
        },
        () => undefined,
      );
    }, plan.delay);
    return () => window.clearTimeout(timer);
  }, [isPdf, jobId, pageCount, selectedPages, runActive, engineUnavailable, sourceLang, targetLang, providerId]);
}
