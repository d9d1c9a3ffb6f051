import type { ManagedRuntimeStatus, RuntimeProfileStatus } from "./types";

// Picks the runtime profile entry for a preferred profile id.
export function chooseRuntimeProfile(
  status: ManagedRuntimeStatus | null | undefined,
  preferredProfileId?: string | null,
): RuntimeProfileStatus | null {
  const entries = status?.profileStatuses ?? [];
  if (entries.length === 0) return null;
  if (preferredProfileId) {
    const preferred = entries.find((entry) => entry.profile.id === preferredProfileId);
    if (preferred) return preferred;
  }
  // Only the first lightning entry is considered, and only with supported hardware.
  const lightning = entries.find((entry) => entry.profile.providerId === "vesk-lightning-contents");
  if (lightning && lightning.hardware?.supported) return lightning;
  const mlx = entries.find((entry) => entry.profile.id === "macos-arm64-mlx");
  if (mlx) return mlx;
  const llama = entries.find((entry) => entry.profile.providerId === "llama-cpp-chat-completions");
  if (llama) return llama;
  return entries.find((entry) => entry.state !== "unsupported") ?? entries[0];
}

// Usable for translation: ready, with an address.
export function isProfileUsable(entry: RuntimeProfileStatus | null | undefined): boolean {
  return !!entry && entry.state === "ready" && !!entry.process?.baseUrl;
}
