import { useEffect, useState } from "react";
import type { ThemeMode } from "../store/app-store";
import { setWindowTheme } from "../lib/shell";

function systemPrefersDark(): boolean {
  return typeof window !== "undefined" && !!window.matchMedia?.("(prefers-color-scheme: dark)").matches;
}

// Whether the dark theme is in force; follows the system preference live.
export function useDarkTheme(mode: ThemeMode): boolean {
  const [systemDark, setSystemDark] = useState(systemPrefersDark);
  useEffect(() => {
    const query = window.matchMedia?.("(prefers-color-scheme: dark)");
    if (!query) return;
    const changed = () => setSystemDark(query.matches);
    query.addEventListener("change", changed);
    return () => query.removeEventListener("change", changed);
  }, []);
  const dark = mode === "dark" || (mode === "system" && systemDark);
  useEffect(() => {
    document.documentElement.classList.toggle("dark", dark);
  }, [dark]);
  useEffect(() => {
    setWindowTheme(mode === "system" ? null : mode).catch(() => undefined);
  }, [mode]);
  return dark;
}
