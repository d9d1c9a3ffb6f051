// A browser tab has no start-up window of its own: the address it was opened
// at decides. The application's address shows what the window would: the
// wizard while the application has the onboarding window up in place of the
// main window (a first start), and the wizard hands the tab back to that
// address when done.

// The wizard's address for a tab opened at the application's own address while
// the main window is hidden for onboarding; null to show what was asked for.
// An address that names its window is always taken as it is.
// Only a first start (onboarding never completed) moves the tab: a returning
// user whose model is gone is asked by the window at its next start, and a tab
// keeps to the address it was opened at.
export function firstStartAddress(
  href: string,
  mainWindowVisible: boolean,
  decision: { needsOnboarding: boolean; state: { completed: boolean } },
): string | null {
  const url = new URL(href);
  if (url.searchParams.has("window")) return null;
  if (mainWindowVisible || !decision.needsOnboarding || decision.state.completed) return null;
  url.searchParams.set("window", "onboarding");
  url.hash = "";
  return url.href;
}

// The main interface's address for the wizard's tab once onboarding is done.
export function mainAddressAfterOnboarding(href: string): string {
  const url = new URL(href);
  url.searchParams.delete("window");
  url.hash = "";
  return url.href;
}
