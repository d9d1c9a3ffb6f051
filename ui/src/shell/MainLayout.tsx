import { useCallback, useEffect, useState } from "react";
import { Outlet } from "react-router-dom";
import { useAppStore } from "../store";
import { DocumentSidebar } from "./DocumentSidebar";
import { GlobalListeners } from "./GlobalListeners";
import { Header } from "./Header";
import { platform, platformClass } from "../lib/platform";
import { TitleBar } from "./TitleBar";
import { useDarkTheme } from "../components/theme";
import { WindowFrame } from "../components/WindowFrame";

const SIDEBAR_COOKIE_MAX_AGE = 604800;

function writeSidebarCookie(open: boolean) {
  document.cookie = `sidebar_state=${open}; path=/; max-age=${SIDEBAR_COOKIE_MAX_AGE}`;
}

export function MainLayout() {
  const themeMode = useAppStore((s) => s.themeMode);
  const dark = useDarkTheme(themeMode);
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const toggleSidebar = useCallback(() => {
    setSidebarOpen((open) => {
      writeSidebarCookie(!open);
      return !open;
    });
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === "b") {
        event.preventDefault();
        toggleSidebar();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [toggleSidebar]);

  const titlebarHeight = platform === "macos" ? "0px" : "2.25rem";
  const contentEdge =
    platform === "macos" ? "" : platform === "linux" ? "border-t border-border" : "rounded-tl-3xl border-t border-border";
  return (
    <WindowFrame
      className={`${platformClass(platform)} ${dark ? "dark" : ""} ${platform === "linux" ? "bg-background" : "bg-transparent"} text-foreground`}
      resizable
    >
      <div className="flex h-full flex-col">
        {platform !== "macos" && <TitleBar platform={platform} />}
        <div
          className="flex min-h-0 flex-1"
          style={{ "--window-titlebar-height": titlebarHeight } as React.CSSProperties}
          data-testid="sidebar-frame"
          data-state={sidebarOpen ? "expanded" : "collapsed"}
        >
          <GlobalListeners onToggleSidebar={toggleSidebar} />
          <aside
            className="kestrin-sidebar shrink-0 overflow-hidden bg-sidebar text-sidebar-foreground transition-[width] duration-200"
            style={{ width: sidebarOpen ? "14.375rem" : "0px" }}
          >
            <div style={{ width: "14.375rem" }} className="h-full">
              <DocumentSidebar overlayTitleBar={platform === "macos"} />
            </div>
          </aside>
          <main className={`flex min-w-0 flex-1 flex-col bg-background ${contentEdge}`}>
            <Header platform={platform} sidebarOpen={sidebarOpen} onToggleSidebar={toggleSidebar} />
            <div className="min-h-0 flex-1 overflow-auto">
              <Outlet />
            </div>
          </main>
        </div>
      </div>
    </WindowFrame>
  );
}
