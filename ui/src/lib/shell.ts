// The shell functions the interface calls. Each goes through the same channel
// as the commands under its permission key; the shell refuses whatever the
// calling window is not granted.
import { listen, subscribe, type DragDropEvent } from "./events";
import { transport, type Unlisten } from "./transport";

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

// The current window's file drag-and-drop events (see DragDropEvent).
export type { DragDropEvent };
export const onDragDropEvent = (handler: (event: DragDropEvent) => void): Promise<Unlisten> =>
  listen("kestrin-window-drag-drop", handler);
// The same for the life of a view: the returned function ends it, also when the
// subscription completes only after the view has gone away.
export const subscribeDragDrop = (handler: (event: DragDropEvent) => void): (() => void) =>
  subscribe("kestrin-window-drag-drop", handler);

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
