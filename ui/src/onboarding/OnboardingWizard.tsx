import { WindowFrame } from "../shell/WindowFrame";
import { platform, platformClass } from "../shell/platform";
import { useDarkTheme } from "../shell/theme";
import { useAppStore } from "../store";

// The onboarding window's frame; the wizard's steps take this place.
export function OnboardingWizard() {
  const dark = useDarkTheme(useAppStore((s) => s.themeMode));
  return (
    <WindowFrame className={`${platformClass(platform)} ${dark ? "dark" : ""} bg-background text-foreground`} resizable={false}>
      <section className="flex h-full items-center justify-center" data-testid="onboarding">
        <h1 className="text-xl font-semibold">欢迎使用 Kestrin</h1>
      </section>
    </WindowFrame>
  );
}
