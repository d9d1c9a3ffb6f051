// The one small API the page sees, whichever shell carries it: invoke a
// command, listen to an application event, read the window label, and call the
// shell's window and process functions. The transport is chosen once at start.

import type { ErrorCode } from "./bindings.generated";
import { connectionLossText, lossOf, reportConnectionBack, reportConnectionLoss } from "./connection";

export type Unlisten = () => void;
export type EventHandler = (payload: unknown) => void;

export interface Transport {
  readonly windowLabel: string;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

// Leaves out keys whose value is undefined, as the bindings promise.
export function definedArgs(args: Record<string, unknown> | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!args) return out;
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

// Fan-out of events to the handlers of this page.
class Listeners {
  private handlers = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): Unlisten {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // Wrap so that subscribing the same function twice yields two subscriptions.
    const entry: EventHandler = (payload) => handler(payload);
    set.add(entry);
    return () => {
      set?.delete(entry);
    };
  }

  dispatch(event: string, payload: unknown): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(`[events] handler of ${event} failed`, error);
      }
    }
  }
}

interface WireReply {
  ok?: unknown;
  okBytes?: string;
  err?: string;
  code?: string;
}

// A command's rejection: the back end's message, shown as it is, and the code
// of what happened, which is what the interface decides by.
export class CommandError extends Error {
  readonly code: ErrorCode;
  constructor(message: string, code: ErrorCode) {
    super(message);
    this.name = "CommandError";
    this.code = code;
  }
}

function rejection(reply: WireReply): CommandError {
  return new CommandError(reply.err ?? "", (reply.code ?? "internal") as ErrorCode);
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}

interface WebkitBridge {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __KESTRIN_WINDOW__?: string;
    __kestrinEvent?: (event: string, payload: unknown) => void;
    webkit?: { messageHandlers?: { kestrin?: WebkitBridge } };
  }
}

// The desktop window: a script message handler with reply carries commands, and
// the shell pushes events by calling window.__kestrinEvent.
class WebkitTransport implements Transport {
  readonly windowLabel: string;
  private listeners = new Listeners();

  constructor(private bridge: WebkitBridge) {
    this.windowLabel = window.__KESTRIN_WINDOW__ ?? "main";
    window.__kestrinEvent = (event, payload) => this.listeners.dispatch(event, payload);
  }

  async invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    const text = await this.bridge.postMessage(
      JSON.stringify({ cmd: command, args: definedArgs(args) }),
    );
    const reply = JSON.parse(String(text)) as WireReply;
    if (reply.err !== undefined) throw rejection(reply);
    if (reply.okBytes !== undefined) return decodeBase64(reply.okBytes);
    return reply.ok ?? null;
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    return this.listeners.add(event, handler);
  }
}

// The loopback browser transport: every request carries the per-launch token as
// the first path segment, commands are POSTed and events arrive as
// Server-Sent Events.
class HttpTransport implements Transport {
  readonly windowLabel: string;
  private listeners = new Listeners();
  private source: EventSource | null = null;
  private base: string;

  constructor() {
    const token = window.location.pathname.split("/")[1] ?? "";
    this.base = `/${token}/`;
    this.windowLabel = new URLSearchParams(window.location.search).get("window") ?? "main";
  }

  async invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    let response: Response;
    try {
      response = await fetch(`${this.base}invoke/${encodeURIComponent(command)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Kestrin-Window": this.windowLabel },
        body: JSON.stringify(definedArgs(args)),
      });
    } catch (error) {
      reportConnectionLoss("exited");
      throw error;
    }
    const loss = lossOf({ status: response.status });
    if (loss) {
      reportConnectionLoss(loss);
      throw connectionLossText(loss).title;
    }
    reportConnectionBack();
    const type = response.headers.get("Content-Type") ?? "";
    if (response.ok && type.startsWith("application/octet-stream")) {
      return new Uint8Array(await response.arrayBuffer());
    }
    const reply = (await response.json()) as WireReply;
    if (reply.err !== undefined) throw rejection(reply);
    return reply.ok ?? null;
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    if (!this.source) {
      this.source = new EventSource(`${this.base}events`);
      // The stream breaks when the application goes: ask the address once to
      // tell an application started anew (which refuses this token) from none.
      this.source.onerror = () => {
        fetch(this.base, { method: "GET", cache: "no-store" }).then(
          (response) => {
            const loss = lossOf({ status: response.status });
            if (loss) reportConnectionLoss(loss);
          },
          () => reportConnectionLoss("exited"),
        );
      };
      this.source.onmessage = (message) => {
        try {
          const data = JSON.parse(message.data) as { event: string; payload: unknown };
          this.listeners.dispatch(data.event, data.payload);
        } catch (error) {
          console.error("[events] unreadable event", error);
        }
      };
    }
    return this.listeners.add(event, handler);
  }
}

let current: Transport | null = null;

// Whether this page is carried by the loopback browser transport (a browser
// tab), not by the desktop window's bridge.
export function isLoopbackPage(): boolean {
  return typeof window !== "undefined" && !window.webkit?.messageHandlers?.kestrin;
}

export function transport(): Transport {
  if (!current) {
    const bridge = typeof window !== "undefined" ? window.webkit?.messageHandlers?.kestrin : undefined;
    current = bridge ? new WebkitTransport(bridge) : new HttpTransport();
  }
  return current;
}

// Replaces the transport (tests).
export function setTransport(next: Transport | null): void {
  current = next;
}
