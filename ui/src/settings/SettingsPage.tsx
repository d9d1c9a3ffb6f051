// The settings page: five sections (translation engine, PDF pack, theme,
// about, danger zone) behind a navigation list; one is rendered at a time,
// and switching animates out and in unless the user prefers reduced motion.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useSearchParams } from "react-router-dom";
import { ChipIcon, DocumentIcon, InfoIcon, PaletteIcon, TrashIcon } from "../components/icons";
import { AboutSection, useUpdater, useVersionText } from "./AboutSection";
import { AppearanceSection } from "./AppearanceSection";
import { DangerSection } from "./DangerSection";
import { EngineSection, initialProbeState, type ProbeState } from "./EngineSection";
import { PdfPackPanel } from "./PdfPackPanel";

export type SectionId = "translation-ai" | "document-handling" | "appearance" | "about-settings" | "danger-settings";

export const SECTIONS: { id: SectionId; title: string; icon: typeof InfoIcon; danger?: boolean }[] = [
  { id: "translation-ai", title: "翻译引擎", icon: ChipIcon },
  { id: "document-handling", title: "PDF 组件", icon: DocumentIcon },
  { id: "appearance", title: "外观", icon: PaletteIcon },
  { id: "about-settings", title: "关于", icon: InfoIcon },
  { id: "danger-settings", title: "危险操作", icon: TrashIcon, danger: true },
];

const LEAVE_MS = 110;
const ENTER_MS = 170;

export type Phase = "idle" | "leaving" | "entering";

const prefersReducedMotion = () =>
  typeof window !== "undefined" && !!window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;

// The section switch: the chosen section at once in the navigation, and the
// rendered one through "leaving" (110 ms), then "entering" (170 ms), then
// "idle". A new choice restarts from "leaving"; choosing the section still
// rendered settles at once.
export function useSectionTransition(initial: SectionId) {
  const [active, setActive] = useState<SectionId>(initial);
  const [rendered, setRendered] = useState<SectionId>(initial);
  const [phase, setPhase] = useState<Phase>("idle");
  const timers = useRef<number[]>([]);
  const renderedRef = useRef(initial);
  const clear = () => {
    for (const timer of timers.current) window.clearTimeout(timer);
    timers.current = [];
  };
  useEffect(() => clear, []);
  const choose = useCallback((id: SectionId) => {
    clear();
    setActive(id);
    if (prefersReducedMotion()) {
      renderedRef.current = id;
      setRendered(id);
      setPhase("idle");
      return;
    }
    if (id === renderedRef.current) {
      setPhase("idle");
      return;
    }
    setPhase("leaving");
    timers.current.push(
      window.setTimeout(() => {
        renderedRef.current = id;
        setRendered(id);
        setPhase("entering");
        timers.current.push(window.setTimeout(() => setPhase("idle"), ENTER_MS));
      }, LEAVE_MS),
    );
  }, []);
  return { active, rendered, phase, choose };
}

function SectionFrame({ id, title, icon: Icon, danger, children }: (typeof SECTIONS)[number] & { children: ReactNode }) {
  return (
    <section id={id} className="flex flex-col gap-4" aria-labelledby={`${id}-title`}>
      <div className={`flex items-center gap-3 border-b pb-3 ${danger ? "border-destructive/40" : "border-border"}`}>
        <span
          className={`flex h-8 w-8 items-center justify-center rounded-lg border ${
            danger ? "border-destructive/40 text-destructive" : "border-border text-muted-foreground"
          }`}
        >
          <Icon size={16} />
        </span>
        <h2 id={`${id}-title`} className={`text-lg font-semibold ${danger ? "text-destructive" : ""}`}>
          {title}
        </h2>
      </div>
      {children}
    </section>
  );
}

export function SettingsPage() {
  const [params] = useSearchParams();
  const { active, rendered, phase, choose } = useSectionTransition("translation-ai");
  const version = useVersionText();
  const updater = useUpdater(version);
  const [remoteOpen, setRemoteOpen] = useState(false);
  const [probe, setProbeState] = useState<ProbeState>(initialProbeState);
  const setProbe = useCallback((change: (old: ProbeState) => ProbeState) => setProbeState(change), []);
  const [openLocalRequest, setOpenLocalRequest] = useState(0);

  // "panel=local-runtime" shows the local runtime panel; "panel=pdf2zh" (the
  // header's PDF engine pill) the PDF pack panel.
  const panel = params.get("panel");
  useEffect(() => {
    if (panel === "local-runtime") {
      choose("translation-ai");
      setOpenLocalRequest((n) => n + 1);
    } else if (panel === "pdf2zh") {
      choose("document-handling");
      const timer = window.setTimeout(
        () => document.getElementById("pdf2zh")?.scrollIntoView({ behavior: "smooth", block: "start" }),
        LEAVE_MS + 10,
      );
      return () => window.clearTimeout(timer);
    }
    return undefined;
  }, [panel, choose]);

  const section = SECTIONS.find((entry) => entry.id === rendered)!;
  const content = (() => {
    switch (rendered) {
      case "translation-ai":
        return (
          <EngineSection
            remoteOpen={remoteOpen}
            setRemoteOpen={setRemoteOpen}
            openLocalRequest={openLocalRequest}
            probe={probe}
            setProbe={setProbe}
          />
        );
      case "document-handling":
        return <PdfPackPanel />;
      case "appearance":
        return <AppearanceSection />;
      case "about-settings":
        return <AboutSection version={version} updater={updater} />;
      case "danger-settings":
        return <DangerSection />;
    }
  })();

  return (
    <div className="kestrin-settings-page h-full overflow-auto" data-testid="settings-page">
      <div className="mx-auto flex max-w-5xl flex-col gap-6 px-6 py-6">
        <h1 className="text-2xl font-semibold">设置</h1>
        <div className="flex flex-col gap-6 lg:flex-row">
          <nav aria-label="设置分区" className="lg:sticky lg:top-0 lg:w-48 lg:shrink-0 lg:self-start">
            <ul className="grid grid-cols-2 gap-1.5 md:grid-cols-5 lg:grid-cols-1">
              {SECTIONS.map((entry) => {
                const current = entry.id === active;
                const Icon = entry.icon;
                return (
                  <li key={entry.id}>
                    <button
                      type="button"
                      aria-current={current ? "page" : undefined}
                      className={`flex w-full items-center gap-2 rounded-md px-3 py-2 text-left text-sm transition-colors ${
                        current
                          ? entry.danger
                            ? "bg-destructive/10 font-medium text-destructive"
                            : "kestrin-settings-accent-control border font-medium"
                          : "text-muted-foreground hover:bg-muted/60 hover:text-foreground"
                      }`}
                      onClick={() => choose(entry.id)}
                    >
                      <Icon size={15} />
                      {entry.title}
                    </button>
                  </li>
                );
              })}
            </ul>
          </nav>
          <div className="kestrin-settings-section-transition min-w-0 flex-1" data-phase={phase} data-testid="settings-section">
            <SectionFrame {...section}>{content}</SectionFrame>
          </div>
        </div>
      </div>
    </div>
  );
}
