// One page's end of the host message channel: numbered calls with their replies, and event fan-out.
import * as v from "valibot";
import { errorText } from "../text";
import { eventPayloads } from "./events";

export interface MessageHandler {
  postMessage(text: string): void;
}

export type Outgoing =
  | { kind: "invoke"; command: string; args: Record<string, unknown> }
  | { kind: "listen" | "unlisten"; event: string }
  | { kind: "op"; op: "setTitle"; title: string }
  | { kind: "op"; op: "setMinSize"; width: number; height: number }
  | { kind: "op"; op: "appVersion" };

const IncomingSchema = v.variant("kind", [
  v.object({
    kind: v.literal("reply"),
    callId: v.number(),
    pageLoadId: v.string(),
    ok: v.boolean(),
    value: v.optional(v.unknown()),
    error: v.optional(v.unknown()),
  }),
  v.object({ kind: v.literal("event"), event: v.string(), payload: v.optional(v.unknown()) }),
]);

interface PendingCall {
  resolve(value: unknown): void;
  reject(reason: string): void;
}

export type Delivery = (event: { event: string; payload: unknown }) => void;

const knownEvents: Record<string, v.GenericSchema | undefined> = eventPayloads;

export class HostLink {
  private nextCallId = 1;
  private readonly pending = new Map<number, PendingCall>();
  private readonly listeners = new Map<string, Set<Delivery>>();

  constructor(
    private readonly handler: () => MessageHandler | undefined,
    readonly pageLoadId: string,
  ) {}

  // Rejects with the host's error text as a plain string, never an Error.
  request(message: Outgoing): Promise<unknown> {
    const callId = this.nextCallId++;
    return new Promise((resolve, reject) => {
      const handler = this.handler();
      if (!handler) {
        reject("The application host is not available.");
        return;
      }
      this.pending.set(callId, { resolve, reject });
      try {
        handler.postMessage(JSON.stringify({ ...message, callId, pageLoadId: this.pageLoadId }));
      } catch (error) {
        this.pending.delete(callId);
        reject(errorText(error));
      }
    });
  }

  receive(text: unknown): void {
    let parsed: unknown;
    try {
      parsed = typeof text === "string" ? JSON.parse(text) : undefined;
    } catch {
      parsed = undefined;
    }
    const message = v.safeParse(IncomingSchema, parsed);
    if (!message.success) {
      console.error("Dropped a host message that is not a reply or an event");
      return;
    }
    const incoming = message.output;
    if (incoming.kind === "event") {
      this.deliver(incoming.event, incoming.payload ?? null);
      return;
    }
    // A reply meant for an earlier load of this page (or another window) must not settle our calls.
    if (incoming.pageLoadId !== this.pageLoadId) return;
    const call = this.pending.get(incoming.callId);
    if (!call) return;
    this.pending.delete(incoming.callId);
    if (incoming.ok) call.resolve(incoming.value ?? null);
    else call.reject(typeof incoming.error === "string" ? incoming.error : errorText(incoming.error));
  }

  // The host counts listen and unlisten per event name; every confirmed listen is matched by one unlisten.
  async subscribe(event: string, delivery: Delivery, signal?: AbortSignal): Promise<() => void> {
    if (signal?.aborted) return () => {};
    await this.request({ kind: "listen", event });
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      signal?.removeEventListener("abort", end);
      this.listeners.get(event)?.delete(delivery);
      this.request({ kind: "unlisten", event }).catch(() => {});
    };
    if (signal?.aborted) {
      end();
      return end;
    }
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(delivery);
    signal?.addEventListener("abort", end);
    return end;
  }

  private deliver(event: string, payload: unknown): void {
    const set = this.listeners.get(event);
    if (!set || set.size === 0) return;
    const schema = knownEvents[event];
    let value = payload;
    if (schema) {
      const result = v.safeParse(schema, payload);
      if (!result.success) {
        console.error(`Dropped ${event} with an unexpected payload:`, result.issues[0]?.message);
        return;
      }
      value = result.output;
    }
    for (const listener of [...set]) {
      try {
        listener({ event, payload: value });
      } catch (error) {
        console.error(`A listener of ${event} failed:`, error);
      }
    }
  }
}
