import "@fontsource/libre-baskerville/latin-400.css";
import "@fontsource/libre-baskerville/latin-500.css";
import "@fontsource/libre-baskerville/latin-600.css";
import "@fontsource/libre-baskerville/latin-700.css";
import "@fontsource/lora/latin-400.css";
import "@fontsource/lora/latin-500.css";
import "@fontsource/lora/latin-600.css";
import "@fontsource/lora/latin-700.css";
import "./index.css";
import { createRoot } from "react-dom/client";
import { getOnboardingDecision } from "./lib/commands";
import { currentWindowLabel, isWindowVisible } from "./lib/shell";
import { isLoopbackPage } from "./lib/transport";
import { firstStartAddress } from "./onboarding/first-start";
import { App } from "./shell/App";
import "./store";

// In a browser tab, the application's address opens the wizard while the
// application shows onboarding in place of the main window; a window gets its
// page from the shell, which has decided already.
// The page is never held blank for the answer: an application that does not
// answer soon (one still shutting down for a restart, say) gets the page as
// asked for.
const DECISION_WAIT_MS = 3000;

// A tab that has shown the main interface keeps it when it loads again: a
// reload during a restart may reach the application while it is still going
// down, and its answers then are no first start.
const MAIN_SHOWN_KEY = "kestrin-main-shown";

function mainShownInThisTab(): boolean {
  try {
    return window.sessionStorage.getItem(MAIN_SHOWN_KEY) === "1";
  } catch {
    return false;
  }
}

function rememberMainShown(): void {
  try {
    if (!new URL(window.location.href).searchParams.has("window")) {
      window.sessionStorage.setItem(MAIN_SHOWN_KEY, "1");
    }
  } catch {
    // Without session storage a reload may ask again; nothing is lost.
  }
}

async function wizardAddress(): Promise<string | null> {
  if (!isLoopbackPage() || new URL(window.location.href).searchParams.has("window")) return null;
  if (mainShownInThisTab()) return null;
  try {
    const answers = Promise.all([isWindowVisible(), getOnboardingDecision()]);
    const late = new Promise<null>((resolve) => window.setTimeout(() => resolve(null), DECISION_WAIT_MS));
    const answered = await Promise.race([answers, late]);
    if (!answered) {
      console.error("[onboarding] no decision for this tab in time; the page shows what was asked for");
      return null;
    }
    const [mainVisible, decision] = answered;
    return firstStartAddress(window.location.href, mainVisible, decision);
  } catch (failure) {
    console.error("[onboarding] no decision for this tab", failure);
    return null;
  }
}

void wizardAddress().then((address) => {
  if (address) {
    window.location.replace(address);
    return;
  }
  if (isLoopbackPage()) rememberMainShown();
  createRoot(document.getElementById("root")!).render(<App windowLabel={currentWindowLabel()} />);
});
