import { useState } from "react";
import { ArrowRightIcon, CheckIcon } from "../components/icons";
import { completeOnboardingAndOpenMain } from "../lib/commands";
import { WindowFrame } from "../shell/WindowFrame";
import { platform, platformClass } from "../shell/platform";
import { useDarkTheme } from "../shell/theme";
import { useAppStore } from "../store";
import { welcomeDescription } from "./welcome";

// The onboarding window. The runtime and PDF-pack install steps are not in
// this build, so the wizard opens on its last step, "welcome", with both
// installs counted as skipped: "开始使用" records that and opens the main
// window, and both can still be installed later.
export function OnboardingWizard() {
  const dark = useDarkTheme(useAppStore((s) => s.themeMode));
  const skippedLocalInstall = true;
  const skippedPdfInstall = true;
  const [continuing, setContinuing] = useState(false);
  const startUsing = () => {
    setContinuing(true);
    completeOnboardingAndOpenMain({ skippedLocalInstall }).catch((error: unknown) => {
      console.error("complete onboarding failed", error);
      setContinuing(false);
    });
  };
  return (
    <WindowFrame className={`${platformClass(platform)} ${dark ? "dark" : ""} bg-background text-foreground`} resizable={false}>
      <section className="flex h-full flex-col justify-center gap-5 px-12" data-testid="onboarding">
        <div className="flex flex-col gap-2">
          <span className="text-xs text-muted-foreground">步骤 3 / 3</span>
          <div className="h-1 w-full overflow-hidden rounded bg-muted" role="progressbar" aria-valuenow={100}>
            <div className="h-full bg-primary" style={{ width: "100%" }} />
          </div>
        </div>
        <h1 className="text-xl font-semibold">欢迎使用 Kestrin</h1>
        <p className="text-sm text-muted-foreground">{welcomeDescription(skippedLocalInstall, skippedPdfInstall)}</p>
        <p className="flex items-center gap-2 text-sm text-green-600">
          <CheckIcon size={16} />
          已完成准备
        </p>
        <button
          type="button"
          className="flex w-fit items-center gap-2 rounded-md bg-primary px-6 py-3 text-base font-medium text-primary-foreground disabled:opacity-50"
          disabled={continuing}
          onClick={startUsing}
        >
          开始使用
          <ArrowRightIcon size={16} />
        </button>
      </section>
    </WindowFrame>
  );
}
