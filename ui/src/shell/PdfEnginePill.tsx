import { useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";
import { useAppStore } from "../store";
import { pillTooltip, pillView } from "./pill";

const DOT: Record<string, string> = {
  amber: "bg-amber-500",
  emerald: "bg-emerald-500",
  rose: "bg-rose-500",
};

function useElapsedSeconds(state: string | undefined): number {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    setSeconds(0);
    if (state !== "starting") return;
    const began = Date.now();
    const timer = window.setInterval(() => setSeconds(Math.floor((Date.now() - began) / 1000)), 1000);
    return () => window.clearInterval(timer);
  }, [state]);
  return seconds;
}

export function PdfEnginePill() {
  const status = useAppStore((s) => s.pdf2zhWorker);
  const navigate = useNavigate();
  const elapsed = useElapsedSeconds(status?.state);
  const view = pillView(status, elapsed);
  if (!view || !status) return null;
  const dot = view.dot.endsWith("spinner") ? (
    <span
      className={`h-2.5 w-2.5 animate-spin rounded-full border-2 border-t-transparent ${
        view.dot.startsWith("amber") ? "border-amber-500" : "border-blue-500"
      }`}
    />
  ) : (
    <span className={`h-2 w-2 rounded-full ${DOT[view.dot]}`} />
  );
  const body = (
    <>
      {dot}
      <span>{view.text}</span>
      {view.action && <span className="font-semibold">去设置</span>}
    </>
  );
  const className =
    "kestrin-pdf-engine-pill no-drag inline-flex h-6 items-center gap-1.5 rounded-full border border-border px-2.5 text-[11px] text-muted-foreground";
  const title = pillTooltip(view, status).join("\n");
  if (!view.action) {
    return (
      <span className={className} title={title}>
        {body}
      </span>
    );
  }
  return (
    <button
      type="button"
      className={className}
      title={title}
      onClick={() => {
        // The settings page opens on its engine section; the query brings up
        // the PDF section, where the pack panel is.
        navigate("/settings?panel=pdf2zh");
        window.setTimeout(() => document.getElementById("pdf2zh")?.scrollIntoView({ behavior: "smooth", block: "start" }), 0);
      }}
    >
      {body}
    </button>
  );
}
