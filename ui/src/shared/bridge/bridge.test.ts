import { describe, expect, it, vi } from "vitest";
import { installFakeHost, settle } from "../../../tests/fakeHost";
import { capitalize, errorText } from "../text";
import {
  NOT_IN_HOST_MESSAGE,
  getAppVersion,
  invokeCommand,
  isInHost,
  listenEvent,
  setWindowMinSize,
  setWindowTitle,
} from "./bridge";
import type { Control } from "./records";

const control = (name: string): Control => ({
  id: "c1",
  name,
  effect_uri: "effect:///video/Blur",
  targets: [{ kind: "layer", resolume_id: 5, effect_instance_id: null, name, status: "linked" }],
  order: 0,
  hidden_parameters: [],
});

const hostileNames = [
  ['double quotes', 'say "hi"'],
  ["backslashes", "C:\\media\\clip\\"],
  ["closing script tag", "</script><script>window.__hit=1</script>"],
  ["HTML", '<img src=x onerror="window.__hit=1">'],
  ["line and paragraph separators", "a\u2028b\u2029c"],
  ["replacement character", "bad \uFFFD byte"],
  ["closing bracket and quote", 'x"]'],
  ["300 characters", "n".repeat(300)],
];

describe("outside the host", () => {
  it("reports not in host, fails commands at once and subscribes to nothing", async () => {
    expect(isInHost()).toBe(false);
    const failure = await invokeCommand("get_config").catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(Error);
    expect(errorText(failure)).toBe(NOT_IN_HOST_MESSAGE);

    const handler = vi.fn();
    const unlisten = await listenEvent("ovrel:connection-changed", handler);
    expect(() => unlisten()).not.toThrow();
    await expect(setWindowTitle("Show A")).resolves.toBeUndefined();
    await expect(getAppVersion()).rejects.toThrow(NOT_IN_HOST_MESSAGE);
  });
});

describe("commands", () => {
  it("posts one invoke with call id, page-load id, name and arguments", async () => {
    const host = installFakeHost();
    expect(isInHost()).toBe(true);
    await invokeCommand("get_config");
    await invokeCommand("connect", { url: "ws://h:1/api/v1" });
    const [first, second] = host.messages;
    expect(first).toMatchObject({ kind: "invoke", command: "get_config", args: {} });
    expect(second).toMatchObject({ kind: "invoke", command: "connect", args: { url: "ws://h:1/api/v1" } });
    expect(second!.callId).not.toBe(first!.callId);
    expect(second!.pageLoadId).toBe(first!.pageLoadId);
    expect(first!.pageLoadId).toMatch(/^[0-9a-f]{32}$/);
  });

  it("rejects with the host's plain string, not an error object", async () => {
    installFakeHost();
    const invokeAny = invokeCommand as unknown as (command: string) => Promise<unknown>;
    const failure = await invokeAny("x").catch((error: unknown) => error);
    expect(failure).toBe("Command x not found");
  });

  it("drops replies of another page load and unknown calls, and settles answers in any order", async () => {
    const host = installFakeHost();
    host.hold("get_active_project");
    const first = invokeCommand("get_active_project");
    const second = invokeCommand("get_active_project");
    await settle(host);
    const a = host.take("get_active_project")!;
    const b = host.take("get_active_project")!;

    a.reply("stale", "another-page-load");
    host.deliverRaw(JSON.stringify({ kind: "reply", callId: 99999, pageLoadId: a.message.pageLoadId, ok: true, value: "x" }));
    b.reply("second");
    await settle(host);
    await expect(second).resolves.toBe("second");

    let firstSettled = false;
    void first.finally(() => (firstSettled = true));
    await settle(host);
    expect(firstSettled).toBe(false);
    a.reply("first");
    await expect(first).resolves.toBe("first");
  });

  it("refuses an answer of the wrong shape and texts that are no message", async () => {
    const host = installFakeHost();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    host.on("get_connection_status", () => "sleeping");
    await expect(invokeCommand("get_connection_status")).rejects.toMatch(/^Unexpected answer from get_connection_status: /);

    for (const raw of ["not json", 42, JSON.stringify({ kind: "shout" })]) host.deliverRaw(raw);
    expect(errors).toHaveBeenCalledTimes(3);
  });

  it.each(hostileNames)("carries a name with %s through a reply as text", async (_case, name) => {
    const host = installFakeHost();
    host.on("reset_control", () => control(name));
    const answer = await invokeCommand("reset_control", { controlId: "c1" });
    expect(answer.name).toBe(name);
    expect(answer.targets[0]!.name).toBe(name);
    expect((window as { __hit?: number }).__hit).toBeUndefined();
  });
});

describe("events", () => {
  it("delivers payloads after the host confirmed, until the subscription ends", async () => {
    const host = installFakeHost();
    const seen: string[] = [];
    const unlisten = await listenEvent("ovrel:project-switched", ({ event, payload }) => seen.push(`${event}=${payload}`));
    expect(host.counts["ovrel:project-switched"]).toBe(1);
    host.emit("ovrel:project-switched", "Show A");
    unlisten();
    unlisten();
    await settle(host);
    expect(host.emit("ovrel:project-switched", "Show B")).toBe(false);
    expect(seen).toEqual(["ovrel:project-switched=Show A"]);
    expect(host.messages.filter((m) => m.kind === "unlisten")).toHaveLength(1);
  });

  it("ends a subscription aborted before confirmation as soon as it is confirmed", async () => {
    const host = installFakeHost();
    host.on("listen", () => host.HOLD);
    const handler = vi.fn();
    const controller = new AbortController();
    const subscription = listenEvent("ovrel:connection-changed", handler, { signal: controller.signal });
    await settle(host);
    controller.abort();
    host.emit("ovrel:connection-changed", { status: "connected" });
    host.take("listen")!.reply(null);
    await subscription;
    await settle(host);
    expect(host.messages.map((m) => m.kind)).toEqual(["listen", "unlisten"]);
    expect(host.counts["ovrel:connection-changed"]).toBe(0);
    expect(handler).not.toHaveBeenCalled();
  });

  it("ends a confirmed subscription when its signal aborts, and posts nothing for one aborted up front", async () => {
    const host = installFakeHost();
    const controller = new AbortController();
    await listenEvent("ovrel:sync-started", vi.fn(), { signal: controller.signal });
    controller.abort();
    await listenEvent("ovrel:sync-started", vi.fn(), { signal: controller.signal });
    await settle(host);
    expect(host.messages.map((m) => m.kind)).toEqual(["listen", "unlisten"]);
  });

  it("drops an event whose payload has the wrong shape and keeps the next one", async () => {
    const host = installFakeHost();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const statuses: string[] = [];
    await listenEvent("ovrel:connection-changed", ({ payload }) => statuses.push(payload.status));
    host.emit("ovrel:connection-changed", { status: "asleep" });
    host.emit("ovrel:connection-changed", "connected");
    host.emit("ovrel:connection-changed", { status: "connected" });
    expect(statuses).toEqual(["connected"]);
  });

  it.each(hostileNames)("carries a name with %s through an event as text", async (_case, name) => {
    const host = installFakeHost();
    const names: string[] = [];
    await listenEvent("ovrel:control-updated", ({ payload }) => names.push(payload.name));
    host.emit("ovrel:control-updated", control(name));
    expect(names).toEqual([name]);
  });

  it("keeps other listeners of an event when one of them throws", async () => {
    const host = installFakeHost();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const good = vi.fn();
    await listenEvent("ovrel:sync-started", () => {
      throw new Error("boom");
    });
    await listenEvent("ovrel:sync-started", good);
    host.emit("ovrel:sync-started", null);
    expect(good).toHaveBeenCalledOnce();
  });
});

describe("window operations", () => {
  it("titles the main window after the product and keeps a refused title silent", async () => {
    const log = vi.spyOn(console, "error");
    const warn = vi.spyOn(console, "warn");
    const main = installFakeHost({ windowLabel: "main" });
    await setWindowTitle("Show A");
    expect(main.title).toBe("Ovrel - Show A");

    const settings = installFakeHost({ windowLabel: "settings" });
    settings.title = "Settings";
    await setWindowTitle("Show A");
    expect(settings.title).toBe("Settings");
    expect(log).not.toHaveBeenCalled();
    expect(warn).not.toHaveBeenCalled();
  });

  it("reads the version from the host and reports a refused minimum size", async () => {
    installFakeHost({ windowLabel: "main" });
    await expect(getAppVersion()).resolves.toBe("1.1.1");
    installFakeHost({ windowLabel: "settings" });
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await setWindowMinSize(964, 500);
    expect(log).toHaveBeenCalledWith("Failed to set window min size:", expect.stringContaining("not allowed"));
  });
});

describe("text helpers", () => {
  it.each([
    [new Error("boom"), "boom"],
    ["plain", "plain"],
    [42, "42"],
    [null, "null"],
  ])("errorText(%s) is %s", (input, text) => {
    expect(errorText(input)).toBe(text);
  });

  it.each([
    ["connected", "Connected"],
    ["", ""],
    ["Already", "Already"],
  ])("capitalize(%s) is %s", (input, text) => {
    expect(capitalize(input)).toBe(text);
  });
});
