// The theme choice: light, dark, or the system's.
import { MonitorIcon, MoonIcon, SunIcon } from "../components/icons";
import { useAppStore } from "../store";
import type { ThemeMode } from "../store/app-store";

const TILES: { value: ThemeMode; label: string; icon: typeof SunIcon }[] = [
  { value: "light", label: "浅色", icon: SunIcon },
  { value: "dark", label: "深色", icon: MoonIcon },
  { value: "system", label: "跟随系统", icon: MonitorIcon },
];

export function AppearanceSection() {
  const themeMode = useAppStore((s) => s.themeMode);
  const setThemeMode = useAppStore((s) => s.setThemeMode);
  return (
    <div className="flex flex-col gap-2">
      <span className="text-sm font-medium">主题</span>
      <div className="grid max-w-md grid-cols-3 gap-2" role="radiogroup" aria-label="主题">
        {TILES.map(({ value, label, icon: Icon }) => {
          const selected = themeMode === value;
          return (
            <button
              key={value}
              type="button"
              role="radio"
              aria-checked={selected}
              className={`flex flex-col items-center gap-2 rounded-lg border px-3 py-4 text-sm transition-colors ${
                selected ? "kestrin-settings-accent-control ring-2 ring-[var(--kestrin-settings-accent-ring)]" : "border-border hover:bg-muted/50"
              }`}
              onClick={() => setThemeMode(value)}
            >
              <Icon size={20} />
              {label}
            </button>
          );
        })}
      </div>
    </div>
  );
}
