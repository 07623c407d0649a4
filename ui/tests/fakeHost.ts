// Typed access to the scripted fake host for the happy-dom tests.
import "./fake-host.js";

export interface HostMessage {
  kind: "invoke" | "listen" | "unlisten" | "op";
  callId: number;
  pageLoadId: string;
  command?: string;
  args?: Record<string, unknown>;
  event?: string;
  op?: string;
  [key: string]: unknown;
}

export interface OpenCall {
  message: HostMessage;
  args: Record<string, unknown> | undefined;
  reply(value: unknown, pageLoadId?: string): void;
  fail(error: unknown): void;
}

type Responder = (args: Record<string, unknown>, host: FakeHost) => unknown;

export interface FakeHost {
  readonly HOLD: object;
  windowLabel: string;
  title: string;
  minSize: { width: number; height: number } | null;
  version: string;
  config: Record<string, unknown>;
  status: string;
  lastUnsupported: { current: string; minimum: string } | null;
  controls: unknown[];
  broadcast: unknown;
  tree: unknown;
  effects: unknown[];
  messages: HostMessage[];
  open: OpenCall[];
  counts: Record<string, number>;
  inFlight: number;
  invoked(command?: string): { command: string; args: Record<string, unknown> }[];
  on(command: string, responder: Responder): void;
  hold(command: string): void;
  take(command?: string): OpenCall | undefined;
  emit(event: string, payload?: unknown): boolean;
  setStatus(status: string): void;
  deliverRaw(text: unknown): void;
}

export interface FakeHostOptions {
  windowLabel?: string;
  config?: Record<string, unknown>;
  status?: string;
  lastUnsupported?: { current: string; minimum: string } | null;
  controls?: unknown[];
  broadcast?: unknown;
  tree?: unknown;
  effects?: { uri: string; name: string }[];
}

declare global {
  var installFakeHost: (win: Window, options?: FakeHostOptions) => FakeHost;
}

export function installFakeHost(options: FakeHostOptions = {}): FakeHost {
  return globalThis.installFakeHost(window, options);
}

export function removeFakeHost(): void {
  delete window.webkit;
}

const tick = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// Lets every reply already on its way arrive, and the page's reactions to it run.
export async function settle(host?: FakeHost): Promise<void> {
  for (let round = 0; round < 50; round++) {
    await tick();
    if (!host || host.inFlight === 0) {
      await tick();
      if (!host || host.inFlight === 0) return;
    }
  }
}
