export type Platform = "macos" | "windows" | "linux";

export function detectPlatform(platformString: string | null | undefined): Platform {
  const text = (platformString ?? "").toLowerCase();
  if (["mac", "iphone", "ipad", "ipod"].some((word) => text.includes(word))) return "macos";
  if (text.includes("win")) return "windows";
  return "linux";
}

export const platform: Platform = detectPlatform(typeof navigator !== "undefined" ? navigator.platform : null);
export const platformClass = (value: Platform) => `kestrin-${value}`;
