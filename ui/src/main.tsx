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
async function wizardAddress(): Promise<string | null> {
  if (!isLoopbackPage() || new URL(window.location.href).searchParams.has("window")) return null;
  try {
    const [mainVisible, decision] = await Promise.all([isWindowVisible(), getOnboardingDecision()]);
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
  createRoot(document.getElementById("root")!).render(<App windowLabel={currentWindowLabel()} />);
});
