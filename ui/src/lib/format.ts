// The byte size text shared by the settings page, its panels and the
// onboarding wizard: a count below 1024 as "{n} B"; otherwise divided by 1024
// into KB, and again while it is at least 1024 and a larger unit remains (MB,
// then GB), written with one decimal below 10 and none from 10 on, halves
// rounded upwards.
const UNITS = ["KB", "MB", "GB"] as const;

export function byteSizeText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Number.isFinite(bytes) ? bytes : 0} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = value < 10 ? (Math.floor(value * 10 + 0.5) / 10).toFixed(1) : String(Math.floor(value + 0.5));
  return `${text} ${UNITS[unit]}`;
}

// A transfer speed: the byte size text with "/s"; "-" for none.
export function speedText(bytesPerSecond: number | null | undefined): string {
  if (!bytesPerSecond || bytesPerSecond <= 0) return "-";
  return `${byteSizeText(bytesPerSecond)}/s`;
}

// The whole-number percentage of a transfer: 0 without a total, at most 100.
export function transferPercent(done: number | null | undefined, total: number | null | undefined): number {
  if (!total || total <= 0 || !done || done <= 0) return 0;
  return Math.min(100, Math.floor((done * 100) / total));
}
