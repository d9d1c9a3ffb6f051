// The shell functions the interface calls. Each goes through the same channel
// as the commands under its permission key; the shell refuses whatever the
// calling window is not granted.
import { transport } from "./transport";

function shellCall<T>(key: string, args?: Record<string, unknown>): Promise<T> {
  return transport().invoke(`plugin:${key}`, args) as Promise<T>;
}

export const currentWindowLabel = () => transport().windowLabel;

export const minimizeWindow = () => shellCall<null>("window|minimize");
export const toggleMaximizeWindow = () => shellCall<null>("window|toggle_maximize");
export const startDraggingWindow = () => shellCall<null>("window|start_dragging");
export type ResizeDirection =
  | "North"
  | "South"
  | "West"
  | "East"
  | "NorthWest"
  | "NorthEast"
  | "SouthWest"
  | "SouthEast";
export const startResizeDraggingWindow = (direction: ResizeDirection) =>
  shellCall<null>("window|start_resize_dragging", { direction });
export const isWindowMaximized = () => shellCall<boolean>("window|is_maximized");
export const setWindowTheme = (theme: "light" | "dark" | null) => shellCall<null>("window|set_theme", { theme });
export const setWindowTitle = (title: string) => shellCall<null>("window|set_title", { title });

export const exitProcess = (code = 0) => shellCall<null>("process|exit", { code });
export const restartProcess = () => shellCall<null>("process|restart");
export const appVersion = () => shellCall<string>("app|version");

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  filters?: { name: string; extensions: string[] }[];
}
export const openDialog = (options: OpenDialogOptions) => shellCall<string | null>("dialog|open", { ...options });

export const checkForUpdate = (proxy?: string) => shellCall<unknown>("updater|check", { proxy });

// The credential store that holds the two model-server secrets.
export const readCredential = (key: string, field: string) =>
  shellCall<string | null>("credentials|get", { key, field });
export const writeCredential = (key: string, field: string, value: string) =>
  shellCall<null>("credentials|set", { key, field, value });
export const deleteCredential = (key: string, field: string) =>
  shellCall<null>("credentials|delete", { key, field });
