// The pages' only road to the host: commands, event subscriptions and the window operations.
import * as v from "valibot";
import { appName } from "../app";
import { commandResults, type CommandArgs, type CommandName, type CommandResult } from "./commands";
import type { EventName, HostEvent } from "./events";
import { HostLink, type MessageHandler } from "./hostLink";

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ovrelHost?: MessageHandler } };
    __ovrelReceive?: (text: string) => void;
  }
}

export const NOT_IN_HOST_MESSAGE =
  "Ovrel is not running inside the application. Open this page in the Ovrel window, not in a web browser.";

function findHandler(): MessageHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.ovrelHost;
}

function newPageLoadId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

const link = new HostLink(findHandler, newPageLoadId());
if (typeof window !== "undefined") window.__ovrelReceive = (text) => link.receive(text);

export function isInHost(): boolean {
  return findHandler() !== undefined;
}

type ArgsOf<N extends CommandName> = Record<string, never> extends CommandArgs[N]
  ? [args?: CommandArgs[N]]
  : [args: CommandArgs[N]];

// Rejects with the host's error text as a plain string; outside the host it fails at once.
export async function invokeCommand<N extends CommandName>(command: N, ...rest: ArgsOf<N>): Promise<CommandResult<N>> {
  if (!isInHost()) throw new Error(NOT_IN_HOST_MESSAGE);
  const args: Record<string, unknown> = rest[0] ?? {};
  const value = await link.request({ kind: "invoke", command, args });
  const schema = (commandResults as Record<string, v.GenericSchema | undefined>)[command];
  if (!schema) return value as CommandResult<N>;
  const parsed = v.safeParse(schema, value);
  if (!parsed.success) throw `Unexpected answer from ${command}: ${parsed.issues[0]?.message ?? "invalid"}`;
  return parsed.output as CommandResult<N>;
}

export interface ListenOptions {
  // Ends the subscription; when it fires before the host confirmed, the subscription ends on confirmation.
  signal?: AbortSignal;
}

export async function listenEvent<E extends EventName>(
  event: E,
  handler: (event: HostEvent<E>) => void,
  options: ListenOptions = {},
): Promise<() => void> {
  if (!isInHost()) return () => {};
  return link.subscribe(event, handler as (event: { event: string; payload: unknown }) => void, options.signal);
}

export function setWindowTitle(text: string): Promise<void> {
  if (!isInHost()) return Promise.resolve();
  // A refused title (the settings window holds no grant for it) changes nothing and says nothing.
  return link.request({ kind: "op", op: "setTitle", title: `${appName} - ${text}` }).then(
    () => {},
    () => {},
  );
}

export async function getAppVersion(): Promise<string> {
  if (!isInHost()) throw new Error(NOT_IN_HOST_MESSAGE);
  const value = await link.request({ kind: "op", op: "appVersion" });
  if (typeof value !== "string") throw "Unexpected answer from appVersion";
  return value;
}

export async function setWindowMinSize(width: number, height: number): Promise<void> {
  if (!isInHost()) return;
  try {
    await link.request({ kind: "op", op: "setMinSize", width, height });
  } catch (error) {
    console.error("Failed to set window min size:", error);
  }
}

