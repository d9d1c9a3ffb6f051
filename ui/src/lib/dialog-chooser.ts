// The browser page's side of the back end's dialogs: a page in a browser tab
// has no native file chooser, so it shows one of its own and answers the
// dialog through the loopback transport. Only a page that holds the launch
// token reaches these requests, and they answer only while the dialog is open.
import { isLoopbackPage } from "./transport";

export interface ChooserDialog {
  id: number;
  kind: "open" | "save" | "folder";
  title: string;
  home: string;
  filters: { name: string; extensions: string[] }[];
  defaultPath: string | null;
}

export interface ChooserEntry {
  name: string;
  path: string;
  folder: boolean;
}

export interface ChooserListing {
  dir: string;
  parent: string | null;
  entries: ChooserEntry[];
  truncated: boolean;
}

export { isLoopbackPage };

async function post<T>(what: string, body: Record<string, unknown>): Promise<T> {
  const token = window.location.pathname.split("/")[1] ?? "";
  const response = await fetch(`/${token}/${what}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const reply = (await response.json()) as { ok?: T; err?: string };
  if (reply.err !== undefined) throw reply.err;
  return reply.ok as T;
}

export const openChooserDialogs = () => post<ChooserDialog[]>("dialogs", {});
export const listChooserFolder = (dialog: number, dir: string | null) =>
  post<ChooserListing>("dialog/list", { dialog, dir });
export const answerChooserDialog = (dialog: number, path: string | null) =>
  post<string | null>("dialog/answer", { dialog, path });

// The path of `name` in the folder `dir`.
export function joinPath(dir: string, name: string): string {
  return dir.endsWith("/") ? `${dir}${name}` : `${dir}/${name}`;
}

// The folder a save dialog's suggested name points into, and the name itself:
// a bare name goes into the start folder.
export function splitSuggestion(suggestion: string | null, start: string): { dir: string; name: string } {
  if (!suggestion) return { dir: start, name: "" };
  const slash = suggestion.lastIndexOf("/");
  if (slash < 0 || !suggestion.startsWith("/")) return { dir: start, name: suggestion };
  return { dir: suggestion.slice(0, slash) || "/", name: suggestion.slice(slash + 1) };
}
